#include "platform/linux/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "core/text.h"
#include "platform/linux/fs.h"

namespace platform {
namespace {

bool names_launcher(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  return name.size() >= 8 && core::ascii_lower(name.substr(name.size() - 8)) == ".desktop";
}

bool link_leads_to_launcher(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real && names_launcher(real.get());
}

// Fills `buffer` from the descriptor's position; fewer bytes only at the end of the file.
std::expected<std::size_t, int> read_up_to(int fd, std::span<unsigned char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = fs().read(fd, buffer.data() + got, buffer.size() - got);
    if (!n && n.error() == EINTR) continue;
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

bool starts_with(std::span<const unsigned char> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()), magic.size()) == magic;
}

enum class Head { program, windows_program, document, unreadable };

// What the first bytes say. "MZ" alone is two letters a text may begin with; a Windows program
// also names, at 0x3C, the offset of its "PE\0\0" header.
Head first_bytes(const std::string& path) {
  auto fd = fs().open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!fd) return Head::unreadable;
  std::array<unsigned char, 0x40> head{};
  auto got = read_up_to(fd->get(), head);
  if (!got) return Head::unreadable;
  const std::span<const unsigned char> bytes(head.data(), *got);
  if (starts_with(bytes, "\x7f" "ELF") || starts_with(bytes, "#!")) return Head::program;
  if (!starts_with(bytes, "MZ") || bytes.size() < head.size()) return Head::document;
  const std::uint32_t offset = std::uint32_t{head[0x3C]} | (std::uint32_t{head[0x3D]} << 8) |
                               (std::uint32_t{head[0x3E]} << 16) | (std::uint32_t{head[0x3F]} << 24);
  if (::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Head::unreadable;
  std::array<unsigned char, 4> signature{};
  auto sig = read_up_to(fd->get(), signature);
  if (!sig) return Head::unreadable;
  // An offset at or past the end reads fewer than four bytes: no header there.
  return starts_with(std::span<const unsigned char>(signature.data(), *sig), std::string_view("PE\0\0", 4))
             ? Head::windows_program
             : Head::document;
}

}  // namespace

bool is_program_file(const std::string& path) {
  if (names_launcher(path) || link_leads_to_launcher(path)) return true;
  auto st = fs().stat(path);
  if (!st) return true;
  // A Windows program needs no execute bit to run: the desktop hands it to a compatibility layer
  // when one is installed.
  if ((st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return first_bytes(path) == Head::windows_program;
  // With an execute bit a file that cannot be read counts as a program: nothing shows it is a document.
  return first_bytes(path) != Head::document;
}

}  // namespace platform

#include "platform/linux/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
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

enum class Head { program, document, unreadable };

Head first_bytes(const std::string& path) {
  auto fd = fs().open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!fd) return Head::unreadable;
  std::array<unsigned char, 4> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = fs().read(fd->get(), head.data() + got, head.size() - got);
    if (!n && n.error() == EINTR) continue;
    if (!n) return Head::unreadable;
    if (*n == 0) break;
    got += *n;
  }
  auto starts = [&](std::string_view magic) {
    return got >= magic.size() && std::string_view(reinterpret_cast<const char*>(head.data()), magic.size()) == magic;
  };
  if (starts("\x7f" "ELF") || starts("#!") || starts("MZ")) return Head::program;
  return Head::document;
}

}  // namespace

bool is_program_file(const std::string& path) {
  if (names_launcher(path) || link_leads_to_launcher(path)) return true;
  switch (first_bytes(path)) {
    case Head::program:
      return true;
    case Head::document:
      return false;
    case Head::unreadable:
      break;
  }
  auto st = fs().stat(path);
  return !st || (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace platform

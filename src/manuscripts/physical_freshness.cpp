/*
 * Normalises path texts and derives hashed identities of directories and target files, so that a
 * later observation can be compared with an earlier one. The observers look at an entry with
 * lstat, open it without following a final link, and combine device, inode, link flag and final
 * path into one hash. POSIX-rooted texts keep their case, while other texts are treated as Windows
 * paths. Failures come back as error kinds, and nothing is stored between calls.
 */
#include "manuscripts/physical_freshness.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "core/sha256.h"
#include "core/text.h"
#include "manuscripts/identity.h"
#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"

namespace manuscripts {
namespace {

// The path with every `from` separator written as `to`.
std::string with_separator(std::string_view path, char from, char to) {
  std::string text(path);
  for (char& c : text)
    if (c == from) c = to;
  return text;
}

// Backslashed, without the long-path prefix ("\\?\UNC\server" becomes "\\server").
std::string windows_form(std::string_view path) {
  std::string text = with_separator(path, '/', '\\');
  // The longer prefix must be tried first, because the shorter one matches it too and would leave
  // "UNC\server" in place of "\\server".
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

}  // namespace

// Trailing backslashes go without exception, so "C:\" becomes "c:"; the display form keeps that
// one.
std::string normalize_windows_identity_path(std::string_view path) {
  std::string text = windows_form(path);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return core::unicode_lower(text);
}

std::string normalize_identity_path(std::string_view path) {
  if (!is_posix_rooted_path(path)) return normalize_windows_identity_path(path);
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Keeps the case, and stops before a backslash that follows a colon: "C:\Docs\" becomes "C:\Docs",
// but "C:\" stays.
std::string normalize_display_path(std::string_view path) {
  if (is_posix_rooted_path(path)) return normalize_identity_path(path);
  std::string text = windows_form(path);
  if (text == "\\") return "";
  while (text.size() >= 2 && text.back() == '\\' && text[text.size() - 2] != ':') text.pop_back();
  return text;
}

// For Windows texts this only turns the separators and lowers the case; a long-path prefix or a
// trailing separator stays in the key.
std::string derive_path_identity_key(std::string_view path) {
  if (is_posix_rooted_path(path)) return normalize_identity_path(path);
  return core::unicode_lower(with_separator(path, '\\', '/'));
}

// Resolves "." and ".." by text alone, without asking the file system: "/a/./b/../c" gives "/a/c".
// A ".." with nothing left to remove, as in "/..", is an error and does not stay at the root.
std::expected<std::string, PhysicalIdentityErrorKind> normalize_lexical_path(std::string_view path) {
  if (!is_absolute_path(path)) return std::unexpected(PhysicalIdentityErrorKind::PathInvalid);
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (c == "..") {
      if (parts.empty()) return std::unexpected(PhysicalIdentityErrorKind::PathInvalid);
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.emplace_back(c);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return normalize_identity_path(out.empty() ? "/" : out);
}

// Both texts must already be normalised in the same way, with no trailing separator except for
// "/". The character after the base decides: "/a/b" is below "/a", but "/ab" is not. The root is
// handled apart because its own text already ends in the separator.
bool path_is_same_or_descendant(std::string_view base, std::string_view candidate) {
  char sep = is_posix_rooted_path(base) ? '/' : '\\';
  if (candidate == base) return true;
  if (candidate.size() < base.size() || !candidate.starts_with(base)) return false;
  if (base == "/") return candidate.starts_with("/");
  return candidate[base.size()] == sep;
}

std::expected<FileIdentity, PhysicalIdentityErrorKind> read_file_identity(const std::string& path) {
  // With O_PATH and O_NOFOLLOW a final link is opened as itself, so is_link can report it. Type,
  // inode and path all come from this one descriptor.
  auto fd = platform::fs().open(path, O_PATH | O_NOFOLLOW);
  if (!fd) return std::unexpected(PhysicalIdentityErrorKind::Unavailable);
  auto st = platform::fs().fstat(fd->get());
  if (!st) return std::unexpected(PhysicalIdentityErrorKind::Unavailable);
  auto final_path = platform::final_path_of(fd->get());
  if (!final_path) return std::unexpected(PhysicalIdentityErrorKind::Unavailable);
  return FileIdentity{std::move(*final_path), st->st_dev, st->st_ino, S_ISLNK(st->st_mode), S_ISDIR(st->st_mode)};
}

// An encoded device 2049, inode 77 and the plain file "/a/b" hash the text "2049:77:0:/a/b". The
// path is part of it, so a renamed file gets a new hash although its inode stays. Changing the
// order or form of these fields would break comparison with hashes made before.
std::string hash_physical_identity(const FileIdentity& id) {
  std::string text = std::to_string(encode_device_32(id.device)) + ":" + std::to_string(id.inode) + ":" +
                     (id.is_link ? "1" : "0") + ":" + normalize_identity_path(id.final_path);
  return core::sha256_hex_lower(text);
}

std::expected<DirectoryPhysicalIdentity, PhysicalIdentityErrorKind> observe_directory_physical_identity(
    std::string_view spelled) {
  using K = PhysicalIdentityErrorKind;
  if (!is_absolute_path(spelled)) return std::unexpected(K::PathInvalid);
  const std::string_view path = without_trailing_separators(spelled);
  auto st = platform::fs().lstat(std::string(path));
  if (!st) return std::unexpected(K::Unavailable);
  if (S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode)) return std::unexpected(K::WrongType);
  auto id = read_file_identity(std::string(path));
  if (!id) return std::unexpected(id.error());
  // The entry may have been exchanged since the lstat, so the opened one is tested again. A link
  // found only now gives ReparseBlocked, one found earlier WrongType.
  if (id->is_link) return std::unexpected(K::ReparseBlocked);
  if (!id->is_directory) return std::unexpected(K::WrongType);
  return DirectoryPhysicalIdentity{normalize_display_path(id->final_path), normalize_identity_path(id->final_path),
                                   hash_physical_identity(*id)};
}

// The parent must exist as a real directory, but the target may be missing: the observation then
// carries the parent's hash and no target hash. Other failures to look at the target are errors,
// so an empty hash is not mistaken for absence.
std::expected<TargetPhysicalObservation, PhysicalIdentityErrorKind> observe_target_physical_identity(
    std::string_view spelled) {
  using K = PhysicalIdentityErrorKind;
  if (!is_absolute_path(spelled)) return std::unexpected(K::PathInvalid);
  const std::string_view path = without_trailing_separators(spelled);
  auto parent = parent_path(path);
  if (!parent || final_component(path).empty()) return std::unexpected(K::PathInvalid);
  auto parent_st = platform::fs().lstat(*parent);
  if (!parent_st) return std::unexpected(K::Unavailable);
  if (!S_ISDIR(parent_st->st_mode)) return std::unexpected(K::WrongType);
  auto parent_id = read_file_identity(*parent);
  if (!parent_id) return std::unexpected(parent_id.error());
  if (parent_id->is_link) return std::unexpected(K::ReparseBlocked);

  std::optional<std::string> target_hash;
  auto target_st = platform::fs().lstat(std::string(path));
  if (target_st) {
    if (S_ISDIR(target_st->st_mode) || S_ISLNK(target_st->st_mode)) return std::unexpected(K::WrongType);
    auto target_id = read_file_identity(std::string(path));
    if (!target_id) return std::unexpected(target_id.error());
    if (target_id->is_link) return std::unexpected(K::ReparseBlocked);
    target_hash = hash_physical_identity(*target_id);
  } else if (!is_not_found_error(target_st.error())) {
    return std::unexpected(K::Unavailable);
  }
  // The target's path is normalised from its spelling, since a missing target has no final path to
  // ask for; the parent's path comes from its descriptor.
  auto normalized = normalize_lexical_path(path);
  if (!normalized) return std::unexpected(K::PathInvalid);
  return TargetPhysicalObservation{std::move(*normalized), normalize_identity_path(parent_id->final_path),
                                   hash_physical_identity(*parent_id), std::move(target_hash)};
}

}  // namespace manuscripts

/*
 * Turns path texts into comparison keys and into canonical paths of manuscripts, refusing targets
 * that are missing, linked, too large or outside the root. Purely textual helpers split, join and
 * compare paths; the resolvers build on them and add lstat, stat and O_PATH opens.
 * resolve_manuscript_path checks the entry itself first, then either hands a managed path to
 * resolve_managed_path_under_root or checks an external path's ancestors for links and asks the
 * kernel for its canonical name. No state is kept between calls, so an answer describes the file
 * system only at the moment of the look.
 */
#include "manuscripts/path_rules.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "platform/linux/fs.h"

namespace manuscripts {
namespace {

// Splits on "/" and drops empty pieces (so runs of "/" and a trailing "/" vanish).
std::vector<std::string_view> split_components(std::string_view path) {
  // The pieces are views into the caller's text, which must outlive them. "/a//b/" gives "a" and
  // "b".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "C:\Docs\\A.md\" becomes "c:/docs/a.md". A text that starts with two separators keeps its runs,
// because the leading pair marks a share, and "C:/" keeps its slash, because without it the text
// would no longer name the drive's root.
std::string windows_identity_key(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  if (!text.starts_with("//")) {
    std::string collapsed;
    collapsed.reserve(text.size());
    for (char c : text) {
      if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
      collapsed += c;
    }
    text = std::move(collapsed);
  }
  if (text.size() >= 2 && !text.ends_with(":/")) {
    while (!text.empty() && text.back() == '/') text.pop_back();
  }
  return core::unicode_lower(text);
}

// "/a//./b/" becomes "/a/b", and a text with no real component becomes "/". A ".." stays in the
// key as written, since dropping it with its parent could name another file when that parent is a
// link.
std::string posix_identity_key(std::string_view text) {
  std::string out;
  for (std::string_view c : split_components(text)) {
    if (c == ".") continue;
    out += '/';
    out += c;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

bool is_posix_rooted_path(std::string_view path) {
  return !path.empty() && path[0] == '/' && (path.size() == 1 || path[1] != '/');
}

std::string final_component(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Each turn removes one character, so mixed endings also go: "/a/b/./" shrinks to "/a/b/.", then
// "/a/b/", then "/a/b". The size test keeps "/" whole.
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1) {
    if (path.back() == '/') path.remove_suffix(1);
    else if (path.ends_with("/.")) path.remove_suffix(1);
    else break;
  }
  return path;
}

// Each result is shorter than its input and "/" has no parent, so a loop that climbs with this
// function ends. For "/a//b" the extra slash is dropped too, giving "/a".
std::optional<std::string> parent_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::vector<std::string_view> path_components(std::string_view path) { return split_components(path); }

std::string join_path(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  out += '/';
  out += rest;
  return out;
}

// ".md" is refused as a name without an extension, and "notes.md/" because its final component is
// empty.
bool is_markdown_extension(std::string_view path) {
  std::string name = final_component(path);
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return false;
  std::string lowered = core::ascii_lower(ext);
  return lowered == "md" || lowered == "markdown";
}

std::string normalize_path_identity_key(std::string_view path) {
  std::string trimmed = core::trim_white_space(path);
  if (trimmed.empty()) return trimmed;
  if (is_posix_rooted_path(trimmed)) return posix_identity_key(trimmed);
  return windows_identity_key(std::move(trimmed));
}

std::string path_identity_key_of_path(std::string_view path) {
  return normalize_path_identity_key(strip_verbatim_path_prefix(path));
}

std::string strip_verbatim_path_prefix(std::string_view path) { return std::string(path); }

// Compares whole components, so "/r/ab" is not below "/r/a", while base "/r/a" and child
// "/r/./a/b/c" give "b/c". This is text only; links are not looked at.
std::expected<std::string, std::string> relative_path_under_root(std::string_view base, std::string_view child) {
  if (!is_absolute_path(base) || !is_absolute_path(child)) return std::unexpected("PROVISIONING_PATH_INVALID");
  auto clean = [](std::string_view p) -> std::optional<std::vector<std::string_view>> {
    std::vector<std::string_view> out;
    for (std::string_view c : split_components(p)) {
      if (c == ".") continue;
      // A ".." could climb out of the root after the prefix has matched, so it is refused rather
      // than resolved.
      if (c == "..") return std::nullopt;
      out.push_back(c);
    }
    return out;
  };
  auto b = clean(base);
  auto c = clean(child);
  if (!b || !c) return std::unexpected("PROVISIONING_PATH_OUTSIDE_ROOT");
  // Also keeps the loop below from indexing past the child's last component.
  if (c->size() < b->size()) return std::unexpected("PROVISIONING_PATH_OUTSIDE_ROOT");
  for (std::size_t i = 0; i < b->size(); ++i)
    if ((*b)[i] != (*c)[i]) return std::unexpected("PROVISIONING_PATH_OUTSIDE_ROOT");
  std::string rel;
  for (std::size_t i = b->size(); i < c->size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += (*c)[i];
  }
  return rel;
}

// The root itself is not inspected, only what lies below it. A link is refused at any depth, the
// last component included, but that last component may be a file.
std::expected<void, std::string> check_managed_parent_chain(std::string_view root, std::string_view relative) {
  std::vector<std::string_view> parts = split_components(relative);
  if (!relative.empty() && relative.front() == '/') return std::unexpected("PROVISIONING_PATH_INVALID");
  std::string current(root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == "..") return std::unexpected("PROVISIONING_PATH_INVALID");
    current = join_path(current, parts[i]);
    auto st = platform::fs().lstat(current);
    if (!st) {
      // A missing entry does not end the walk, because the later components must still be tested
      // for "." and "..".
      if (is_not_found_error(st.error())) continue;
      return std::unexpected("PROVISIONING_DIRECTORY_CREATE_FAILED");
    }
    if (S_ISLNK(st->st_mode)) return std::unexpected("PROVISIONING_PATH_OUTSIDE_ROOT");
    if (!S_ISDIR(st->st_mode) && i + 1 < parts.size()) return std::unexpected("PROVISIONING_DIRECTORY_CONFLICT");
  }
  return {};
}

std::expected<void, std::string> check_ancestors_are_not_links(std::string_view path, const AncestorWalkTexts& texts) {
  std::optional<std::string> current = std::string(path);
  while (current) {
    auto st = platform::fs().lstat(*current);
    if (st) {
      if (S_ISLNK(st->st_mode)) return std::unexpected(std::string(texts.link_text));
    } else if (texts.denied_text && is_access_denied_error(st.error())) {
      return std::unexpected(std::string(*texts.denied_text));
    } else if (!is_not_found_error(st.error())) {
      return std::unexpected(std::string(texts.failed_text));
    }
    current = parent_path(*current);
  }
  return {};
}

std::expected<void, std::string> check_no_symlink_ancestors(std::string_view path) {
  return check_ancestors_are_not_links(path, {"MANUSCRIPT_SYMLINK_NOT_ALLOWED", std::nullopt, "MANUSCRIPT_READ_FAILED"});
}

std::expected<std::string, int> canonicalize_path(std::string_view path) {
  // A concurrent replacement can move the opened inode to another name (an exchanged temporary
  // file) or unlink it ("<path> (deleted)"); such a name is not the file's, so the name is taken
  // again until it names the inode that was opened.
  for (int attempt = 0;; ++attempt) {
    // O_PATH gives a handle without opening the content, so a FIFO cannot block here and read
    // permission on the file is not needed.
    auto fd = platform::fs().open(std::string(path), O_PATH);
    if (!fd) return std::unexpected(fd.error());
    auto name = platform::final_path_of(fd->get());
    if (!name) return name;
    auto opened = platform::fs().fstat(fd->get());
    if (!opened) return std::unexpected(opened.error());
    auto named = platform::fs().lstat(*name);
    bool same = named && named->st_dev == opened->st_dev && named->st_ino == opened->st_ino;
    // At most eight attempts, 0 to 7, so constant replacement cannot hold the caller here; the
    // last name is returned as it was read.
    if (same || attempt == 7) return name;
  }
}

// The relative part is taken from the spelled paths and then joined to the canonical root, so the
// root's own path may contain links. If "/home/u/books" leads to "/data/books", the target
// "/home/u/books/a.md" is looked up as "/data/books/a.md". Links below the root are refused by the
// chain check.
std::expected<std::string, std::string> resolve_managed_path_under_root(std::string_view root,
                                                                        std::string_view target) {
  if (!is_absolute_path(root) || !is_absolute_path(target)) return std::unexpected("MANUSCRIPT_PATH_INVALID");
  const std::string outside = "MANUSCRIPT_PATH_OUTSIDE_ROOT";
  auto root_st = platform::fs().stat(std::string(root));
  if (!root_st || !S_ISDIR(root_st->st_mode)) return std::unexpected(outside);
  auto canonical_root = canonicalize_path(root);
  if (!canonical_root) return std::unexpected(outside);
  auto rel = relative_path_under_root(root, target);
  // An empty relative part means the target is the root itself, which is not a manuscript.
  if (!rel || rel->empty()) return std::unexpected(outside);
  if (!check_managed_parent_chain(*canonical_root, *rel)) return std::unexpected(outside);
  auto canonical_target = canonicalize_path(join_path(*canonical_root, *rel));
  if (!canonical_target) return std::unexpected(outside);
  // The tree may change after the chain check, so the canonical result is compared with the
  // canonical root once more.
  if (!relative_path_under_root(*canonical_root, *canonical_target)) return std::unexpected(outside);
  return *canonical_target;
}

std::expected<std::string, std::string> resolve_manuscript_path(std::string_view path,
                                                                const std::optional<std::string>& location_mode,
                                                                const std::optional<std::string>& configured_root) {
  if (!is_absolute_path(path)) return std::unexpected("MANUSCRIPT_PATH_INVALID");
  if (!is_markdown_extension(path)) return std::unexpected("MANUSCRIPT_EXTENSION_UNSUPPORTED");
  // lstat, not stat, so that a final link is seen as a link and not as the file it leads to.
  auto st = platform::fs().lstat(std::string(path));
  if (!st) {
    if (is_not_found_error(st.error())) return std::unexpected("MANUSCRIPT_FILE_NOT_FOUND");
    if (is_access_denied_error(st.error())) return std::unexpected("MANUSCRIPT_PERMISSION_DENIED");
    return std::unexpected("MANUSCRIPT_READ_FAILED");
  }
  if (S_ISLNK(st->st_mode)) return std::unexpected("MANUSCRIPT_SYMLINK_NOT_ALLOWED");
  if (S_ISDIR(st->st_mode)) return std::unexpected("MANUSCRIPT_PATH_IS_DIRECTORY");
  // Only regular files are manuscripts; a FIFO or device named x.md must never be opened.
  if (!S_ISREG(st->st_mode)) return std::unexpected("MANUSCRIPT_READ_FAILED");
  if (static_cast<std::uint64_t>(st->st_size) > manuscript_size_limit)
    return std::unexpected("MANUSCRIPT_FILE_TOO_LARGE");

  if (location_mode && *location_mode == "managed") {
    if (!configured_root) return std::unexpected("MANUSCRIPT_PATH_OUTSIDE_ROOT");
    std::string root = core::trim_white_space(*configured_root);
    if (root.empty()) return std::unexpected("MANUSCRIPT_PATH_OUTSIDE_ROOT");
    return resolve_managed_path_under_root(root, path);
  }
  // The mode is judged after the entry, so a missing file with an unknown mode answers
  // MANUSCRIPT_FILE_NOT_FOUND.
  if (location_mode && *location_mode != "external") return std::unexpected("MANUSCRIPT_PATH_INVALID");
  if (auto r = check_no_symlink_ancestors(path); !r) return std::unexpected(r.error());
  auto canonical = canonicalize_path(path);
  if (!canonical) return std::unexpected("MANUSCRIPT_READ_FAILED");
  return *canonical;
}

// ENOTDIR counts as missing because nothing can exist below a component that is not a directory.
bool is_not_found_error(int error) { return error == ENOENT || error == ENOTDIR; }
bool is_access_denied_error(int error) { return error == EACCES || error == EPERM; }

std::string system_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace manuscripts

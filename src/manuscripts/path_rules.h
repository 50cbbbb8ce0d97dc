// How a path text from the interface becomes a manuscript file the backend may read or replace:
// absoluteness, Markdown extensions, identity keys, and resolution inside or outside the root.
// Every operation here only inspects the file system. Failures are bare error codes.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace manuscripts {

// Every manuscript read, write and candidate: exactly this many bytes is allowed.
inline constexpr std::uint64_t manuscript_size_limit = 1048576;

// Non-empty, begins with "/" and not with "//" (a leading "//" is the Windows share form).
bool is_posix_rooted_path(std::string_view path);
// The only absolute paths on Linux are POSIX-rooted ones; drive, share and "\\?\" texts are not.
inline bool is_absolute_path(std::string_view path) { return is_posix_rooted_path(path); }

// The final component: the text after the last "/" (empty for "/" or a trailing "/").
std::string final_component(std::string_view path);
// The path without a trailing "/" or "/." ("/a/b/" and "/a/b/." -> "/a/b"; "/" stays). The kernel
// follows a final link spelt with such an ending, so a look that must not follow it drops them.
std::string_view without_trailing_separators(std::string_view path);
// The lexical parent ("/a/b" -> "/a", "/a" -> "/"); nullopt for "/" and texts without "/".
std::optional<std::string> parent_path(std::string_view path);
// The components between "/" separators; runs of "/" and a trailing "/" give none.
std::vector<std::string_view> path_components(std::string_view path);
// Joins a directory and a relative text with exactly one "/".
std::string join_path(std::string_view dir, std::string_view rest);

// The extension of the final component is "md" or "markdown" in any ASCII case; a name whose
// only dot is its first character has none.
bool is_markdown_extension(std::string_view path);

// The key under which paths are stored and compared. POSIX-rooted texts keep their case:
// trim white space, collapse runs of "/", drop "." segments, drop the trailing "/" (except for
// "/"). Any other text (Windows forms) follows the Windows rule: trim, "\" -> "/", collapse
// "//" unless the text starts with "//", drop trailing "/" unless it ends in ":/", lower-case.
std::string normalize_path_identity_key(std::string_view path);
// The key of a path as the backend displays it (canonical Linux paths need no prefix removal).
std::string path_identity_key_of_path(std::string_view path);
// The display form of a canonical path: the identity on Linux, where no verbatim prefix exists.
std::string strip_verbatim_path_prefix(std::string_view path);

// The child's components below the base, joined with "/" ("" when equal). Component-wise and
// case-sensitive; "." is skipped. Errors: "PROVISIONING_PATH_INVALID" (not absolute),
// "PROVISIONING_PATH_OUTSIDE_ROOT" (a ".." component, or not below the base).
std::expected<std::string, std::string> relative_path_under_root(std::string_view base, std::string_view child);
// Inspects root/c1, root/c1/c2, ... without following links. Errors: "PROVISIONING_PATH_INVALID",
// "PROVISIONING_PATH_OUTSIDE_ROOT" (a link), "PROVISIONING_DIRECTORY_CONFLICT" (a non-directory
// before the last component), "PROVISIONING_DIRECTORY_CREATE_FAILED" (inspection failed).
std::expected<void, std::string> check_managed_parent_chain(std::string_view root, std::string_view relative);

// The path, then each parent up to "/": a symbolic link gives "MANUSCRIPT_SYMLINK_NOT_ALLOWED";
// missing entries are skipped; any other inspection failure gives "MANUSCRIPT_READ_FAILED".
std::expected<void, std::string> check_no_symlink_ancestors(std::string_view path);
// The walk behind both ancestor checks: the path and each parent up to the root, by lstat. A
// link answers `link_text`; a refused look answers `denied_text` when given; any other failure
// but "not found" answers `failed_text`.
struct AncestorWalkTexts {
  std::string_view link_text;
  std::optional<std::string_view> denied_text;
  std::string_view failed_text;
};
std::expected<void, std::string> check_ancestors_are_not_links(std::string_view path, const AncestorWalkTexts& texts);

// The kernel's canonical path of an existing entry (links followed); the error is errno.
std::expected<std::string, int> canonicalize_path(std::string_view path);

// The canonical target strictly below the canonical root. Errors: "MANUSCRIPT_PATH_INVALID"
// (either not absolute), "MANUSCRIPT_PATH_OUTSIDE_ROOT" (everything else, a missing target too).
std::expected<std::string, std::string> resolve_managed_path_under_root(std::string_view root,
                                                                        std::string_view target);

// The common entry of every command that reads or replaces an existing manuscript. Returns the
// canonical path. `location_mode`: nullopt means "external"; otherwise "managed" or "external"
// byte for byte. Codes: MANUSCRIPT_PATH_INVALID, MANUSCRIPT_EXTENSION_UNSUPPORTED,
// MANUSCRIPT_FILE_NOT_FOUND, MANUSCRIPT_PERMISSION_DENIED, MANUSCRIPT_READ_FAILED (also for
// entries that are neither files, directories nor links: FIFOs, devices, sockets),
// MANUSCRIPT_SYMLINK_NOT_ALLOWED, MANUSCRIPT_PATH_IS_DIRECTORY, MANUSCRIPT_FILE_TOO_LARGE,
// MANUSCRIPT_PATH_OUTSIDE_ROOT.
std::expected<std::string, std::string> resolve_manuscript_path(std::string_view path,
                                                                const std::optional<std::string>& location_mode,
                                                                const std::optional<std::string>& configured_root);

// Failure classes of errno values.
bool is_not_found_error(int error);      // ENOENT, ENOTDIR
bool is_access_denied_error(int error);  // EACCES, EPERM
// The form an operating-system error takes inside messages: "{message} (os error {code})".
std::string system_error_text(int error);

}  // namespace manuscripts

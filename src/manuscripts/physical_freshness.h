// Which directory or file a path names, however it is written: text forms of paths, and
// physical observations (device, inode, final path) hashed for comparison. Stateless; any thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace manuscripts {

enum class PhysicalIdentityErrorKind { PathInvalid, ReparseBlocked, WrongType, Unavailable };

// Identity form: POSIX-rooted texts lose trailing "/" (a lone "/" stays), case kept; other
// texts take the Windows identity form ("/" -> "\", verbatim prefixes removed, trailing "\"
// removed, lower-cased).
std::string normalize_windows_identity_path(std::string_view path);
std::string normalize_identity_path(std::string_view path);
std::string normalize_display_path(std::string_view path);
// The save-as path identity key: POSIX-rooted texts as their identity form; others with "\"
// turned into "/" and lower-cased, nothing else.
std::string derive_path_identity_key(std::string_view path);
// "." dropped, ".." removes the previous component; climbing above "/" is PathInvalid, and so
// is a text that is not absolute. Returns the identity form.
std::expected<std::string, PhysicalIdentityErrorKind> normalize_lexical_path(std::string_view path);
// Containment of two identity-form texts, by whole components (equal texts are contained).
bool path_is_same_or_descendant(std::string_view base, std::string_view candidate);

struct FileIdentity {
  std::string final_path;  // readlink of /proc/self/fd/N
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool is_link = false;
  bool is_directory = false;
};
// Opens the entry itself (O_PATH|O_NOFOLLOW); fails only with Unavailable.
std::expected<FileIdentity, PhysicalIdentityErrorKind> read_file_identity(const std::string& path);
// SHA-256 (64 lower-case hex) of "{device}:{inode}:{0, or 1 for a link}:{identity form of the
// final path}", the device in the kernel's 32-bit encoding.
std::string hash_physical_identity(const FileIdentity& identity);

struct DirectoryPhysicalIdentity {
  std::string normalized_path;    // display form of the final path
  std::string path_identity_key;  // identity form of the final path
  std::string physical_identity_hash;
};
// Both observations drop a trailing "/" or "/." first, so the final entry is looked at itself: a
// link is never followed, however the path ends.
std::expected<DirectoryPhysicalIdentity, PhysicalIdentityErrorKind> observe_directory_physical_identity(
    std::string_view path);

struct TargetPhysicalObservation {
  std::string normalized_target_path;
  std::string canonical_parent_path;
  std::string parent_physical_identity_hash;
  std::optional<std::string> target_physical_identity_hash;  // absent when no entry exists
};
std::expected<TargetPhysicalObservation, PhysicalIdentityErrorKind> observe_target_physical_identity(
    std::string_view path);

}  // namespace manuscripts

// Reads that prove which physical file the bytes came from, and the identity probe of an
// explicit manuscript target. Safe on any thread; no state, no locks.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "manuscripts/identity.h"

namespace manuscripts {

struct ManuscriptBytesObservation {
  std::string bytes;             // every byte of the file, a byte-order mark included
  FileMetadata metadata;         // observed on the reading descriptor after the read
  std::string physical_identity; // the "lnx:" text of the file
};

// Opens the path (never following a final link, never blocking on a FIFO), reads it whole and
// checks with a second open that the same physical file, size and last-write time stayed in
// place. Codes: "MANUSCRIPT_PERMISSION_DENIED", "MANUSCRIPT_PHYSICAL_REREAD_FAILED" (also for an
// entry that is not a regular file), "MANUSCRIPT_FILE_TOO_LARGE" (size above `limit`),
// "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS" (more than one hard link).
std::expected<ManuscriptBytesObservation, std::string> read_manuscript_bytes_with_physical_identity(
    const std::string& path, std::uint64_t limit);

// The path, then each parent up to "/": a symbolic link anywhere gives
// "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS"; missing entries are skipped; access denied gives
// "MANUSCRIPT_PERMISSION_DENIED"; any other failure "MANUSCRIPT_PHYSICAL_REREAD_FAILED".
std::expected<void, std::string> check_no_reparse_ancestors(std::string_view path);

// Renames path-resolution codes for explicit replies: PATH_INVALID and EXTENSION_UNSUPPORTED
// become "MANUSCRIPT_FILE_PATH_MISMATCH", PATH_IS_DIRECTORY "MANUSCRIPT_TARGET_IS_DIRECTORY",
// SYMLINK_NOT_ALLOWED "MANUSCRIPT_SYMLINK_ESCAPE"; others pass unchanged.
std::string map_explicit_path_code(std::string_view code);
// EACCES/EPERM -> "MANUSCRIPT_PERMISSION_DENIED", anything else "MANUSCRIPT_PHYSICAL_REREAD_FAILED".
std::string map_reread_failure(int error);

// True when the resolved path's final component equals `expected_file_name` byte for byte and
// its key equals the normalised `expected_path_identity`.
bool explicit_identity_matches(const std::string& resolved_path, std::string_view expected_path_identity,
                               std::string_view expected_file_name);

struct ManuscriptIdentityProbe {
  std::string path_identity;      // key of the resolved path
  std::string physical_identity;  // "lnx:" text
};

// Checks an explicit target as the explicit read does and returns its identities without
// reading the content. `location_mode` nullopt means "external". Codes: those of the explicit
// read's path and identity steps, "MANUSCRIPT_PERMISSION_DENIED",
// "MANUSCRIPT_PHYSICAL_REREAD_FAILED", "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS".
std::expected<ManuscriptIdentityProbe, std::string> probe_explicit_manuscript_identity(
    std::string_view file_path, std::string_view expected_path_identity, std::string_view expected_file_name,
    const std::optional<std::string>& location_mode, const std::optional<std::string>& configured_root);

}  // namespace manuscripts

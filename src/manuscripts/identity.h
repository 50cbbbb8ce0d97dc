// The texts that recognise a manuscript again: the physical identity of one file ("lnx:" +
// device + ":" + inode, 29 characters) and the revision token of one observed state of it
// ("manuscript-physical-v2:...", 136 characters). Pure functions; safe on any thread.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/fnv.h"

namespace manuscripts {

// What one fstat of an open file says, reduced to what tokens and comparisons use.
struct FileMetadata {
  std::uint64_t size = 0;
  // st_mtim as 100-ns intervals since 1601-01-01 UTC (the token's last-write field).
  std::uint64_t last_write_time = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  mode_t mode = 0;
};
FileMetadata metadata_of(const struct stat& st);

// The device number in the kernel's 32-bit encoding: (minor & 0xff) | (major << 8) |
// ((minor & ~0xff) << 12).
std::uint32_t encode_device_32(std::uint64_t device);
// st_mtim converted to 100-ns intervals since 1601-01-01 UTC (clamped at 0 before 1601).
std::uint64_t filetime_of(const struct timespec& ts);

// "lnx:" + 8 hex digits of the encoded device + ":" + 16 hex digits of the inode. Fails with
// "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS" when the file has more than one hard link.
std::expected<std::string, std::string> physical_identity_of_metadata(const FileMetadata& metadata);
// The same from an open descriptor (fstat through the fs port); a failed fstat is ambiguous too.
std::expected<std::string, std::string> physical_identity_of_handle(int fd);

// The "fnv1a64:" digest text of manuscript contents and path keys.
using core::fnv1a64_text;

// The 136-character token: prefix, path digest (FNV-1a of `path_identity_key`), identity,
// byte length, last-write time, content digest. Cannot fail.
std::string format_manuscript_physical_revision(std::string_view path_identity_key, std::string_view physical_identity,
                                                const FileMetadata& metadata, std::string_view content);
// The same token from the content's length and its fnv1a64_text digest, for callers that
// already hold the digest of exactly these bytes.
std::string format_manuscript_physical_revision_from_digest(std::string_view path_identity_key,
                                                            std::string_view physical_identity,
                                                            const FileMetadata& metadata, std::uint64_t content_size,
                                                            std::string_view content_digest_text);
// True when `revision` ends with ":" + fnv1a64_text(content): the bytes on disk are `content`.
bool revision_matches_content_digest(std::string_view content, std::string_view revision);

// "none", "lf", "crlf" or "mixed".
std::string classify_line_ending(std::string_view text);

}  // namespace manuscripts

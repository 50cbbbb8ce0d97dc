// The one way the backend replaces or creates the bytes of a manuscript: write a synced
// temporary sibling, then put it in the target's place with one rename and sync the folder, so
// a reader (or a crash) sees either the whole old content or the whole new content.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "platform/linux/fs.h"

namespace manuscripts {

enum class CreateMode {
  never,            // the target must exist; a vanished target is never re-created
  allowed,          // create or replace
  without_replace,  // create, or replace only what existed when the write began
};

struct AtomicWriteFailure {
  std::string code;
  // True when the new bytes were already published but the folder could not be synced: the
  // file may now hold the new content, and callers must re-read before trusting its state.
  bool published = false;
};

// Codes: MANUSCRIPT_FILE_TOO_LARGE, MANUSCRIPT_PATH_INVALID, MANUSCRIPT_EXTENSION_UNSUPPORTED,
// MANUSCRIPT_PERMISSION_DENIED, MANUSCRIPT_SYMLINK_NOT_ALLOWED, MANUSCRIPT_READ_FAILED,
// MANUSCRIPT_FILE_NOT_FOUND, MANUSCRIPT_PATH_IS_DIRECTORY (also any other non-regular entry),
// MANUSCRIPT_WRITE_FAILED, MANUSCRIPT_ATOMIC_REPLACE_FAILED, and for CreateMode::without_replace
// "MANUSCRIPT_TARGET_EXISTS" when a file appeared at the name. On failure before publishing the
// target is untouched and the temporary file is gone, except that a no-replace publish whose
// temporary name cannot be removed leaves the created target behind (as a failure, `published`
// false). A replaced file keeps its permission bits.
std::expected<void, AtomicWriteFailure> atomic_write_manuscript(const std::string& target, std::string_view content,
                                                                CreateMode create);

struct AtomicTempFile {
  std::string path;
  platform::Fd fd;
};
// "." + name + ".vorlix-atomic-{pid}-{unix ns}-{attempt}.tmp" in `dir`, created exclusively,
// 32 attempts. Codes: MANUSCRIPT_PERMISSION_DENIED, MANUSCRIPT_WRITE_FAILED.
std::expected<AtomicTempFile, std::string> create_atomic_temp_file(const std::string& dir, const std::string& target);

// Moves the synced temporary file to `target` unless that name exists (EEXIST then). Uses
// renameat2(RENAME_NOREPLACE), which never leaves the file with two names; where the file
// system lacks it, link() then unlink() of the temporary name. When that unlink fails its error
// is returned although the target was created: the file still has both names.
std::expected<void, int> publish_without_replace(const std::string& temp, const std::string& target);

}  // namespace manuscripts

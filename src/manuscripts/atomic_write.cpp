/*
 * Replaces or creates a manuscript by writing a temporary file beside it and moving that file onto
 * the target name. `atomic_write_manuscript` first checks the size, path, parent folder and
 * existing target, then fills and syncs the temporary file, publishes it and syncs the folder. The
 * create mode decides which publishing call is used: an exchange, a move that refuses an existing
 * name, or a plain rename. Content must be synced before publishing and the folder afterwards, or
 * a crash could leave the name pointing at incomplete data or undo the move.
 */
#include "manuscripts/atomic_write.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "core/crash_point.h"
#include "core/text.h"
#include "manuscripts/path_rules.h"
#include "manuscripts/stale_temp_files.h"

namespace manuscripts {
namespace {

std::unexpected<AtomicWriteFailure> fail(std::string code, bool published = false) {
  return std::unexpected(AtomicWriteFailure{std::move(code), published});
}

// Gives permission problems one common code wherever they occur; `other` is the code of the step
// that failed.
std::string access_or(int error, const char* other) {
  return is_access_denied_error(error) ? "MANUSCRIPT_PERMISSION_DENIED" : other;
}

// These errors are taken to mean that the kernel or file system does not offer the requested
// rename flag, so a fallback is tried. Other errors are real results and go back to the caller.
bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// Replaces an existing target; fails instead of creating it when it vanished meanwhile.
std::expected<void, int> publish_exchange(const std::string& temp, const std::string& target) {
  auto& fs = platform::fs();
  // An exchange needs both names to exist, so a target that has vanished gives ENOENT, which is
  // returned without touching the temporary file.
  auto r = fs.renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_EXCHANGE);
  if (r) {
    core::crash_point("manuscript-write:exchanged");
    (void)fs.unlink(temp);  // the temporary name now holds the old bytes
    return {};
  }
  if (!unsupported(r.error())) return r;
  return fs.rename(temp, target);
}

}  // namespace

std::expected<void, int> publish_without_replace(const std::string& temp, const std::string& target) {
  auto& fs = platform::fs();
  auto r = fs.renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE);
  if (r || !unsupported(r.error())) return r;
  // `link` fails with EEXIST when the name is taken, so the fallback keeps the no-replace rule
  // that a plain rename would break.
  if (auto l = fs.link(temp, target); !l) return l;
  // A file left with a second name is no manuscript any reader accepts, so this is a failure
  // even though the target now exists.
  return fs.unlink(temp);
}

std::expected<AtomicTempFile, std::string> create_atomic_temp_file(const std::string& dir, const std::string& target) {
  std::string name = final_component(target);
  if (name.empty() || !core::is_valid_utf8(name)) name = "manuscript";
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return std::unexpected("MANUSCRIPT_WRITE_FAILED");
  // Nanoseconds since 1970 as decimal text, without a 128-bit type: seconds, then 9 digits.
  std::string nanos_text = std::to_string(now.tv_nsec);
  // The nanoseconds are padded to nine digits: 12 seconds and 345 nanoseconds become
  // "12000000345". Without the padding, different moments could produce the same text.
  if (now.tv_sec > 0) nanos_text = std::to_string(now.tv_sec) + std::string(9 - nanos_text.size(), '0') + nanos_text;
  std::string stem = "." + name + ".vorlix-atomic-" + std::to_string(::getpid()) + "-" + nanos_text + "-";
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::string path = join_path(dir, stem + std::to_string(attempt) + ".tmp");
    // O_EXCL makes the open fail if the name exists in any form, so a file belonging to another
    // writer is not opened or truncated. Only that case moves on to the next attempt number; other
    // errors end the loop at once.
    auto fd = platform::fs().open(path, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0644);
    if (fd) return AtomicTempFile{std::move(path), std::move(*fd)};
    if (fd.error() == EEXIST) continue;
    return std::unexpected(access_or(fd.error(), "MANUSCRIPT_WRITE_FAILED"));
  }
  return std::unexpected("MANUSCRIPT_WRITE_FAILED");
}

std::expected<void, AtomicWriteFailure> atomic_write_manuscript(const std::string& target, std::string_view content,
                                                                CreateMode create) {
  auto& fs = platform::fs();
  if (content.size() > manuscript_size_limit) return fail("MANUSCRIPT_FILE_TOO_LARGE");
  if (!is_absolute_path(target)) return fail("MANUSCRIPT_PATH_INVALID");
  if (!is_markdown_extension(target)) return fail("MANUSCRIPT_EXTENSION_UNSUPPORTED");
  auto parent = parent_path(target);
  if (!parent) return fail("MANUSCRIPT_PATH_INVALID");

  // `lstat` does not follow links, so a parent that is itself a symlink fails the directory test
  // below. Its ancestors are checked separately.
  auto parent_st = fs.lstat(*parent);
  if (!parent_st) return fail(access_or(parent_st.error(), "MANUSCRIPT_PATH_INVALID"));
  if (!S_ISDIR(parent_st->st_mode)) return fail("MANUSCRIPT_SYMLINK_NOT_ALLOWED");
  if (auto r = check_no_symlink_ancestors(*parent); !r) return fail(r.error());

  bool replace = false;
  mode_t target_mode = 0;
  if (auto followed = fs.stat(target); !followed) {
    if (create == CreateMode::never) return fail("MANUSCRIPT_FILE_NOT_FOUND");
  } else {
    auto own = fs.lstat(target);
    if (!own) return fail(access_or(own.error(), "MANUSCRIPT_WRITE_FAILED"));
    if (S_ISLNK(own->st_mode)) return fail("MANUSCRIPT_SYMLINK_NOT_ALLOWED");
    // Directories, FIFOs and devices are never replaced: only regular files are manuscripts.
    if (!S_ISREG(own->st_mode)) return fail("MANUSCRIPT_PATH_IS_DIRECTORY");
    if (create == CreateMode::without_replace) return fail("MANUSCRIPT_TARGET_EXISTS");
    replace = true;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100640
    // becomes 0640.
    target_mode = own->st_mode & 07777;
  }

  remove_dead_writers_temp_files(*parent, target);
  auto temp = create_atomic_temp_file(*parent, target);
  if (!temp) return fail(temp.error());
  // Closes and removes the temporary file for failures before publishing. The error number is
  // passed in by value, so the cleanup cannot change which code is reported.
  auto discard = [&](int error, const char* other) {
    temp->fd.reset();
    (void)fs.unlink(temp->path);
    return fail(access_or(error, other));
  };
  if (auto w = platform::write_all(temp->fd.get(), content); !w) return discard(w.error(), "MANUSCRIPT_WRITE_FAILED");
  // The replaced file keeps its permission bits, as a replace-in-place would.
  if (replace) {
    // `fchmod` sets the bits exactly, whereas the mode given at creation is reduced by the umask.
    // A newly created manuscript keeps that reduced 0644.
    if (auto c = fs.fchmod(temp->fd.get(), target_mode); !c) return discard(c.error(), "MANUSCRIPT_WRITE_FAILED");
  }
  if (auto s = fs.fsync(temp->fd.get()); !s) return discard(s.error(), "MANUSCRIPT_WRITE_FAILED");
  temp->fd.reset();
  core::crash_point("manuscript-write:temp-synced");

  std::expected<void, int> published;
  if (create == CreateMode::without_replace) {
    published = publish_without_replace(temp->path, target);
    // The name was free at the earlier check but has been taken since, so this gets the same code
    // as a target found at the start.
    if (!published && published.error() == EEXIST) {
      (void)fs.unlink(temp->path);
      return fail("MANUSCRIPT_TARGET_EXISTS");
    }
  } else if (replace && create == CreateMode::never) {
    published = publish_exchange(temp->path, target);
  } else {
    published = fs.rename(temp->path, target);
  }
  if (!published) {
    (void)fs.unlink(temp->path);
    return fail(access_or(published.error(), "MANUSCRIPT_ATOMIC_REPLACE_FAILED"));
  }
  core::crash_point("manuscript-write:published");
  // The rename is durable only once the folder is synced.
  if (auto d = platform::fsync_directory(*parent); !d) return fail("MANUSCRIPT_ATOMIC_REPLACE_FAILED", true);
  return {};
}

}  // namespace manuscripts

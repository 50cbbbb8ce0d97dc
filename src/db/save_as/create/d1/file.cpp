/*
 * Creates one new file under an already observed parent folder and makes it durable. The folder is
 * opened once, and that descriptor serves the identity check, the create and the last sync, so all
 * three act on the same folder even if its path is swapped meanwhile.
 */
#include "db/save_as/create/d1/file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "manuscripts/physical_freshness.h"
#include "platform/linux/fs.h"

namespace db::save_as {
namespace {

std::unexpected<D1FileFailure> d1_failure(std::string_view code, bool file_created = false) {
  return std::unexpected(D1FileFailure{code, file_created});
}

// Shared by the folder open and the file create, both before any file exists; the caller counts
// all four codes as nothing written and closes the operation.
std::string_view code_of_create_error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return "SAVE_AS_PARENT_MISSING";
    case EACCES:
    case EPERM: return "SAVE_AS_PERMISSION_DENIED";
    case EEXIST: return "SAVE_AS_TARGET_ALREADY_EXISTS";
    default: return "SAVE_AS_PATH_INVALID";
  }
}

}  // namespace

std::expected<void, D1FileFailure> create_new_file_durably(const std::string& parent_path, const std::string& name,
                                                          std::string_view parent_physical_identity_hash,
                                                          std::string_view bytes) {
  auto& fs = platform::fs();
  auto parent = fs.open(parent_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!parent) return d1_failure(code_of_create_error(parent.error()));
  // The folder observed before the operation entered doubt, not one put in its place since.
  auto st = fs.fstat(parent->get());
  auto final_path = platform::final_path_of(parent->get());
  if (!st || !final_path) return d1_failure("SAVE_AS_PATH_INVALID");
  const manuscripts::FileIdentity identity{*final_path, static_cast<std::uint64_t>(st->st_dev),
                                           static_cast<std::uint64_t>(st->st_ino), false, true};
  if (manuscripts::hash_physical_identity(identity) != parent_physical_identity_hash)
    return d1_failure("SAVE_AS_TARGET_CANDIDATE_INVALID");

  // O_EXCL joins the existence test and the create in one step: a target that appeared after the
  // observation yields EEXIST and stays untouched.
  auto file = fs.openat(parent->get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!file) return d1_failure(code_of_create_error(file.error()));
  // From here the entry exists, so these codes lie outside the caller's nothing-written set and
  // the row stays in doubt.
  if (!platform::write_all(file->get(), bytes)) return d1_failure("SAVE_AS_D1_WRITE_FAILED", true);
  if (!fs.fsync(file->get())) return d1_failure("SAVE_AS_D1_SYNC_FAILED", true);
  file->reset();
  // The new entry itself is durable only once its folder is.
  if (!fs.fsync(parent->get())) return d1_failure("SAVE_AS_D1_SYNC_FAILED", true);
  return {};
}

}  // namespace db::save_as

// The two guards of a compare-revision save: the per-path slot (one save of a file at a time
// inside the process) and the save lock file (one writer at a time across processes). Take the
// slot first, then the lock; release the lock first, then the slot.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "platform/linux/fs.h"

namespace manuscripts {

// Holds one path identity key in the process-wide slot table; releases it when dropped.
class ManuscriptPathSlot {
 public:
  ManuscriptPathSlot(ManuscriptPathSlot&& other) noexcept;
  ManuscriptPathSlot& operator=(ManuscriptPathSlot&&) = delete;
  ManuscriptPathSlot(const ManuscriptPathSlot&) = delete;
  ~ManuscriptPathSlot();
  const std::string& key() const { return key_; }

 private:
  friend std::expected<ManuscriptPathSlot, std::string> acquire_manuscript_path_slot(const std::string& path);
  explicit ManuscriptPathSlot(std::string key) : key_(std::move(key)), held_(true) {}
  std::string key_;
  bool held_ = false;
};

// Waits, without a time limit, until no other thread of the process holds the path's key.
// Not re-entrant. Error: "MANUSCRIPT_ATOMIC_WRITE_FAILED" (the table is unusable).
std::expected<ManuscriptPathSlot, std::string> acquire_manuscript_path_slot(const std::string& path);

// The lock file "." + name + ".vorlix-manuscript-save.lock" beside the manuscript, holding the
// process id and a line feed. While held, the process also keeps flock on it, so a lock file
// whose flock another writer can take was left by a dead process and is removed. Dropping the
// guard deletes the file.
class ManuscriptSaveLock {
 public:
  ManuscriptSaveLock(ManuscriptSaveLock&&) noexcept = default;
  ManuscriptSaveLock& operator=(ManuscriptSaveLock&&) = delete;
  ManuscriptSaveLock(const ManuscriptSaveLock&) = delete;
  ~ManuscriptSaveLock() { release(); }
  const std::string& path() const { return path_; }
  void release();

 private:
  friend std::expected<ManuscriptSaveLock, std::string> acquire_manuscript_save_lock(const std::string& target);
  ManuscriptSaveLock(std::string path, platform::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  platform::Fd fd_;
};

// The lock file's path for a manuscript; nullopt when the target has no parent or its name is
// not valid text.
std::optional<std::string> save_lock_path_of(const std::string& target);

// Removes the manuscript's lock file when no process holds it (its writer was killed); a held
// one stays. Failures are ignored.
void remove_dead_manuscript_save_lock(const std::string& target);

// Up to 400 attempts 5 ms apart. Error: "MANUSCRIPT_ATOMIC_WRITE_FAILED".
std::expected<ManuscriptSaveLock, std::string> acquire_manuscript_save_lock(const std::string& target);

}  // namespace manuscripts

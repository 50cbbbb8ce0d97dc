#include "manuscripts/save_guards.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.h"
#include "manuscripts/path_rules.h"

namespace manuscripts {
namespace {

struct SlotTable {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string, std::less<>> keys;
};

SlotTable& slot_table() {
  static SlotTable table;
  return table;
}

constexpr int lock_attempts = 400;
constexpr auto lock_retry_delay = std::chrono::milliseconds(5);

enum class TryLock { taken, busy, failed };

// A lock file counts as held only while its holder keeps flock on the inode the name points
// to. So a creator verifies, after taking flock, that the name still names its inode (a stale
// remover may have unlinked it in between), and a remover unlinks only while holding flock.
TryLock try_create(const std::string& path, platform::Fd& out) {
  auto& fs = platform::fs();
  auto fd = fs.open(path, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0600);
  if (!fd) return fd.error() == EEXIST ? TryLock::busy : TryLock::failed;
  auto flocked = fs.flock(fd->get(), LOCK_EX | LOCK_NB);
  auto mine = fs.fstat(fd->get());
  auto named = fs.lstat(path);
  // Someone else holds or removed our fresh file: it is no longer ours to delete.
  if (!flocked) return flocked.error() == EWOULDBLOCK ? TryLock::busy : TryLock::failed;
  if (!mine) return TryLock::failed;
  if (!named) return is_not_found_error(named.error()) ? TryLock::busy : TryLock::failed;
  if (mine->st_ino != named->st_ino || mine->st_dev != named->st_dev) return TryLock::busy;
  // No fsync: the flock, not the file's durability, is the lock, and a file that a crash
  // leaves behind is stale anyway and removed by the next writer.
  std::string content = std::to_string(::getpid()) + "\n";
  if (!platform::write_all(fd->get(), content)) {
    (void)fs.unlink(path);
    return TryLock::failed;
  }
  out = std::move(*fd);
  return TryLock::taken;
}

// Removes the lock file when its holder is gone. True when something was removed.
bool remove_if_stale(const std::string& path) {
  auto& fs = platform::fs();
  auto fd = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return false;
  if (!fs.flock(fd->get(), LOCK_EX | LOCK_NB)) return false;  // a live holder
  auto mine = fs.fstat(fd->get());
  auto named = fs.lstat(path);
  if (!mine || !named || mine->st_ino != named->st_ino || mine->st_dev != named->st_dev) return false;
  return fs.unlink(path).has_value();
}

}  // namespace

ManuscriptPathSlot::ManuscriptPathSlot(ManuscriptPathSlot&& other) noexcept
    : key_(std::move(other.key_)), held_(other.held_) {
  other.held_ = false;
}

ManuscriptPathSlot::~ManuscriptPathSlot() {
  if (!held_) return;
  SlotTable& t = slot_table();
  {
    std::lock_guard lock(t.mu);
    t.keys.erase(key_);
  }
  t.cv.notify_all();
}

std::expected<ManuscriptPathSlot, std::string> acquire_manuscript_path_slot(const std::string& path) {
  std::string key = path_identity_key_of_path(path);
  SlotTable& t = slot_table();
  try {
    std::unique_lock lock(t.mu);
    t.cv.wait(lock, [&] { return !t.keys.contains(key); });
    t.keys.insert(key);
  } catch (...) {
    return std::unexpected("MANUSCRIPT_ATOMIC_WRITE_FAILED");
  }
  return ManuscriptPathSlot(std::move(key));
}

std::optional<std::string> save_lock_path_of(const std::string& target) {
  auto parent = parent_path(target);
  std::string name = final_component(target);
  if (!parent || name.empty() || !core::is_valid_utf8(name)) return std::nullopt;
  return join_path(*parent, "." + name + ".vorlix-manuscript-save.lock");
}

void remove_dead_manuscript_save_lock(const std::string& target) {
  if (auto path = save_lock_path_of(target)) (void)remove_if_stale(*path);
}

std::expected<ManuscriptSaveLock, std::string> acquire_manuscript_save_lock(const std::string& target) {
  const std::string failed = "MANUSCRIPT_ATOMIC_WRITE_FAILED";
  auto path = save_lock_path_of(target);
  if (!path) return std::unexpected(failed);
  for (int attempt = 0; attempt < lock_attempts; ++attempt) {
    platform::Fd fd;
    switch (try_create(*path, fd)) {
      case TryLock::taken:
        return ManuscriptSaveLock(*path, std::move(fd));
      case TryLock::failed:
        return std::unexpected(failed);
      case TryLock::busy:
        break;
    }
    // A crash must never block a manuscript for ever: clear a dead holder's file and retry.
    if (remove_if_stale(*path)) continue;
    std::this_thread::sleep_for(lock_retry_delay);
  }
  return std::unexpected(failed);
}

void ManuscriptSaveLock::release() {
  if (!fd_.valid()) return;
  (void)platform::fs().unlink(path_);
  fd_.reset();
}

}  // namespace manuscripts

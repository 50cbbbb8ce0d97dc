/*
 * Holds a non-blocking flock for as long as the returned object keeps the file open. The file
 * stays on disk afterwards, so its presence alone does not mean that a process is running.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace app {

std::expected<InstanceLock, InstanceLock::Error> InstanceLock::acquire(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Error{Failure::unavailable, "failed to create app data directory: " + ec.message()});
    ::chmod(dir.c_str(), 0700);
  }
  auto path = dir / ".marlune-instance.lock";
  // Without O_CLOEXEC a program started from here would inherit the descriptor and could keep the
  // lock after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Error{Failure::unavailable, std::strerror(errno)});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(Error{Failure::already_running, "Marlune is already running"});
    return std::unexpected(Error{Failure::unavailable, std::strerror(err)});
  }
  return InstanceLock(fd);
}

// Closing the descriptor releases the lock; a moved-from object holds -1 and closes nothing.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace app

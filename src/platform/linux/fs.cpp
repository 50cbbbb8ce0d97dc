/*
 * Wraps the file system calls so that failures come back as errno values, and lets a test put a
 * replacement behind them. Callers reach the active instance through fs(), which is the
 * kernel-backed one unless a ScopedFs has installed another. The helpers for whole writes, whole
 * reads, final paths and directory syncs go through fs() as well, so a replacement sees their
 * calls too. The fault-injecting double records each call with a path, asks its rules for an
 * error, and forwards to the real call when none applies.
 */
#include "platform/linux/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

Fs& kernel_fs() {
  static Fs instance;
  return instance;
}

// Null stands for the kernel instance, so nothing has to be installed at start-up.
std::atomic<Fs*> current{nullptr};

// For calls that report success as 0. errno is read straight after the call, before anything else
// can overwrite it.
template <class F>
std::expected<void, int> void_call(F&& f) {
  if (f() != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

// Zero is a valid descriptor, so only negative values count as empty. Storing -1 makes a second
// reset do nothing, where closing the same number again could hit a descriptor opened since.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// O_CLOEXEC is added whatever the caller passes, so descriptors don't leak into programs the
// process executes.
std::expected<Fd, int> Fs::open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

std::expected<Fd, int> Fs::openat(int dir_fd, const std::string& name, int flags, mode_t mode) {
  int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

std::expected<struct stat, int> Fs::fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<struct stat, int> Fs::lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<struct stat, int> Fs::stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<struct statvfs, int> Fs::statvfs(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

// One system call with no retry: the count may be smaller than asked, 0 means end of file, and
// EINTR goes to the caller. read_all and write_all add the loops.
std::expected<std::size_t, int> Fs::read(int fd, void* buffer, std::size_t size) {
  ssize_t n = ::read(fd, buffer, size);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, int> Fs::write(int fd, const void* buffer, std::size_t size) {
  ssize_t n = ::write(fd, buffer, size);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

std::expected<void, int> Fs::fsync(int fd) {
  return void_call([&] { return ::fsync(fd); });
}
std::expected<void, int> Fs::fchmod(int fd, mode_t mode) {
  return void_call([&] { return ::fchmod(fd, mode); });
}
std::expected<void, int> Fs::flock(int fd, int operation) {
  return void_call([&] { return ::flock(fd, operation); });
}
std::expected<void, int> Fs::rename(const std::string& from, const std::string& to) {
  return void_call([&] { return ::rename(from.c_str(), to.c_str()); });
}
std::expected<void, int> Fs::renameat2(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                       unsigned flags) {
  // Called by number, so no libc wrapper is needed; syscall() still returns -1 and sets errno, as
  // void_call expects.
  return void_call([&] {
    return static_cast<int>(::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), flags));
  });
}
std::expected<void, int> Fs::link(const std::string& from, const std::string& to) {
  return void_call([&] { return ::link(from.c_str(), to.c_str()); });
}
std::expected<void, int> Fs::unlink(const std::string& path) {
  return void_call([&] { return ::unlink(path.c_str()); });
}
std::expected<void, int> Fs::mkdirat(int dir_fd, const std::string& name, mode_t mode) {
  return void_call([&] { return ::mkdirat(dir_fd, name.c_str(), mode); });
}

std::expected<std::string, int> Fs::readlink(const std::string& path) {
  // readlink cuts a long target silently and adds no terminator, so a result that fills the buffer
  // may be incomplete. A 300-byte target first returns 256, then fits after the buffer has doubled
  // to 512.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Returns the names in the order the kernel gives them, unsorted. The caller's descriptor stays
// open, but its read position is moved.
std::expected<std::vector<std::string>, int> Fs::list_directory(int dir_fd) {
  // fdopendir takes the descriptor over, so it gets a duplicate and the caller keeps its own.
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    // Saved first, because close may change errno.
    int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  ::rewinddir(dir);  // the duplicate shares its offset with the caller's descriptor
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // A listing that broke off part-way is reported as an error, so callers don't take it for the
  // whole directory.
  if (error != 0) return std::unexpected(error);
  return names;
}

Fs& fs() {
  Fs* f = current.load();
  return f ? *f : kernel_fs();
}

// The exchange keeps the instance that was active before, so nested scopes restore correctly when
// they end in reverse order. Only a pointer is stored: the replacement must outlive the scope.
ScopedFs::ScopedFs(Fs& replacement) : previous_(current.exchange(&replacement)) {}
ScopedFs::~ScopedFs() { current.store(previous_); }

// Repeats until every byte is accepted: if the first call takes 4 of 10 bytes, the next one starts
// at the fifth with 6 left. On an error, part of the data may already be in the file.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = fs().write(fd, bytes.data(), bytes.size());
    if (!n) {
      if (n.error() == EINTR) continue;
      return std::unexpected(n.error());
    }
    // A call that accepts nothing without an error would make this loop spin for ever, so it
    // becomes EIO.
    if (*n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(*n);
  }
  return {};
}

// expected_size only reserves memory. Reading goes on to end of file, so a file that has grown or
// shrunk since it was measured is still returned in full.
std::expected<std::string, int> read_all(int fd, std::size_t expected_size) {
  std::string out;
  out.reserve(expected_size);
  char chunk[65536];
  for (;;) {
    auto n = fs().read(fd, chunk, sizeof chunk);
    if (!n) {
      if (n.error() == EINTR) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return out;
    out.append(chunk, *n);
  }
}

// Asks the kernel where an open descriptor points, with links already resolved. Linux appends "
// (deleted)" to the path once the file has been unlinked.
std::expected<std::string, int> final_path_of(int fd) {
  return fs().readlink("/proc/self/fd/" + std::to_string(fd));
}

// Syncing a file doesn't make its directory entry durable; a create, rename or unlink needs the
// directory itself synced.
std::expected<void, int> fsync_directory(const std::string& dir) {
  auto fd = fs().open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return fs().fsync(fd->get());
}

// ---- the fault-injecting double ----

void FaultInjectingFs::inject(FsOp op, int error, std::string path_part, int skip, int times) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, error, std::move(path_part), skip, times});
}

// The descriptor paths are kept, because files opened earlier may still be in use and later rules
// need their names.
void FaultInjectingFs::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  seen_.clear();
}

// Counts attempts, including those an injected error stopped, since check records a call before it
// looks at the rules.
int FaultInjectingFs::calls(FsOp op, std::string_view path_part) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [o, p] : seen_)
    if (o == op && p.find(path_part) != std::string::npos) ++n;
  return n;
}

// Returns the error to inject, or 0 to go ahead. With skip 1 and times 2, the first matching call
// passes, the second and third fail, and the fourth passes again. A rule that is still skipping
// doesn't end the search, so a later rule can fail the same call; the first rule that fires does
// end it, and later ones keep their counts.
int FaultInjectingFs::check(FsOp op, const std::string& path) {
  std::lock_guard lock(mu_);
  seen_.emplace_back(op, path);
  for (Rule& r : rules_) {
    if (r.op != op || r.times == 0 || path.find(r.path_part) == std::string::npos) continue;
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    if (r.times > 0) --r.times;
    return r.error;
  }
  return 0;
}

// A descriptor that wasn't opened through this double yields an empty path. Callers fetch the path
// before they enter check, so the two take the mutex one after the other.
std::string FaultInjectingFs::path_of_fd(int fd) const {
  std::lock_guard lock(mu_);
  auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? std::string() : it->second;
}

// Overwrites on purpose: the kernel reuses descriptor numbers after a close, and a kept entry
// would pin the old file's path on the new one.
void FaultInjectingFs::remember(int fd, std::string path) {
  std::lock_guard lock(mu_);
  fd_paths_[fd] = std::move(path);
}

std::expected<Fd, int> FaultInjectingFs::open(const std::string& path, int flags, mode_t mode) {
  if (int e = check(FsOp::open, path)) return std::unexpected(e);
  // The qualified call runs the base version; an unqualified one would call this method again
  // without end.
  auto r = Fs::open(path, flags, mode);
  if (r) remember(r->get(), path);
  return r;
}

std::expected<Fd, int> FaultInjectingFs::openat(int dir_fd, const std::string& name, int flags, mode_t mode) {
  // The name is joined to the path the directory was opened with and recorded as FsOp::open, so
  // one rule covers both ways of opening.
  std::string path = path_of_fd(dir_fd) + "/" + name;
  if (int e = check(FsOp::open, path)) return std::unexpected(e);
  auto r = Fs::openat(dir_fd, name, flags, mode);
  if (r) remember(r->get(), path);
  return r;
}

std::expected<struct stat, int> FaultInjectingFs::fstat(int fd) {
  if (int e = check(FsOp::fstat, path_of_fd(fd))) return std::unexpected(e);
  return Fs::fstat(fd);
}
std::expected<struct stat, int> FaultInjectingFs::lstat(const std::string& path) {
  if (int e = check(FsOp::lstat, path)) return std::unexpected(e);
  return Fs::lstat(path);
}
std::expected<struct stat, int> FaultInjectingFs::stat(const std::string& path) {
  if (int e = check(FsOp::stat, path)) return std::unexpected(e);
  return Fs::stat(path);
}
std::expected<struct statvfs, int> FaultInjectingFs::statvfs(const std::string& path) {
  if (int e = check(FsOp::statvfs, path)) return std::unexpected(e);
  return Fs::statvfs(path);
}
std::expected<std::size_t, int> FaultInjectingFs::read(int fd, void* buffer, std::size_t size) {
  if (int e = check(FsOp::read, path_of_fd(fd))) return std::unexpected(e);
  return Fs::read(fd, buffer, size);
}
std::expected<std::size_t, int> FaultInjectingFs::write(int fd, const void* buffer, std::size_t size) {
  if (int e = check(FsOp::write, path_of_fd(fd))) return std::unexpected(e);
  return Fs::write(fd, buffer, size);
}
std::expected<void, int> FaultInjectingFs::fsync(int fd) {
  if (int e = check(FsOp::fsync, path_of_fd(fd))) return std::unexpected(e);
  return Fs::fsync(fd);
}
std::expected<void, int> FaultInjectingFs::fchmod(int fd, mode_t mode) {
  if (int e = check(FsOp::fchmod, path_of_fd(fd))) return std::unexpected(e);
  return Fs::fchmod(fd, mode);
}
std::expected<void, int> FaultInjectingFs::flock(int fd, int operation) {
  if (int e = check(FsOp::flock, path_of_fd(fd))) return std::unexpected(e);
  return Fs::flock(fd, operation);
}
std::expected<void, int> FaultInjectingFs::rename(const std::string& from, const std::string& to) {
  // Matched on the destination only, as in renameat2 and link below; a rule that names the source
  // path doesn't fire.
  if (int e = check(FsOp::rename, to)) return std::unexpected(e);
  return Fs::rename(from, to);
}
std::expected<void, int> FaultInjectingFs::renameat2(int from_dir, const std::string& from, int to_dir,
                                                     const std::string& to, unsigned flags) {
  if (int e = check(FsOp::renameat2, path_of_fd(to_dir) + "/" + to)) return std::unexpected(e);
  return Fs::renameat2(from_dir, from, to_dir, to, flags);
}
std::expected<void, int> FaultInjectingFs::link(const std::string& from, const std::string& to) {
  if (int e = check(FsOp::link, to)) return std::unexpected(e);
  return Fs::link(from, to);
}
std::expected<void, int> FaultInjectingFs::unlink(const std::string& path) {
  if (int e = check(FsOp::unlink, path)) return std::unexpected(e);
  return Fs::unlink(path);
}
std::expected<void, int> FaultInjectingFs::mkdirat(int dir_fd, const std::string& name, mode_t mode) {
  if (int e = check(FsOp::mkdirat, path_of_fd(dir_fd) + "/" + name)) return std::unexpected(e);
  return Fs::mkdirat(dir_fd, name, mode);
}
std::expected<std::string, int> FaultInjectingFs::readlink(const std::string& path) {
  // /proc/self/fd/N names a descriptor: match on the path it was opened with.
  std::string shown = path;
  if (path.starts_with("/proc/self/fd/")) {
    try {
      // 14 is the length of "/proc/self/fd/". stoi throws when no number follows or it is too
      // large, and the path is then matched as given.
      shown = path_of_fd(std::stoi(path.substr(14)));
    } catch (...) {
    }
  }
  if (int e = check(FsOp::readlink, shown)) return std::unexpected(e);
  // The real call gets the original path; the translated one is only for matching rules.
  return Fs::readlink(path);
}

std::expected<std::vector<std::string>, int> FaultInjectingFs::list_directory(int dir_fd) {
  if (int e = check(FsOp::list_directory, path_of_fd(dir_fd))) return std::unexpected(e);
  return Fs::list_directory(dir_fd);
}

}  // namespace platform

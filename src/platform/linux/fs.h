// The file-system port: a thin layer over the POSIX calls the manuscript code makes, so tests
// can replace it and inject the failures root cannot provoke (EACCES, EROFS, ENOSPC, EIO).
// Every failure is the errno value. Paths are byte strings; nothing here interprets them.
#pragma once
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// An open file descriptor that closes itself. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The calls, one method each. Thread-safe. The default implementation is the kernel's.
class Fs {
 public:
  virtual ~Fs() = default;
  virtual std::expected<Fd, int> open(const std::string& path, int flags, mode_t mode = 0);
  virtual std::expected<Fd, int> openat(int dir_fd, const std::string& name, int flags, mode_t mode = 0);
  virtual std::expected<struct stat, int> fstat(int fd);
  virtual std::expected<struct stat, int> lstat(const std::string& path);
  virtual std::expected<struct stat, int> stat(const std::string& path);
  virtual std::expected<struct statvfs, int> statvfs(const std::string& path);
  // One read or write call; EINTR is returned like any other error (callers repeat).
  virtual std::expected<std::size_t, int> read(int fd, void* buffer, std::size_t size);
  virtual std::expected<std::size_t, int> write(int fd, const void* buffer, std::size_t size);
  virtual std::expected<void, int> fsync(int fd);
  virtual std::expected<void, int> fchmod(int fd, mode_t mode);
  virtual std::expected<void, int> flock(int fd, int operation);
  virtual std::expected<void, int> rename(const std::string& from, const std::string& to);
  // renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE (paths relative to the directory fds).
  virtual std::expected<void, int> renameat2(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                             unsigned flags);
  virtual std::expected<void, int> link(const std::string& from, const std::string& to);
  virtual std::expected<void, int> unlink(const std::string& path);
  virtual std::expected<void, int> mkdirat(int dir_fd, const std::string& name, mode_t mode);
  virtual std::expected<std::string, int> readlink(const std::string& path);
  // The names in the open directory `dir_fd`, "." and ".." left out, in the kernel's order. The
  // descriptor stays the caller's and open.
  virtual std::expected<std::vector<std::string>, int> list_directory(int dir_fd);
};

// The port the process uses now (the kernel's unless a test installed another).
Fs& fs();

// Installs `replacement` for the lifetime of the guard (tests). Not nestable across threads.
class ScopedFs {
 public:
  explicit ScopedFs(Fs& replacement);
  ~ScopedFs();
  ScopedFs(const ScopedFs&) = delete;
  ScopedFs& operator=(const ScopedFs&) = delete;

 private:
  Fs* previous_;
};

// Helpers built on the port.
// Writes every byte, repeating interrupted and partial writes; a write of zero bytes is EIO.
std::expected<void, int> write_all(int fd, std::string_view bytes);
// Reads to the end of the file into a buffer reserved to `expected_size`.
std::expected<std::string, int> read_all(int fd, std::size_t expected_size = 0);
// The path the kernel names for an open descriptor (readlink of /proc/self/fd/N).
std::expected<std::string, int> final_path_of(int fd);
// Opens the directory read-only and syncs it, so a rename or create inside it is durable.
std::expected<void, int> fsync_directory(const std::string& dir);

// The fault-injecting test double: every call goes to the kernel unless a rule matches.
enum class FsOp { open, fstat, lstat, stat, statvfs, read, write, fsync, fchmod, flock, rename, renameat2, link, unlink, mkdirat,
                  readlink, list_directory };

class FaultInjectingFs final : public Fs {
 public:
  // Fails calls of `op` whose path contains `path_part` (for descriptor calls: the path the
  // descriptor was opened with) with `error`, after letting `skip` matching calls through,
  // `times` times (negative: for ever).
  void inject(FsOp op, int error, std::string path_part = {}, int skip = 0, int times = -1);
  void clear();
  // Matching calls seen so far (failed or not), for tests that check a call was not made.
  int calls(FsOp op, std::string_view path_part = {}) const;

  std::expected<Fd, int> open(const std::string& path, int flags, mode_t mode) override;
  std::expected<Fd, int> openat(int dir_fd, const std::string& name, int flags, mode_t mode) override;
  std::expected<struct stat, int> fstat(int fd) override;
  std::expected<struct stat, int> lstat(const std::string& path) override;
  std::expected<struct stat, int> stat(const std::string& path) override;
  std::expected<struct statvfs, int> statvfs(const std::string& path) override;
  std::expected<std::size_t, int> read(int fd, void* buffer, std::size_t size) override;
  std::expected<std::size_t, int> write(int fd, const void* buffer, std::size_t size) override;
  std::expected<void, int> fsync(int fd) override;
  std::expected<void, int> fchmod(int fd, mode_t mode) override;
  std::expected<void, int> flock(int fd, int operation) override;
  std::expected<void, int> rename(const std::string& from, const std::string& to) override;
  std::expected<void, int> renameat2(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                     unsigned flags) override;
  std::expected<void, int> link(const std::string& from, const std::string& to) override;
  std::expected<void, int> unlink(const std::string& path) override;
  std::expected<void, int> mkdirat(int dir_fd, const std::string& name, mode_t mode) override;
  std::expected<std::string, int> readlink(const std::string& path) override;
  std::expected<std::vector<std::string>, int> list_directory(int dir_fd) override;

 private:
  struct Rule {
    FsOp op;
    int error;
    std::string path_part;
    int skip;
    int times;
  };
  // The error to fail with, or 0 to let the call through.
  int check(FsOp op, const std::string& path);
  std::string path_of_fd(int fd) const;
  void remember(int fd, std::string path);

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::pair<FsOp, std::string>> seen_;
  std::map<int, std::string> fd_paths_;
};

}  // namespace platform

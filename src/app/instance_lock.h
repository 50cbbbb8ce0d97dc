// One process per app-data folder: the first start holds an exclusive flock on a lock file there.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace app {

class InstanceLock {
 public:
  enum class Failure { already_running, unavailable };
  struct Error {
    Failure failure;
    std::string message;
  };
  // Creates the folder (0700) when missing. already_running when another process holds the lock.
  static std::expected<InstanceLock, Error> acquire(const std::filesystem::path& app_data_dir);
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace app

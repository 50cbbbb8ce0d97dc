// The two clocks the backend shares: monotonic elapsed time and wall-clock Unix milliseconds.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>

namespace core {

// The instant taken at start-up; elapsed_ms saturates at INT64_MAX instead of overflowing.
// Virtual so that tests hand the runtime a clock they move by hand instead of sleeping.
class MonotonicClock {
 public:
  MonotonicClock() : start_(std::chrono::steady_clock::now()) {}
  virtual ~MonotonicClock() = default;
  virtual std::int64_t elapsed_ms() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Provisioning runtime error code 5, "PROVISIONING_RUNTIME_HEARTBEAT_FAILED".
inline constexpr int heartbeat_failed_code = 5;

// The system clock as Unix milliseconds. Fails with heartbeat_failed_code when the clock lies
// before 1970 or does not fit in a signed 64-bit value.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::expected<std::int64_t, int> now_unix_ms() const;
};

// Shared by the setup hook and tests: the conversion behind WallClock, exposed for edge cases.
std::expected<std::int64_t, int> unix_ms_from(std::chrono::system_clock::time_point tp);

}  // namespace core

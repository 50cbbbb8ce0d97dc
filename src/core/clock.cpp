/*
 * Turns clock readings into whole milliseconds, dropping any fraction; the wall-clock reading goes
 * through the free conversion function, so both share its range check.
 */
#include "core/clock.h"

#include <limits>

namespace core {

std::int64_t MonotonicClock::elapsed_ms() const {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) return 0;
  return ms > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                        : static_cast<std::int64_t>(ms);
}

std::expected<std::int64_t, int> unix_ms_from(std::chrono::system_clock::time_point tp) {
  auto since = tp.time_since_epoch();
  // Tested before the cast, which truncates toward zero: half a millisecond before 1970 would
  // otherwise pass as 0.
  if (since.count() < 0) return std::unexpected(heartbeat_failed_code);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::int64_t>(ms);
}

std::expected<std::int64_t, int> WallClock::now_unix_ms() const {
  return unix_ms_from(std::chrono::system_clock::now());
}

}  // namespace core

/*
 * Picks the time to write from a replaceable clock and the time already stored, so that a clock
 * set back cannot move a row's time backwards. The one-argument form fetches the clock and leaves
 * the decision to the two-argument form.
 */
#include "db/save_as/finalization/record/timestamp.h"

#include <atomic>
#include <chrono>

#include "core/time.h"

namespace db::save_as {
namespace {

std::int64_t system_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Null stands for the system clock. Being atomic, it can be replaced while other threads ask for
// timestamps.
std::atomic<FinalizationClock> current_clock{nullptr};

// Rounds towards negative infinity, where plain division rounds towards zero. For -1 and 1,000,000
// the quotient is 0, the remainder is not zero and the signs differ, so the result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

void set_finalization_clock(FinalizationClock clock) { current_clock.store(clock); }

std::string next_save_as_finalization_timestamp(std::string_view previous) {
  FinalizationClock clock = current_clock.load();
  return next_save_as_finalization_timestamp(previous, clock ? clock() : system_now_ns());
}

std::string next_save_as_finalization_timestamp(std::string_view previous, std::int64_t now_unix_ns) {
  if (auto previous_ms = core::parse_iso8601_ms(previous)) {
    // The stored text has millisecond resolution; the clock has more.
    if (*previous_ms * 1'000'000 >= now_unix_ns) return core::format_iso8601_ms(*previous_ms + 1);
  }
  // The result can equal the previous time: with 5 ms stored and the clock at 5,400,000 ns, the
  // stored 5,000,000 is lower, and truncation gives 5 ms again.
  return core::format_iso8601_ms(floor_div(now_unix_ns, 1'000'000));
}

std::string_view later_stored_time(std::string_view a, std::string_view b) { return b > a ? b : a; }

}  // namespace db::save_as

// The time every finalization command writes: never earlier than the row's previous time, taken
// from a clock that tests can fix.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace db::save_as {

// Nanoseconds since the Unix epoch (UTC).
using FinalizationClock = std::int64_t (*)();
// Replaces the system clock for this process; null restores it.
void set_finalization_clock(FinalizationClock clock);

// The current time, or the previous time plus 1 ms when the previous time is not earlier than
// now (compared at full resolution, written with milliseconds truncated, 24 characters). A
// previous text that does not parse is ignored.
std::string next_save_as_finalization_timestamp(std::string_view previous);
std::string next_save_as_finalization_timestamp(std::string_view previous, std::int64_t now_unix_ns);

// Of two stored times, the one that sorts later byte by byte (a longer text wins a tie of the
// common part).
std::string_view later_stored_time(std::string_view a, std::string_view b);

}  // namespace db::save_as

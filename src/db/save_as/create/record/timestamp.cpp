#include "db/save_as/create/record/timestamp.h"

#include "core/time.h"

namespace db::save_as {

std::string next_save_as_timestamp(std::string_view previous, const core::WallClock& clock) {
  // A clock outside the signed 64-bit Unix range reads as the epoch: previous + 1 ms then wins.
  const std::int64_t now = clock.now_unix_ms().value_or(0);
  if (auto prev = core::parse_iso8601_ms(previous); prev && *prev < INT64_MAX && *prev + 1 > now)
    return core::format_iso8601_ms(*prev + 1);
  return core::format_iso8601_ms(now);
}

}  // namespace db::save_as

// ISO-8601 UTC timestamps with milliseconds: "2026-01-01T10:00:00.000Z" (24 characters).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {
std::string format_iso8601_ms(std::int64_t unix_ms);
std::string now_iso8601_ms();
// Strict reader of exactly the 24-character form above; nothing else is accepted.
std::optional<std::int64_t> parse_iso8601_ms(std::string_view text);

// RFC 3339 UTC with the numeric offset: "2026-03-01T08:15:30.250+00:00". Seconds always shown;
// the fraction has 0, 3, 6 or 9 digits, the fewest that keep the instant exact.
std::string format_rfc3339_utc_ns(std::int64_t unix_ns);
std::string now_rfc3339_utc();
}  // namespace core

namespace core {
// "YYYY-MM-DD" naming a real day of the Gregorian calendar (leap years included).
bool is_iso_date(std::string_view text);

// What readers of RFC 3339 texts differ on; the defaults accept all that RFC 3339 allows.
struct DateTimeRules {
  bool lower_case_letters = true;  // "t" and "z" as well as "T" and "Z"
  bool leap_second = true;         // second 60
  std::size_t max_fraction_digits = std::string_view::npos;
};
// RFC 3339 date-time ("2026-01-01T10:00:00Z", fraction and numeric offset allowed; calendar
// dates checked with is_iso_date).
bool is_rfc3339_date_time(std::string_view text, DateTimeRules rules = {});
// The instant of an RFC 3339 date-time (any offset, converted to UTC) in epoch milliseconds, the
// fraction truncated; nothing for a text that is not one.
std::optional<std::int64_t> parse_rfc3339_epoch_ms(std::string_view text);
}  // namespace core

/*
 * Converts between UTC epoch counts and ISO 8601 or RFC 3339 text. Both formatters split a time
 * point with date_and_seconds and add their own fraction and zone suffix. The parsers and
 * validators read fixed columns through digits_at and check the shape before they compute, so
 * malformed text gives nullopt or false. parse_rfc3339_epoch_ms depends on is_rfc3339_date_time
 * having accepted the text before it indexes into it.
 */
#include "core/time.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace core {
namespace {
using namespace std::chrono;

// The n digits of t at pos as a number; false when t is too short or holds another character.
bool digits_at(std::string_view t, std::size_t pos, std::size_t n, int& value) {
  // Checked before any character is read, so callers may ask for columns past the end. On a later
  // failure value may hold a partial number.
  if (pos + n > t.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    value = value * 10 + (t[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS" of a UTC time point, and the part below the second.
template <class Duration>
std::pair<std::string, Duration> date_and_seconds(sys_time<Duration> tp) {
  // Flooring, not truncating, keeps the time of day non-negative before 1970: -1 ms falls on
  // 1969-12-31 with 86399999 ms left, which prints as 23:59:59 and .999.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss<Duration> hms{tp - day};
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  return {std::string(buf, static_cast<std::size_t>(n)), hms.subseconds()};
}

}  // namespace

std::string format_iso8601_ms(std::int64_t unix_ms) {
  auto [text, below] = date_and_seconds(sys_time<milliseconds>{milliseconds{unix_ms}});
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(below.count()));
  return text + frac;
}

std::string now_iso8601_ms() {
  return format_iso8601_ms(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string format_rfc3339_utc_ns(std::int64_t unix_ns) {
  auto [out, below] = date_and_seconds(sys_time<nanoseconds>{nanoseconds{unix_ns}});
  auto ns = below.count();
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    // Picks the shortest of three widths that loses nothing: 120000000 ns prints .120, 5000 ns
    // prints .000005 and 1500 ns prints .000001500.
    std::size_t digits = ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
    // The extra character is the decimal point.
    out.append(frac, digits + 1);
  }
  return out + "+00:00";
}

std::string now_rfc3339_utc() {
  return format_rfc3339_utc_ns(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

std::optional<std::int64_t> parse_iso8601_ms(std::string_view s) {
  // Accepts just the 24-character form that format_iso8601_ms writes for four-digit years. The
  // length test comes first so that the indexing after it stays in range.
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.' || s[23] != 'Z')
    return std::nullopt;
  int y, mo, d, h, mi, se, ms;
  if (!digits_at(s, 0, 4, y) || !digits_at(s, 5, 2, mo) || !digits_at(s, 8, 2, d) || !digits_at(s, 11, 2, h) ||
      !digits_at(s, 14, 2, mi) || !digits_at(s, 17, 2, se) || !digits_at(s, 20, 3, ms))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The calendar check refuses dates such as 30 February, which the day arithmetic below would not
  // report. A leap second of 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + milliseconds{ms};
  return duration_cast<milliseconds>(tp.time_since_epoch()).count();
}

bool is_iso_date(std::string_view t) {
  int year, month, day;
  // The month range is settled here because it later indexes the table of month lengths.
  if (t.size() != 10 || !digits_at(t, 0, 4, year) || t[4] != '-' || !digits_at(t, 5, 2, month) || t[7] != '-' ||
      !digits_at(t, 8, 2, day) || month < 1 || month > 12)
    return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day >= 1 && day <= (month == 2 && leap ? 29 : days[month - 1]);
}

bool is_rfc3339_date_time(std::string_view t, DateTimeRules rules) {
  int hour, minute, second;
  // Twenty characters is the shortest form, seconds plus Z, and guarantees that position 19
  // exists.
  if (t.size() < 20 || !is_iso_date(t.substr(0, 10)) || (t[10] != 'T' && !(rules.lower_case_letters && t[10] == 't')) ||
      !digits_at(t, 11, 2, hour) || t[13] != ':' || !digits_at(t, 14, 2, minute) || t[16] != ':' ||
      !digits_at(t, 17, 2, second))
    return false;
  if (hour > 23 || minute > 59 || second > (rules.leap_second ? 60 : 59)) return false;
  std::size_t pos = 19;
  if (t[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    // A point must be followed by at least one digit, and by no more than the rules allow.
    if (pos == start || pos - start > rules.max_fraction_digits) return false;
  }
  std::string_view offset = t.substr(pos);
  if (offset == "Z" || (rules.lower_case_letters && offset == "z")) return true;
  int oh, om;
  // Text that ends without a zone leaves an empty offset and fails the length test.
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits_at(offset, 1, 2, oh) &&
         offset[3] == ':' && digits_at(offset, 4, 2, om) && oh <= 23 && om <= 59;
}

std::optional<std::int64_t> parse_rfc3339_epoch_ms(std::string_view t) {
  if (!is_rfc3339_date_time(t)) return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The results can be ignored because validation has already found digits in these columns.
  digits_at(t, 0, 4, y);
  digits_at(t, 5, 2, mo);
  digits_at(t, 8, 2, d);
  digits_at(t, 11, 2, h);
  digits_at(t, 14, 2, mi);
  digits_at(t, 17, 2, se);
  std::int64_t ms = 0;
  std::size_t pos = 19;
  if (t[pos] == '.') {
    int scale = 100;
    // The scale runs 100, 10, 1 and then 0, so digits past the third are dropped, not rounded:
    // .1239 gives 123.
    for (++pos; pos < t.size() && t[pos] >= '0' && t[pos] <= '9'; ++pos, scale /= 10) ms += (t[pos] - '0') * scale;
  }
  std::int64_t offset_minutes = 0;
  if (t[pos] == '+' || t[pos] == '-') {
    int oh = 0, om = 0;
    digits_at(t, pos + 1, 2, oh);
    digits_at(t, pos + 4, 2, om);
    // The sign covers hours and minutes together, so -03:30 is -210.
    offset_minutes = (t[pos] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Local time minus its offset is UTC: 08:00 at +08:00 subtracts 480 minutes and gives 00:00.
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_minutes};
  return duration_cast<milliseconds>(tp.time_since_epoch()).count() + ms;
}

}  // namespace core

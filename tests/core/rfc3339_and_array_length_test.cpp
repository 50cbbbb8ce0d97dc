// The RFC 3339 time text with the fewest exact fraction digits, and the long-array wording of the
// input-record reader.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/record_reader.h"
#include "core/time.h"

TEST(Rfc3339, UsesTheNumericOffsetAndTheFewestExactFractionDigits) {
  constexpr std::int64_t second = 1772352930LL * 1000000000LL;  // 2026-03-01T08:15:30
  struct Case { std::int64_t ns; const char* text; };
  // Fraction digits come in groups of three: none for a whole second, .250 for 250000000 ns,
  // .250100 once microseconds are needed, and nine digits for a single nanosecond.
  for (const Case& c : {Case{second, "2026-03-01T08:15:30+00:00"}, Case{second + 250000000, "2026-03-01T08:15:30.250+00:00"},
                        Case{second + 250100000, "2026-03-01T08:15:30.250100+00:00"},
                        Case{second + 1, "2026-03-01T08:15:30.000000001+00:00"}, Case{0, "1970-01-01T00:00:00+00:00"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::format_rfc3339_utc_ns(c.ns), c.text);
  }
  // The first 19 characters are the date and time to the second; what remains is the optional
  // fraction and the offset.
  EXPECT_EQ(core::now_rfc3339_utc().substr(19).back(), '0');  // ends in "+00:00", never Z
}

TEST(RecordReaderLength, LongArraysCanBeWordedAsFewerElements) {
  auto long_array = nlohmann::json::array({1, 2, 3});
  auto short_array = nlohmann::json::array({1});
  EXPECT_EQ(core::RecordReader::open(long_array, "Pair", {"a", "b"}).error(), "invalid length 3, expected struct Pair with 2 elements");
  // The other wording applies only to arrays that are too long. One element where two are expected
  // keeps the struct wording, even when fewer_elements is asked for.
  EXPECT_EQ(core::RecordReader::open(long_array, "Pair", {"a", "b"}, core::ArrayLengthWording::fewer_elements).error(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(core::RecordReader::open(short_array, "Pair", {"a", "b"}, core::ArrayLengthWording::fewer_elements).error(),
            "invalid length 1, expected struct Pair with 2 elements");
}

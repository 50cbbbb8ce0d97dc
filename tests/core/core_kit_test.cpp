/*
 * Checks small helpers that other code leans on: random identifiers, the two clocks, SHA-256 text,
 * millisecond timestamps and UTF-8 text measures. Each test calls the functions directly and
 * shares no state with the others. Mostly, values that must pass are paired with near misses that
 * must be refused, so loosening a check fails here as surely as breaking it.
 */
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"

TEST(ProcessIdentifier, IsLowerCaseVersionFourWithTheRfcVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = core::new_uuid_v4();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 36u);
    // In the 36-character form, index 14 holds the version digit and index 19 the variant, whose
    // top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    EXPECT_TRUE(core::is_uuid_v4(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Refused in turn: empty text, upper case, version 1, a variant digit of 7, and missing hyphens.
  for (const char* bad : {"", "6F9619FF-8B86-4D11-B42D-00C04FC964FF", "6f9619ff-8b86-1d11-b42d-00c04fc964ff",
                          "6f9619ff-8b86-4d11-742d-00c04fc964ff", "6f9619ff8b864d11b42d00c04fc964ff"}) {
    EXPECT_FALSE(core::is_uuid_v4(bad)) << bad;
  }
}

TEST(Clocks, WallClockRefusesTimesBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(core::unix_ms_from(system_clock::time_point{milliseconds{1234}}).value(), 1234);
  // One millisecond before the epoch must come back as an error, not as -1.
  auto before = core::unix_ms_from(system_clock::time_point{milliseconds{-1}});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), core::heartbeat_failed_code);
  core::MonotonicClock clock;
  auto a = clock.elapsed_ms();
  auto b = clock.elapsed_ms();
  EXPECT_GE(a, 0);
  EXPECT_GE(b, a);
}

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(core::sha256_hex_upper(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(core::sha256_hex_lower("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Iso8601, FormatsAndParsesOnlyTheExactForm) {
  EXPECT_EQ(core::format_iso8601_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(core::format_iso8601_ms(1767261600123), "2026-01-01T10:00:00.123Z");
  EXPECT_EQ(core::parse_iso8601_ms("2026-01-01T10:00:00.123Z"), 1767261600123);
  // 30 February has the right shape, so the parser must check the calendar too.
  for (const char* bad : {"2026-01-01T10:00:00Z", "2026-02-30T10:00:00.000Z", "2026-01-01 10:00:00.000Z",
                          "2026-01-01T24:00:00.000Z", "2026-01-01T10:00:00.000+00:00"}) {
    EXPECT_FALSE(core::parse_iso8601_ms(bad).has_value()) << bad;
  }
}

TEST(Text, CountsAndTrimsLikeTheInterfaceExpects) {
  struct Case {
    std::string text;
    std::size_t scalars, utf16;
  };
  // The emoji is one scalar but a surrogate pair in UTF-16, hence 1 and 2.
  for (const Case& c : {Case{"", 0, 0}, Case{"abc", 3, 3}, Case{"课题", 2, 2}, Case{"😀", 1, 2}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::scalar_count(c.text), c.scalars);
    EXPECT_EQ(core::utf16_length(c.text), c.utf16);
  }
  EXPECT_FALSE(core::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(core::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(core::is_valid_utf8("\xe4\xbd"));          // truncated
  EXPECT_TRUE(core::is_valid_utf8("中文 English"));
  // U+3000 and U+0085 are white space; U+FEFF is not.
  EXPECT_EQ(core::trim_white_space("\u3000 课题\u0085"), "课题");
  EXPECT_EQ(core::trim_white_space("\uFEFFx"), "\uFEFFx");
}

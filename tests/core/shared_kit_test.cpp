// The helpers several subsystems share: lower-casing, the calendar check with its per-caller
// rules, the ASCII token rule, the 32-bit FNV-1a over bytes and the one JSON string escaper.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ascii_token.h"
#include "core/fnv.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

TEST(LowerCase, AsciiTouchesOnlyAToZAndUnicodeMapsEveryLetter) {
  EXPECT_EQ(core::ascii_lower("ReadMe.MD"), "readme.md");
  // The characters @, [, ` and { sit directly beside the two letter ranges, so an off-by-one in
  // the range check would change them.
  EXPECT_EQ(core::ascii_lower("ÄÖ\xC3\x9C@[`{"), "ÄÖ\xC3\x9C@[`{");  // no byte above 0x7F changes
  struct Case { const char* text; const char* lower; };
  // Sigma at the end of a word maps to the plain σ, so the mapping ignores context. U+0130 grows
  // from two bytes to three, so the result can be longer than the input. An invalid byte passes
  // through unchanged; its literal is split because \xFF would otherwise swallow the letters A and
  // B as hex digits.
  for (const Case& c : {Case{"ÄÖÜ Straße", "äöü straße"}, Case{"ΑΣ", "ασ"}, Case{"\xC4\xB0", "i\xCC\x87"},
                        Case{"课题 ABC", "课题 abc"}, Case{"\xFF" "AB", "\xFF" "ab"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::unicode_lower(c.text), c.lower);
  }
}

TEST(CalendarCheck, DatesAndTheRulesEachReaderKeeps) {
  // 2000 is a leap year because it divides by 400, while 1900 is not.
  for (const char* good : {"2024-02-29", "2000-02-29", "2026-12-31"}) EXPECT_TRUE(core::is_iso_date(good)) << good;
  for (const char* bad : {"2026-02-29", "1900-02-29", "2026-04-31", "2026-13-01", "2026-00-10", "2026-1-01",
                          "2026-01-01T", "20260101", "2026/01/01"}) {
    EXPECT_FALSE(core::is_iso_date(bad)) << bad;
  }
  // Turns off all that the default rules tolerate: lower-case t and z, second 60, and a tenth
  // fraction digit. The last four cases fail under either set.
  const core::DateTimeRules strict{.lower_case_letters = false, .leap_second = false, .max_fraction_digits = 9};
  struct Case { const char* text; bool lenient, strict; };
  for (const Case& c : {Case{"2026-01-01T10:00:00Z", true, true}, Case{"2026-01-01T10:00:00.123456789+08:00", true, true},
                        Case{"2026-01-01t10:00:00z", true, false}, Case{"2026-12-31T23:59:60Z", true, false},
                        Case{"2026-01-01T10:00:00.1234567890Z", true, false}, Case{"2026-02-29T10:00:00Z", false, false},
                        Case{"2026-01-01T10:00:00", false, false}, Case{"2026-01-01T10:00:00.Z", false, false},
                        Case{"2026-01-01T10:00:00+24:00", false, false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::is_rfc3339_date_time(c.text), c.lenient);
    EXPECT_EQ(core::is_rfc3339_date_time(c.text, strict), c.strict);
  }
}

TEST(CalendarCheck, Rfc3339InstantsInEpochMilliseconds) {
  struct Case { const char* text; std::optional<std::int64_t> ms; };
  // The offset is subtracted, so 13:00+01:00 and 11:30-00:30 are both 12:00 UTC. Digits past the
  // millisecond are cut, not rounded: .0019999 gives 1. A time before 1970 is a valid negative
  // number, and unreadable text gives nullopt.
  for (const Case& c : {Case{"2025-01-31T12:00:00.000Z", 1738324800000}, Case{"2025-01-31T13:00:00.000+01:00", 1738324800000},
                        Case{"2025-01-31T11:30:00-00:30", 1738324800000}, Case{"2025-01-31T12:00:00.0019999Z", 1738324800001},
                        Case{"1969-12-31T23:59:59.999Z", -1}, Case{"31.01.2025", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::parse_rfc3339_epoch_ms(c.text), c.ms);
  }
}

TEST(AsciiToken, LettersDigitsAndTheNamedPunctuationUpToTheLength) {
  struct Case { std::string_view text; std::size_t max; bool ok; };
  // The maximum is inclusive, so four letters fit in 4 and five do not. The text with a NUL needs
  // its explicit length, as a plain literal would end after the a and pass.
  for (const Case& c : {Case{"a", 4, true}, Case{"review-lifecycle:A_9", 20, true}, Case{"abcd", 4, true},
                        Case{"", 4, false}, Case{"abcde", 4, false}, Case{"a.b", 4, false}, Case{"a b", 4, false},
                        Case{"\xC3\xA9", 4, false}, Case{std::string_view("a\0b", 3), 4, false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::is_ascii_token(c.text, c.max, "-:_"), c.ok);
  }
}

TEST(Fnv, ThirtyTwoBitOverBytesAndTheDigestText) {
  EXPECT_EQ(core::fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(core::fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(core::fnv1a32("foobar"), 0xbf9cf968u);
  // With no bytes to mix in, the hash is simply its starting value, so this shows that the second
  // argument replaces the default one.
  EXPECT_EQ(core::fnv1a32("", 0x9e3779b1u), 0x9e3779b1u);
  EXPECT_EQ(core::fnv1a64_text("abc"), "fnv1a64:e71fa2190541574b");
}

TEST(JsonStringEscaper, EscapesOnlyWhatJsonRequiresAsNlohmannDoes) {
  // The NUL is added as a single character because a C string literal would be cut off there.
  const std::string text = std::string("q\"b\\ \b\f\n\r\t") + '\0' + "\x1f\x7f é 😀";
  std::string out;
  core::append_json_string(text, out);
  EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\f\\n\\r\\t\\u0000\\u001f\x7f é 😀\"");
  // Ties the escaper to nlohmann's output as well, so the two can be used side by side without
  // changing the bytes.
  EXPECT_EQ(out, nlohmann::json(text).dump());
  EXPECT_EQ(core::json_or_null(std::optional<std::string>("x")), nlohmann::json("x"));
  EXPECT_TRUE(core::ordered_json_or_null(std::optional<int>()).is_null());
}

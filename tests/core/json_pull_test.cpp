// The strict pull reader's tokens and the allocation-free White_Space trim.
#include <gtest/gtest.h>

#include "core/json_pull.h"
#include "core/text.h"

namespace {

// A refused string needs only the error from string(); an accepted one must also leave nothing
// behind, which finish() confirms.
TEST(JsonPull, StringsDecodeEscapesAndRefuseBadText) {
  struct Case {
    const char* label;
    std::string json;
    std::optional<std::string> text;  // nullopt: refused
  };
  const Case cases[] = {
      {"escapes", R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {"BMP escape", R"("\u00e9\u9898")", "é题"},
      {"surrogate pair", R"("\ud83d\ude00")", "😀"},
      {"raw UTF-8", "\"题😀\"", "题😀"},
      {"lone high surrogate", R"("\ud83d")", std::nullopt},
      {"lone low surrogate", R"("\ude00")", std::nullopt},
      {"bad escape", R"("\x")", std::nullopt},
      {"raw control character", "\"a\nb\"", std::nullopt},
      {"invalid UTF-8", "\"\xc3\x28\"", std::nullopt},
      {"unterminated", "\"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    core::JsonPull in(c.json);
    auto s = in.string();
    if (c.text) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(*s, *c.text);
      EXPECT_TRUE(in.finish());
    } else {
      EXPECT_FALSE(s);
    }
  }
}

// Long plain runs are read a word at a time: whatever stops the scan must stop it at any offset.
TEST(JsonPull, LongStringsStopAtEveryOffset) {
  struct Case {
    const char* label;
    std::string inserted;
    std::optional<std::string> decoded;  // nullopt: refused
  };
  const Case cases[] = {
      {"escape", R"(\n)", "\n"},
      {"escaped quote", R"(\")", "\""},
      {"raw control character", "\x1f", std::nullopt},
      {"raw tab", "\t", std::nullopt},
      {"two-byte character", "\xc3\xa9", "\xc3\xa9"},
      {"four-byte character", "😀", "😀"},
      {"lone continuation byte", "\x80", std::nullopt},
      {"truncated sequence", "\xe9\xa2", std::nullopt},
      {"DEL and tilde", "\x7f~", "\x7f~"},
  };
  for (const auto& c : cases) {
    // The filler is 17 bytes in total, so the inserted bytes move from right after the opening
    // quote to right before the closing one. That puts them at every position of an eight-byte
    // word and across word borders. At 17 the truncated sequence is followed directly by the
    // quote, which must not be taken as its missing byte.
    for (std::size_t at = 0; at <= 17; ++at) {
      SCOPED_TRACE(std::string(c.label) + " at " + std::to_string(at));
      const std::string before(at, 'a'), after(17 - at, 'b');
      const std::string text = "\"" + before + c.inserted + after + "\"";
      core::JsonPull in(text);
      auto s = in.string();
      if (c.decoded) {
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(*s, before + *c.decoded + after);
        EXPECT_TRUE(in.finish());
      } else {
        EXPECT_FALSE(s);
      }
    }
  }
  // With no quote, escape or control byte to stop at, only the end of the input can end this scan.
  const std::string unterminated_text = "\"" + std::string(40, 'a');
  core::JsonPull unterminated(unterminated_text);
  EXPECT_FALSE(unterminated.string());
}

TEST(JsonPull, NumbersKeepTheirWrittenForm) {
  struct Case {
    const char* json;
    bool valid;
    bool integral;
  };
  // The flag follows the spelling, not the value: 12.0 and 1e5 are whole numbers but do not count
  // as integral.
  const Case cases[] = {{"0", true, true},    {"-0", true, true},   {"12", true, true},   {"12.0", true, false},
                        {"1e5", true, false}, {"-1.5E-3", true, false}, {"01", false, false}, {"1.", false, false},
                        {"-", false, false},  {".5", false, false}, {"1e", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    core::JsonPull in(c.json);
    auto n = in.number();
    // Both calls are needed, as a malformed number may fail in either: a reader could take the 0
    // of "01" and leave the 1 for finish() to refuse.
    bool ok = n && in.finish();
    EXPECT_EQ(ok, c.valid);
    if (ok) {
      EXPECT_EQ(n->integral, c.integral);
    }
  }
  // The limit is inclusive: 255 passes and 256 is the first value refused, with its digits and the
  // caller's type name in the message.
  EXPECT_EQ(core::json_unsigned({"255", false, true}, 255, "u8").value_or(0), 255u);
  EXPECT_EQ(core::json_unsigned({"256", false, true}, 255, "u8").error(), "invalid value: integer `256`, expected u8");
}

TEST(JsonPull, SkipsWholeValuesAndRefusesMalformedOnes) {
  for (const char* valid : {R"({"a":[1,{"b":null}],"c":"d"})", "[]", "{}", "[true,false,null]"}) {
    SCOPED_TRACE(valid);
    core::JsonPull in(valid);
    EXPECT_TRUE(in.skip_value());
    EXPECT_TRUE(in.finish());
  }
  for (const char* bad : {"[1,]", "{\"a\":1,}", "{\"a\" 1}", "[1 2]", "{1:2}", "tru", "[", "{\"a\":[}"}) {
    SCOPED_TRACE(bad);
    core::JsonPull in(bad);
    EXPECT_FALSE(in.skip_value() && in.finish());
  }
  // Nesting past what is kept inline: containers still close in the right order.
  std::string deep, deep_end;
  // Even levels open an object and odd ones an array, 20 of each. Level 39, the innermost, is
  // therefore an array, and the closers are built from 39 down to 0 to match.
  for (int i = 0; i < 40; ++i) deep += i % 2 ? "[1," : "{\"k\":";
  for (int i = 40; i-- > 0;) deep_end += i % 2 ? "]" : "}";
  const std::string nested = deep + "null" + deep_end;
  core::JsonPull in(nested);
  EXPECT_TRUE(in.skip_value());
  EXPECT_TRUE(in.finish());
  std::string swapped = nested;
  // Both neighbours are closers of different kinds, so the totals still balance and only the order
  // is wrong. A reader that merely counted depth would accept this text; the mismatch comes with
  // 31 containers still open.
  std::swap(swapped[swapped.size() - 30], swapped[swapped.size() - 31]);  // "]}" becomes "}]" deep down
  core::JsonPull bad(swapped);
  EXPECT_FALSE(bad.skip_value() && bad.finish());
}

TEST(TrimWhiteSpaceView, MatchesTheCopyingTrim) {
  // Only agreement between the two functions is checked. The samples cover empty and all-blank
  // text, multi-byte white space at either end, and U+200B and U+FEFF, which Unicode does not
  // class as White_Space.
  for (const char* text : {"", " ", "\u3000a b\u00a0", "\u0085x\u0085", "x\u200b", "\t\n\u2028\u2029 é \u205f", "\ufeffa"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(core::trim_white_space_view(text), core::trim_white_space(text));
  }
}

}  // namespace

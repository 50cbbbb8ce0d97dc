// The fast JSON reader and writer must be indistinguishable from nlohmann's: same values with the
// same number kinds, same refusals and messages, same bytes out.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ascii_json.h"
#include "core/json.h"

namespace {

std::string nlohmann_dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The number kind of every value in document order, so 1 and 1.0 or "-0" and -0.0 differ.
std::string kinds(const nlohmann::json& v) {
  std::string out = v.is_number_unsigned() ? "u" : v.is_number_integer() ? "i" : v.is_number_float() ? "f" : "";
  if (v.is_structured())
    for (const auto& member : v) out += kinds(member);
  return out;
}

std::string shape(const nlohmann::json& v) { return kinds(v) + ":" + nlohmann_dump(v); }

TEST(JsonEdge, ReadsLikeNlohmann) {
  const std::vector<std::string> inputs = {
      R"({"a":1,"b":-1,"c":1.0,"d":-0,"e":-0.0,"f":1e2,"g":18446744073709551615,"h":18446744073709551616})",
      R"({"i":-9223372036854775808,"j":-9223372036854775809,"k":9223372036854775807,"l":9223372036854775808})",
      R"({"m":1e400,"n":-1e-400,"o":0.1,"p":123456789012345678901234567890})",
      R"({"dup":1,"dup":2,"x":{"dup":"a","dup":"b"}})",
      R"(["\u0000","\ud83d\ude00","\u00e9","中文","\/\b\f\n\r\t\"\\"])",
      R"(["\ud800"])",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      "[\"raw\x01control\"]",
      "[\"bad \xff utf8\"]",
      "[\"overlong \xc0\xaf\"]",
      "\xef\xbb\xbf{\"bom\":true}",
      "{} trailing",
      "{\"a\":1,}",
      "[1,2",
      "",
      "   ",
      "nul",
      "null",
      "true",
      "\"top-level string\"",
      "42",
      "[NaN]",
      std::string(1100, '[') + std::string(1100, ']'),
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 80));
    std::string expected;
    try {
      expected = "ok " + shape(nlohmann::json::parse(input));
    } catch (const nlohmann::json::exception& e) {
      expected = std::string("error ") + e.what();
    }
    auto got = core::parse_json(input);
    EXPECT_EQ(got ? "ok " + shape(*got) : "error " + got.error(), expected);
    // Read where it lies: the bytes in the caller's spare room after the text change nothing.
    std::string held = input + std::string(core::json_read_padding, '"');
    held.resize(input.size());
    std::vector<std::string> repeated;
    auto in_place = core::parse_json(held, repeated, held.capacity() - held.size());
    EXPECT_EQ(in_place ? "ok " + shape(*in_place) : "error " + in_place.error(), expected);
  }
}

TEST(JsonEdge, WritesTheSameBytesAsNlohmann) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<std::string> texts = {
      "", "plain", "quote \" and backslash \\", controls, "\x7f del", "中文 é 😀", "bad \xff byte", "cut \xe4\xb8",
      "surrogate \xed\xa0\x80", "overlong \xc0\xaf", std::string("nul \0 inside", 13), "/ slash",
  };
  // Each byte that needs escaping, and some that do not (U+2028 stays as it is), at every place
  // of the blocks the writer looks at in one step.
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", " ", "\x7f", "\xe2\x80\xa8", "\xc3\xa9"}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      nlohmann::json one = std::string(at, 'a') + special + std::string(40 - at, 'a');
      EXPECT_EQ(core::dump_json(one), nlohmann_dump(one)) << at;
    }
  }
  nlohmann::json all = nlohmann::json::object();
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    nlohmann::json one = texts[i];
    EXPECT_EQ(core::dump_json(one), nlohmann_dump(one));
    all[texts[i]] = {texts[i], static_cast<int>(i), -static_cast<int>(i), 0.5, nullptr, true};
    ordered[std::string("z").append(std::to_string(i))] = texts[i];
  }
  all["numbers"] = {1e300, -0.0, 0.1, 1.0, 18446744073709551615ull, std::numeric_limits<double>::quiet_NaN()};
  all["empty"] = {{"object", nlohmann::json::object()}, {"array", nlohmann::json::array()}};
  EXPECT_EQ(core::dump_json(all), nlohmann_dump(all));
  EXPECT_EQ(core::dump_json(ordered), ordered.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

TEST(JsonEdge, ManuscriptOfManyLinesRoundTrips) {
  // Lines of every length up to a few blocks, each ending in a line break or another byte that is
  // escaped, with Chinese, emoji and U+2028 between: the writer's pieces and block ends fall
  // everywhere, and the text is long enough to be written in several pieces.
  const std::vector<std::string> specials = {"\n", "\r\n", "\"", "\\", "\t", "\x01", "\x1f", "\b\f", "中文",
                                             "😀", "\xe2\x80\xa8", "\x7f"};
  std::string text;
  for (std::size_t line = 0; text.size() < 40000; ++line) {
    text.append(line % 71, static_cast<char>('a' + line % 26));
    text += specials[line % specials.size()];
  }
  for (const std::string& sample : {text, text.substr(0, 4096 + 17), text.substr(3, 4096 - 1), std::string(5000, '\n')}) {
    SCOPED_TRACE(sample.size());
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["content"] = sample;
    value["after"] = "tail";
    const std::string written = core::dump_json(value);
    EXPECT_EQ(written, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // Read back the way a request line is read: in place, with spare room behind it.
    std::string line = written;
    line.reserve(line.size() + core::json_read_padding);
    std::vector<std::string> repeated;
    auto read = core::parse_json(line, repeated, line.capacity() - line.size());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["content"].get_ref<const std::string&>(), sample);
    EXPECT_EQ((*read)["after"], "tail");
  }
}

TEST(JsonEdge, EscapesNonAsciiToTheSameValue) {
  // Every character past ASCII becomes \uXXXX, past U+FFFF a surrogate pair; the rest stays.
  const std::vector<std::pair<std::string, std::string>> exact = {
      {R"({"a":"plain \n"})", R"({"a":"plain \n"})"},
      {"[\"é中😀\",\"\xe2\x80\xa8\"]", R"(["\u00e9\u4e2d\ud83d\ude00","\u2028"])"},
      {"{\"键\":\"x\u4e2d文 long enough to take the eight-byte path 文\"}",
       R"({"\u952e":"x\u4e2d\u6587 long enough to take the eight-byte path \u6587"})"},
  };
  for (const auto& [input, expected] : exact) {
    SCOPED_TRACE(input);
    auto escaped = core::escape_non_ascii(input);
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(*escaped, expected);
    EXPECT_EQ(nlohmann::json::parse(*escaped), nlohmann::json::parse(input));
  }
  for (std::string bad : {"[\"bad \xff\"]", "[\"cut \xe4\xb8", "[\"surrogate \xed\xa0\x80\"]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(core::escape_non_ascii(bad).has_value());
  }
}

}  // namespace

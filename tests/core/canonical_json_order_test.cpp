// The canonical JSON writer: escapes, nested member order under both key orders, and the
// values that have no canonical form.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/sha256.h"

namespace {

using core::CanonicalKeyOrder;

TEST(CanonicalJson, EscapesOnlyWhatItMust) {
  struct Case {
    std::string text;
    const char* written;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"中文 é 😀", "\"中文 é 😀\""},
  };
  for (const auto& c : cases) {
    for (auto order : {CanonicalKeyOrder::utf16_code_units, CanonicalKeyOrder::utf8_bytes}) {
      auto written = core::restricted_canonical_json(nlohmann::json{{"k", c.text}}, order);
      ASSERT_TRUE(written.has_value()) << c.written;
      EXPECT_EQ(*written, std::string("{\"k\":") + c.written + "}");
    }
  }
}

TEST(CanonicalJson, OrdersMembersAtEveryDepth) {
  auto value = nlohmann::json::parse(R"({"b":[{"z":1,"a":-2,"B":null}],"a":{"y":true,"x":false},"A":0})");
  EXPECT_EQ(core::restricted_canonical_json(value, CanonicalKeyOrder::utf8_bytes).value(),
            R"({"A":0,"a":{"x":false,"y":true},"b":[{"B":null,"a":-2,"z":1}]})");
  // U+FF61 sorts before U+1F600 by bytes, after it by UTF-16 code units (a surrogate pair).
  nlohmann::json mixed{{"\uFF61", 1}, {"\U0001F600", 2}};
  EXPECT_EQ(core::restricted_canonical_json(mixed, CanonicalKeyOrder::utf8_bytes).value(), "{\"\uFF61\":1,\"\U0001F600\":2}");
  EXPECT_EQ(core::restricted_canonical_json(mixed).value(), "{\"\U0001F600\":2,\"\uFF61\":1}");
  // The digest is over exactly those bytes, in lower case.
  EXPECT_EQ(core::sha256_hex_lower(core::restricted_canonical_json(nlohmann::json::object()).value()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(CanonicalJson, RefusesValuesWithoutCanonicalForm) {
  auto fraction = core::restricted_canonical_json(nlohmann::json::parse(R"({"a":[1.0]})"), CanonicalKeyOrder::utf8_bytes);
  ASSERT_FALSE(fraction.has_value());
  EXPECT_EQ(fraction.error(), core::CanonicalJsonError::floating_number);
  EXPECT_FALSE(core::canonical_json_error_text(fraction.error()).empty());
  auto big = nlohmann::json::parse("18446744073709551615");
  EXPECT_EQ(core::restricted_canonical_json(big).value(), "18446744073709551615");
}

// The writer with every number allowed: other numbers in their shortest round-trip form, members
// by bytes; only an invalid text still fails.
TEST(CanonicalJson, WritesOtherNumbersInTheirShortestForm) {
  auto value = nlohmann::json::parse(
      R"({"\uff61":[2.0,1e3,0.1,-0.5,1e21,1.5e-7,12.5e-1,-0.0,7,-3,18446744073709551615],"\ud83d\ude00":1})");
  EXPECT_EQ(core::canonical_json(value).value(),
            "{\"\uFF61\":[2,1000,0.1,-0.5,1e+21,1.5e-07,1.25,0,7,-3,18446744073709551615],\"\U0001F600\":1}");
  // Written once, the text reads back as the same number and writes to the same bytes again.
  for (const char* text : {"0.1", "1e21", "1.5e-7", "123456.789", "5e-324", "-0.0", "1e19", "1.2345678901234567e21"}) {
    auto once = core::canonical_json(nlohmann::json::parse(text)).value();
    EXPECT_EQ(nlohmann::json::parse(once).get<double>(), nlohmann::json::parse(text).get<double>()) << text;
    EXPECT_EQ(core::canonical_json(nlohmann::json::parse(once)).value(), once) << text;
  }
  EXPECT_EQ(core::canonical_json(nlohmann::json{{"k", "\xff"}}).error(), core::CanonicalJsonError::invalid_text);
}

}  // namespace

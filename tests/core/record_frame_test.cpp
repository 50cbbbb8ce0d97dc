// The one decoding frame: shapes, presence, exact enum texts, 64-bit integers, and each family's
// wording of the same fault.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/record_frame.h"

namespace {

// Has one member for each kind of field reader under test. An enum text is stored as its index in
// the list of allowed texts, so "b" becomes 1.
struct Sample {
  std::string id;
  std::int64_t n = 0;
  std::size_t kind = 0;
  std::optional<std::string> note;
};

// Parses with nlohmann first, which throws on malformed JSON, so each error returned here is about
// the record's shape and not its syntax.
std::expected<Sample, std::string> decode(const char* text, core::RecordFamily family = core::RecordFamily::standard,
                                          core::RecordRules rules = {}) {
  return core::decode_record_as<Sample>(
      nlohmann::json::parse(text), "Sample", family,
      [](Sample& s) {
        // The order of this list matters: it gives each field its place in the array form, the
        // order of names in the unknown-field message, and for some families which fault is
        // reported first.
        return std::vector<core::RecordField>{{"id", core::Presence::required, core::field::text(s.id)},
                                              {"n", core::Presence::required, core::field::i64(s.n)},
                                              {"kind", core::Presence::required, core::field::one_of(s.kind, {"a", "b"})},
                                              {"note", core::Presence::optional, core::field::opt_text(s.note)}};
      },
      rules);
}

TEST(RecordFrame, ReadsObjectsAndExactArrays) {
  // Keys may come in any order, a null note reads as absent, and the unknown key "other" is
  // ignored under the default rules. The number is the lowest 64-bit value, so a detour through
  // double or a negated positive would show.
  auto o = decode(R"({"note":null,"kind":"b","n":-9223372036854775808,"id":"x","other":1})");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->id, "x");
  EXPECT_EQ(o->n, INT64_MIN);
  EXPECT_EQ(o->kind, 1u);
  EXPECT_FALSE(o->note);
  auto a = decode(R"(["y",9223372036854775807,"a","t"])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->n, INT64_MAX);
  EXPECT_EQ(a->note, "t");
}

TEST(RecordFrame, RefusesWithTheStandardWording) {
  // The integer 9223372036854775808 is one past the i64 maximum and is worded as a bad value,
  // while 1.5 is a bad type. The array of three is refused although the missing fourth field is
  // optional: by default the array form needs all four elements.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"x","n":1})", "missing field `kind`"},
      {R"({"id":"x","n":1,"kind":"A"})", "unknown variant `A`, expected `a` or `b`"},
      {R"({"id":"x","n":1.5,"kind":"a"})", "invalid type: number, expected i64"},
      {R"({"id":"x","n":9223372036854775808,"kind":"a"})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":7,"n":1,"kind":"a"})", "invalid type: number, expected a string"},
      {R"(["x",1,"a"])", "invalid length 3, expected struct Sample with 4 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      // The first offending key in byte order wins over a missing field.
      {R"({"n":"1","id":2})", "invalid type: number, expected a string"},
  };
  for (const auto& [text, error] : cases) {
    auto r = decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // The other fields are all valid, so the extra key is the only possible fault.
  auto unknown = decode(R"({"id":"x","n":1,"kind":"a","zz":0})", core::RecordFamily::standard, {.refuse_unknown = true});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown field `zz`, expected one of `id`, `n`, `kind` or `note`");
}

TEST(RecordFrame, EachFamilyWordsTheSameFaultItsOwnWay) {
  using F = core::RecordFamily;
  // The input {"n":"1"} has two faults, and the family decides which is told. Under reviews the
  // fields are checked as declared, so the absent id comes first; under ai the key that is present
  // is read first, so the bad n wins. The manuscript_binding texts leave out both the offending
  // value and the struct name.
  const struct {
    F family;
    const char* text;
    const char* error;
  } cases[] = {
      {F::provisioning, R"({"n":"1","id":"x","kind":"a"})", "invalid type: string \"1\", expected i64"},
      {F::provisioning, R"(["x",1,"a","t",5])", "invalid length 5, expected fewer elements in array"},
      {F::reviews, R"({"n":"1"})", "missing field `id`"},  // declaration order
      {F::ai, R"({"n":"1"})", "invalid type: string \"1\", expected i64"},  // key order
      {F::manuscript_binding, R"({"id":"x","n":"1"})", "invalid type: string, expected i64"},
      {F::manuscript_binding, R"(["x"])", "invalid length 1, expected 4 elements"},
      {F::manuscript_binding, R"(3)", "invalid type: number, expected a struct"},
      // Elements before length: a bad element of a short or long array is what is reported.
      {F::save_as_finalization, R"([7])", "invalid type: integer `7`, expected a string"},
      {F::save_as_finalization, R"(["x",1,"c","t",5])", "unknown variant `c`, expected `a` or `b`"},
      {F::save_as_finalization, R"(["x",1])", "invalid length 2, expected struct Sample with 4 elements"},
      {F::save_as_finalization, R"(["x",1,"a",null,5])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text, c.family);
    ASSERT_FALSE(r) << c.text;
    // The whole text is compared, so rewording a message for one family must not leak into
    // another.
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RecordFrame, ShortArraysLeaveTrailingFieldsAbsent) {
  // With min_array at 3, three elements are enough and the fourth field stays empty, though the
  // same array fails under the default rules. Two elements are still too few.
  auto r = decode(R"(["x",1,"a"])", core::RecordFamily::standard, {.min_array = 3});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->note);
  auto shorter = decode(R"(["x",1])", core::RecordFamily::standard, {.min_array = 3});
  ASSERT_FALSE(shorter);
}

TEST(ParseJson, ReportsTheFirstRepeatedKeyWithItsPath) {
  // The path lists object keys only: the array around the inner object adds no step, so the repeat
  // of d is reported as b, c, d. The same key in two sibling objects is not a repeat and gives an
  // empty path.
  const struct {
    const char* text;
    std::vector<std::string> path;
  } cases[] = {
      {R"({"a":1,"b":{"c":[{"d":1,"d":2}]}})", {"b", "c", "d"}},
      {R"({"a":1,"a":2})", {"a"}},
      {R"({"a":{"x":1},"b":{"y":1}})", {}},
      // "-0" sends the text to the slower reader, which must see the repeat too.
      {R"({"p":{"z":-0,"q":1,"q":2}})", {"p", "q"}},
  };
  for (const auto& c : cases) {
    // Starts with old content so that the case without a repeat proves the list is cleared, not
    // just left alone.
    std::vector<std::string> repeated{"stale"};
    auto parsed = core::parse_json(c.text, repeated);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(repeated, c.path) << c.text;
  }
  std::vector<std::string> repeated;
  // A repeated key is reported beside the result and does not make parsing fail; refusing it is
  // left to the caller.
  EXPECT_EQ((*core::parse_json(R"({"a":1,"a":2})", repeated))["a"], 2);  // the last value is kept
}

}  // namespace

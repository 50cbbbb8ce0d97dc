// Owner admission, descriptors, the handlers' shared helpers and the evidence digests' edges.
#include <gtest/gtest.h>

#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/owner_kit.h"
#include "db/formal_switch/evidence.h"
#include "envelope_fixture.h"

namespace {

using namespace db::formal_switch;
using O = ManuscriptOwnerType;

// An empty string stands for success, so a refusal that never came shows up as "" beside the
// expected code.
std::string admission_error_of(const auto& r) { return r ? std::string() : r.error(); }

TEST(FormalSwitchAdmission, OwnerChannelAndSubtype) {
  // Owner names match exactly: a capital E or a trailing space is refused, with nothing trimmed or
  // folded.
  EXPECT_EQ(admission_error_of(parse_formal_switch_owner_type("Experiment")), "FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED");
  EXPECT_EQ(admission_error_of(parse_formal_switch_owner_type("experiment ")), "FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED");
  EXPECT_EQ(*parse_formal_switch_owner_type("researchOutput"), O::research_output);
  // Literature has its own two channels and no primary, while a review is refused the literature
  // ones; the channel is judged together with the owner, not by itself.
  EXPECT_EQ(admission_error_of(admit_formal_switch_owner_channel(O::literature, "primary")),
            "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED");
  EXPECT_EQ(admission_error_of(admit_formal_switch_owner_channel(O::review, "literature_outline")),
            "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED");
  EXPECT_EQ(*admit_formal_switch_owner_channel(O::literature, "dedicated_notes"), ManuscriptChannel::dedicated_notes);
  // A subtype that is present but empty still counts as given. A finding, which takes none,
  // refuses it as forbidden; a review refuses it as invalid, and keeps the "required" code for
  // std::nullopt.
  EXPECT_EQ(admission_error_of(admit_formal_switch_owner_subtype(O::finding, std::string())),
            "FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN");
  EXPECT_EQ(admission_error_of(admit_formal_switch_owner_subtype(O::review, std::string())), "FORMAL_SWITCH_REVIEW_SUBTYPE_INVALID");
  EXPECT_EQ(admission_error_of(admit_formal_switch_owner_subtype(O::review, std::nullopt)), "FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED");
  EXPECT_EQ(*admit_formal_switch_owner_subtype(O::review, std::string("custom")), ReviewType::custom);
}

// Each text joins owner, channel and stable keys with '|'. For the experiment the parts are
// 10+7+18+16+13+13+22+5 = 104 characters, and seven separators make 111. Adding or renaming a key
// in the descriptor usually moves its length here.
TEST(FormalSwitchAdmission, DescriptorTextsHaveTheirLengths) {
  struct Case {
    O owner;
    ManuscriptChannel channel;
    std::optional<ReviewType> subtype;
    std::size_t length;
  };
  using C = ManuscriptChannel;
  const Case cases[] = {
      {O::experiment, C::primary, {}, 111},       {O::experiment_run, C::primary, {}, 113},
      {O::literature, C::literature_outline, {}, 123}, {O::literature, C::dedicated_notes, {}, 114},
      {O::result_item, C::primary, {}, 94},       {O::finding, C::primary, {}, 113},
      {O::output_candidate, C::primary, {}, 102}, {O::output_gap, C::primary, {}, 98},
      {O::research_output, C::primary, {}, 96},   {O::review, C::primary, ReviewType::stage, 109},
      {O::review, C::primary, ReviewType::periodic, 123},
      {O::review, C::primary, ReviewType::experiment_comparison, 157},
      {O::review, C::primary, ReviewType::literature_comparison, 182},
      {O::review, C::primary, ReviewType::custom, 98},
  };
  for (const auto& c : cases) {
    auto d = formal_switch_owner_descriptor(c.owner, c.channel, c.subtype);
    SCOPED_TRACE(d.identity);
    EXPECT_EQ(d.text.size(), c.length);
    EXPECT_EQ(d.stable_keys.back(), "other");
  }
  // Two keys swapped would keep the length, so one text is also compared whole to pin the key
  // order.
  EXPECT_EQ(formal_switch_owner_descriptor(O::experiment, C::primary, {}).text,
            "experiment|primary|purposeAndQuestion|conditionSummary|methodSummary|resultSummary|conclusionAndNextSteps|"
            "other");
  // The identity is owner/channel/subtype/version, and the review handler compares it with the
  // envelope's subtype.
  EXPECT_EQ(formal_switch_owner_descriptor(O::review, C::primary, ReviewType::stage).identity, "review/primary/stage/v1");
}

TEST(FormalSwitchAdmission, ReplacementSets) {
  // The items are in reverse of the descriptor's order. Admission returns them in descriptor
  // order, so "other" moves from index 0 to 5 and purposeAndQuestion from 5 to 0.
  std::vector<KeyedText> experiment = {{"other", "o"},         {"conclusionAndNextSteps", std::nullopt},
                                       {"resultSummary", std::nullopt}, {"methodSummary", ""},
                                       {"conditionSummary", "c"}, {"purposeAndQuestion", std::nullopt}};
  auto admitted = admit_formal_switch_replacement_set(O::experiment, ManuscriptChannel::primary, {}, experiment);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ((*admitted)[0], (KeyedText{"purposeAndQuestion", std::nullopt}));
  EXPECT_EQ((*admitted)[3], (KeyedText{"resultSummary", ""}));  // the experiment's one exception
  EXPECT_EQ((*admitted)[5], (KeyedText{"other", "o"}));
  // The indexes are those of the reversed input: 1 is the conclusion and 5 the purpose, the two
  // keys in which a run's set differs from an experiment's.
  auto run = experiment;
  run[1].stable_key = "conclusionNotes";
  run[5].stable_key = "variableParameterSummary";
  auto run_admitted = admit_formal_switch_replacement_set(O::experiment_run, ManuscriptChannel::primary, {}, run);
  ASSERT_TRUE(run_admitted.has_value());
  // A run keeps a missing resultSummary as none, where the experiment above turns it into "".
  EXPECT_EQ((*run_admitted)[3], (KeyedText{"resultSummary", std::nullopt}));
  struct Case {
    const char* name;
    std::vector<KeyedText> items;
  };
  // Each case starts from a fresh copy of the admitted list, so its edit alone explains the
  // refusal.
  auto with = [&](auto edit) {
    auto v = experiment;
    edit(v);
    return v;
  };
  // In "a key twice" the list still has six items, but conditionSummary appears two times and
  // "other" is gone, so counting items would not catch it.
  const Case invalid[] = {
      {"extra key", with([](auto& v) { v.push_back({"x", "y"}); })},
      {"a key twice", with([](auto& v) { v[0].stable_key = "conditionSummary"; v[4].stable_key = "conditionSummary"; })},
      {"key in other case", with([](auto& v) { v[0].stable_key = "Other"; })},
      {"run key for an experiment", with([](auto& v) { v[1].stable_key = "conclusionNotes"; })},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admission_error_of(admit_formal_switch_replacement_set(O::experiment, ManuscriptChannel::primary, {}, c.items)),
              "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID");
  }
}

TEST(FormalSwitchOwnerKit, CanonicalSqlTextAndTimestamps) {
  struct Case {
    db::Value value;
    std::string text;
  };
  // Each value is a type tag, its content and ';'. Text and blobs carry a length in bytes, so the
  // two-byte é gives T2, and a ';' inside a text cannot end it early. A real is written as the
  // integer value of its 64 bits, which for 1.0 is 4607182418800017408. Null and an empty blob
  // stay distinct.
  const Case cases[] = {{std::string("abc"), "T3:abc;"}, {std::int64_t{-5}, "I-5;"},   {nullptr, "N;"},
                        {1.0, "R4607182418800017408;"},   {db::Blob{""}, "B0:;"},    {std::string("\xC3\xA9"), "T2:\xC3\xA9;"}};
  for (const auto& c : cases) {
    std::string out;
    append_canonical_sql_value(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  EXPECT_EQ(*format_formal_switch_timestamp(0), "1970-01-01T00:00:00.000Z");
  // Times before the epoch round down: -1 ms is the last millisecond of the previous day, not a
  // negative fraction of second zero.
  EXPECT_EQ(*format_formal_switch_timestamp(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(*format_formal_switch_timestamp(1), "1970-01-01T00:00:00.001Z");
  // INT64_MAX milliseconds lie some 292 million years ahead; the formatter answers with an error
  // instead of a text.
  EXPECT_EQ(admission_error_of(format_formal_switch_timestamp(INT64_MAX)), "FORMAL_SWITCH_TIMESTAMP_INVALID");
}

TEST(FormalSwitchEvidence, DigestsTellNullFromEmptyAndFollowOrder) {
  FormalSwitchBindingRow nulls{"b", "experiment", "e", "primary", std::nullopt, std::nullopt, std::nullopt, 2, "c", "u",
                               std::nullopt};
  auto empties = nulls;
  // Only these three references change from none to "", so the digest has to encode absence apart
  // from emptiness.
  empties.current_file_ref_id = empties.default_manuscript_file_ref_id = empties.default_folder_file_ref_id = "";
  EXPECT_NE(*compute_formal_switch_binding_digest(nulls), *compute_formal_switch_binding_digest(empties));

  auto e = formal_switch_test::valid_envelope();
  auto reordered = e;
  std::swap(reordered.replacement_dto[0], reordered.replacement_dto[1]);
  EXPECT_NE(*encode_formal_switch_replacement_dto(e.replacement_dto),
            *encode_formal_switch_replacement_dto(reordered.replacement_dto));
  EXPECT_NE(*encode_formal_switch_transaction_payload(e), *encode_formal_switch_transaction_payload(reordered));
  // Each envelope gets its own payload before the finalization results are compared, so both are
  // consistent with their own replacement order.
  reordered.transaction_payload = *encode_formal_switch_transaction_payload(reordered);
  e.transaction_payload = *encode_formal_switch_transaction_payload(e);
  EXPECT_NE(*encode_formal_switch_finalization_result(e), *encode_formal_switch_finalization_result(reordered));
  // This comparison goes by key, so the order that changes the encodings above does not matter
  // here.
  EXPECT_TRUE(owner_fields_equal_replacements(e.replacement_dto, reordered.replacement_dto));

  ReferenceOwnerState state;
  Digest coverage{};
  auto without_parent = *compute_formal_switch_protected_row_digest(e, state, coverage);
  // A parent with an empty second part must still digest differently from no parent at all.
  state.parent_identity = ParentIdentity{"experiment", ""};
  EXPECT_NE(*compute_formal_switch_protected_row_digest(e, state, coverage), without_parent);
}

TEST(FormalSwitchEvidence, OwnerFieldsAgainstReplacements) {
  const KeyedText fields[] = {{"a", std::nullopt}, {"b", "x"}};
  // For "b" the value "y" is replaced by the later "x", which equals the field, so the repeated
  // key does no harm.
  const KeyedText same[] = {{"b", "y"}, {"a", std::nullopt}, {"b", "x"}};  // a later key wins
  const KeyedText empty_for_none[] = {{"a", ""}, {"b", "x"}};
  EXPECT_TRUE(owner_fields_equal_replacements(fields, same));
  EXPECT_FALSE(owner_fields_equal_replacements(fields, empty_for_none));
  // Owners whose readers turn "" into none compare a replacement "" as none.
  EXPECT_TRUE(owner_fields_equal_replacements(fields, empty_for_none, true));
  EXPECT_TRUE(owner_fields_equal_replacements({}, {}));
}

}  // namespace

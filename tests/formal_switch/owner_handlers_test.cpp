// The literature, output and review handlers' reads: what each digest covers, and the codes of
// malformed stored fields.
#include <gtest/gtest.h>

#include "begin_scenario.h"
#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/handlers.h"
#include "db/formal_switch/bridge/outputs_summary_repair.h"
#include "db/reviews/structured_state.h"

namespace {

using namespace db::formal_switch;
using namespace formal_switch_test;

// Fills just the owner, id, channel, subtype and the descriptor identity derived from them; the
// other members keep their defaults. The identity must come from the same triple, because the
// review handler refuses an envelope whose identity and subtype disagree.
FormalSwitchImmutableEnvelopeV1 envelope_of(ManuscriptOwnerType owner, std::string id, ManuscriptChannel channel,
                                            std::optional<ReviewType> subtype = std::nullopt) {
  FormalSwitchImmutableEnvelopeV1 e;
  e.owner_type = owner;
  e.owner_id = std::move(id);
  e.manuscript_channel = channel;
  e.owner_subtype = subtype;
  e.descriptor_identity = formal_switch_owner_descriptor(owner, channel, subtype).identity;
  return e;
}

// The outline and notes envelopes point at the same literature row, so one change to that row can
// be looked at from either channel.
const auto outline = envelope_of(ManuscriptOwnerType::literature, "lit-1", ManuscriptChannel::literature_outline);
const auto notes = envelope_of(ManuscriptOwnerType::literature, "lit-1", ManuscriptChannel::dedicated_notes);
const auto finding = envelope_of(ManuscriptOwnerType::finding, "fd-1", ManuscriptChannel::primary);
const auto review = envelope_of(ManuscriptOwnerType::review, "rv-1", ManuscriptChannel::primary, ReviewType::stage);

// Returns the context digest first and the unowned digest second. Each call opens its own
// connection and reads the stored state anew. A failed read is reported without stopping the test,
// and a value-initialised pair is returned.
std::pair<Digest, Digest> digests(BeginScenario& s, const FormalSwitchImmutableEnvelopeV1& e) {
  auto conn = s.connect();
  auto state = formal_switch_owner_handler(e.owner_type).read_owner_state(conn, e);
  EXPECT_TRUE(state.has_value()) << (state ? "" : state.error());
  return state ? std::pair{state->context_summary_input_digest, state->unowned_state_digest} : std::pair<Digest, Digest>{};
}

// The cases share one scenario and their changes add up, so their order matters: some cases differ
// from the one before by a single member.
TEST(FormalSwitchOwnerHandlers, EachDigestCoversItsOwnPart) {
  BeginScenario s;
  struct Case {
    const char* name;
    const FormalSwitchImmutableEnvelopeV1* envelope;
    std::function<void()> change;
    bool context, unowned;  // which digest moves
  };
  // The abstract belongs to the outline's context but is unowned for the notes channel. The fourth
  // case rewrites the third's list with only "extra" going from 1 to 2, and neither digest moves.
  // Likewise the finding's label case repeats the preceding list with the label changed from "x"
  // to "y", which moves the context digest alone. Reordering these cases would make them measure
  // other differences too.
  const Case cases[] = {
      {"outline summary is owned", &outline, [&] { s.exec("UPDATE literatures SET abstract='x'"); }, true, false},
      {"the abstract is not the notes channel's", &notes, [&] { s.exec("UPDATE literatures SET abstract='y'"); }, false,
       true},
      {"the other channel's entry", &outline,
       [&] { s.exec(R"(UPDATE literatures SET custom_fields='[{"id":"user1","value":"keep me"},{"id":"outlineOther","name":"outlineOther","value":"old","extra":1},7,{"name":"knowledgeOther","value":"changed"}]')"); },
       false, true},
      {"an owned entry's extra member", &outline,
       [&] { s.exec(R"(UPDATE literatures SET custom_fields='[{"id":"user1","value":"keep me"},{"id":"outlineOther","name":"outlineOther","value":"old","extra":2},7,{"name":"knowledgeOther","value":"changed"}]')"); },
       false, false},
      {"the title", &outline, [&] { s.exec("UPDATE literatures SET title='T2'"); }, true, true},
      {"the updated_at the applier writes", &finding, [&] { s.exec("UPDATE findings SET updated_at='x'"); }, false, false},
      {"a finding's summary", &finding, [&] { s.exec("UPDATE findings SET summary='s2'"); }, true, false},
      {"a finding's title", &finding, [&] { s.exec("UPDATE findings SET title='t2'"); }, false, true},
      {"a finding's unowned item", &finding,
       [&] { s.exec(R"(UPDATE findings SET structured_summary='[{"key":"other","value":"old","label":"x"},{"key":"user","n":2}]')"); },
       false, true},
      {"a controlled item's label", &finding,
       [&] { s.exec(R"(UPDATE findings SET structured_summary='[{"key":"other","value":"old","label":"y"},{"key":"user","n":2}]')"); },
       true, false},
      {"a review's revision", &review,
       [&] {
         auto conn = s.connect();
         // The lifecycle evidence is an argument of the replacement below, so it is derived on the
         // same connection just before.
         auto lifecycle = db::reviews::derive_review_lifecycle_evidence(conn, "rv-1");
         // ASSERT returns from this lambda only, which is why the lambda returns void; the loop
         // then still compares the digests.
         ASSERT_TRUE(lifecycle.has_value());
         auto r = db::reviews::replace_review_structured_state(
             conn, {"rv-1", 0, "review/primary/stage/v1", lifecycle->evidence, "stage",
                    {{"stage_summary", "old"}, {"key_progress", ""}, {"completed_items", ""}, {"major_problems", ""},
                     {"cause_analysis", ""}, {"next_plan", ""}, {"other", ""}}});
         EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since earlier cases have already changed the rows.
    auto before = digests(s, *c.envelope);
    c.change();
    auto after = digests(s, *c.envelope);
    // Compared in both directions: a digest that moves when it should stay fails just as one that
    // stays when it should move.
    EXPECT_EQ(before.first != after.first, c.context);
    EXPECT_EQ(before.second != after.second, c.unowned);
  }
}

TEST(FormalSwitchOwnerHandlers, MalformedStoredFieldsHaveTheirCodes) {
  BeginScenario s;
  struct Case {
    const FormalSwitchImmutableEnvelopeV1* envelope;
    std::string sql;
    // Empty where the read must succeed.
    std::string error;
  };
  // An entry is recognised by its id or its name, so an id and a name that are two different
  // controlled keys are ambiguous, and two entries can be duplicates through different members.
  // The duplicate outline key is found even when reading the notes channel. Blank custom fields
  // are accepted. For findings, the trailing 1 after two "other" items yields the field error, so
  // item shapes are judged before duplicates. The item "mine" needs no value because its key is
  // not controlled.
  const Case cases[] = {
      {&outline, "UPDATE literatures SET custom_fields='{}'", "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_INVALID"},
      {&outline, R"(UPDATE literatures SET custom_fields='[{"id":"outlineOther","name":"outlineLimitations"}]')",
       "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_IDENTITY_AMBIGUOUS"},
      {&notes, R"(UPDATE literatures SET custom_fields='[{"id":"outlineOther"},{"id":"x","name":"outlineOther"}]')",
       "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_DUPLICATE"},
      {&outline, R"(UPDATE literatures SET custom_fields='[{"id":"outlineOther","value":5}]')",
       "FORMAL_SWITCH_LITERATURE_CONTROLLED_VALUE_INVALID"},
      {&outline, "UPDATE literatures SET custom_fields=' '", ""},
      {&finding, "UPDATE findings SET structured_summary='{}'", "FORMAL_SWITCH_OUTPUTS_STRUCTURED_SUMMARY_INVALID"},
      {&finding, "UPDATE findings SET structured_summary='[1]'", "FORMAL_SWITCH_OUTPUTS_STRUCTURED_FIELD_INVALID"},
      {&finding, R"(UPDATE findings SET structured_summary='[{"key":3}]')", "FORMAL_SWITCH_OUTPUTS_STRUCTURED_KEY_INVALID"},
      {&finding, R"(UPDATE findings SET structured_summary='[{"key":"other"}]')",
       "FORMAL_SWITCH_OUTPUTS_CONTROLLED_VALUE_INVALID"},
      {&finding, R"(UPDATE findings SET structured_summary='[{"key":"other","value":""},{"key":"other","value":""},1]')",
       "FORMAL_SWITCH_OUTPUTS_STRUCTURED_FIELD_INVALID"},
      {&finding, R"(UPDATE findings SET structured_summary='[{"key":"other","value":""},{"key":"other","value":""}]')",
       "FORMAL_SWITCH_OUTPUTS_CONTROLLED_FIELD_DUPLICATE"},
      {&finding, R"(UPDATE findings SET structured_summary='[{"key":"mine"}]')", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each update replaces the whole column, so no case inherits the malformed text of the one
    // before.
    s.exec(c.sql);
    auto conn = s.connect();
    auto state = formal_switch_owner_handler(c.envelope->owner_type).read_owner_state(conn, *c.envelope);
    EXPECT_EQ(state ? std::string() : state.error(), c.error);
  }
  auto conn = s.connect();
  auto stage_on_custom = review;
  // The subtype stays stage while the identity names custom; the disagreement alone must be
  // refused.
  stage_on_custom.descriptor_identity = "review/primary/custom/v1";
  const auto& handler = formal_switch_owner_handler(ManuscriptOwnerType::review);
  EXPECT_EQ(handler.read_owner_state(conn, stage_on_custom).error(), "FORMAL_SWITCH_REVIEW_DESCRIPTOR_IDENTITY_CONFLICT");
  auto evidence = handler.read_owner_specific_post_evidence(conn, review);
  ASSERT_TRUE(evidence.has_value());
  // Evidence just read verifies against the unchanged row. Absent evidence gives false, not an
  // error, so the result can be dereferenced in both checks.
  EXPECT_TRUE(*handler.verify_owner_specific_post_evidence(conn, review, *evidence));
  EXPECT_FALSE(*handler.verify_owner_specific_post_evidence(conn, review, std::nullopt));
  // One member differs from the evidence that has just verified: a revision held as a
  // floating-point number must not pass.
  auto as_float = *evidence;
  (*as_float)["structuredRevision"] = 0.0;
  EXPECT_FALSE(*handler.verify_owner_specific_post_evidence(conn, review, as_float));
}

// Rows an earlier interface stored with a map of the five sections become the switch's list once;
// any other shape stays as it is.
TEST(FormalSwitchOwnerHandlers, StartUpRepairRewritesOnlyTheServiceMap) {
  BeginScenario s;
  const std::string map =
      R"({"supportingEvidence":"e","noveltyDifference":"","reliabilityJudgement":"r","boundaryOrMissingEvidence":"","other":"o"})";
  // The sections are numbered 2 to 6 in the order of the list, and empty sections are kept as
  // items with "".
  const std::string list =
      R"([{"key":"supportingEvidence","order":2,"value":"e"},{"key":"noveltyDifference","order":3,"value":""},)"
      R"({"key":"reliabilityJudgement","order":4,"value":"r"},{"key":"boundaryOrMissingEvidence","order":5,"value":""},)"
      R"({"key":"other","order":6,"value":"o"}])";
  // Each is one step or more away from the map: a sixth key, a value that is no text, sections
  // missing, an empty object, broken JSON, and a list already. Broken JSON is left alone too and
  // is not reported as a failure.
  const std::string kept[] = {
      R"({"supportingEvidence":"e","noveltyDifference":"","reliabilityJudgement":"r","boundaryOrMissingEvidence":"","other":"o","stray":"x"})",
      R"({"supportingEvidence":"e","noveltyDifference":"","reliabilityJudgement":"r","boundaryOrMissingEvidence":"","other":3})",
      R"({"other":"o"})", "{}", "{not json", R"([{"key":"other","value":"o"}])",
  };
  for (const auto& text : kept) {
    SCOPED_TRACE(text);
    // The text goes straight into an SQL literal, so a new entry in the list above must not
    // contain a single quote.
    s.exec("UPDATE findings SET structured_summary='" + text + "'");
    auto conn = s.connect();
    auto report = repair_outputs_summary_maps(conn);
    EXPECT_TRUE(report.rewritten.empty());
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(s.text("SELECT structured_summary FROM findings WHERE id='fd-1'"), text);
  }
  // A known updated_at is stored so that the check below can show that the repair leaves it
  // untouched.
  s.exec("UPDATE findings SET structured_summary='" + map + "', updated_at='2026-01-01T00:00:00.000Z'");
  auto conn = s.connect();
  auto report = repair_outputs_summary_maps(conn);
  // The report pairs a table with its number of rewritten rows, and tables without any are not
  // listed.
  EXPECT_EQ(report.rewritten, (std::vector<std::pair<std::string, int>>{{"findings", 1}}));
  EXPECT_EQ(s.text("SELECT structured_summary FROM findings WHERE id='fd-1'"), list);
  EXPECT_EQ(s.text("SELECT updated_at FROM findings WHERE id='fd-1'"), "2026-01-01T00:00:00.000Z");
  auto state = formal_switch_owner_handler(finding.owner_type).read_owner_state(conn, finding);
  ASSERT_TRUE(state.has_value()) << state.error();
  // The section with order 2 is read back at index 1. The next one is stored as "" but read as
  // none.
  EXPECT_EQ(state->protected_fields[1].value, std::optional<std::string>("e"));
  EXPECT_EQ(state->protected_fields[2].value, std::nullopt);
  // A second run finds a list instead of the map, so repeating the repair at each start changes
  // nothing.
  EXPECT_TRUE(repair_outputs_summary_maps(conn).rewritten.empty());
}

}  // namespace

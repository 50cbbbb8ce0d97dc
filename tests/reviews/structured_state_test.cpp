// The review structured state: outline contract, canonical text, lifecycle evidence, the
// compare-and-set replacement, provisioning, migration and the list read.
#include "db/reviews/structured_state.h"
#include "reviews/review_fixture.h"

namespace reviews_test {
namespace {

using State = ReviewTest;
using db::reviews::ReviewOutlineSectionRecord;

// The order of these seven keys is part of the contract for the stage type: swapping the first
// two, or writing "Other" for "other", is refused as a shape error further down.
const std::vector<std::string> stage_keys = {"stage_summary",  "key_progress", "completed_items", "major_problems",
                                             "cause_analysis", "next_plan",    "other"};
// The custom type has six sections: it opens with custom_summary and has no key_progress. The same
// list sent as a stage outline therefore serves as the standard shape error in these tests.
const std::vector<std::string> custom_keys = {"custom_summary", "completed_items", "major_problems",
                                              "cause_analysis", "next_plan",       "other"};

// Builds the outline array in the order of the keys. Only the first section receives the given
// text, so tests can recognise a stored outline by looking at element 0 alone.
nlohmann::json outline(const std::vector<std::string>& keys, const std::string& first = "") {
  nlohmann::json out = nlohmann::json::array();
  // The content is chosen before push_back grows the array, so out.empty() is true for the first
  // key and false for the others.
  for (const auto& k : keys) out.push_back({{"key", k}, {"content", out.empty() ? first : ""}});
  return out;
}

// Wraps the four structured state commands. Each helper returns the raw Answer, so a test either
// unwraps it with ok() or compares its value with an error code.
class StateTest : public ReviewTest {
 protected:
  // A null sections argument selects the valid outline for the type: six keys for custom, seven
  // for every other type. Pass an array to send something else.
  Answer provision(const std::string& id, const std::string& type = "stage", nlohmann::json sections = nullptr) {
    if (sections.is_null()) sections = outline(type == "custom" ? custom_keys : stage_keys);
    return call(cmd::provision_review_structured_state_command,
                {{"reviewId", id}, {"reviewType", type}, {"outlineSections", sections}});
  }
  // Takes the review id and the three expected values from a state answered earlier, while type
  // and sections are the new content. Passing an old or edited state is how the tests provoke each
  // compare-and-set refusal.
  Answer replace(const nlohmann::json& state, const std::string& type, const nlohmann::json& sections) {
    return call(cmd::replace_review_structured_state_command,
                {{"reviewId", state["reviewId"]},
                 {"expectedStructuredRevision", state["structuredRevision"]},
                 {"expectedDescriptorIdentity", state["descriptorIdentity"]},
                 {"expectedLifecycleEvidence", state["lifecycleEvidence"]},
                 {"reviewType", type},
                 {"outlineSections", sections}});
  }
  // The ids go through unchecked, so a test can also send a bare string or an array of numbers to
  // reach the argument decoder.
  Answer read(const nlohmann::json& ids) { return call(cmd::read_review_structured_states_command, ids, "reviewIds"); }
  Answer migrate(const nlohmann::json& inputs) { return call(cmd::migrate_review_structured_states_command, inputs, "inputs"); }
};

TEST(Outline, ContractAndCanonicalText) {
  auto sections = [](const std::vector<std::string>& keys) {
    std::vector<ReviewOutlineSectionRecord> out;
    for (const auto& k : keys) out.push_back({k, ""});
    return out;
  };
  auto reordered = stage_keys;
  std::swap(reordered[0], reordered[1]);
  auto capital = stage_keys;
  capital[6] = "Other";
  // An empty error means the input must be accepted.
  struct Case { const char* label; std::string id, type; std::vector<ReviewOutlineSectionRecord> s; std::string error; };
  // An owner id made only of blanks is refused, and U+3000 counts as a blank, but a leading blank
  // before other text passes. The type is matched exactly, without trimming or case folding.
  const Case cases[] = {
      {"three blanks", "   ", "stage", sections(stage_keys), "REVIEW_STRUCTURED_OWNER_ID_INVALID"},
      {"ideographic space", "\u3000", "stage", sections(stage_keys), "REVIEW_STRUCTURED_OWNER_ID_INVALID"},
      {"capital type", "r", "Stage", sections(stage_keys), "REVIEW_DESCRIPTOR_IDENTITY_INVALID"},
      {"trailing blank type", "r", "stage ", sections(stage_keys), "REVIEW_DESCRIPTOR_IDENTITY_INVALID"},
      {"six for stage", "r", "stage", sections(custom_keys), "REVIEW_STRUCTURED_STATE_SHAPE_INVALID"},
      {"reordered", "r", "stage", sections(reordered), "REVIEW_STRUCTURED_STATE_SHAPE_INVALID"},
      {"Other", "r", "stage", sections(capital), "REVIEW_STRUCTURED_STATE_SHAPE_INVALID"},
      {"leading blank id passes", " r", "custom", sections(custom_keys), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = db::reviews::validate_review_outline_sections(c.id, c.type, c.s);
    // A result that unexpectedly succeeds compares as an empty string, so the case fails with a
    // readable difference instead of asking a successful result for its error.
    if (c.error.empty()) EXPECT_TRUE(r.has_value());
    else EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
  auto s = sections(custom_keys);
  // Mixes the characters a JSON writer may treat differently: quote, newline, tab, backslash, a
  // control character with no short escape, and text outside ASCII.
  s[0].content = "引号\"\n\t\\ \x01 é";
  auto text = db::reviews::validate_review_outline_sections("r", "custom", s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("[{\"key\":\"custom_summary\",\"content\":\"引号\\\"\\n\\t\\\\ \\u0001 é\"}", 0), 0u) << *text;
  EXPECT_EQ(db::reviews::format_review_descriptor_identity("literature_comparison").value_or(""),
            "review/primary/literature_comparison/v1");
}

TEST_F(StateTest, ProvisionIsIdempotentUntilTheOutlineChanges) {
  auto first = ok(provision("r1"));
  EXPECT_EQ(first["structuredRevision"], 0);
  EXPECT_EQ(first["lifecycleEvidence"], "review-lifecycle/v1:none");
  EXPECT_EQ(first["lifecycleStatus"], "active");
  EXPECT_EQ(first["createdAt"], first["updatedAt"]);
  // Pins the number of fields in the answer, so adding or dropping one has to be done here too.
  EXPECT_EQ(first.size(), 9u);
  // The whole answer is equal, including updatedAt and the revision, so a repeated provision does
  // not touch the row.
  EXPECT_EQ(ok(provision("r1")), first);

  // Replacing an outline with identical content still counts as a write: the revision goes from 0
  // to 1, while createdAt stays.
  auto same = ok(replace(first, "stage", outline(stage_keys)));
  EXPECT_EQ(same["structuredRevision"], 1);
  EXPECT_EQ(same["createdAt"], first["createdAt"]);
  // Provisioning compares the outline and not the revision, so it answers the stored row at
  // revision 1 rather than starting again at 0.
  EXPECT_EQ(ok(provision("r1"))["structuredRevision"], 1);
  // A replacement may change the review type. The expected descriptor is still the old one for
  // stage, and the new descriptor follows from the new type.
  auto changed = ok(replace(same, "custom", outline(custom_keys, "new")));
  EXPECT_EQ(changed["descriptorIdentity"], "review/primary/custom/v1");
  EXPECT_EQ(changed["structuredRevision"], 2);
  // The default provision asks for a stage outline while the row now holds a custom one, so it is
  // refused instead of overwriting the row.
  auto conflict = provision("r1");
  EXPECT_EQ(conflict.value, "REVIEW_STRUCTURED_PROVISION_IDENTITY_CONFLICT");
}

TEST_F(StateTest, ReplacementIsACompareAndSetOnRevisionDescriptorAndEvidence) {
  auto s0 = ok(provision("r1"));
  auto s1 = ok(replace(s0, "stage", outline(stage_keys, "one")));
  // Taken after the last successful write, so the comparison below shows that none of the refused
  // calls changed the database.
  auto before = snapshot();
  struct Case { const char* label; nlohmann::json state; const char* error; };
  // Each copy of s1 differs from the stored state in one value, so the error code shows which
  // guard refused it.
  auto stale_rev = s1;
  stale_rev["structuredRevision"] = 0;
  auto other_descriptor = s1;
  other_descriptor["descriptorIdentity"] = "review/primary/custom/v1";
  auto stale_evidence = s1;
  stale_evidence["lifecycleEvidence"] = "review-lifecycle/v1:committed:x:4:review_restore:8";
  auto missing = s1;
  missing["reviewId"] = "r-none";
  const Case cases[] = {
      {"stale revision", stale_rev, "REVIEW_STRUCTURED_REVISION_STALE"},
      {"other descriptor", other_descriptor, "REVIEW_DESCRIPTOR_IDENTITY_STALE"},
      {"stale evidence", stale_evidence, "REVIEW_STRUCTURED_LIFECYCLE_STALE"},
      {"no row", missing, "SECOND_LAYER_NOT_PROVISIONED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = replace(c.state, "stage", outline(stage_keys, "two"));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  // All expected values match here, which leaves the six-key outline under the stage type as the
  // only reason to refuse.
  EXPECT_EQ(replace(s1, "stage", outline(custom_keys)).value, "REVIEW_STRUCTURED_STATE_SHAPE_INVALID");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(ok(read(nlohmann::json::array({"r1"})))[0]["outlineSections"][0]["content"], "one");
}

TEST_F(StateTest, LifecycleEvidenceFollowsTheActions) {
  auto s0 = ok(provision("r1"));
  auto a0 = ok(prepare(soft_delete_input("d1")));
  // Once planning is committed, the evidence names the pending action and its phase, and the
  // review counts as being in transition.
  auto a1 = ok(planning(a0));
  auto pending = ok(read(nlohmann::json::array({"r1"})))[0];
  EXPECT_EQ(pending["lifecycleEvidence"], "review-lifecycle/v1:pending:d1:1:review_soft_delete:planning_committed:8");
  EXPECT_EQ(pending["lifecycleStatus"], "transition_pending");
  // s0 still carries the evidence "none", so the comparison fails first and reports stale. The
  // next call carries the current evidence, passes the comparison and is then refused because of
  // the transition itself.
  EXPECT_EQ(replace(s0, "stage", outline(stage_keys)).value, "REVIEW_STRUCTURED_LIFECYCLE_STALE");
  EXPECT_EQ(replace(pending, "stage", outline(stage_keys)).value, "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT");
  // Migration is refused during a transition too, even though r1 already has a row with this same
  // outline.
  EXPECT_EQ(migrate(nlohmann::json::array({{{"reviewId", "r1"}, {"reviewType", "stage"}, {"outlineSections", outline(stage_keys)}}})).value,
            "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT");

  auto a2 = ok(operation_log(a1));
  // Each step takes the answer of the step before it, so the calls cannot be reordered.
  ok(complete(ok(recycle_create(a2))));
  auto deleted = ok(read(nlohmann::json::array({"r1"})))[0];
  EXPECT_EQ(deleted["lifecycleEvidence"], "review-lifecycle/v1:committed:d1:4:review_soft_delete:8");
  EXPECT_EQ(deleted["lifecycleStatus"], "deleted");
  // The evidence is current, so this refusal comes from the deleted status and not from a stale
  // read.
  EXPECT_EQ(replace(deleted, "stage", outline(stage_keys)).value, "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT");
  EXPECT_EQ(provision("r2").ok, true);

  drive_restore("x1", "d1");
  // The state is read again after the restore, so the replacement below expects the current
  // evidence.
  auto restored = ok(read(nlohmann::json::array({"r1"})))[0];
  EXPECT_EQ(restored["lifecycleStatus"], "active");
  EXPECT_TRUE(replace(restored, "stage", outline(stage_keys)).ok);

  // Cancelled before its planning commit: no evidence of its own.
  ok(provision("r3"));
  // The action goes from prepare straight to failure without the planning step.
  auto c0 = ok(prepare(soft_delete_input("c1", "r3")));
  ok(fail(c0, "user_cancelled", false, "cancelled_before_mutation"));
  EXPECT_EQ(ok(read(nlohmann::json::array({"r3"})))[0]["lifecycleEvidence"], "review-lifecycle/v1:none");
}

TEST_F(StateTest, DeletedReviewsMigrateButDoNotProvision) {
  // The review is deleted before it has any structured state row. Provisioning refuses to create
  // one, while migration creates it and reports it as deleted.
  drive_soft_delete("d1", "gone");
  EXPECT_EQ(provision("gone").value, "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT");
  auto migrated = ok(migrate(nlohmann::json::array(
      {{{"reviewId", "gone"}, {"reviewType", "stage"}, {"outlineSections", outline(stage_keys, "kept")}}})));
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated[0]["lifecycleStatus"], "deleted");
  EXPECT_EQ(migrated[0]["outlineSections"][0]["content"], "kept");
}

TEST_F(StateTest, MigrationIsAllOrNothingAndKeepsExistingRows) {
  ok(provision("a", "custom", outline(custom_keys, "stored")));
  // The type is fixed to stage, so passing custom_keys makes an input with a bad shape.
  auto input = [](const std::string& id, const nlohmann::json& sections) {
    return nlohmann::json{{"reviewId", id}, {"reviewType", "stage"}, {"outlineSections", sections}};
  };
  // The bad input sits between two valid ones: if inputs were stored one by one, "b" would already
  // be in the table when "c" is refused.
  auto bad_shape = migrate(nlohmann::json::array({input("b", outline(stage_keys)), input("c", outline(custom_keys)),
                                                   input("d", outline(stage_keys))}));
  EXPECT_EQ(bad_shape.value, "REVIEW_STRUCTURED_STATE_SHAPE_INVALID");
  // Preparing an action is enough to block migration of "d"; no planning commit is needed.
  ok(prepare(soft_delete_input("p1", "d")));
  EXPECT_EQ(migrate(nlohmann::json::array({input("b", outline(stage_keys)), input("c", outline(stage_keys)),
                                           input("d", outline(stage_keys))}))
                .value,
            "REVIEW_STRUCTURED_LIFECYCLE_CONFLICT");
  // Only "a" is there, so both refused batches left nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_structured_states"), 1);

  // For an id that already has a row, migration answers the stored state even when type and
  // content differ, where provisioning would report an identity conflict.
  auto out = ok(migrate(nlohmann::json::array({input("a", outline(stage_keys, "other")), input("b", outline(stage_keys))})));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["reviewType"], "custom");  // the existing row is untouched
  EXPECT_EQ(out[0]["outlineSections"][0]["content"], "stored");
  EXPECT_EQ(out[1]["structuredRevision"], 0);
  EXPECT_EQ(ok(migrate(nlohmann::json::array())), nlohmann::json::array());

  // An unknown id is left out without an error and a repeated id is answered each time, so three
  // ids give two equal entries. Callers cannot match answers to ids by position.
  auto list = ok(read(nlohmann::json::array({"b", "none", "b"})));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], list[1]);
}

TEST_F(StateTest, CorruptStoredOutlineIsRefusedOnEveryReadAndNeverRewritten) {
  auto s0 = ok(provision("r1"));
  ok(provision("r2"));
  // Adds one space before each "content" key. The text is still valid JSON with the same meaning,
  // but it is no longer the canonical text, and that alone makes the row corrupt.
  exec("UPDATE review_structured_states SET outline_sections_json=replace(outline_sections_json, ',\"content\"', ', \"content\"') "
       "WHERE review_id='r1'");
  auto before = snapshot();
  // One corrupt row fails the whole list, even though the intact "r2" comes first.
  EXPECT_EQ(read(nlohmann::json::array({"r2", "r1"})).value, "REVIEW_STRUCTURED_STATE_CORRUPT");
  EXPECT_EQ(replace(s0, "stage", outline(stage_keys)).value, "REVIEW_STRUCTURED_STATE_CORRUPT");
  EXPECT_EQ(provision("r1").value, "REVIEW_STRUCTURED_STATE_CORRUPT");
  // The outline is not quietly put back into canonical form by any of the three calls.
  EXPECT_EQ(snapshot(), before);
  exec("UPDATE review_structured_states SET outline_sections_json='{\"a\":1}' WHERE review_id='r2'");
  auto a = read(nlohmann::json::array({"r2"}));
  // When the stored JSON does not decode as an outline, the decoder's message follows the code
  // after a colon, so callers must match the prefix and not the whole text.
  EXPECT_EQ(a.value.get<std::string>().rfind("REVIEW_STRUCTURED_STATE_CORRUPT:invalid type: object", 0), 0u) << a.value;
}

TEST_F(StateTest, ArgumentsAreDecodedBeforeAnyDatabaseWork) {
  const std::string prefix = "invalid args `reviewIds` for command `command`: ";
  // The message quotes a string value but names a number only by its kind.
  EXPECT_EQ(read("r1").value, prefix + "invalid type: string \"r1\", expected a sequence");
  EXPECT_EQ(read(nlohmann::json::array({1})).value, prefix + "invalid type: number, expected a string");
  // The section has no content, and r1 was never provisioned; the answer is still the decoding
  // error. Here the argument is called `input`, not `reviewIds`.
  auto a = call(cmd::provision_review_structured_state_command,
                {{"reviewId", "r1"}, {"reviewType", "stage"}, {"outlineSections", {{{"key", "stage_summary"}}}}});
  EXPECT_EQ(a.value, "invalid args `input` for command `command`: missing field `content`");
  a = call(cmd::replace_review_structured_state_command, {{"reviewId", "r1"}});
  EXPECT_EQ(a.value, "invalid args `input` for command `command`: missing field `expectedStructuredRevision`");
}

}  // namespace
}  // namespace reviews_test

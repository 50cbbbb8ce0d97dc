// Preparing a review lifecycle action: argument decoding, the input rules and their order, the
// restore entry checks, repeats and the one-pending-action rule.
#include <filesystem>

#include "reviews/review_fixture.h"

namespace reviews_test {
namespace {

using Prepare = ReviewTest;

// Refusal for bad identities. It is checked before the invariants, so an input that breaks both
// rules gets this message.
const char* const identity_message = "action, Review, and Project identities are required";
// One message covers the rest of the input rules, from effect ids and entry id to operation type,
// source state and planning revisions.
const char* const invariant_message = "lifecycle operation invariants or deterministic effect identities are invalid";

TEST_F(Prepare, FreshActionStartsPreparedAtRevisionZero) {
  auto a = ok(prepare(soft_delete_input("a1")));
  EXPECT_EQ(a["revision"], 0);
  EXPECT_EQ(a["currentStage"], "prepared");
  // Nothing has moved the action yet, so both times must be the same.
  EXPECT_EQ(a["createdAt"], a["updatedAt"]);
  EXPECT_TRUE(a["terminalResult"].is_null());
  EXPECT_EQ(a["lastErrorRetryable"], false);
  // 27 keys, every optional one present as null.
  EXPECT_EQ(a.size(), 27u);
  for (auto key : {"expectedReviewDeletedAt", "committedPlanningEpoch", "committedPlanningRevision",
                   "sourceDeleteActionId", "terminalResult", "lastErrorCode", "terminalAt"})
    EXPECT_TRUE(a.contains(key) && a[key].is_null()) << key;
  // Backend time: RFC 3339 with +00:00, never Z.
  std::string t = a["createdAt"];
  EXPECT_EQ(t.substr(t.size() - 6), "+00:00");
}

// Applies one edit to a valid soft delete per case and expects either acceptance or the exact
// refusal.
TEST_F(Prepare, InputRulesRefuseWithTheFirstFailingCheck) {
  struct Case {
    const char* label;
    std::function<void(nlohmann::json&)> edit;
    const char* message;  // nullptr: accepted
  };
  // 240 bytes is the longest id accepted; the second case appends one more and is refused.
  const std::string long_id(240, 'a');
  // Cases that change the action id rebuild the whole input, because the effect ids contain it, as
  // in review-lifecycle:a1:operation-log. Changing the id alone would break the invariants as well
  // and blur which rule a case tests.
  const Case cases[] = {
      {"240-byte id", [&](nlohmann::json& in) { in = soft_delete_input(long_id, in["reviewId"]); }, nullptr},
      {"241-byte id", [&](nlohmann::json& in) { in = soft_delete_input(long_id + "a", in["reviewId"]); }, identity_message},
      {"empty id", [](nlohmann::json& in) { in = soft_delete_input("", in["reviewId"]); }, identity_message},
      {"dot in id", [](nlohmann::json& in) { in = soft_delete_input("a.b", in["reviewId"]); }, identity_message},
      {"space in id", [](nlohmann::json& in) { in = soft_delete_input("a b", in["reviewId"]); }, identity_message},
      {"non-ASCII id", [](nlohmann::json& in) { in = soft_delete_input("删除", in["reviewId"]); }, identity_message},
      {"colon and underscore", [](nlohmann::json& in) { in = soft_delete_input("a:b_c-d", in["reviewId"]); }, nullptr},
      {"empty review before invariants",
       [](nlohmann::json& in) { in["reviewId"] = ""; in["planningEffectId"] = "x"; }, identity_message},
      {"empty project", [](nlohmann::json& in) { in["projectId"] = ""; }, identity_message},
      {"soft delete with empty deletedAt", [](nlohmann::json& in) { in["expectedReviewDeletedAt"] = ""; }, invariant_message},
      {"soft delete with empty source", [](nlohmann::json& in) { in["sourceDeleteActionId"] = ""; }, invariant_message},
      {"soft delete without keys", [](nlohmann::json& in) { in.erase("sourceDeleteActionId"); in.erase("expectedReviewDeletedAt"); }, nullptr},
      {"no target deletedAt", [](nlohmann::json& in) { in["targetReviewDeletedAt"] = nullptr; }, invariant_message},
      {"planning effect suffix", [](nlohmann::json& in) { in["planningEffectId"] = in["planningEffectId"].get<std::string>() + "x"; }, invariant_message},
      {"operation log effect case", [](nlohmann::json& in) { in["operationLogEffectId"] = "review-lifecycle:a1:Operation-log"; }, invariant_message},
      {"recycle effect", [](nlohmann::json& in) { in["recycleEffectId"] = "review-lifecycle:a1:recycle-terminal:x"; }, invariant_message},
      {"entry id", [](nlohmann::json& in) { in["exactRecycleEntryId"] = "other"; }, invariant_message},
      {"permanent delete type", [](nlohmann::json& in) { in["operationType"] = "review_permanent_delete"; }, invariant_message},
      {"source state", [](nlohmann::json& in) { in["expectedReviewSourceState"] = "deleted"; }, invariant_message},
  };
  // A new review for each case is needed because an accepted case leaves a pending action, which
  // would block the next prepare on the same review.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The case without the optional keys is accepted and stores a1. Later cases send a1 again for
    // other reviews and still get the input error, which shows that the input rules run before the
    // stored action is compared.
    nlohmann::json in = soft_delete_input("a1", "review-" + std::to_string(n++));
    c.edit(in);
    auto a = prepare(in);
    if (c.message) expect_rejection(a, "review_lifecycle_input_invalid", c.message);
    else EXPECT_TRUE(a.ok) << a.value.dump();
  }
}

TEST_F(Prepare, PlanningRevisionsParseAsUnsigned128BitAndAreStoredAsSent) {
  // A pair is accepted when both texts parse and the planned revision is above the expected one.
  struct Case { const char* expected; const char* planned; bool accepted; };
  // Several refused pairs would pass under a looser parser: -1 to 0 if signs were read, an empty
  // text or a bare + to 1 if those counted as zero, and 1a to 2 if parsing stopped at the letter.
  // The long numbers sit at the limit: 2^128-1 is accepted as the planned value, and one more
  // overflows.
  const Case cases[] = {
      {"7", "8", true}, {"+7", "8", true}, {"007", "8", true}, {"7", "+008", true},
      {"7", "7", false}, {"8", "7", false}, {"-1", "0", false}, {"", "1", false}, {"+", "1", false},
      {"1a", "2", false},
      {"340282366920938463463374607431768211454", "340282366920938463463374607431768211455", true},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211456", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " -> " + c.planned);
    // Both the action id and the review change with n, so an accepted pair neither conflicts with
    // the next one's identity nor leaves its review blocked.
    auto in = soft_delete_input("rev" + std::to_string(n), "review-" + std::to_string(n));
    ++n;
    in["expectedPlanningRevision"] = c.expected;
    in["plannedCommittedPlanningRevision"] = c.planned;
    auto a = prepare(in);
    if (!c.accepted) {
      expect_rejection(a, "review_lifecycle_input_invalid", invariant_message);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.value.dump();
    // Compared as text: 007 must come back as 007 and +008 as +008, not as the numbers they stand
    // for.
    EXPECT_EQ(a.value["expectedPlanningRevision"], c.expected);
    EXPECT_EQ(a.value["plannedCommittedPlanningRevision"], c.planned);
  }
}

// An action id stays bound to the input it was first prepared with, even after the action has
// completed.
TEST_F(Prepare, RepeatAnswersTheStoredActionAndAnyChangeIsAnIdentityConflict) {
  auto records = drive_soft_delete("a1");
  auto again = ok(prepare(soft_delete_input("a1")));
  // The repeat answers the completed record, not the revision 0 one that the first prepare
  // returned.
  EXPECT_EQ(again, records.back());  // completed, as stored
  auto changed = soft_delete_input("a1");
  // A single changed field is enough for a conflict, although the action and the review stay the
  // same.
  changed["targetReviewUpdatedAt"] = "2026-02-01T00:00:00.001Z";
  expect_rejection(prepare(changed), "review_lifecycle_identity_conflict",
                   "lifecycleActionId is already bound to different identity");
}

TEST_F(Prepare, OnePendingActionPerReviewOfAnyType) {
  ok(prepare(soft_delete_input("a1")));
  expect_rejection(prepare(soft_delete_input("a2")), "review_lifecycle_pending_conflict",
                   "Review already has pending action a1");
  // A pending permanent delete (written by its own family) blocks too.
  exec("UPDATE review_lifecycle_actions SET terminal_result='cancelled_before_mutation' WHERE lifecycle_action_id='a1'");
  // Written straight to the table because prepare refuses the permanent delete type. The refusal
  // below must name pd, not a1.
  insert_permanent_delete("pd", "r1", "prepared");
  expect_rejection(prepare(soft_delete_input("a3")), "review_lifecycle_pending_conflict",
                   "Review already has pending action pd");
}

// Each refused restore changes one thing about the entry it names, so the code and message show
// which check stopped it.
TEST_F(Prepare, RestoreChecksItsExactEntryBeforeTheStoredAction) {
  drive_soft_delete("d1");
  // Taken after the delete has completed, so any row a refused prepare left behind would show up
  // in the comparison below.
  auto before = snapshot();
  auto missing = restore_input("x1", "d1");
  missing["exactRecycleEntryId"] = "missing";
  // The recycle effect id ends with the entry id, so both must change together. With only one
  // changed, the input rules would refuse the request before the entry was looked up.
  missing["recycleEffectId"] = "review-lifecycle:x1:recycle-terminal:missing";
  expect_rejection(prepare(missing), "recycle_entry_conflict", "exact recycle entry does not exist");
  auto other_source = restore_input("x2", "d1");
  other_source["sourceDeleteActionId"] = "other-delete";
  expect_rejection(prepare(other_source), "recycle_entry_conflict", "exact recycle entry does not match source delete action");
  // The entry and the source delete are right here, but the entry belongs to r1, so asking for r2
  // counts as the same mismatch.
  auto other_review = restore_input("x3", "d1", "r2");
  expect_rejection(prepare(other_review), "recycle_entry_conflict",
                   "exact recycle entry does not match source delete action");
  // The row leaves out the creating action, which is what makes it unbound. The check reports this
  // with its own code instead of the source mismatch.
  exec("INSERT INTO recycle_entries (id,entity_type,entity_id,title,module,entity_deleted_at,deleted_by,restore_status,"
       "created_at,updated_at) VALUES ('legacy','review','r1','Old','review','t','user','not_started','t','t')");
  auto legacy = restore_input("x4", "d1");
  legacy["exactRecycleEntryId"] = "legacy";
  legacy["recycleEffectId"] = "review-lifecycle:x4:recycle-terminal:legacy";
  expect_rejection(prepare(legacy), "recycle_entry_legacy_unbound",
                   "legacy Review recycle entry is not bound to a lifecycle action");
  // The row was added after the snapshot, so it has to go before the two can be compared.
  exec("DELETE FROM recycle_entries WHERE id='legacy'");
  EXPECT_EQ(snapshot(), before);

  // Once the restore closed the entry, an identical repeat is refused by the entry check.
  drive_restore("x5", "d1");
  // x5 is stored with this same input, yet the repeat is refused. A repeated soft delete gets its
  // stored record back, but a restore must first pass the entry check, and the entry is no longer
  // open.
  expect_rejection(prepare(restore_input("x5", "d1")), "recycle_entry_conflict",
                   "exact recycle entry does not match source delete action");
}

// Two faults are set up at once, so the error returned shows which check comes first.
TEST_F(Prepare, UnusableDatabaseWinsOverAnInvalidInput) {
  auto path = shell_.app_data_dir() / "vorlix.sqlite3";
  std::filesystem::remove(path);
  // A folder at the database path cannot be opened as a database file, so initialization fails for
  // certain.
  std::filesystem::create_directory(path);  // a folder where the file should be
  // The empty id would give the identity refusal if the input rules ran before the database was
  // opened.
  auto in = soft_delete_input("");
  auto a = prepare(in);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "review_lifecycle_storage_failure");
  EXPECT_EQ(a.value["retryable"], true);
  // The initialization error is carried inside the message, while the code stays the general
  // storage failure.
  EXPECT_NE(a.value["message"].get<std::string>().find("DB_INITIALIZATION_FAILED"), std::string::npos);
}

TEST_F(Prepare, ArgumentsDecodeByNameOrPositionBeforeAnyDatabaseWork) {
  auto in = soft_delete_input("a1");
  // Unknown keys are ignored, so the request still decodes and is accepted.
  in["unknownKey"] = 5;
  EXPECT_TRUE(prepare(in).ok);

  nlohmann::json positional = nlohmann::json::array();
  // The order here is the contract for the positional form: all 17 fields in turn, with null
  // holding the place of an optional one that has no value.
  for (auto key : {"lifecycleActionId", "operationType", "reviewId", "projectId", "expectedReviewSourceState",
                   "expectedReviewUpdatedAt", "expectedReviewDeletedAt", "targetReviewUpdatedAt", "targetReviewDeletedAt",
                   "expectedPlanningEpoch", "expectedPlanningRevision", "plannedCommittedPlanningRevision",
                   "planningEffectId", "sourceDeleteActionId", "exactRecycleEntryId", "operationLogEffectId",
                   "recycleEffectId"})
    positional.push_back(soft_delete_input("a2", "r2")[key]);
  EXPECT_TRUE(prepare(positional).ok);

  const std::string prefix = "invalid args `input` for command `command`: ";
  struct Case { nlohmann::json input; std::string detail; };
  // Two fields are missing but only reviewId is reported, the earlier of the two in field order.
  auto missing = soft_delete_input("a3");
  missing.erase("reviewId");
  missing.erase("projectId");
  auto wrong = soft_delete_input("a3");
  // A null is not treated as a missing field: for a required string it is reported as a wrong
  // type.
  wrong["reviewId"] = nullptr;
  // One element is dropped for a length of 16 and one is added for 18. The two cases have
  // different messages.
  auto short_array = positional;
  short_array.erase(short_array.size() - 1);
  auto long_array = positional;
  long_array.push_back("x");
  const Case cases[] = {
      {missing, "missing field `reviewId`"},
      {wrong, "invalid type: null, expected a string"},
      {short_array, "invalid length 16, expected struct PrepareActionInput with 17 elements"},
      {long_array, "invalid length 18, expected fewer elements in array"},
      {"text", "invalid type: string \"text\", expected struct PrepareActionInput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto a = prepare(c.input);
    ASSERT_FALSE(a.ok);
    // A decoding error is a bare string, unlike the later refusals, which are objects with code,
    // message and retryable. A caller has to handle both forms.
    EXPECT_EQ(a.value, prefix + c.detail);
  }
  // Integers are signed 64-bit.
  auto a = call(cmd::complete_review_lifecycle_action_command,
                {{"lifecycleActionId", "a1"}, {"expectedRevision", 1.5}, {"expectedStage", "prepared"}});
  EXPECT_EQ(a.value, prefix + "invalid type: number, expected i64");
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit value. It must be refused and
  // not wrap to a negative revision.
  a = call(cmd::complete_review_lifecycle_action_command,
           {{"lifecycleActionId", "a1"}, {"expectedRevision", 9223372036854775808ull}, {"expectedStage", "prepared"}});
  EXPECT_EQ(a.value, prefix + "invalid value: integer `9223372036854775808`, expected i64");
}

}  // namespace
}  // namespace reviews_test

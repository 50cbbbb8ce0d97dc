// The stage commands of a review soft delete and restore: exact rows, repeats after a lost
// reply, conflicts that change nothing, and the completion and failure rules.
#include "reviews/review_fixture.h"

namespace reviews_test {
namespace {

using Stages = ReviewTest;

// Checks the stored rows column by column after the delete, then checks that the restore changes
// only the columns it should.
TEST_F(Stages, DeleteThenRestoreLeavesExactlyTheseRows) {
  auto del = drive_soft_delete("d1");
  // del holds one record per stage from prepared to completed, so the index equals the revision.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(del[i]["revision"], i);
  EXPECT_EQ(del[1]["committedPlanningEpoch"], "epoch-1");
  EXPECT_EQ(del[1]["committedPlanningRevision"], "8");
  EXPECT_EQ(del[4]["currentStage"], "completed");
  EXPECT_EQ(del[4]["terminalResult"], "completed");
  EXPECT_EQ(del[4]["terminalAt"], del[4]["updatedAt"]);

  // The log id is built from the action id, which lets a repeat find the row written by an earlier
  // attempt.
  auto log = row("operation_logs", "id=?1", {std::string("review-lifecycle:d1:operation-log")});
  EXPECT_EQ(log["operation_type"], "delete");
  EXPECT_EQ(log["source"], "user");
  EXPECT_EQ(log["module"], "review");
  EXPECT_EQ(log["status"], "success");
  EXPECT_EQ(log["risk_level"], "high");
  // Compared as exact text, so key order and spacing count. Columns come back from row() as
  // strings, which is why the numbers below are quoted too.
  EXPECT_EQ(log["target"], R"({"entityId":"r1","entityType":"review","title":"Review one"})");
  EXPECT_EQ(log["is_recoverable"], "1");
  EXPECT_EQ(log["recycle_entry_id"], "review-lifecycle:d1:recycle-entry");
  EXPECT_EQ(log["actor_label"], "Vorlix user");
  EXPECT_EQ(log["refresh_keys"],
            R"(["review.changed","reviewContext.changed","operationLog.changed","recycleBin.changed"])");
  EXPECT_EQ(log["created_at"], "2026-02-01T00:00:00.000Z");
  EXPECT_EQ(log["updated_at"], "2026-02-01T00:00:00.000Z");
  EXPECT_TRUE(log["impact_summary"].is_null());
  // The order of these keys is fixed as well: required comes before confirmedByUser, which is not
  // alphabetical.
  EXPECT_EQ(log["confirmation"], R"({"required":true,"confirmedByUser":true})");
  EXPECT_EQ(log["lifecycle_action_id"], "d1");
  EXPECT_EQ(log["effect_type"], "review_lifecycle_operation_log");

  auto entry = row("recycle_entries", "id=?1", {std::string("review-lifecycle:d1:recycle-entry")});
  EXPECT_EQ(entry["entity_type"], "review");
  EXPECT_EQ(entry["entity_id"], "r1");
  EXPECT_EQ(entry["title"], "Review one");
  EXPECT_EQ(entry["summary"], "Review metadata moved to recycle bin.");
  // Log and entry name each other by id: the log was written first and already held the id of an
  // entry that did not exist yet.
  EXPECT_EQ(entry["operation_log_id"], "review-lifecycle:d1:operation-log");
  EXPECT_EQ(entry["entity_deleted_at"], "2026-02-01T00:00:00.000Z");
  EXPECT_EQ(entry["created_at"], "2026-02-01T00:00:00.000Z");
  EXPECT_EQ(entry["can_restore"], "1");
  EXPECT_EQ(entry["restore_status"], "not_started");
  EXPECT_EQ(entry["created_by_lifecycle_action_id"], "d1");
  EXPECT_TRUE(entry["terminal_lifecycle_action_id"].is_null());
  // The entry counts its own revisions, apart from the action, which stands at 4 by now.
  EXPECT_EQ(entry["revision"], "0");

  auto res = drive_restore("x1", "d1");
  EXPECT_EQ(res[4]["terminalResult"], "completed");
  auto restored = row("recycle_entries", "id=?1", {std::string("review-lifecycle:d1:recycle-entry")});
  // Starts from the full row as it was before the restore and edits just the expected differences,
  // so an unexpected change in another column fails the comparison.
  nlohmann::json changed = entry;
  changed["can_restore"] = "0";
  changed["cannot_restore_reason"] = "Review has already been restored.";
  changed["restore_status"] = "restored";
  changed["summary"] = "Review metadata restored from recycle bin.";
  changed["terminal_lifecycle_action_id"] = "x1";
  changed["revision"] = "1";
  changed["updated_at"] = "2026-03-01T00:00:00.000Z";
  EXPECT_EQ(restored, changed);
  auto restore_log = row("operation_logs", "id=?1", {std::string("review-lifecycle:x1:operation-log")});
  EXPECT_EQ(restore_log["operation_type"], "restore");
  EXPECT_EQ(restore_log["is_recoverable"], "0");
  // The restore writes its own log but points at the entry made by the delete. This gives two logs
  // and one entry in the counts below.
  EXPECT_EQ(restore_log["recycle_entry_id"], "review-lifecycle:d1:recycle-entry");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries"), 1);
}

// A caller that lost a reply can only resend its old revision and stage, so each command first
// looks for its own effect and answers the stored action if the effect matches.
TEST_F(Stages, RepeatsAfterALostReplyAnswerTheStoredActionEvenWithStaleExpectations) {
  auto a0 = ok(prepare(soft_delete_input("d1")));
  auto a1 = ok(planning(a0));
  EXPECT_EQ(ok(planning(a0)), a1);  // stale revision and stage, same committed pair
  auto a2 = ok(operation_log(a1));
  // Still expects revision 1 although the action is at 2. The matching log row makes this a
  // repeat.
  EXPECT_EQ(ok(operation_log(a1)), a2);
  auto a3 = ok(recycle_create(a2));
  EXPECT_EQ(ok(recycle_create(a2)), a3);
  auto a4 = ok(complete(a3));
  // a0 carries revision 0 and stage prepared, far behind, but an action that has completed is
  // answered as it stands.
  EXPECT_EQ(ok(complete(a0)), a4);
  // The stored pair is still answered once the action is completed.
  EXPECT_EQ(ok(planning(a0)), a4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries"), 1);
}

// Each refusal changes one field of a valid request, so no other field can be the cause.
TEST_F(Stages, PlanningCommitConflicts) {
  auto a0 = ok(prepare(soft_delete_input("d1")));
  auto before = snapshot();
  auto bad = a0;
  // Equal to 8 as a number, but the planned revision has to match character for character.
  bad["plannedCommittedPlanningRevision"] = "0008";  // compared as text
  expect_rejection(planning(bad), "review_lifecycle_stage_conflict", "Planning stage CAS expectation failed");
  bad = a0;
  bad["currentStage"] = "planning_committed";
  expect_rejection(planning(bad), "review_lifecycle_stage_conflict", "Planning stage CAS expectation failed");
  bad = a0;
  bad["revision"] = 1;
  expect_rejection(planning(bad), "review_lifecycle_stage_conflict", "Planning stage CAS expectation failed");
  bad = a0;
  bad["lifecycleActionId"] = "nope";
  expect_rejection(planning(bad), "review_lifecycle_action_not_found", "action not found");
  // Covers all four refusals above: none of them may leave a trace.
  EXPECT_EQ(snapshot(), before);

  auto a1 = ok(planning(a0));
  bad = a0;
  bad["plannedCommittedPlanningRevision"] = "9";
  // Once planning is committed, a different pair is an identity conflict and not a stage conflict,
  // because the stored pair is compared before the expectations.
  expect_rejection(planning(bad), "review_lifecycle_identity_conflict", "Planning correlation readback does not match action");

  // Prepared but cancelled is a stage conflict, not a repeat.
  auto c0 = ok(prepare(soft_delete_input("c1", "r2")));
  auto c_failed = ok(fail(c0, "user_cancelled", false, "cancelled_before_mutation"));
  // c0 still matches the stored stage, so the cancelled result is what stops it. The committed
  // pair was not stored, so this cannot be answered as a repeat either.
  expect_rejection(planning(c0), "review_lifecycle_stage_conflict", "Planning stage CAS expectation failed");
  (void)a1;
  (void)c_failed;
}

TEST_F(Stages, PermanentDeleteActionsNeedTheirOwnAuthority) {
  // Stored at planning_committed, while the request below expects prepared. The refusal names the
  // operation type and not the stage, so the type is checked first.
  insert_permanent_delete("pd", "r1", "planning_committed");
  nlohmann::json pd{{"lifecycleActionId", "pd"}, {"revision", 0}, {"currentStage", "prepared"},
                    {"expectedPlanningEpoch", "e"}, {"plannedCommittedPlanningRevision", "2"},
                    {"targetReviewUpdatedAt", "t"}};
  expect_rejection(planning(pd), "review_lifecycle_operation_requires_dedicated_authority",
                   "permanent delete Planning CAS uses the dedicated v51 foundation");
  // Now the expected stage agrees with the stored one, and the effect is still refused because of
  // the type.
  pd["currentStage"] = "planning_committed";
  expect_rejection(operation_log(pd), "review_lifecycle_operation_requires_dedicated_authority",
                   "permanent delete effects require the future atomic finalizer");
}

TEST_F(Stages, OperationLogRules) {
  auto a0 = ok(prepare(soft_delete_input("d1")));
  expect_rejection(operation_log(a0), "review_lifecycle_stage_conflict", "log requires Planning stage");
  auto a1 = ok(planning(a0));
  auto stale = a1;
  // The stage is right and only the revision is behind. No log exists yet, so this cannot pass as
  // a repeat and the expectation must hold.
  stale["revision"] = 0;
  expect_rejection(operation_log(stale), "review_lifecycle_stage_conflict", "effect stage CAS expectation failed");
  // The log insert and the stage move share one transaction: when the move fails, the row goes
  // with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);  // the insert was rolled back

  // Titles are escaped minimally and non-ASCII is kept.
  auto a2 = ok(operation_log(a1, "综述 \"A\"\t\\"));
  auto log = row("operation_logs", "lifecycle_action_id='d1'", {});
  EXPECT_EQ(log["target"], "{\"entityId\":\"r1\",\"entityType\":\"review\",\"title\":\"综述 \\\"A\\\"\\t\\\\\"}");
  // The title is part of what a repeated log must match. The recycle entry differs in this: its
  // title is not compared.
  expect_rejection(operation_log(a1, "Renamed"), "review_lifecycle_identity_conflict", "operation log effect mismatch");
  (void)a2;
}

TEST_F(Stages, OperationLogRowWithoutStageMoveIsCompletedWithoutASecondRow) {
  auto a1 = ok(planning(ok(prepare(soft_delete_input("d1")))));
  // Writes the log row and moves the stage; the update below takes back only the move.
  ok(operation_log(a1));
  // Put the action back as if the stage move had been lost: the matching row is reused.
  exec("UPDATE review_lifecycle_actions SET current_stage='planning_committed',revision=1 WHERE lifecycle_action_id='d1'");
  // a1 expects revision 1, which the update restored. The command must find the row by its
  // identity and do just the missing move, since a second insert would break the count.
  auto a2 = ok(operation_log(a1));
  EXPECT_EQ(a2["currentStage"], "operation_log_recorded");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 1);
}

TEST_F(Stages, RecycleCreateConflicts) {
  auto a1 = ok(planning(ok(prepare(soft_delete_input("d1")))));
  expect_rejection(recycle_create(a1), "review_lifecycle_stage_conflict", "recycle create requires log stage");
  auto a2 = ok(operation_log(a1));
  auto stale = a2;
  // The action is at revision 2 here, so 1 fails the expectation and the entry insert is undone
  // with it.
  stale["revision"] = 1;
  expect_rejection(recycle_create(stale), "review_lifecycle_stage_conflict", "effect stage CAS expectation failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries"), 0);

  // An entry with the same id that no action created makes the insert fail, retryable.
  exec("INSERT INTO recycle_entries (id,entity_type,entity_id,title,module,entity_deleted_at,deleted_by,restore_status,"
       "created_at,updated_at) VALUES ('review-lifecycle:d1:recycle-entry','review','r1','x','review','t','user',"
       "'not_started','t','t')");
  auto a = recycle_create(a2);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "review_lifecycle_storage_failure");
  EXPECT_EQ(a.value["retryable"], true);
  // rfind with position 0 tests for a prefix. The rest of the message is the database's own text
  // and is left unchecked.
  EXPECT_EQ(a.value["message"].get<std::string>().rfind("recycle create insert failed: ", 0), 0u);
  // With the blocking row gone, the same a2 succeeds below, so the failed insert did not move the
  // action.
  exec("DELETE FROM recycle_entries");

  auto a3 = ok(recycle_create(a2));
  auto other_time = a2;
  // The deletion time is compared on a repeat, so an entry recorded with another time is a
  // mismatch.
  other_time["targetReviewDeletedAt"] = "2026-02-02T00:00:00.000Z";
  expect_rejection(recycle_create(other_time), "review_lifecycle_identity_conflict", "recycle create effect mismatch");
  EXPECT_EQ(ok(recycle_create(a2, "Another title")), a3);  // title is not compared
}

TEST_F(Stages, RestoreConflicts) {
  drive_soft_delete("d1");
  auto x0 = ok(prepare(restore_input("x1", "d1")));
  // A soft delete action made to name the restore's entry and source, so the only thing wrong is
  // that the stored action is not that restore.
  auto del = ok(prepare(soft_delete_input("dx", "r9")));
  del["exactRecycleEntryId"] = x0["exactRecycleEntryId"];
  del["sourceDeleteActionId"] = "d1";
  expect_rejection(recycle_restore(del), "recycle_entry_conflict", "restore action entry identity mismatch");
  // x2 is at revision 2 with its log recorded, the stage from which the entry may be closed.
  auto x2 = ok(operation_log(ok(planning(x0))));
  auto stale = x2;
  stale["revision"] = 1;
  auto before = snapshot();
  expect_rejection(recycle_restore(stale), "recycle_entry_conflict", "restore entry expected-revision contract failed");
  // The action's expectations are right here. The 3 is the entry revision asked for, while an
  // entry that has not been restored stands at 0.
  expect_rejection(recycle_restore(x2, 3), "recycle_entry_conflict", "restore entry expected-revision contract failed");
  EXPECT_EQ(snapshot(), before);
  auto x3 = ok(recycle_restore(x2));
  // The repeat still expects the entry as it was before the restore, and is recognised although
  // the entry has moved to revision 1.
  EXPECT_EQ(ok(recycle_restore(x2)), x3);
  // Asking for the entry's present revision 1 is not taken as a repeat: a terminal entry answers
  // only the request that matches the one that closed it.
  expect_rejection(recycle_restore(x2, 1), "already_terminal_by_other_action", "entry is terminalized by another action");
}

TEST_F(Stages, CompletionAndFailureRules) {
  auto a0 = ok(prepare(soft_delete_input("d1")));
  auto a1 = ok(planning(a0));
  auto a2 = ok(operation_log(a1));
  // The recycle effect has not been recorded at a2, so the action cannot complete yet.
  expect_rejection(complete(a2), "review_lifecycle_stage_conflict", "complete stage CAS expectation failed");

  struct Bad { const char* code; bool retryable; nlohmann::json terminal; };
  // The rules behind these cases: a retryable failure carries no terminal result, a final one
  // needs one, completed is not a failure, the code may not be empty, and impact_plan_conflict is
  // not accepted for this command.
  for (const Bad& b : {Bad{"x", true, "planning_conflict"}, Bad{"x", false, nullptr}, Bad{"x", false, "completed"},
                       Bad{"", true, nullptr}, Bad{"x", false, "impact_plan_conflict"}}) {
    auto unknown = a2;
    // The id does not exist, yet the input error is returned, so the outcome is checked before the
    // action is looked up.
    unknown["lifecycleActionId"] = "no-such-action";
    expect_rejection(fail(unknown, b.code, b.retryable, b.terminal), "review_lifecycle_input_invalid",
                     "failure outcome is invalid");
  }

  auto r1 = ok(fail(a2, "review_lifecycle_retryable_failure", true, nullptr));
  // A retryable failure raises the revision from 2 to 3 but leaves the stage alone, so from here
  // on the revision is ahead of the stage count.
  EXPECT_EQ(r1["revision"], 3);
  EXPECT_EQ(r1["currentStage"], "operation_log_recorded");
  EXPECT_EQ(r1["lastErrorRetryable"], true);
  EXPECT_TRUE(r1["terminalAt"].is_null());
  // The first failure already used up revision 2, so a2 is stale.
  expect_rejection(fail(a2, "again", true, nullptr), "review_lifecycle_stage_conflict", "failure stage CAS expectation failed");
  auto pending = ok(run(cmd::read_pending_review_lifecycle_action_command, {{"reviewId", "r1"}}));
  // A retryable failure leaves the action pending, and the caller must go on from this record and
  // its new revision.
  EXPECT_EQ(pending, r1);

  // The next stage clears the last error.
  auto r2 = ok(recycle_create(r1));
  EXPECT_TRUE(r2["lastErrorCode"].is_null());
  EXPECT_EQ(r2["lastErrorRetryable"], false);

  auto t = ok(fail(r2, "recycle_entry_conflict", false, "recycle_entry_conflict"));
  EXPECT_EQ(t["terminalAt"], t["updatedAt"]);
  // The stage keeps showing how far the action got. The end is marked by the terminal result and
  // its time.
  EXPECT_EQ(t["currentStage"], "recycle_effect_recorded");
  // Only the same code and the same terminal result count as a repeat. Changing either one gives
  // the terminal conflict below.
  EXPECT_EQ(ok(fail(r2, "recycle_entry_conflict", false, "recycle_entry_conflict")), t);
  expect_rejection(fail(r2, "other_code", false, "recycle_entry_conflict"), "review_lifecycle_terminal_conflict",
                   "action is already terminal");
  expect_rejection(fail(r2, "x", true, nullptr), "review_lifecycle_terminal_conflict", "action is already terminal");
  // t has the current revision and the stage that completion needs, so it is the terminal result
  // that blocks it.
  expect_rejection(complete(t), "review_lifecycle_stage_conflict", "complete stage CAS expectation failed");
  EXPECT_TRUE(ok(run(cmd::read_pending_review_lifecycle_action_command, {{"reviewId", "r1"}})).is_null());
  // The review is free for a new action.
  EXPECT_TRUE(prepare(soft_delete_input("d2")).ok);
}

TEST_F(Stages, ReadbackAndPendingLists) {
  EXPECT_EQ(ok(run(cmd::list_pending_review_lifecycle_actions_command, nlohmann::json::object())), nlohmann::json::array());
  // An empty or unknown id is answered with null and not refused, unlike an empty id in prepare.
  EXPECT_TRUE(ok(run(cmd::readback_review_lifecycle_action_command, {{"lifecycleActionId", ""}})).is_null());
  EXPECT_TRUE(ok(run(cmd::read_pending_review_lifecycle_action_command, {{"reviewId", ""}})).is_null());

  auto b = ok(prepare(soft_delete_input("b", "r2")));
  auto a = ok(prepare(soft_delete_input("a", "r3")));
  auto c = ok(prepare(soft_delete_input("c", "r4")));
  drive_soft_delete("done", "r5");
  // Gives a and b the same times. b was prepared first, so listing a ahead of it has to come from
  // the id and not from time or insertion order.
  exec("UPDATE review_lifecycle_actions SET updated_at='2030-01-01T00:00:00+00:00',created_at='2030-01-01T00:00:00+00:00' "
       "WHERE lifecycle_action_id IN ('a','b')");
  insert_permanent_delete("pd", "r6", "prepared", "2020");
  auto list = ok(run(cmd::list_pending_review_lifecycle_actions_command, nlohmann::json::object()));
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r["lifecycleActionId"]);
  // The action named done is missing because it has completed; the permanent delete is listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "pd"}));
  // The list includes pd, but the read for a single review answers null for it, so the two
  // commands do not cover the same operation types.
  EXPECT_TRUE(ok(run(cmd::read_pending_review_lifecycle_action_command, {{"reviewId", "r6"}})).is_null());
  EXPECT_EQ(ok(run(cmd::readback_review_lifecycle_action_command, {{"lifecycleActionId", "c"}})), c);
  (void)a;
  (void)b;
}

}  // namespace
}  // namespace reviews_test

// Shared fixture of the review tests: the record store's temporary database and shell, plus
// builders of lifecycle inputs and a driver that walks an action through its stages.
#pragma once
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/records_test_fixture.h"
#include "db/reviews/commands.h"

namespace reviews_test {

using records_test::Answer;
namespace cmd = db::reviews;

// Builds the JSON inputs of the lifecycle commands, sends them through the command wrappers and
// chains the answers. Each stage helper takes the record answered by the stage before it and sends
// back its id, revision and stage as the expected values, so the records must be used in order.
// The two drive functions run whole chains: prepare, planning, operation log, recycle step,
// complete. Other helpers write a permanent-delete row directly with SQL, or read rows and counts
// from the tables for checking.
class ReviewTest : public records_test::RecordStoreTest {
 protected:
  // The revision is a decimal number held as text. The planned committed revision is one higher,
  // so the default "7" plans "8"; text that does not start with a number makes std::stoll throw.
  static nlohmann::json soft_delete_input(const std::string& id, const std::string& review = "r1",
                                          const std::string& revision = "7") {
    const std::string base = "review-lifecycle:" + id;
    return {{"lifecycleActionId", id},
            {"operationType", "review_soft_delete"},
            {"reviewId", review},
            {"projectId", "p1"},
            {"expectedReviewSourceState", "active"},
            {"expectedReviewUpdatedAt", "2026-01-01T00:00:00.000Z"},
            {"expectedReviewDeletedAt", nullptr},
            {"targetReviewUpdatedAt", "2026-02-01T00:00:00.000Z"},
            {"targetReviewDeletedAt", "2026-02-01T00:00:00.000Z"},
            {"expectedPlanningEpoch", "epoch-1"},
            {"expectedPlanningRevision", revision},
            {"plannedCommittedPlanningRevision", std::to_string(std::stoll(revision) + 1)},
            {"planningEffectId", base + ":planning"},
            {"sourceDeleteActionId", nullptr},
            {"exactRecycleEntryId", base + ":recycle-entry"},
            {"operationLogEffectId", base + ":operation-log"},
            {"recycleEffectId", base + ":recycle-create"}};
  }

  // The default revision "8" is what a default soft delete plans to commit, so a restore with
  // defaults follows directly on one and plans "9".
  static nlohmann::json restore_input(const std::string& id, const std::string& delete_id,
                                      const std::string& review = "r1", const std::string& revision = "8") {
    const std::string base = "review-lifecycle:" + id;
    // Rebuilds the entry id that soft_delete_input gave the delete: delete_id "sd1" yields
    // "review-lifecycle:sd1:recycle-entry". The two formats must change together.
    const std::string entry = "review-lifecycle:" + delete_id + ":recycle-entry";
    // Project, planning epoch and the planning and operation-log effect ids are kept from the
    // soft-delete input, already derived from the restore's own id. What differs for a restore is
    // overwritten below.
    nlohmann::json in = soft_delete_input(id, review, revision);
    in["operationType"] = "review_restore";
    in["expectedReviewSourceState"] = "deleted";
    // The expected times equal the target times of soft_delete_input, because the restore starts
    // from the state the delete left behind.
    in["expectedReviewUpdatedAt"] = "2026-02-01T00:00:00.000Z";
    in["expectedReviewDeletedAt"] = "2026-02-01T00:00:00.000Z";
    in["targetReviewUpdatedAt"] = "2026-03-01T00:00:00.000Z";
    in["targetReviewDeletedAt"] = nullptr;
    in["sourceDeleteActionId"] = delete_id;
    in["exactRecycleEntryId"] = entry;
    // Joins the restore's own id with the delete's entry id, so restoring "sd1" as "rs1" ends in
    // ":recycle-terminal:review-lifecycle:sd1:recycle-entry".
    in["recycleEffectId"] = base + ":recycle-terminal:" + entry;
    return in;
  }

  using Fn = shell::Reply (*)(shell::CommandCall&);
  // Wraps the whole input under a single argument name, "input" unless the caller gives another.
  Answer call(Fn fn, const nlohmann::json& input, const char* key = "input") {
    return run(fn, {{key, input}});
  }

  Answer prepare(const nlohmann::json& input) { return call(cmd::prepare_review_lifecycle_action_command, input); }
  // Reports the planning commit exactly as planned, by copying the expected epoch and the planned
  // revision out of the record.
  Answer planning(const nlohmann::json& action) {
    return call(cmd::record_review_lifecycle_planning_commit_command,
                {{"lifecycleActionId", action["lifecycleActionId"]},
                 {"expectedRevision", action["revision"]},
                 {"expectedStage", action["currentStage"]},
                 {"committedPlanningEpoch", action["expectedPlanningEpoch"]},
                 {"committedPlanningRevision", action["plannedCommittedPlanningRevision"]}});
  }
  // The confirmation is sent as JSON text, not as an object, and the log time is the review's
  // target update time, so it agrees with the action.
  Answer operation_log(const nlohmann::json& action, const std::string& title = "Review one") {
    return call(cmd::record_review_lifecycle_operation_log_command,
                {{"lifecycleActionId", action["lifecycleActionId"]},
                 {"expectedRevision", action["revision"]},
                 {"expectedStage", action["currentStage"]},
                 {"targetTitle", title},
                 {"summary", title + " moved to Review recycle area."},
                 {"confirmationJson", R"({"required":true,"confirmedByUser":true})"},
                 {"createdAt", action["targetReviewUpdatedAt"]}});
  }
  // Fits a soft delete only: it sends the target deletion time, which restore_input sets to null.
  Answer recycle_create(const nlohmann::json& action, const std::string& title = "Review one") {
    return call(cmd::record_review_lifecycle_recycle_create_command,
                {{"lifecycleActionId", action["lifecycleActionId"]},
                 {"expectedRevision", action["revision"]},
                 {"expectedStage", action["currentStage"]},
                 {"title", title},
                 {"summary", "Review metadata moved to recycle bin."},
                 {"deletedAt", action["targetReviewDeletedAt"]}});
  }
  // Carries two revisions, the action's and the recycle entry's, hence the longer argument names.
  // The default entry revision 0 is the one drive_restore uses for an entry that a soft delete has
  // just created.
  Answer recycle_restore(const nlohmann::json& action, std::int64_t entry_revision = 0) {
    return call(cmd::record_review_lifecycle_recycle_restore_command,
                {{"lifecycleActionId", action["lifecycleActionId"]},
                 {"expectedActionRevision", action["revision"]},
                 {"expectedActionStage", action["currentStage"]},
                 {"exactRecycleEntryId", action["exactRecycleEntryId"]},
                 {"expectedEntryRevision", entry_revision},
                 {"sourceDeleteActionId", action["sourceDeleteActionId"]},
                 {"restoredAt", action["targetReviewUpdatedAt"]}});
  }
  Answer complete(const nlohmann::json& action) {
    return call(cmd::complete_review_lifecycle_action_command,
                {{"lifecycleActionId", action["lifecycleActionId"]},
                 {"expectedRevision", action["revision"]},
                 {"expectedStage", action["currentStage"]}});
  }
  // The terminal result is taken as JSON so that a caller can pass null as well as text.
  Answer fail(const nlohmann::json& action, const std::string& code, bool retryable, nlohmann::json terminal) {
    return call(cmd::record_review_lifecycle_action_failure_command,
                {{"lifecycleActionId", action["lifecycleActionId"]},
                 {"expectedRevision", action["revision"]},
                 {"expectedStage", action["currentStage"]},
                 {"errorCode", code},
                 {"retryable", retryable},
                 {"terminalResult", terminal}});
  }

  // Runs a command that must succeed and answers its value.
  nlohmann::json ok(const Answer& a) {
    // A fatal assert cannot be used in a function that returns a value, so a failed command is
    // recorded here and its error value is still handed to the caller.
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  // Asserts a lifecycle rejection object with exactly these members.
  static void expect_rejection(const Answer& a, const std::string& code, const std::string& message) {
    ASSERT_FALSE(a.ok) << a.value.dump();
    // Only the storage failure code is expected to be retryable; every other code must come with
    // false.
    nlohmann::json expected{{"code", code}, {"message", message}, {"retryable", code == "review_lifecycle_storage_failure"}};
    EXPECT_EQ(a.value, expected);
  }

  // Drives a soft delete from prepare to completion and answers each stage's record.
  std::vector<nlohmann::json> drive_soft_delete(const std::string& id, const std::string& review = "r1") {
    // The result holds five records, from prepare at index 0 to complete at index 4. Each step
    // works on the newest one, since an older record would send a revision and stage that no
    // longer match.
    std::vector<nlohmann::json> records{ok(prepare(soft_delete_input(id, review)))};
    records.push_back(ok(planning(records.back())));
    records.push_back(ok(operation_log(records.back())));
    records.push_back(ok(recycle_create(records.back())));
    records.push_back(ok(complete(records.back())));
    return records;
  }
  std::vector<nlohmann::json> drive_restore(const std::string& id, const std::string& delete_id,
                                            const std::string& review = "r1") {
    // Takes the id of an earlier soft delete of the same review, from which the recycle entry is
    // derived. Only the fourth step differs from the soft-delete chain.
    std::vector<nlohmann::json> records{ok(prepare(restore_input(id, delete_id, review)))};
    records.push_back(ok(planning(records.back())));
    records.push_back(ok(operation_log(records.back())));
    records.push_back(ok(recycle_restore(records.back())));
    records.push_back(ok(complete(records.back())));
    return records;
  }

  // A pending review permanent delete, written as its own family writes it.
  void insert_permanent_delete(const std::string& id, const std::string& review, const std::string& stage,
                               const std::string& at = "t") {
    // The effect ids are built in SQL from the action id, so "pd1" gets "pd1:p", "pd1:l" and so
    // on, and two ids do not collide. Parameter ?5 is the 64-character digest, bound last though
    // it appears before ?3 and ?4. No terminal result is written.
    exec("INSERT INTO review_lifecycle_actions (lifecycle_action_id,operation_type,review_id,project_id,"
         "expected_review_source_state,expected_review_updated_at,expected_review_deleted_at,target_review_updated_at,"
         "target_review_deleted_at,expected_planning_epoch,expected_planning_revision,planned_committed_planning_revision,"
         "planning_effect_id,source_delete_action_id,exact_recycle_entry_id,operation_log_effect_id,recycle_effect_id,"
         "expected_recycle_entry_revision,impact_plan_version,impact_digest,impact_plan_json,confirmed_at,"
         "binding_cleanup_effect_id,file_ref_cleanup_effect_id,recycle_terminal_effect_id,"
         "current_stage,created_at,updated_at) VALUES (?1,'review_permanent_delete',?2,'p1','deleted','t','t','t','t','e',"
         "'1','2',?1||':p','d0',?1||':e',?1||':l',?1||':r',0,1,?5,'{}','t',?1||':b',?1||':f',?1||':x',?3,?4,?4)",
         {id, review, stage, at, std::string(64, 'a')});
  }

  // One row of a table as column-name → text (or null), for exact row checks.
  nlohmann::json row(const std::string& table, const std::string& where, const std::vector<db::Value>& params) {
    // Declared before the statement so that it is destroyed after it.
    auto conn = connect();
    // The table name and condition are spliced in as SQL text; only the values go through
    // parameters.
    auto stmt = conn.prepare("SELECT * FROM " + table + " WHERE " + where);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_all(params).has_value());
    auto has = stmt->step();
    // A failed step and an empty result both answer null. Only the first matching row is read, so
    // the condition should pick out one row.
    if (!has || !*has) return nullptr;
    nlohmann::json out = nlohmann::json::object();
    // Values are read as text, so an integer 0 comes out as "0" and must be compared as a string.
    for (int i = 0; i < stmt->column_count(); ++i)
      out[stmt->column_name(i)] = stmt->column_is_null(i) ? nlohmann::json() : nlohmann::json(stmt->column_text(i));
    return out;
  }
  std::int64_t count(const std::string& sql) {
    auto conn = connect();
    auto n = conn.query_int(sql);
    EXPECT_TRUE(n.has_value());
    // A failed query answers -1, which no real row count can equal.
    return n.value_or(-1);
  }
};

}  // namespace reviews_test

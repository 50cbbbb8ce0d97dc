// The planning commit and operation log stages: the planning write the interface made is
// recorded once, then the action's one operation log row is written beside its stage move.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "db/reviews/lifecycle_stages.h"
#include "db/reviews/row_columns.h"
#include "db/reviews/stage_write.h"

namespace db::reviews {
namespace {

// The refresh keys every review lifecycle effect announces, as compact JSON.
const std::string refresh_keys_text =
    core::dump_json(nlohmann::json::array({"review.changed", "reviewContext.changed", "operationLog.changed", "recycleBin.changed"}));

// {"entityId":…,"entityType":"review","title":…}: sorted keys, minimal escaping.
std::string log_target_text(std::string_view review_id, std::string_view title) {
  // ordered_json keeps insertion order, so these lines must stay in key order. The text is
  // compared with the stored target when a log write is repeated, and a different order would make
  // a matching row look like a mismatch.
  nlohmann::ordered_json target = nlohmann::ordered_json::object();
  target["entityId"] = review_id;
  target["entityType"] = "review";
  target["title"] = title;
  return core::dump_json(target);
}

}  // namespace

const std::string& review_lifecycle_refresh_keys_text() { return refresh_keys_text; }

// Records the planning pair only if it is the one the action was prepared for: the epoch must
// equal the expected epoch and the revision the planned committed revision.
ActionResult record_review_lifecycle_planning_commit(Connection& conn, const RecordPlanningCommitInput& in) {
  auto start = begin_stage_write(conn, in.lifecycle_action_id, "Planning stage begin failed: ",
                                 "permanent delete Planning CAS uses the dedicated v51 foundation");
  if (!start) return std::unexpected(start.error());
  auto& [tx, action] = *start;

  // An unknown stage has no rank, and an empty optional also differs from 0, so it takes this
  // branch too. The revision is not compared for a repeat, because the first call already raised
  // it.
  if (review_lifecycle_stage_rank(action.current_stage) != 0) {
    // A repeat after a lost reply: the same committed pair answers the stored action.
    if (action.committed_planning_epoch == in.committed_planning_epoch &&
        action.committed_planning_revision == in.committed_planning_revision)
      return commit_unchanged(tx, std::move(action));
    return std::unexpected(lifecycle_conflict("review_lifecycle_identity_conflict",
                                              "Planning correlation readback does not match action"));
  }
  // An action that was closed by a failure while still "prepared" reaches this check and is
  // refused through terminal_result.
  if (action.revision != in.expected_revision || action.current_stage != in.expected_stage ||
      in.expected_stage != "prepared" || action.terminal_result ||
      action.expected_planning_epoch != in.committed_planning_epoch ||
      action.planned_committed_planning_revision != in.committed_planning_revision)
    return std::unexpected(stage_conflict("Planning stage CAS expectation failed"));

  // The pair and the stage move in one UPDATE, so a row this writer moves to "planning_committed"
  // has both values. The last error is cleared because the stage it delayed has now succeeded.
  auto changed = conn.execute(
      "UPDATE review_lifecycle_actions\n"
      "SET revision=revision+1,current_stage='planning_committed',\n"
      "committed_planning_epoch=?1,committed_planning_revision=?2,\n"
      "last_error_code=NULL,last_error_retryable=0,updated_at=?3\n"
      "WHERE lifecycle_action_id=?4 AND revision=?5 AND current_stage=?6 AND terminal_result IS NULL",
      {in.committed_planning_epoch, in.committed_planning_revision, lifecycle_now(), in.lifecycle_action_id,
       in.expected_revision, in.expected_stage});
  return finish_stage_write(conn, tx, changed, in.lifecycle_action_id,
                            {"Planning stage update failed: ", "Planning stage CAS lost",
                             "Planning stage readback missing"});
}

// Looks for the action's log row, inserts it if absent or compares it if present, then moves the
// stage. The insert and the stage move share one transaction, so a refusal after the insert leaves
// no log row behind.
ActionResult record_review_lifecycle_operation_log(Connection& conn, const OperationLogEffectInput& in) {
  auto start = begin_stage_write(conn, in.lifecycle_action_id, "operation log begin failed: ",
                                 "permanent delete effects require the future atomic finalizer");
  if (!start) return std::unexpected(start.error());
  auto& [tx, action] = *start;
  const std::string target = log_target_text(action.review_id, in.target_title);
  // Any type other than review_soft_delete is logged as "restore".
  const std::string operation_type = action.operation_type == soft_delete_type ? "delete" : "restore";

  // The search goes by action and effect type, not by log id, so a row stored under another id is
  // found and reported as a mismatch instead of a second row being added.
  auto row = first_row(conn,
                       "SELECT id,operation_type,module,target,summary,effect_type FROM operation_logs WHERE "
                       "lifecycle_action_id=?1 AND effect_type='review_lifecycle_operation_log'",
                       {in.lifecycle_action_id});
  if (!row) return std::unexpected(storage_failure_with_context("operation log readback failed: ", row.error()));
  if (!*row) {
    // Without a log row just this one stage is acceptable. "prepared" is too early, and a later
    // stage whose log row is absent is refused as well and not filled in again.
    if (action.current_stage != "planning_committed")
      return std::unexpected(stage_conflict("log requires Planning stage"));
    // The insert precedes the expectation check; a failed expectation rolls it back.
    auto inserted = conn.execute(
        "INSERT INTO operation_logs (id,operation_type,source,module,status,risk_level,target,summary,"
        "related_entities,impact_summary,confirmation,feedback,warnings,errors,skipped,is_recoverable,"
        "recycle_entry_id,actor_id,actor_label,refresh_keys,schema_version,created_at,updated_at,deleted_at,"
        "lifecycle_action_id,effect_type"
        ") VALUES (?1,?2,'user','review','success','high',?3,?4,'[]',?5,?6,?7,'[]','[]','[]',?8,?9,'user',"
        "'Vorlix user',?10,1,?11,?11,NULL,?12,'review_lifecycle_operation_log')",
        {action.operation_log_effect_id, operation_type, target, in.summary,
         in.impact_summary_json ? Value(*in.impact_summary_json) : Value(nullptr),
         in.confirmation_json ? Value(*in.confirmation_json) : Value(nullptr),
         in.feedback_json ? Value(*in.feedback_json) : Value(nullptr),
         std::int64_t{action.operation_type == soft_delete_type ? 1 : 0}, action.exact_recycle_entry_id,
         refresh_keys_text, in.created_at, in.lifecycle_action_id});
    if (!inserted)
      return std::unexpected(storage_failure_with_context("operation log insert failed: ", inserted.error().message));
  } else {
    const Statement& s = **row;
    std::string fields[6];
    // The index follows the order of the SELECT list, and the comparisons below rely on the same
    // positions.
    for (int i = 0; i < 6; ++i) {
      auto v = column_text(s, i);
      if (!v) return std::unexpected(storage_failure_with_context("operation log readback failed: ", v.error()));
      fields[i] = std::move(*v);
    }
    // These six values decide whether the row is the same effect. The impact, confirmation and
    // feedback texts and the creation time are not compared, so a repeat that differs only there
    // still matches.
    if (fields[0] != action.operation_log_effect_id || fields[1] != operation_type || fields[2] != "review" ||
        fields[3] != target || fields[4] != in.summary || fields[5] != "review_lifecycle_operation_log")
      return std::unexpected(lifecycle_conflict("review_lifecycle_identity_conflict", "operation log effect mismatch"));
    auto rank = review_lifecycle_stage_rank(action.current_stage);
    // Rank 2 or more means the stage move was already made, so the stored action is answered
    // whatever revision the caller expects. At rank 1 the row exists but the move does not, and
    // the code goes on to make it.
    if (rank && *rank >= 2) return commit_unchanged(tx, std::move(action));
  }

  // The checks so far have not looked at the caller's revision or at a terminal result. This read
  // does both, after a fresh insert as well as for a row that was already there.
  auto expected = read_review_lifecycle_action_expecting(conn, in.lifecycle_action_id, in.expected_revision, in.expected_stage);
  if (!expected) return expected;
  // Needed for a row found at an earlier stage: if the action and the caller both say "prepared",
  // the expectation holds, yet the log must not skip the planning commit.
  if (expected->current_stage != "planning_committed") return std::unexpected(stage_conflict("invalid log source stage"));
  auto changed = move_stage(conn, "operation_log_recorded", in.lifecycle_action_id, in.expected_revision, in.expected_stage);
  // The three texts cover, in order, an update that failed, an expectation lost at the write, and
  // a row missing when it is read back.
  return finish_stage_write(conn, tx, changed, in.lifecycle_action_id,
                            {"operation log stage update failed: ", "operation log stage CAS lost",
                             "operation log stage readback missing"});
}

}  // namespace db::reviews

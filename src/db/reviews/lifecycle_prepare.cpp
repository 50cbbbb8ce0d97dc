// Prepare: the first stage of a review soft delete or restore creates the durable action row.
#include <nlohmann/json.hpp>

#include "db/reviews/lifecycle_stages.h"
#include "db/reviews/row_columns.h"

namespace db::reviews {
namespace {

// The action id must pass the lifecycle id check, while the review and project ids only have to be
// non-empty. This runs before invariants_ok, which derives the effect identities from the action
// id.
bool identity_ok(const PrepareActionInput& in) {
  return is_lifecycle_action_id(in.lifecycle_action_id) && !in.review_id.empty() && !in.project_id.empty();
}

// Effect identities are recomputed from the action id and compared, so one action id can only name
// one set of effects. With base B the planning effect must be B:planning and the log effect
// B:operation-log. A soft delete also derives its entry id, B:recycle-entry. A restore names an
// entry that already exists, so only its effect id is derived: entry E gives B:recycle-terminal:E.
bool invariants_ok(const PrepareActionInput& in) {
  const std::string base = effect_base(in.lifecycle_action_id);
  if (in.planning_effect_id != base + ":planning" || in.operation_log_effect_id != base + ":operation-log") return false;
  if (in.operation_type == soft_delete_type) {
    // A soft delete starts from an active review with no deletion time, sets one as its target and
    // has no source action.
    if (in.expected_review_source_state != "active" || in.expected_review_deleted_at || !in.target_review_deleted_at ||
        in.source_delete_action_id || in.exact_recycle_entry_id != base + ":recycle-entry" ||
        in.recycle_effect_id != base + ":recycle-create")
      return false;
  } else if (in.operation_type == restore_type) {
    // A restore mirrors that: a deletion time is expected and none is targeted. The source action
    // must be present and non-empty, which check_restore_entry relies on when it dereferences it.
    if (in.expected_review_source_state != "deleted" || !in.expected_review_deleted_at || in.target_review_deleted_at ||
        !in.source_delete_action_id || in.source_delete_action_id->empty() ||
        in.recycle_effect_id != base + ":recycle-terminal:" + in.exact_recycle_entry_id)
      return false;
  } else {
    return false;
  }
  return planning_revisions_follow(in.expected_planning_revision, in.planned_committed_planning_revision);
}

// The exact entry of a restore must be the restorable, live review entry of this review that the
// source delete action created.
std::expected<void, ReviewLifecycleError> check_restore_entry(Connection& conn, const PrepareActionInput& in) {
  auto fail = [](const std::string& e) { return storage_failure_with_context("restore entry readback failed: ", e); };
  std::string entity_type, entity_id, status;
  std::optional<std::string> creator, terminal, deleted_at;
  std::int64_t can_restore = 0;
  auto found = read_first_row_into(conn,
                                   "SELECT entity_type,entity_id,created_by_lifecycle_action_id,can_restore,"
                                   "restore_status,terminal_lifecycle_action_id,deleted_at FROM recycle_entries "
                                   "WHERE id=?1",
                                   {in.exact_recycle_entry_id}, entity_type, entity_id, creator, can_restore, status,
                                   terminal, deleted_at);
  // The outer result reports a failed read and the inner flag whether a row was found; the
  // variables are used only after both have passed.
  if (!found) return std::unexpected(fail(found.error()));
  if (!*found)
    return std::unexpected(lifecycle_conflict("recycle_entry_conflict", "exact recycle entry does not exist"));
  // Tested ahead of the wider comparison so that an entry without a creator gets its own conflict
  // code, and so that *creator has a value below.
  if (!creator)
    return std::unexpected(lifecycle_conflict("recycle_entry_legacy_unbound",
                                              "legacy Review recycle entry is not bound to a lifecycle action"));
  // Besides identity, the entry must still be open: can_restore is 1, the restore has not started,
  // no action has terminalized it and it carries no deletion time.
  if (entity_type != "review" || entity_id != in.review_id || *creator != *in.source_delete_action_id ||
      can_restore != 1 || status != "not_started" || terminal || deleted_at)
    return std::unexpected(
        lifecycle_conflict("recycle_entry_conflict", "exact recycle entry does not match source delete action"));
  return {};
}

}  // namespace

std::optional<PlanningRevision> parse_planning_revision(std::string_view text) {
  // One leading plus is dropped, so "+12" reads as 12, while "+" alone and "++1" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr PlanningRevision max = ~static_cast<PlanningRevision>(0);
  PlanningRevision value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. The
    // same formula on an 8-bit maximum of 255 shows it: at value 25 the digit 5 passes, as
    // (255-5)/10 is 25, but the digit 6 is refused, as (255-6)/10 is 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Compares numbers and not text, so "+9" is followed by "10" and "007" by "8".
bool planning_revisions_follow(std::string_view expected_text, std::string_view planned_text) {
  auto expected = parse_planning_revision(expected_text);
  auto planned = parse_planning_revision(planned_text);
  if (!expected || !planned) return false;
  constexpr PlanningRevision max = ~static_cast<PlanningRevision>(0);
  // The maximum has no successor. Without this test the addition would wrap and "0" would count as
  // following it.
  return *expected != max && *planned == *expected + 1;
}

// Answers the stored record whether this call inserted the row or an identical earlier one did, so
// a caller that lost the first reply can repeat the call. Refusals return before commit and leave
// no row behind.
ActionResult prepare_review_lifecycle_action(Connection& conn, const PrepareActionInput& in) {
  if (!identity_ok(in))
    return std::unexpected(
        lifecycle_conflict("review_lifecycle_input_invalid", "action, Review, and Project identities are required"));
  if (!invariants_ok(in))
    return std::unexpected(lifecycle_conflict("review_lifecycle_input_invalid",
                                              "lifecycle operation invariants or deterministic effect identities are invalid"));
  // The write lock is taken before the first read, so two concurrent prepares for one review
  // cannot both find nothing pending and both insert.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(storage_failure_with_context("action prepare begin failed: ", tx.error().message));

  // The entry is checked before the stored action, so a repeated restore prepare after the
  // entry was closed is refused rather than answered.
  if (in.operation_type == restore_type)
    if (auto r = check_restore_entry(conn, in); !r) return std::unexpected(r.error());

  auto existing = read_review_lifecycle_action(conn, in.lifecycle_action_id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // Only the PrepareActionInput part of the stored record is compared. The same action id with a
    // differing input is a conflict and never overwrites the stored row.
    if (static_cast<const PrepareActionInput&>(**existing) != in)
      return std::unexpected(
          lifecycle_conflict("review_lifecycle_identity_conflict", "lifecycleActionId is already bound to different identity"));
    if (auto c = tx->commit(); !c) return std::unexpected(storage_failure_with_context("action readback commit failed: ", c.error().message));
    return std::move(**existing);
  }

  // Looks for an unfinished action of any operation type on this review. It has to follow the
  // lookup by action id, or a repeated prepare would be refused because of its own pending row.
  auto pending = first_row(conn, "SELECT lifecycle_action_id FROM review_lifecycle_actions WHERE review_id=?1 AND terminal_result IS NULL",
                           {in.review_id});
  if (!pending) return std::unexpected(storage_failure_with_context("pending action lookup failed: ", pending.error()));
  if (*pending) {
    auto id = column_text(**pending, 0);
    if (!id) return std::unexpected(storage_failure_with_context("pending action lookup failed: ", id.error()));
    return std::unexpected(pending_conflict_error("Review already has pending action " + *id));
  }

  const std::string now = lifecycle_now();
  // A new row starts at revision 0 in stage 'prepared' with no retryable error, and one timestamp
  // fills both created_at and updated_at. terminal_result is not in the column list; the pending
  // lookups recognize an unfinished action by its being NULL.
  auto inserted = conn.execute(
      "INSERT INTO review_lifecycle_actions (lifecycle_action_id,revision,operation_type,review_id,project_id,"
      "expected_review_source_state,expected_review_updated_at,expected_review_deleted_at,target_review_updated_at,"
      "target_review_deleted_at,expected_planning_epoch,expected_planning_revision,planned_committed_planning_revision,"
      "planning_effect_id,source_delete_action_id,exact_recycle_entry_id,operation_log_effect_id,recycle_effect_id,"
      "current_stage,last_error_retryable,created_at,updated_at) "
      "VALUES (?1,0,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,'prepared',0,?18,?18)",
      {in.lifecycle_action_id, in.operation_type, in.review_id, in.project_id, in.expected_review_source_state,
       in.expected_review_updated_at, value_or_null(in.expected_review_deleted_at), in.target_review_updated_at,
       value_or_null(in.target_review_deleted_at), in.expected_planning_epoch, in.expected_planning_revision,
       in.planned_committed_planning_revision, in.planning_effect_id, value_or_null(in.source_delete_action_id),
       in.exact_recycle_entry_id, in.operation_log_effect_id, in.recycle_effect_id, now});
  if (!inserted) return std::unexpected(storage_failure_with_context("action insert failed: ", inserted.error().message));

  // The answer comes from the row as stored, not from the input, and is read before commit so that
  // a failed readback also abandons the insert.
  auto stored = read_review_lifecycle_action(conn, in.lifecycle_action_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(storage_failure("action insert readback missing"));
  if (auto c = tx->commit(); !c) return std::unexpected(storage_failure_with_context("action prepare commit failed: ", c.error().message));
  return std::move(**stored);
}

}  // namespace db::reviews

// Prepare: checks the input, the effect ids and the canonical plan before any database work,
// then, in one write transaction, the recycle entry, the review's metadata against the plan and
// a stored action of the same id, and records the action with its targets.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "db/reviews/lifecycle_stages.h"
#include "db/reviews/permanent_delete_plan.h"
#include "db/reviews/permanent_delete_recycle_entry.h"
#include "db/reviews/permanent_delete_writers.h"
#include "db/reviews/row_columns.h"

namespace db::reviews {
namespace {

using Error = std::unexpected<std::string>;
Error prepare_fail(std::string_view code) { return Error(std::string(code)); }
// Joins code and detail with ": ", so callers matching on a code must allow for a suffix where
// this overload is used.
Error prepare_fail(std::string_view code, std::string_view detail) { return Error(std::string(code) + ": " + std::string(detail)); }

// Three parameters fill two columns each: ?4 and ?5 give both the expected and the target review
// times, and ?17 gives both recycle_effect_id and recycle_terminal_effect_id. ?20 sets creation
// and update time alike. The plan version is a literal 1 because check_input refuses any other.
// Revision starts at 0, the value a first planning commit then has to expect.
constexpr std::string_view insert_action_sql =
    "INSERT INTO review_lifecycle_actions(lifecycle_action_id,revision,operation_type,review_id,project_id,"
    "expected_review_source_state,expected_review_updated_at,expected_review_deleted_at,target_review_updated_at,"
    "target_review_deleted_at,expected_planning_epoch,expected_planning_revision,planned_committed_planning_revision,"
    "planning_effect_id,source_delete_action_id,exact_recycle_entry_id,expected_recycle_entry_revision,"
    "impact_plan_version,impact_digest,impact_plan_json,confirmed_at,operation_log_effect_id,recycle_effect_id,"
    "binding_cleanup_effect_id,file_ref_cleanup_effect_id,recycle_terminal_effect_id,current_stage,"
    "last_error_retryable,created_at,updated_at) VALUES(?1,0,'review_permanent_delete',?2,?3,'deleted',?4,?5,?4,?5,"
    "?6,?7,?8,?9,?10,?11,?12,1,?13,?14,?15,?16,?17,?18,?19,?17,'prepared',0,?20,?20)";

constexpr std::string_view insert_target_sql =
    "INSERT INTO review_lifecycle_action_targets(lifecycle_action_id,target_kind,target_id,expected_revision,"
    "owner_type,owner_id,manuscript_channel,disposition,reason) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)";

// Effect ids are derived, not chosen: for action A and recycle entry E the last one must read
// "review-lifecycle:A:recycle-terminal:E". Just this one includes the entry id.
bool effect_ids_match(const PreparePermanentDeleteInput& in) {
  const std::string base = "review-lifecycle:" + in.lifecycle_action_id;
  return in.planning_effect_id == base + ":planning" && in.operation_log_effect_id == base + ":operation-log" &&
         in.binding_cleanup_effect_id == base + ":binding-cleanup" &&
         in.file_ref_cleanup_effect_id == base + ":file-ref-terminalize" &&
         in.recycle_terminal_effect_id == base + ":recycle-terminal:" + in.exact_recycle_entry_id;
}

// The digest shows that the text is intact, not that it belongs to this request, so each identity
// and expectation in the plan is compared with the input. A plan whose physical_files_preserved is
// false is refused here too.
bool plan_names_input(const ConfirmedImpactPlan& p, const PreparePermanentDeleteInput& in) {
  return p.impact_plan_version == 1 && p.lifecycle_action_id == in.lifecycle_action_id &&
         p.review_id == in.review_id && p.project_id == in.project_id &&
         p.exact_recycle_entry_id == in.exact_recycle_entry_id &&
         p.source_delete_action_id == in.source_delete_action_id &&
         p.expected_recycle_entry_revision == in.expected_recycle_entry_revision &&
         p.expected_planning_epoch == in.expected_planning_epoch &&
         p.expected_planning_revision == in.expected_planning_revision &&
         p.expected_review_updated_at == in.expected_review_updated_at &&
         p.expected_review_deleted_at == in.expected_review_deleted_at && p.physical_files_preserved;
}

// Steps that need only the input: its form, the effect ids, the revisions and the plan.
std::expected<ConfirmedImpactPlan, std::string> check_input(const PreparePermanentDeleteInput& in) {
  // The tests run in a fixed order and the first failure decides the code, so moving one changes
  // what a caller sees for input with several faults.
  if (!is_lifecycle_action_id(in.lifecycle_action_id) || core::trim_white_space_view(in.confirmed_at).empty() ||
      in.impact_plan_version != 1 || in.expected_recycle_entry_revision < 0)
    return prepare_fail("review_permanent_delete_input_invalid");
  if (!effect_ids_match(in)) return prepare_fail("review_permanent_delete_effect_identity_invalid");
  if (!planning_revisions_follow(in.expected_planning_revision, in.planned_committed_planning_revision))
    return prepare_fail("review_permanent_delete_planning_revision_invalid");
  auto value = parse_canonical_impact_plan(in.impact_plan_json, in.impact_digest);
  if (!value) return Error(value.error());
  auto plan = read_confirmed_impact_plan(*value);
  // The reader's own message is dropped here; the caller gets just the code.
  if (!plan) return prepare_fail("impact_plan_contract_invalid");
  if (!plan_names_input(*plan, in)) return prepare_fail("impact_plan_identity_mismatch");
  // The sequence points into the local plan, which stays in place until the loop is done. The
  // first badly shaped target ends the check.
  for (const auto& [kind, target] : plan_target_sequence(*plan))
    if (auto shaped = validate_permanent_delete_target(*target, kind, in.review_id); !shaped)
      return Error(shaped.error());
  return plan;
}

// The recycle entry is still the live, restorable entry that the named soft delete created.
std::expected<void, std::string> check_recycle_entry(Connection& conn, const PreparePermanentDeleteInput& in) {
  auto entry = read_recycle_entry_state(conn, in.exact_recycle_entry_id);
  if (!entry) return prepare_fail("recycle_entry_readback_failed", entry.error());
  // A missing entry and one that no longer fits give the same conflict code; only a failed read is
  // reported apart, with its detail.
  if (!*entry || !(*entry)->restorable_entry_of(in.review_id, in.source_delete_action_id,
                                                in.expected_recycle_entry_revision))
    return prepare_fail("recycle_entry_conflict");
  return {};
}

// Revisions are compared as text: a stored 7 matches "7" but not "07". Owner fields are optional
// in a target, hence value_or; binding and file reference targets that passed validation have all
// three.
bool row_matches(const PermanentDeleteTarget& t, const MetadataInventoryRow& row) {
  return t.target_id == row.id && t.expected_revision == std::to_string(row.revision) &&
         t.owner_type.value_or("") == row.owner_type && t.owner_id.value_or("") == row.owner_id &&
         t.manuscript_channel.value_or("") == row.manuscript_channel;
}

bool list_matches(const std::vector<PermanentDeleteTarget>& targets, const std::vector<MetadataInventoryRow>& rows) {
  // Comparing sizes first keeps the index in range and catches rows added or removed since the
  // plan was made. After that the order counts: the same rows listed other than by id are a
  // mismatch.
  if (targets.size() != rows.size()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!row_matches(targets[i], rows[i])) return false;
  return true;
}

std::expected<void, std::string> check_metadata(Connection& conn, const PreparePermanentDeleteInput& in,
                                                const ConfirmedImpactPlan& plan) {
  auto inventory = read_review_metadata_inventory(conn, in.review_id);
  if (!inventory) return Error(inventory.error());
  // This runs before the list comparison so that a file reference with a status, whatever it is,
  // gets its own code and not the general inventory conflict.
  for (const auto& f : inventory->file_refs)
    if (f.permanent_delete_status) return prepare_fail("already_terminal_by_other_action");
  // Entity link and change log targets have no list in the inventory, so they take no part in this
  // comparison.
  if (!list_matches(plan.binding_targets, inventory->bindings) || !list_matches(plan.file_ref_targets, inventory->file_refs))
    return prepare_fail("impact_plan_metadata_inventory_conflict");
  return {};
}

// The cast narrows the record to its input part. Stage, revision and other later state are
// ignored, so an action that has moved on still equals the input that created it.
bool same_input(const ReviewPermanentDeleteActionRecord& a, const PreparePermanentDeleteInput& in) {
  return static_cast<const PreparePermanentDeleteInput&>(a) == in;
}

// The stored targets, read back in kind and id order, equal the plan's target sequence.
std::expected<bool, std::string> same_targets(Connection& conn, std::string_view id, const ConfirmedImpactPlan& plan) {
  auto stored = read_review_permanent_delete_targets(conn, id);
  if (!stored) return Error(stored.error());
  auto planned = plan_target_sequence(plan);
  // Needed before the loop, which indexes the stored rows by the plan's positions.
  if (stored->size() != planned.size()) return false;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const auto& s = (*stored)[i];
    const auto& p = *planned[i].target;
    // The kind is compared separately because it is not a member of PermanentDeleteTarget; the
    // cast limits the rest to the seven target fields.
    if (s.target_kind != planned[i].kind || static_cast<const PermanentDeleteTarget&>(s) != p) return false;
  }
  return true;
}

// Works inside the caller's transaction and commits it itself, only after the stored rows have
// been read back and compared. Each error return comes before a successful commit.
PermanentActionResult insert_action(Connection& conn, Transaction& tx, const PreparePermanentDeleteInput& in,
                                    const ConfirmedImpactPlan& plan) {
  // The query does not filter by operation type, so an unfinished action of another type on the
  // same review blocks this one as well.
  auto pending = first_row(conn, "SELECT lifecycle_action_id FROM review_lifecycle_actions WHERE review_id=?1 AND "
                                 "terminal_result IS NULL",
                           {Value(in.review_id)});
  if (!pending) return Error(pending.error());
  if (*pending) return prepare_fail("review_lifecycle_pending_conflict");
  const std::string now = core::now_rfc3339_utc();
  // The values are listed in the order ?1 to ?20, which differs from the column order because some
  // columns are literals or share a parameter. Insert a new value here and renumber the SQL
  // together.
  auto inserted = conn.execute(
      insert_action_sql,
      {Value(in.lifecycle_action_id), Value(in.review_id), Value(in.project_id), Value(in.expected_review_updated_at),
       Value(in.expected_review_deleted_at), Value(in.expected_planning_epoch), Value(in.expected_planning_revision),
       Value(in.planned_committed_planning_revision), Value(in.planning_effect_id), Value(in.source_delete_action_id),
       Value(in.exact_recycle_entry_id), Value(in.expected_recycle_entry_revision), Value(in.impact_digest),
       Value(in.impact_plan_json), Value(in.confirmed_at), Value(in.operation_log_effect_id),
       Value(in.recycle_terminal_effect_id), Value(in.binding_cleanup_effect_id), Value(in.file_ref_cleanup_effect_id),
       Value(now)});
  if (!inserted) return prepare_fail("permanent_action_insert_failed", inserted.error().message);
  // Prepared once and reused for each target. The reset at the top of the loop is needed because a
  // statement that has been stepped takes new bindings only after it; a plan without targets skips
  // the loop.
  auto stmt = conn.prepare(insert_target_sql);
  if (!stmt) return prepare_fail("permanent_action_target_insert_failed", stmt.error().message);
  for (const auto& [kind, t] : plan_target_sequence(plan)) {
    stmt->reset();
    auto bound = stmt->bind_all({Value(in.lifecycle_action_id), Value(std::string(kind)), Value(t->target_id),
                                 Value(t->expected_revision), value_or_null(t->owner_type), value_or_null(t->owner_id),
                                 value_or_null(t->manuscript_channel), Value(t->disposition), Value(t->reason)});
    if (!bound) return prepare_fail("permanent_action_target_insert_failed", bound.error().message);
    if (auto stepped = stmt->step(); !stepped) return prepare_fail("permanent_action_target_insert_failed", stepped.error().message);
  }
  auto action = read_review_permanent_delete_action(conn, in.lifecycle_action_id);
  if (!action) return Error(action.error());
  if (!*action) return prepare_fail("permanent_action_readback_missing");
  auto targets_equal = same_targets(conn, in.lifecycle_action_id, plan);
  if (!targets_equal) return Error(targets_equal.error());
  // Both the action and its targets must equal what was asked for, so a value changed on its way
  // through the database stops the commit.
  if (!same_input(**action, in) || !*targets_equal) return prepare_fail("permanent_action_readback_mismatch");
  if (auto committed = tx.commit(); !committed) return prepare_fail("permanent_action_prepare_commit_failed", committed.error().message);
  return std::move(**action);
}

}  // namespace

// Repeating the call with the same input returns the stored action and inserts nothing. The
// connection is opened first, so a failure there is reported ahead of faults in the input, while
// the write transaction waits until check_input has passed.
PermanentActionResult prepare_review_permanent_delete_action(const shell::Shell& shell,
                                                             const PreparePermanentDeleteInput& in) {
  auto conn = open_database(shell);
  if (!conn) return Error(conn.error());
  auto plan = check_input(in);
  if (!plan) return Error(plan.error());
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return prepare_fail("permanent_action_prepare_begin_failed", tx.error().message);
  // The recycle entry and metadata checks come before the lookup of a stored action, so a repeated
  // call has to pass them too.
  if (auto entry = check_recycle_entry(*conn, in); !entry) return Error(entry.error());
  if (auto metadata = check_metadata(*conn, in, *plan); !metadata) return Error(metadata.error());
  auto stored = read_review_permanent_delete_action(*conn, in.lifecycle_action_id);
  if (!stored) return Error(stored.error());
  if (!*stored) return insert_action(*conn, *tx, in, *plan);
  auto targets_equal = same_targets(*conn, in.lifecycle_action_id, *plan);
  if (!targets_equal) return Error(targets_equal.error());
  // The id is already taken: different input or different targets under it are a conflict, and the
  // stored action is left as it is.
  if (!same_input(**stored, in) || !*targets_equal) return prepare_fail("review_lifecycle_identity_conflict");
  // Nothing was written on this path; the commit just ends the transaction before the stored
  // record is returned.
  if (auto committed = tx->commit(); !committed) return Error(committed.error().message);
  return std::move(**stored);
}

}  // namespace db::reviews

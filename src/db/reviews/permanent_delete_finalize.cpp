// The finalization: in one write transaction, re-checks that the live rows are exactly those
// the action planned, deletes the bindings, terminalizes the file references, records the log,
// terminalizes the recycle entry and completes the action, then reads it all back before COMMIT.
// Every write repeats its guards in its WHERE clause and must change exactly one row.
#include <algorithm>

#include "core/text.h"
#include "db/reviews/lifecycle_action.h"
#include "db/reviews/permanent_delete_inventory.h"
#include "db/reviews/permanent_delete_recycle_entry.h"
#include "db/reviews/permanent_delete_writers.h"
#include "db/reviews/row_columns.h"

namespace db::reviews {
namespace {

using Error = std::unexpected<std::string>;
Error fail(std::string_view code) { return Error(std::string(code)); }
// Joins code and detail as "code: detail", so the text still begins with the same code that the
// one-argument form gives alone.
Error fail(std::string_view code, std::string_view detail) { return Error(std::string(code) + ": " + std::string(detail)); }

// The shared answer when live rows differ from the plan, whether a check finds it or a guarded
// write to a binding, file reference or recycle entry changes no row.
constexpr std::string_view plan_conflict = "metadata_plan_conflict";
// Shared by the guard before the writes and the count between them, so both agree on what an
// active binding is. One id is compared with three columns; a binding counts if any of them holds
// it.
constexpr std::string_view active_bindings_where =
    "FROM manuscript_bindings WHERE deleted_at IS NULL AND (default_folder_file_ref_id=?1 OR "
    "default_manuscript_file_ref_id=?1 OR current_file_ref_id=?1)";

using Targets = std::vector<const StoredPermanentDeleteTarget*>;

// The digest must be 64 hex digits in either letter case. The later comparison with the stored
// digest is exact, so the same digest in another case passes here and is refused there.
bool form_is_valid(const FinalizePermanentDeleteInput& in) {
  if (!is_lifecycle_action_id(in.lifecycle_action_id) || in.expected_revision < 0 ||
      core::trim_white_space_view(in.terminal_at).empty() || in.impact_digest.size() != 64)
    return false;
  return std::all_of(in.impact_digest.begin(), in.impact_digest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Besides stage and revision, the planning commit must have landed where prepare said it would: in
// the expected epoch and at the planned revision.
bool ready_to_finalize(const ReviewPermanentDeleteActionRecord& a, std::int64_t expected_revision) {
  return a.current_stage == "planning_committed" && !a.terminal_result && a.revision == expected_revision &&
         a.committed_planning_epoch == a.expected_planning_epoch &&
         a.committed_planning_revision == a.planned_committed_planning_revision;
}

// Returns pointers into `targets`, in the same order. The vector must outlive the result and must
// not be changed meanwhile.
Targets of_kind(const std::vector<StoredPermanentDeleteTarget>& targets, std::string_view kind) {
  Targets out;
  for (const auto& t : targets)
    if (t.target_kind == kind) out.push_back(&t);
  return out;
}

bool row_matches(const StoredPermanentDeleteTarget& t, const MetadataInventoryRow& row, std::string_view review_id,
                 bool file_ref) {
  // The plan keeps revisions as text, so the row's number is formatted for the comparison:
  // revision 7 matches "7" but not "07". A target without a channel never matches.
  bool common = t.target_id == row.id && t.expected_revision == std::to_string(row.revision) &&
                row.owner_type == "review" && row.owner_id == review_id && t.manuscript_channel &&
                *t.manuscript_channel == row.manuscript_channel;
  if (!common) return false;
  // A file reference must not have been permanently deleted already and is to be kept as a
  // terminal row, whereas a binding's row is to be removed.
  if (file_ref) return !row.permanent_delete_status && t.disposition == "PERMANENTLY_TERMINALIZE";
  return t.disposition == "DELETE";
}

// Compares by position, so the stored targets and the inventory must come in the same order; equal
// sets in different orders are refused. The size test keeps the index within both lists and
// catches rows added since the plan.
bool list_matches(const Targets& targets, const std::vector<MetadataInventoryRow>& rows, std::string_view review_id,
                  bool file_ref) {
  if (targets.size() != rows.size()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!row_matches(*targets[i], rows[i], review_id, file_ref)) return false;
  return true;
}

// A failed read keeps its own code, while a missing entry is a plan conflict. The entry must carry
// the deletion time the action expected and still be restorable at the pinned revision.
std::expected<void, std::string> check_recycle_entry(Connection& conn, const ReviewPermanentDeleteActionRecord& a) {
  auto entry = read_recycle_entry_state(conn, a.exact_recycle_entry_id);
  if (!entry) return fail("recycle_entry_finalization_readback_failed", entry.error());
  if (!*entry) return fail(plan_conflict);
  const auto& e = **entry;
  if (e.id != a.exact_recycle_entry_id || e.entity_deleted_at != a.expected_review_deleted_at ||
      !e.restorable_entry_of(a.review_id, a.source_delete_action_id, a.expected_recycle_entry_revision))
    return fail(plan_conflict);
  return {};
}

// No active binding outside the plan points at a file reference that is to become terminal.
std::expected<void, std::string> check_binding_guard(Connection& conn, const Targets& bindings, const Targets& file_refs) {
  auto stmt = conn.prepare("SELECT id " + std::string(active_bindings_where));
  if (!stmt) return fail("file_ref_binding_guard_prepare_failed", stmt.error().message);
  for (const auto* f : file_refs) {
    // One prepared statement serves all file references. It has to be reset before the next id is
    // bound, because SQLite refuses to bind to a statement that is still in use.
    stmt->reset();
    if (auto b = stmt->bind(1, Value(f->target_id)); !b) return fail("file_ref_binding_guard_readback_failed", b.error().message);
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail("file_ref_binding_guard_readback_failed", more.error().message);
      if (!*more) break;
      auto id = column_text(*stmt, 0);
      if (!id) return fail("file_ref_binding_guard_collect_failed", id.error());
      // Bindings in the plan may point here, since delete_bindings removes them before the file
      // references are changed. One from outside the plan would be left pointing at a terminal
      // reference.
      bool planned = std::any_of(bindings.begin(), bindings.end(), [&](const auto* b) { return b->target_id == *id; });
      if (!planned) return fail(plan_conflict);
    }
  }
  return {};
}

std::expected<void, std::string> delete_bindings(Connection& conn, const ReviewPermanentDeleteActionRecord& a,
                                                 const Targets& bindings) {
  for (const auto* t : bindings) {
    // The revision is stored as text and parsed back so that the WHERE clause compares it as a
    // number.
    auto revision = parse_permanent_delete_target_revision(t->expected_revision);
    if (!revision) return Error(revision.error());
    // A missing channel binds NULL, and an SQL comparison with NULL is never true, so such a
    // target deletes nothing and ends as a plan conflict.
    auto deleted = conn.execute(
        "DELETE FROM manuscript_bindings WHERE id=?1 AND revision=?2 AND owner_type='review' AND owner_id=?3 AND "
        "manuscript_channel=?4",
        {Value(t->target_id), Value(*revision), Value(a.review_id),
         t->manuscript_channel ? Value(*t->manuscript_channel) : Value(nullptr)});
    if (!deleted) return fail("review_permanent_delete_binding_delete_failed", deleted.error().message);
    if (*deleted != 1) return fail(plan_conflict);
  }
  return {};
}

std::expected<void, std::string> terminalize_file_refs(Connection& conn, const ReviewPermanentDeleteActionRecord& a,
                                                       const Targets& file_refs, const std::string& terminal_at) {
  for (const auto* t : file_refs) {
    // The planned bindings are gone by now, so not one active binding may remain. Run before
    // delete_bindings, this count would refuse a plan whose own bindings use the file reference.
    auto active = conn.query_int("SELECT COUNT(*) " + std::string(active_bindings_where), {Value(t->target_id)});
    if (!active) return fail("file_ref_binding_guard_readback_failed", active.error().message);
    if (*active != 0) return fail(plan_conflict);
    auto revision = parse_permanent_delete_target_revision(t->expected_revision);
    if (!revision) return Error(revision.error());
    // COALESCE keeps an earlier deletion time: a row deleted at T1 and finalized at T2 has
    // deleted_at T1 and permanently_deleted_at T2, while a row with none gets T2 in both.
    // Requiring a NULL status means a reference can be terminalized once only.
    auto changed = conn.execute(
        "UPDATE file_refs SET deleted_at=COALESCE(deleted_at,?1),permanent_delete_status='permanently_deleted',"
        "permanent_delete_lifecycle_action_id=?2,permanently_deleted_at=?1,updated_at=?1,revision=revision+1 "
        "WHERE id=?3 AND revision=?4 AND owner_type='review' AND owner_id=?5 AND manuscript_channel=?6 AND "
        "permanent_delete_status IS NULL",
        {Value(terminal_at), Value(a.lifecycle_action_id), Value(t->target_id), Value(*revision), Value(a.review_id),
         t->manuscript_channel ? Value(*t->manuscript_channel) : Value(nullptr)});
    if (!changed) return fail("review_permanent_delete_file_ref_terminalization_failed", changed.error().message);
    if (*changed != 1) return fail(plan_conflict);
  }
  return {};
}

std::expected<void, std::string> terminalize_recycle_entry(Connection& conn, const ReviewPermanentDeleteActionRecord& a,
                                                           const std::string& terminal_at) {
  // The row is closed and not removed: deleted_at stays NULL, and the terminal action id and time
  // record how it ended. The guards match an open entry only, so one that has been restored or
  // closed already yields zero changed rows.
  auto changed = conn.execute(
      "UPDATE recycle_entries SET can_restore=0,cannot_restore_reason='Review metadata was permanently deleted from "
      "Vorlix; physical files were preserved.',restore_status='permanently_deleted',terminal_lifecycle_action_id=?1,"
      "terminal_at=?2,updated_at=?2,revision=revision+1 WHERE id=?3 AND entity_type='review' AND entity_id=?4 AND "
      "created_by_lifecycle_action_id=?5 AND revision=?6 AND can_restore=1 AND restore_status='not_started' AND "
      "terminal_lifecycle_action_id IS NULL AND deleted_at IS NULL",
      {Value(a.lifecycle_action_id), Value(terminal_at), Value(a.exact_recycle_entry_id), Value(a.review_id),
       Value(a.source_delete_action_id), Value(a.expected_recycle_entry_revision)});
  if (!changed) return fail("review_permanent_delete_recycle_terminal_failed", changed.error().message);
  if (*changed != 1) return fail(plan_conflict);
  return {};
}

// Guards on the caller's revision and digest as well as the stage, and clears any earlier error.
// With an expected revision of 2 the completed row ends at 3. A lost update has its own code here,
// unlike the other guarded writes.
std::expected<void, std::string> complete_action(Connection& conn, const FinalizePermanentDeleteInput& in) {
  auto changed = conn.execute(
      "UPDATE review_lifecycle_actions SET revision=revision+1,current_stage='completed',terminal_result='completed',"
      "last_error_code=NULL,last_error_retryable=0,updated_at=?1,terminal_at=?1 WHERE lifecycle_action_id=?2 AND "
      "revision=?3 AND current_stage='planning_committed' AND terminal_result IS NULL AND impact_digest=?4",
      {Value(in.terminal_at), Value(in.lifecycle_action_id), Value(in.expected_revision), Value(in.impact_digest)});
  if (!changed) return fail("review_permanent_delete_action_completion_failed", changed.error().message);
  if (*changed != 1) return fail("review_permanent_delete_action_completion_conflict");
  return {};
}

using FinalizeResult = std::expected<PermanentDeleteFinalizationResult, std::string>;

// The pinned targets still have their shape, match the review's live rows one to one, and
// nothing else holds the recycle entry or the bindings.
std::expected<void, std::string> check_live_rows(Connection& conn, const ReviewPermanentDeleteActionRecord& a,
                                                 const Targets& bindings, const Targets& file_refs) {
  // The stored targets are validated before the inventory is read, so a malformed plan reports its
  // own error and not a mismatch with the live rows.
  for (const Targets* list : {&bindings, &file_refs})
    for (const auto* t : *list) {
      if (auto ok = validate_permanent_delete_target(*t, t->target_kind, a.review_id); !ok) return Error(ok.error());
    }
  auto inventory = read_review_metadata_inventory(conn, a.review_id);
  if (!inventory) return Error(inventory.error());
  // The flag selects the rule in row_matches: false expects a binding to delete, true a file
  // reference to terminalize.
  if (!list_matches(bindings, inventory->bindings, a.review_id, false) ||
      !list_matches(file_refs, inventory->file_refs, a.review_id, true))
    return fail(plan_conflict);
  if (auto ok = check_recycle_entry(conn, a); !ok) return Error(ok.error());
  return check_binding_guard(conn, bindings, file_refs);
}

// Removes the metadata, records the operation log and completes the action; answers the log's id.
std::expected<std::string, std::string> write_terminal_changes(Connection& conn, const FinalizePermanentDeleteInput& in,
                                                               const ReviewPermanentDeleteActionRecord& a,
                                                               const Targets& bindings, const Targets& file_refs) {
  // Bindings go first because terminalize_file_refs refuses a reference that an active binding
  // still uses. Any failure returns at once, and the writes made so far are dropped with the
  // uncommitted transaction.
  if (auto ok = delete_bindings(conn, a, bindings); !ok) return Error(ok.error());
  if (auto ok = terminalize_file_refs(conn, a, file_refs, in.terminal_at); !ok) return Error(ok.error());
  auto log_id = insert_review_permanent_delete_operation_log(conn, a.lifecycle_action_id, in.terminal_at);
  if (!log_id) return Error(log_id.error());
  if (auto ok = terminalize_recycle_entry(conn, a, in.terminal_at); !ok) return Error(ok.error());
  if (auto ok = complete_action(conn, in); !ok) return Error(ok.error());
  // The id is handed on so that the readback can check it against the log it finds.
  return std::move(*log_id);
}

// The completed action read back inside the transaction, holding the log just written.
FinalizeResult read_back_terminal(Connection& conn, const FinalizePermanentDeleteInput& in,
                                  const std::vector<StoredPermanentDeleteTarget>& targets, std::string_view log_id) {
  auto completed = read_review_permanent_delete_action(conn, in.lifecycle_action_id);
  if (!completed) return Error(completed.error());
  if (!*completed) return fail("review_permanent_delete_completed_action_missing");
  auto result = read_permanent_delete_terminal_state(conn, **completed, targets, false);
  if (!result) return Error(result.error());
  // Ties the state read back to this run: a log with another id means the result does not describe
  // the entry just written.
  if (result->operation_log_id != log_id) return fail("review_permanent_delete_operation_log_identity_conflict");
  return result;
}

// Runs checks, writes, readback and commit in that order. Committing last means a state that fails
// its own readback is never stored.
FinalizeResult carry_out(Connection& conn, Transaction& tx, const FinalizePermanentDeleteInput& in,
                         const ReviewPermanentDeleteActionRecord& a, const std::vector<StoredPermanentDeleteTarget>& targets) {
  const Targets bindings = of_kind(targets, "binding");
  const Targets file_refs = of_kind(targets, "file_ref");
  if (auto ok = check_live_rows(conn, a, bindings, file_refs); !ok) return Error(ok.error());
  auto log_id = write_terminal_changes(conn, in, a, bindings, file_refs);
  if (!log_id) return Error(log_id.error());
  auto result = read_back_terminal(conn, in, targets, *log_id);
  if (!result) return result;
  if (auto committed = tx.commit(); !committed)
    return fail("review_permanent_delete_finalization_commit_failed", committed.error().message);
  return result;
}

}  // namespace

// Finalizes once and answers repeats: the first successful call writes, and a later one with the
// same action id and digest reads the stored outcome.
std::expected<PermanentDeleteFinalizationResult, std::string> finalize_review_permanent_delete_metadata(
    const shell::Shell& shell, const FinalizePermanentDeleteInput& in) {
  auto conn = open_database(shell);
  if (!conn) return Error(conn.error());
  if (!form_is_valid(in)) return fail("review_permanent_delete_finalization_input_invalid");
  // The lock is held from here to the commit, so the rows that the checks compare cannot change
  // before the writes. Declared after conn, tx is also destroyed before it.
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return fail("review_permanent_delete_finalization_begin_failed", tx.error().message);
  auto action = read_review_permanent_delete_action(*conn, in.lifecycle_action_id);
  if (!action) return Error(action.error());
  if (!*action) return fail("review_lifecycle_action_not_found");
  const auto& a = **action;
  // Compared ahead of the completed branch, so a repeat with a different digest is refused even
  // when the action is done.
  if (a.impact_digest != in.impact_digest) return fail("review_permanent_delete_impact_digest_conflict");
  auto targets = read_review_permanent_delete_targets(*conn, in.lifecycle_action_id);
  if (!targets) return Error(targets.error());
  // expected_revision is not tested on this path, because completion has already raised it: a
  // retry still sending 2 against a stored 3 gets the result and not a stage conflict.
  if (a.current_stage == "completed") {
    auto result = read_permanent_delete_terminal_state(*conn, a, *targets, true);
    if (!result) return Error(result.error());
    if (auto committed = tx->commit(); !committed)
      return fail("review_permanent_delete_completed_readback_commit_failed", committed.error().message);
    return result;
  }
  if (!ready_to_finalize(a, in.expected_revision)) return fail("review_permanent_delete_finalization_stage_conflict");
  return carry_out(*conn, *tx, in, a, *targets);
}

}  // namespace db::reviews

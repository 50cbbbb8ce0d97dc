// The recycle effect stages: a soft delete creates its recycle entry, a restore terminalizes the
// exact entry that its soft delete created; each in one transaction with its stage move.
#include "db/reviews/lifecycle_stages.h"
#include "db/reviews/row_columns.h"
#include "db/reviews/stage_write.h"

namespace db::reviews {
namespace {

// created_by can be a plain string because the query selects on that column, so a row with NULL
// there is never returned.
struct CreatedEntry {
  std::string id, entity_type, entity_id, entity_deleted_at;
  std::int64_t can_restore = 0;
  std::string restore_status, created_by;
};

// Searches by creating action and not by entry id, so an entry this action made under another id
// is found and reported as a mismatch. An empty optional means that the action has created no
// entry yet.
std::expected<std::optional<CreatedEntry>, std::string> read_recycle_entry_created_by_action(Connection& conn,
                                                                                              std::string_view action_id) {
  CreatedEntry e;
  auto found = read_first_row_into(
      conn,
      "SELECT id,entity_type,entity_id,entity_deleted_at,can_restore,restore_status,created_by_lifecycle_action_id "
      "FROM recycle_entries WHERE created_by_lifecycle_action_id=?1",
      {std::string(action_id)}, e.id, e.entity_type, e.entity_id, e.entity_deleted_at, e.can_restore, e.restore_status,
      e.created_by);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<CreatedEntry>();
  return std::optional<CreatedEntry>(std::move(e));
}

// The creator and the terminal action are optional here: an entry may be bound to no action, and
// an open one has no terminal action. The revision feeds the guarded update.
struct RestoreEntry {
  std::string entity_type, entity_id;
  std::optional<std::string> created_by;
  std::int64_t can_restore = 0;
  std::string restore_status;
  std::optional<std::string> terminal_action;
  std::int64_t revision = 0;
  std::optional<std::string> deleted_at;
};

std::expected<std::optional<RestoreEntry>, std::string> read_recycle_entry_for_restore(Connection& conn,
                                                                                        std::string_view entry_id) {
  RestoreEntry e;
  auto found = read_first_row_into(
      conn,
      "SELECT entity_type,entity_id,created_by_lifecycle_action_id,can_restore,restore_status,"
      "terminal_lifecycle_action_id,revision,deleted_at FROM recycle_entries WHERE id=?1",
      {std::string(entry_id)}, e.entity_type, e.entity_id, e.created_by, e.can_restore, e.restore_status,
      e.terminal_action, e.revision, e.deleted_at);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<RestoreEntry>();
  return std::optional<RestoreEntry>(std::move(e));
}

}  // namespace

// Can be repeated: an entry that already exists is compared with the input instead of being
// inserted again, and the stage is moved only if that has not happened yet.
ActionResult record_review_lifecycle_recycle_create(Connection& conn, const RecycleCreateEffectInput& in) {
  auto start = begin_stage_write(conn, in.lifecycle_action_id, "recycle create begin failed: ");
  if (!start) return std::unexpected(start.error());
  auto& [tx, action] = *start;
  if (action.operation_type != soft_delete_type)
    return std::unexpected(lifecycle_conflict("review_lifecycle_identity_conflict", "recycle create requires delete action"));

  auto entry = read_recycle_entry_created_by_action(conn, in.lifecycle_action_id);
  if (!entry) return std::unexpected(storage_failure_with_context("recycle create readback failed: ", entry.error()));
  if (*entry) {
    const CreatedEntry& e = **entry;
    // can_restore and restore_status are part of the comparison, so a repeated create is answered
    // only while the entry is still open. Once a restore has closed it, the same call reports a
    // mismatch.
    if (e.id != action.exact_recycle_entry_id || e.entity_type != "review" || e.entity_id != action.review_id ||
        e.entity_deleted_at != in.deleted_at || e.can_restore != 1 || e.restore_status != "not_started" ||
        e.created_by != in.lifecycle_action_id)
      return std::unexpected(lifecycle_conflict("review_lifecycle_identity_conflict", "recycle create effect mismatch"));
    auto rank = review_lifecycle_stage_rank(action.current_stage);
    // With the entry in place and the stage at rank 3 or beyond, the action is answered unchanged.
    // The caller's expected revision is not consulted, so a retry carrying the old revision still
    // succeeds. A lower rank falls through to the stage move.
    if (rank && *rank >= 3) return commit_unchanged(tx, std::move(action));
  } else {
    // Without an entry only this one stage may insert; an action at an earlier or later stage is
    // refused before anything is written.
    if (action.current_stage != "operation_log_recorded")
      return std::unexpected(stage_conflict("recycle create requires log stage"));
    // The deletion time also becomes created_at and updated_at of the entry, while the entry's own
    // deleted_at stays NULL, which marks it as live. Revision 0, can_restore 1 and 'not_started'
    // are the values a later restore checks, so changing them here means changing those checks
    // too.
    auto inserted = conn.execute(
        "INSERT INTO recycle_entries (id,entity_type,entity_id,title,summary,module,entity_deleted_at,deleted_by,"
        "operation_log_id,can_restore,cannot_restore_reason,known_impact_summary,restore_status,refresh_keys,"
        "schema_version,created_at,updated_at,deleted_at,created_by_lifecycle_action_id,terminal_lifecycle_action_id,"
        "revision) VALUES (?1,'review',?2,?3,?4,'review',?5,'user',?6,1,NULL,?7,'not_started',?8,1,?5,?5,NULL,?9,NULL,0)",
        {action.exact_recycle_entry_id, action.review_id, in.title, in.summary ? Value(*in.summary) : Value(nullptr),
         in.deleted_at, action.operation_log_effect_id,
         in.known_impact_summary_json ? Value(*in.known_impact_summary_json) : Value(nullptr),
         review_lifecycle_refresh_keys_text(), in.lifecycle_action_id});
    if (!inserted)
      return std::unexpected(storage_failure_with_context("recycle create insert failed: ", inserted.error().message));
  }

  // The caller's expected revision and stage are compared only after the insert. A refusal here
  // returns without commit, which takes the new entry back as well.
  auto expected = read_review_lifecycle_action_expecting(conn, in.lifecycle_action_id, in.expected_revision, in.expected_stage);
  if (!expected) return expected;
  // Still needed after the check above, because the caller chooses the expected stage and the path
  // with an existing entry skipped the earlier stage test.
  if (expected->current_stage != "operation_log_recorded")
    return std::unexpected(stage_conflict("invalid recycle source stage"));
  auto changed = move_stage(conn, "recycle_effect_recorded", in.lifecycle_action_id, in.expected_revision, in.expected_stage);
  return finish_stage_write(conn, tx, changed, in.lifecycle_action_id,
                            {"recycle stage update failed: ", "recycle stage CAS lost",
                             "recycle stage readback missing"});
}

// Closes the entry and moves the action's stage in one transaction, so neither can be stored
// without the other. The entry's revision and the action's revision are guarded separately.
ActionResult record_review_lifecycle_recycle_restore(Connection& conn, const RecycleRestoreEffectInput& in) {
  auto start = begin_stage_write(conn, in.lifecycle_action_id, "recycle restore begin failed: ");
  if (!start) return std::unexpected(start.error());
  auto& [tx, action] = *start;
  if (action.operation_type != restore_type || action.exact_recycle_entry_id != in.exact_recycle_entry_id ||
      action.source_delete_action_id != in.source_delete_action_id)
    return std::unexpected(lifecycle_conflict("recycle_entry_conflict", "restore action entry identity mismatch"));

  auto entry = read_recycle_entry_for_restore(conn, in.exact_recycle_entry_id);
  if (!entry) return std::unexpected(storage_failure_with_context("restore entry readback failed: ", entry.error()));
  if (!*entry) return std::unexpected(lifecycle_conflict("recycle_entry_conflict", "exact restore entry missing"));
  const RestoreEntry& e = **entry;
  // Shared by the retry check and the first-run check. A restored entry still counts as live,
  // since closing it leaves deleted_at NULL.
  const bool live = e.entity_type == "review" && e.entity_id == action.review_id && !e.deleted_at;

  auto rank = review_lifecycle_stage_rank(action.current_stage);
  // A retry of a finished step is answered only if this very action closed the entry. The update
  // raises the revision by one, so a caller that expected entry revision 0 must now find 1.
  if (rank && *rank >= 3) {
    if (live && e.created_by == in.source_delete_action_id && e.can_restore == 0 && e.restore_status == "restored" &&
        e.terminal_action == in.lifecycle_action_id && e.revision == in.expected_entry_revision + 1)
      return commit_unchanged(tx, std::move(action));
    return std::unexpected(lifecycle_conflict("already_terminal_by_other_action", "entry is terminalized by another action"));
  }
  // Placed before the combined test so that an entry without a creator is reported under its own
  // code and not as a general conflict.
  if (!e.created_by) return std::unexpected(lifecycle_conflict("recycle_entry_legacy_unbound", "legacy entry is unbound"));
  // Everything the update depends on is tested up front, for both the action and the entry; any
  // difference gives the same conflict and nothing is written.
  if (action.revision != in.expected_action_revision || action.current_stage != in.expected_action_stage ||
      action.current_stage != "operation_log_recorded" || action.terminal_result || !live ||
      e.created_by != in.source_delete_action_id || e.can_restore != 1 || e.restore_status != "not_started" ||
      e.terminal_action || e.revision != in.expected_entry_revision)
    return std::unexpected(lifecycle_conflict("recycle_entry_conflict", "restore entry expected-revision contract failed"));

  // The WHERE clause repeats the entry's preconditions, so the row changes only if it is still
  // open at the expected revision. The revision increment and terminal_lifecycle_action_id are
  // what the retry check above looks for.
  auto closed = conn.execute(
      "UPDATE recycle_entries SET can_restore=0,cannot_restore_reason='Review has already been restored.',"
      "restore_status='restored',summary='Review metadata restored from recycle bin.',terminal_lifecycle_action_id=?1,"
      "revision=revision+1,updated_at=?2 WHERE id=?3 AND revision=?4 AND created_by_lifecycle_action_id=?5 AND "
      "terminal_lifecycle_action_id IS NULL AND can_restore=1 AND restore_status='not_started' AND deleted_at IS NULL",
      {in.lifecycle_action_id, in.restored_at, in.exact_recycle_entry_id, in.expected_entry_revision,
       in.source_delete_action_id});
  if (!closed) return std::unexpected(storage_failure_with_context("restore entry terminal CAS failed: ", closed.error().message));
  // Zero changed rows is not an SQL error, so the count has to be tested separately, or the stage
  // would move with the entry still open.
  if (*closed != 1) return std::unexpected(lifecycle_conflict("recycle_entry_conflict", "restore entry terminal CAS lost"));
  auto changed = move_stage(conn, "recycle_effect_recorded", in.lifecycle_action_id, in.expected_action_revision,
                            in.expected_action_stage);
  return finish_stage_write(conn, tx, changed, in.lifecycle_action_id,
                            {"restore action stage CAS failed: ", "restore action stage CAS lost",
                             "restore action readback missing"});
}

}  // namespace db::reviews

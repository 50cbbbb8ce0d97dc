// Migration 51: permanent-delete columns, the v51 lifecycle action table with its target table,
// and the fifteen guard triggers on file_refs, manuscript_bindings and recycle_entries.
#include <array>
#include <string>

#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/shared_columns.h"
#include "db/schema/steps.h"

namespace db::schema {
namespace {

// One list serves both for dropping the triggers and for counting them. guard_create_sql spells
// the same names in its SQL, and the suspension batch in runner.cpp lists them too. A name changed
// in one place alone would leave a trigger undropped, or keep the count below 15 so that the probe
// reports the schema as incomplete.
constexpr std::array<std::string_view, 15> guard_names = {
    "file_refs_revision_guard",
    "manuscript_bindings_revision_guard",
    "manuscript_bindings_permanent_file_ref_reference_insert",
    "manuscript_bindings_permanent_file_ref_reference_update",
    "file_refs_permanent_terminal_immutable",
    "file_refs_permanent_terminal_binding_guard",
    "file_refs_permanent_terminal_delete_blocked",
    "file_refs_permanent_terminal_shape_insert",
    "file_refs_permanent_terminal_shape_update",
    "file_refs_permanent_identity_reuse_insert",
    "file_refs_permanent_identity_reuse_update",
    "recycle_entries_permanent_terminal_immutable",
    "recycle_entries_permanent_terminal_delete_blocked",
    "recycle_entries_permanent_terminal_shape_insert",
    "recycle_entries_permanent_terminal_shape_update"};

// IF EXISTS lets the batch run whether none, some or all of the triggers are present.
std::string guard_drop_sql() {
  std::string out;
  for (auto name : guard_names) out += "DROP TRIGGER IF EXISTS " + std::string(name) + ";\n";
  return out;
}

// Makes one trigger whose body does nothing but abort. `when` carries the timing, the table and
// the WHEN condition, and `code` becomes the error message. RAISE(ABORT) undoes the statement that
// fired the trigger but leaves the surrounding transaction open, so the caller decides what
// happens to the rest of its work.
std::string refuse(std::string_view name, std::string_view when, std::string_view code) {
  return "CREATE TRIGGER " + std::string(name) + " " + std::string(when) + "\nBEGIN SELECT RAISE(ABORT," +
         sql_literal(code) + "); END;\n";
}

// Joins the CREATE statements of the guards into one batch. Conditions shared by an insert and an
// update trigger are built once below, so the two cannot drift apart. The statements have no IF
// NOT EXISTS and fail on a name that is taken, so guard_drop_sql has to run first.
std::string guard_create_sql() {
  // Looks for a terminal file reference behind any of the three slots of the new binding row. A
  // NULL slot matches no id, so a binding with empty slots passes.
  const std::string binding_slots =
      "SELECT 1 FROM file_refs terminal WHERE terminal.permanent_delete_status='permanently_deleted'\n"
      "AND terminal.id IN (NEW.default_folder_file_ref_id,NEW.default_manuscript_file_ref_id,NEW.current_file_ref_id)";
  // States the accepted forms, and the triggers wrap it in NOT. The first arm is a row with none
  // of the terminal columns set, the second a finished one, which must also keep its deleted_at.
  // For example, status 'permanently_deleted' with deleted_at NULL makes both arms false, so NOT
  // gives true and the statement is refused.
  const std::string shape =
      "(NEW.permanent_delete_status IS NULL AND NEW.permanent_delete_lifecycle_action_id IS NULL AND "
      "NEW.permanently_deleted_at IS NULL)\n"
      "OR (NEW.permanent_delete_status='permanently_deleted' AND NEW.permanent_delete_lifecycle_action_id IS NOT NULL "
      "AND NEW.permanently_deleted_at IS NOT NULL AND NEW.deleted_at IS NOT NULL)";
  // Completes a WHERE clause that the two reuse triggers open with the owner comparison. The
  // update trigger looks just at rows whose new status is NULL, so a row that is already terminal
  // can still have its revision raised.
  const std::string same_identity =
      "AND terminal.manuscript_channel=NEW.manuscript_channel\n"
      "AND terminal.path_identity_key=NEW.path_identity_key\n"
      "AND terminal.permanent_delete_status='permanently_deleted'";
  // Lists the violations, the reverse of `shape`, so the triggers use it without NOT. Note the
  // opposite rule for deleted_at: a terminal recycle entry must have it NULL, a terminal file_refs
  // row must have it set.
  const std::string recycle_shape =
      "NEW.can_restore<>0 OR NEW.terminal_lifecycle_action_id IS NULL OR NEW.terminal_at IS NULL OR NEW.deleted_at IS "
      "NOT NULL";
  // The two revision guards raise the counter when an update left it unchanged: a row at revision
  // 4 ends at 5, while a writer that sets a new revision itself is not counted twice. The nested
  // UPDATE goes from 4 to 5, so its own WHEN is false and it does not repeat. The immutable guard
  // on file_refs compares the three terminal columns and deleted_at, so this raise still passes on
  // a terminal row. The binding guard refuses the step from NULL to 'permanently_deleted' while a
  // binding that is not deleted uses the row.
  return "CREATE TRIGGER file_refs_revision_guard AFTER UPDATE ON file_refs WHEN NEW.revision=OLD.revision\n"
         "BEGIN UPDATE file_refs SET revision=OLD.revision+1 WHERE id=NEW.id; END;\n"
         "CREATE TRIGGER manuscript_bindings_revision_guard AFTER UPDATE ON manuscript_bindings WHEN "
         "NEW.revision=OLD.revision\n"
         "BEGIN UPDATE manuscript_bindings SET revision=OLD.revision+1 WHERE id=NEW.id; END;\n" +
         refuse("manuscript_bindings_permanent_file_ref_reference_insert",
                "BEFORE INSERT ON manuscript_bindings WHEN EXISTS (\n" + binding_slots + "\n)",
                "MANUSCRIPT_BINDING_FILE_REF_PERMANENTLY_TERMINAL") +
         refuse("manuscript_bindings_permanent_file_ref_reference_update",
                "BEFORE UPDATE ON manuscript_bindings WHEN EXISTS (\n" + binding_slots + "\n)",
                "MANUSCRIPT_BINDING_FILE_REF_PERMANENTLY_TERMINAL") +
         refuse("file_refs_permanent_terminal_immutable",
                "BEFORE UPDATE ON file_refs WHEN OLD.permanent_delete_status='permanently_deleted' AND (\n"
                "NEW.permanent_delete_status IS NOT OLD.permanent_delete_status\n"
                "OR NEW.permanent_delete_lifecycle_action_id IS NOT OLD.permanent_delete_lifecycle_action_id\n"
                "OR NEW.permanently_deleted_at IS NOT OLD.permanently_deleted_at\n"
                "OR NEW.deleted_at IS NULL\n)",
                "FILE_REF_PERMANENTLY_TERMINAL") +
         refuse("file_refs_permanent_terminal_binding_guard",
                "BEFORE UPDATE ON file_refs WHEN OLD.permanent_delete_status IS NULL AND "
                "NEW.permanent_delete_status='permanently_deleted' AND EXISTS (\n"
                "SELECT 1 FROM manuscript_bindings binding WHERE binding.deleted_at IS NULL AND (\n"
                "binding.default_folder_file_ref_id=NEW.id OR binding.default_manuscript_file_ref_id=NEW.id OR "
                "binding.current_file_ref_id=NEW.id\n))",
                "FILE_REF_ACTIVE_BINDING_CONFLICT") +
         refuse("file_refs_permanent_terminal_delete_blocked",
                "BEFORE DELETE ON file_refs WHEN OLD.permanent_delete_status='permanently_deleted'",
                "FILE_REF_PERMANENTLY_TERMINAL") +
         refuse("file_refs_permanent_terminal_shape_insert", "BEFORE INSERT ON file_refs WHEN NOT (\n" + shape + "\n)",
                "FILE_REF_PERMANENT_TERMINAL_SHAPE_INVALID") +
         refuse("file_refs_permanent_terminal_shape_update", "BEFORE UPDATE ON file_refs WHEN NOT (\n" + shape + "\n)",
                "FILE_REF_PERMANENT_TERMINAL_SHAPE_INVALID") +
         refuse("file_refs_permanent_identity_reuse_insert",
                "BEFORE INSERT ON file_refs WHEN EXISTS (\n"
                "SELECT 1 FROM file_refs terminal\n"
                "WHERE terminal.owner_type=NEW.owner_type AND terminal.owner_id=NEW.owner_id\n" +
                    same_identity + "\n)",
                "FILE_REF_PERMANENT_IDENTITY_REUSE_FORBIDDEN") +
         refuse("file_refs_permanent_identity_reuse_update",
                "BEFORE UPDATE ON file_refs WHEN NEW.permanent_delete_status IS NULL AND EXISTS (\n"
                "SELECT 1 FROM file_refs terminal\n"
                "WHERE terminal.id<>NEW.id AND terminal.owner_type=NEW.owner_type AND terminal.owner_id=NEW.owner_id\n" +
                    same_identity + "\n)",
                "FILE_REF_PERMANENT_IDENTITY_REUSE_FORBIDDEN") +
         refuse("recycle_entries_permanent_terminal_immutable",
                "BEFORE UPDATE ON recycle_entries WHEN OLD.restore_status='permanently_deleted' AND (\n"
                "NEW.restore_status<>'permanently_deleted' OR NEW.can_restore<>0\n"
                "OR NEW.terminal_lifecycle_action_id IS NOT OLD.terminal_lifecycle_action_id\n"
                "OR NEW.terminal_at IS NOT OLD.terminal_at OR NEW.deleted_at IS NOT NULL\n)",
                "RECYCLE_ENTRY_PERMANENTLY_TERMINAL") +
         refuse("recycle_entries_permanent_terminal_delete_blocked",
                "BEFORE DELETE ON recycle_entries WHEN OLD.restore_status='permanently_deleted'",
                "RECYCLE_ENTRY_PERMANENTLY_TERMINAL") +
         refuse("recycle_entries_permanent_terminal_shape_insert",
                "BEFORE INSERT ON recycle_entries WHEN NEW.restore_status='permanently_deleted' AND (\n" +
                    recycle_shape + "\n)",
                "RECYCLE_ENTRY_PERMANENT_TERMINAL_SHAPE_INVALID") +
         refuse("recycle_entries_permanent_terminal_shape_update",
                "BEFORE UPDATE ON recycle_entries WHEN NEW.restore_status='permanently_deleted' AND (\n" +
                    recycle_shape + "\n)",
                "RECYCLE_ENTRY_PERMANENT_TERMINAL_SHAPE_INVALID");
}

// The name is a parameter because the table is made in two ways: under a _v51 name to receive
// copied rows, or straight under its final name. The last CHECK ties disposition and owner columns
// to the kind: a change_log target with 'SANITIZE' and no owner is accepted, a file_ref target
// with 'DELETE' is not. With foreign keys on, deleting an action removes its targets too.
std::string targets_table_sql(std::string_view name) {
  return "CREATE TABLE " + std::string(name) +
         " (\n"
         "  lifecycle_action_id TEXT NOT NULL,\n"
         "  target_kind TEXT NOT NULL CHECK (target_kind IN ('binding','file_ref','entity_link','change_log')),\n"
         "  target_id TEXT NOT NULL,\n"
         "  expected_revision TEXT NOT NULL,\n"
         "  owner_type TEXT,\n"
         "  owner_id TEXT,\n"
         "  manuscript_channel TEXT,\n"
         "  disposition TEXT NOT NULL CHECK (disposition IN "
         "('DELETE','SANITIZE','KEEP_AUDIT_ONLY','PERMANENTLY_TERMINALIZE')),\n"
         "  reason TEXT NOT NULL,\n"
         "  PRIMARY KEY(lifecycle_action_id,target_kind,target_id),\n"
         "  FOREIGN KEY(lifecycle_action_id) REFERENCES review_lifecycle_actions(lifecycle_action_id) ON DELETE CASCADE,\n"
         "  CHECK (\n"
         "    (target_kind='binding' AND disposition='DELETE' AND owner_type='review' AND owner_id IS NOT NULL AND "
         "manuscript_channel IS NOT NULL)\n"
         "    OR (target_kind='file_ref' AND disposition='PERMANENTLY_TERMINALIZE' AND owner_type='review' AND "
         "owner_id IS NOT NULL AND manuscript_channel IS NOT NULL)\n"
         "    OR (target_kind='entity_link' AND disposition='DELETE' AND owner_type IS NULL AND owner_id IS NULL AND "
         "manuscript_channel IS NULL)\n"
         "    OR (target_kind='change_log' AND disposition IN ('DELETE','SANITIZE','KEEP_AUDIT_ONLY') AND owner_type "
         "IS NULL AND owner_id IS NULL AND manuscript_channel IS NULL)\n"
         "  )\n"
         ");\n";
}

// Both sides of the copy use this list, so values stay in their own columns whatever order the old
// table has. Its nine names are the nine columns that probe_schema_v51 expects.
const char* const target_columns =
    "lifecycle_action_id,target_kind,target_id,expected_revision,owner_type,owner_id,manuscript_channel,disposition,"
    "reason";
// The index name must be free when this runs, so a table that held an index of this name has to be
// dropped first.
const char* const targets_index_sql =
    "CREATE INDEX idx_review_lifecycle_action_targets_action_kind ON "
    "review_lifecycle_action_targets(lifecycle_action_id,target_kind,target_id);\n";

// The new CHECKs apply while the rows are copied, so an old row that breaks them fails at the
// INSERT, ahead of the DROP. The index comes last because the old table keeps the name in use
// until it is dropped.
std::string targets_rebuild_sql() {
  return targets_table_sql("review_lifecycle_action_targets_v51") + "INSERT INTO review_lifecycle_action_targets_v51(" +
         target_columns + ")\nSELECT " + target_columns +
         " FROM review_lifecycle_action_targets;\n"
         "DROP TABLE review_lifecycle_action_targets;\n"
         "ALTER TABLE review_lifecycle_action_targets_v51 RENAME TO review_lifecycle_action_targets;\n" +
         targets_index_sql;
}

// The 27 columns found on both sides of the copy. The eight new ones, such as impact_digest and
// confirmed_at, stay out of the INSERT and become NULL, which is what the table's CHECK asks of
// rows that are not permanent deletes. Values of an old column not named here would go with the
// old table.
const char* const v50_action_columns =
    "lifecycle_action_id,revision,operation_type,review_id,project_id,expected_review_source_state,"
    "expected_review_updated_at,expected_review_deleted_at,target_review_updated_at,target_review_deleted_at,"
    "expected_planning_epoch,expected_planning_revision,planned_committed_planning_revision,committed_planning_epoch,"
    "committed_planning_revision,planning_effect_id,source_delete_action_id,exact_recycle_entry_id,"
    "operation_log_effect_id,recycle_effect_id,current_stage,terminal_result,last_error_code,last_error_retryable,"
    "created_at,updated_at,terminal_at";

// Rebuilds the actions table by create, copy, drop and rename, then adds its indexes, the targets
// table and the ledger row. The targets table is created under its final name, so it must not
// exist when the batch starts. The partial unique index covers rows whose terminal_result is NULL,
// so a review can have one pending action beside any number of finished ones. The ledger insert
// ignores a row that is already there.
std::string actions_rebuild_sql() {
  // The first table CHECK pairs each operation with the state it starts from; a permanent delete
  // also keeps the deletion time it found, as target and expected value must be equal. For that
  // operation a digest of 63 characters, or one with a capital A, is refused. The other two
  // operations must leave the eight new columns NULL. A pending row passes the 'completed' check
  // because a comparison with a NULL terminal_result does not count as a violation.
  return std::string(
             "CREATE TABLE review_lifecycle_actions_v51 (\n"
             "  lifecycle_action_id TEXT PRIMARY KEY,\n"
             "  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),\n"
             "  operation_type TEXT NOT NULL CHECK (operation_type IN "
             "('review_soft_delete','review_restore','review_permanent_delete')),\n"
             "  review_id TEXT NOT NULL,\n"
             "  project_id TEXT NOT NULL,\n"
             "  expected_review_source_state TEXT NOT NULL CHECK (expected_review_source_state IN "
             "('active','deleted')),\n") +
         std::string(review_action_plan_columns) +
         std::string(
             "  expected_recycle_entry_revision INTEGER,\n"
             "  impact_plan_version INTEGER,\n"
             "  impact_digest TEXT,\n"
             "  impact_plan_json TEXT,\n"
             "  confirmed_at TEXT,\n"
             "  operation_log_effect_id TEXT NOT NULL UNIQUE,\n"
             "  recycle_effect_id TEXT NOT NULL UNIQUE,\n"
             "  binding_cleanup_effect_id TEXT UNIQUE,\n"
             "  file_ref_cleanup_effect_id TEXT UNIQUE,\n"
             "  recycle_terminal_effect_id TEXT UNIQUE,\n"
             "  current_stage TEXT NOT NULL CHECK (current_stage IN "
             "('prepared','planning_committed','operation_log_recorded','recycle_effect_recorded','completed')),\n"
             "  terminal_result TEXT CHECK (terminal_result IN "
             "('completed','cancelled_before_mutation','planning_conflict','identity_conflict','source_state_conflict',"
             "'recycle_entry_conflict','impact_plan_conflict','already_terminal_by_other_action',"
             "'non_retryable_failure')),\n"
             "  last_error_code TEXT,\n"
             "  last_error_retryable INTEGER NOT NULL DEFAULT 0 CHECK (last_error_retryable IN (0,1)),\n"
             "  created_at TEXT NOT NULL,\n"
             "  updated_at TEXT NOT NULL,\n"
             "  terminal_at TEXT,\n"
             "  CHECK (\n"
             "    (operation_type='review_soft_delete' AND expected_review_source_state='active' AND "
             "expected_review_deleted_at IS NULL AND target_review_deleted_at IS NOT NULL AND source_delete_action_id "
             "IS "
             "NULL)\n"
             "    OR (operation_type='review_restore' AND expected_review_source_state='deleted' AND "
             "expected_review_deleted_at IS NOT NULL AND target_review_deleted_at IS NULL AND source_delete_action_id "
             "IS "
             "NOT NULL)\n"
             "    OR (operation_type='review_permanent_delete' AND expected_review_source_state='deleted' AND "
             "expected_review_deleted_at IS NOT NULL AND target_review_deleted_at=expected_review_deleted_at AND "
             "source_delete_action_id IS NOT NULL)\n"
             "  ),\n"
             "  CHECK (operation_type<>'review_permanent_delete' OR (\n"
             "    expected_recycle_entry_revision IS NOT NULL AND expected_recycle_entry_revision>=0\n"
             "    AND impact_plan_version=1\n"
             "    AND length(impact_digest)=64 AND impact_digest NOT GLOB '*[^0-9a-f]*'\n"
             "    AND impact_plan_json IS NOT NULL AND confirmed_at IS NOT NULL\n"
             "    AND binding_cleanup_effect_id IS NOT NULL AND file_ref_cleanup_effect_id IS NOT NULL\n"
             "    AND recycle_terminal_effect_id IS NOT NULL\n"
             "    AND current_stage IN ('prepared','planning_committed','completed')\n"
             "  )),\n"
             "  CHECK (operation_type='review_permanent_delete' OR (\n"
             "    expected_recycle_entry_revision IS NULL AND impact_plan_version IS NULL\n"
             "    AND impact_digest IS NULL AND impact_plan_json IS NULL AND confirmed_at IS NULL\n"
             "    AND binding_cleanup_effect_id IS NULL AND file_ref_cleanup_effect_id IS NULL\n"
             "    AND recycle_terminal_effect_id IS NULL\n"
             "  )),\n"
             "  CHECK (terminal_result<>'completed' OR current_stage='completed'),\n"
             "  CHECK ((committed_planning_epoch IS NULL)=(committed_planning_revision IS NULL))\n"
             ");\n"
             "INSERT INTO review_lifecycle_actions_v51 (") +
         v50_action_columns + ")\nSELECT " + v50_action_columns +
         " FROM review_lifecycle_actions;\n"
         "DROP TABLE review_lifecycle_actions;\n"
         "ALTER TABLE review_lifecycle_actions_v51 RENAME TO review_lifecycle_actions;\n"
         "CREATE UNIQUE INDEX uq_review_lifecycle_actions_pending_review ON review_lifecycle_actions(review_id) WHERE "
         "terminal_result IS NULL;\n"
         "CREATE INDEX idx_review_lifecycle_actions_review_created ON review_lifecycle_actions(review_id,created_at "
         "DESC);\n" +
         targets_table_sql("review_lifecycle_action_targets") + targets_index_sql +
         "INSERT OR IGNORE INTO schema_migrations(version,name)\n"
         "VALUES (51,'review_permanent_delete_durable_authority_foundation');\n";
}

// Judges the table by its stored CREATE statement, since a list of columns would not show a
// changed CHECK.
std::expected<bool, DbError> targets_sql_is_current(Connection& conn) {
  auto sql = conn.query_value(
      "SELECT sql FROM sqlite_master WHERE type='table' AND name='review_lifecycle_action_targets'");
  if (!sql) return std::unexpected(sql.error());
  // A missing table counts as not current and is no error.
  if (!*sql) return false;
  // The first star opens the expected result, the second the optional value. A stored value that
  // is not text gives a null pointer and so the answer false.
  auto* text = std::get_if<std::string>(&**sql);
  // The closing parenthesis after 'KEEP_AUDIT_ONLY' matters: the column's own CHECK goes on with
  // 'PERMANENTLY_TERMINALIZE', so this piece matches the change_log arm alone. The match is by
  // exact text, so a change of spacing or order in targets_table_sql has to be made here as well.
  return text && contains(*text, "disposition IN ('DELETE','SANITIZE','KEEP_AUDIT_ONLY')");
}

// Tells whether the tables, columns and ledger row of version 51 are in place and leaves the
// triggers to its caller. Counts must match exactly, so a column added to either lifecycle table
// has to be carried into the numbers here.
std::expected<bool, DbError> probe_schema_v51(Connection& conn) {
  auto ledger = conn.query_int("SELECT COUNT(*) FROM schema_migrations WHERE version=?1 AND name=?2",
                               {std::int64_t{51}, std::string("review_permanent_delete_durable_authority_foundation")});
  if (!ledger) return std::unexpected(ledger.error());
  auto actions = conn.query_int("SELECT COUNT(*) FROM pragma_table_info('review_lifecycle_actions')");
  if (!actions) return std::unexpected(actions.error());
  auto targets = conn.query_int("SELECT COUNT(*) FROM pragma_table_info('review_lifecycle_action_targets')");
  if (!targets) return std::unexpected(targets.error());
  // Adds up to 4 + 1 + 1 = 6 when the new columns are there. A missing terminal_at gives 5 and
  // makes the probe answer false.
  auto added = conn.query_int(
      "SELECT (SELECT COUNT(*) FROM pragma_table_info('file_refs') WHERE name IN "
      "('revision','permanent_delete_status','permanent_delete_lifecycle_action_id','permanently_deleted_at')) + "
      "(SELECT COUNT(*) FROM pragma_table_info('manuscript_bindings') WHERE name='revision') + "
      "(SELECT COUNT(*) FROM pragma_table_info('recycle_entries') WHERE name='terminal_at')");
  if (!added) return std::unexpected(added.error());
  auto actions_sql =
      conn.query_value("SELECT sql FROM sqlite_master WHERE type='table' AND name='review_lifecycle_actions'");
  if (!actions_sql) return std::unexpected(actions_sql.error());
  // Without the actions table the probe fails instead of answering false.
  if (!*actions_sql) return std::unexpected(DbError{0, std::string(query_returned_no_rows)});
  auto current_targets = targets_sql_is_current(conn);
  if (!current_targets) return current_targets;
  auto* text = std::get_if<std::string>(&**actions_sql);
  // 35 is the 27 names of v50_action_columns plus the eight new columns. The two text pieces show
  // that the CHECKs for operation_type and terminal_result have their wider lists, which the
  // counts cannot show.
  return *ledger == 1 && *actions == 35 && *targets == 9 && *added == 6 && text &&
         contains(*text, "review_permanent_delete") && contains(*text, "impact_plan_conflict") && *current_targets;
}

}  // namespace

std::expected<bool, DbError> probe_review_permanent_delete_triggers(Connection& conn) {
  const std::string names = sql_literal_list(guard_names, ",");
  // A trigger name occurs once in a schema, so the count reaches 15 just when the set is whole.
  // Bodies are not compared: after an edit to a trigger's SQL, the old trigger still counts as
  // present.
  auto count = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN (" + names + ")");
  if (!count) return std::unexpected(count.error());
  auto schema = probe_schema_v51(conn);
  if (!schema) return schema;
  return *count == 15 && *schema;
}

// Works in four stages: missing columns, the targets table, the actions table, the guards. No
// transaction is opened here, so what the earlier stages changed stays in place unless the caller
// rolls back.
std::expected<void, DbError> apply_review_permanent_delete_schema_v51(Connection& conn) {
  // A probe error is taken as not complete here, because an older schema can make the probe fail;
  // the second probe below does return its error. When a guard is missing, as after the runner's
  // suspension batch, the work goes on and the set is created again.
  if (auto complete = probe_review_permanent_delete_triggers(conn); complete && *complete) return {};
  struct Added {
    const char* table;
    const char* column;
    const char* definition;
  };
  // These are the six columns the probe adds up. SQLite accepts a NOT NULL column in ADD COLUMN
  // when it has a default other than NULL, so the revisions of existing rows start at 0. The other
  // columns start as NULL, the form of a row that is not terminal.
  for (const Added& a :
       {Added{"file_refs", "revision", "INTEGER NOT NULL DEFAULT 0 CHECK (revision>=0)"},
        Added{"file_refs", "permanent_delete_status",
              "TEXT CHECK (permanent_delete_status IS NULL OR permanent_delete_status='permanently_deleted')"},
        Added{"file_refs", "permanent_delete_lifecycle_action_id", "TEXT"},
        Added{"file_refs", "permanently_deleted_at", "TEXT"},
        Added{"manuscript_bindings", "revision", "INTEGER NOT NULL DEFAULT 0 CHECK (revision>=0)"},
        Added{"recycle_entries", "terminal_at", "TEXT"}})
    if (auto r = add_column_if_missing(conn, a.table, a.column, a.definition); !r) return r;
  auto actions = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='review_lifecycle_actions'");
  if (!actions) return std::unexpected(actions.error());
  auto targets =
      conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='review_lifecycle_action_targets'");
  if (!targets) return std::unexpected(targets.error());
  // An absent targets table needs no conversion, since the actions batch creates it in its current
  // form.
  if (*actions == 1 && *targets == 1) {
    auto current = targets_sql_is_current(conn);
    if (!current) return std::unexpected(current.error());
    if (!*current)
      if (auto r = conn.execute_batch(targets_rebuild_sql()); !r) return r;
  }
  // Probes again because the stages above may have been the last thing lacking. An actions table
  // with just the 27 older columns misses the 35, so the batch below runs.
  auto v51 = probe_schema_v51(conn);
  if (!v51) return std::unexpected(v51.error());
  if (!*v51)
    if (auto r = conn.execute_batch(actions_rebuild_sql()); !r) return r;
  // Clears a partly present set, on which the CREATE statements would fail. The guards come last,
  // when the columns they read exist.
  if (auto r = conn.execute_batch(guard_drop_sql()); !r) return r;
  return conn.execute_batch(guard_create_sql());
}

// Attaches the step's name, version and table to the plain database result, so the runner gets a
// StepResult as from the other migrations.
StepResult migration_51(Connection& conn) {
  const Step step{"review-permanent-delete-durable-authority-foundation", 51, "review_lifecycle_actions"};
  return in_step(step, apply_review_permanent_delete_schema_v51(conn));
}

}  // namespace db::schema

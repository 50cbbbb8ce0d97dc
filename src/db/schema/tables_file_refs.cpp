// Migrations of file_refs, manuscript_bindings and managed_root_settings, and the shape checks
// of the two binding and root tables.
#include <string>

#include "core/text.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/shared_columns.h"
#include "db/schema/steps.h"
#include "db/schema/table_def.h"

namespace db::schema {
namespace {

// Evolves the table of file references and the manuscript bindings that point into it, along with
// a small settings table for the managed root. Most steps bring an older table to the current form
// by adding columns or replacing indexes; where a constraint has to change, the table is rebuilt
// or dropped instead. Shape checks read the stored CREATE statement to decide whether that is
// needed. file_refs must gain its columns before the unique indexes that use them, and bindings
// are linked to it by foreign keys that forbid deleting a file still in use.
const std::string& file_refs_17_sql() {
  static const std::string sql = joined_sql({
      R"sql(
CREATE TABLE IF NOT EXISTS file_refs (
)sql",
      owner_key_columns,
      R"sql(  resource_kind TEXT NOT NULL DEFAULT 'file' CHECK (resource_kind IN ('file', 'folder')),
  file_role TEXT NOT NULL DEFAULT 'attachment' CHECK (file_role IN ('manuscript', 'defaultFolder', 'attachment')),
  location_mode TEXT NOT NULL DEFAULT 'external' CHECK (location_mode IN ('managed', 'external')),
  file_type TEXT NOT NULL,
  path TEXT NOT NULL,
  path_identity_key TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  description TEXT,
  candidate_request_id TEXT,
  candidate_occurred_at TEXT,
)sql",
      user_record_columns,
      R"sql(  deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_file_refs_owner ON file_refs(owner_type, owner_id);
CREATE INDEX IF NOT EXISTS idx_file_refs_deleted_at ON file_refs(deleted_at);
)sql",
  });
  return sql;
}

// The file reference columns, their keys and their indexes, alike in both binding forms.
constexpr std::string_view binding_file_ref_columns = R"sql(  default_folder_file_ref_id TEXT,
  default_manuscript_file_ref_id TEXT,
  current_file_ref_id TEXT,
)sql";
// Closes the table, so it has to follow the UNIQUE clause. A file reference cannot be deleted
// while a binding uses it; the binding must be cleared or removed first. The shape check counts
// this REFERENCES text exactly three times, so adding or removing a key means changing that count
// as well.
constexpr std::string_view binding_foreign_keys = R"sql(  FOREIGN KEY (default_folder_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT,
  FOREIGN KEY (default_manuscript_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT,
  FOREIGN KEY (current_file_ref_id) REFERENCES file_refs(id) ON DELETE RESTRICT
);
)sql";
// These are kept apart from the table text because migration 19 has to create them after its
// rebuild, not during it.
constexpr std::string_view binding_indexes = R"sql(CREATE INDEX IF NOT EXISTS idx_manuscript_bindings_default_folder ON manuscript_bindings(default_folder_file_ref_id);
CREATE INDEX IF NOT EXISTS idx_manuscript_bindings_default_manuscript ON manuscript_bindings(default_manuscript_file_ref_id);
CREATE INDEX IF NOT EXISTS idx_manuscript_bindings_current ON manuscript_bindings(current_file_ref_id);
)sql";

// UNIQUE(owner_type, owner_id) allows one binding per owner here; migration 19 widens the key by
// the channel. An existing table of any form is left as it is, since CREATE has IF NOT EXISTS.
const std::string& bindings_17_sql() {
  static const std::string sql = joined_sql({
      R"sql(
CREATE TABLE IF NOT EXISTS manuscript_bindings (
)sql",
      owner_key_columns,
      binding_file_ref_columns,
      R"sql(  schema_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  UNIQUE(owner_type, owner_id),
)sql",
      binding_foreign_keys,
      binding_indexes,
      R"sql(INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (17, 'file_identity_and_current_manuscript_binding');
)sql",
  });
  return sql;
}

// The CHECK on id together with the primary key means a second row with that id is refused, so the
// setting is a single row that is updated in place. The two CHECK clauses are also what
// managed_root_settings_has_schema looks for.
constexpr std::string_view managed_root_sql = R"sql(
CREATE TABLE IF NOT EXISTS managed_root_settings (
  id TEXT PRIMARY KEY CHECK (id = 'managed-root'),
  configured_root TEXT NOT NULL,
  schema_version INTEGER NOT NULL DEFAULT 1 CHECK (schema_version = 1),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (18, 'managed_root_setting_schema');
)sql";

// SQLite cannot alter a UNIQUE constraint, so the old table is renamed out of the way, a new one
// is created, and the rows are copied before the old table is dropped. A 'literature' binding
// lands on 'literature_outline' and every other owner type on 'primary', both with schema_version
// 2. Because the old key allowed one binding per owner, the copy cannot produce two rows with the
// same owner and channel.
const std::string& bindings_19_rebuild_sql() {
  static const std::string sql = joined_sql({
      R"sql(
ALTER TABLE manuscript_bindings RENAME TO manuscript_bindings_v18;
CREATE TABLE manuscript_bindings (
)sql",
      owner_key_columns,
      R"sql(  manuscript_channel TEXT NOT NULL DEFAULT 'primary' CHECK (manuscript_channel IN ('primary', 'literature_outline', 'dedicated_notes')),
)sql",
      binding_file_ref_columns,
      R"sql(  schema_version INTEGER NOT NULL DEFAULT 2,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  UNIQUE(owner_type, owner_id, manuscript_channel),
)sql",
      binding_foreign_keys,
      R"sql(INSERT INTO manuscript_bindings (
  id, owner_type, owner_id, manuscript_channel, default_folder_file_ref_id, default_manuscript_file_ref_id,
  current_file_ref_id, schema_version, created_at, updated_at, deleted_at
)
SELECT id, owner_type, owner_id,
  CASE WHEN owner_type = 'literature' THEN 'literature_outline' ELSE 'primary' END,
  default_folder_file_ref_id, default_manuscript_file_ref_id, current_file_ref_id, 2, created_at, updated_at,
  deleted_at
FROM manuscript_bindings_v18;
DROP TABLE manuscript_bindings_v18;
)sql",
  });
  return sql;
}

// Must run after the rebuild has dropped manuscript_bindings_v18. Indexes stay with a renamed
// table and keep their names, so before the drop IF NOT EXISTS would find the names taken and skip
// the new table.
const std::string& bindings_19_indexes_sql() {
  static const std::string sql = joined_sql({
      R"sql(
)sql",
      binding_indexes,
      R"sql(INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (19, 'manuscript_channel_schema');
)sql",
  });
  return sql;
}

// Literature manuscripts belong on their own channels; a binding moves only when the owner has
// no outline binding yet, so the owner/channel key is never broken.
constexpr std::string_view literature_channel_repair_sql = R"sql(
UPDATE file_refs SET manuscript_channel = 'literature_outline'
WHERE owner_type = 'literature' AND file_role = 'manuscript' AND manuscript_channel = 'primary';
UPDATE manuscript_bindings SET manuscript_channel = 'literature_outline'
WHERE owner_type = 'literature' AND manuscript_channel = 'primary'
  AND NOT EXISTS (
    SELECT 1 FROM manuscript_bindings AS outline
    WHERE outline.owner_type = 'literature' AND outline.owner_id = manuscript_bindings.owner_id
      AND outline.manuscript_channel = 'literature_outline');
INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (20, 'literature_channel_partial_repair');
)sql";

// The one managed default folder an owner of the type may have; migration 26 also drops the run
// manuscript index that an older form kept.
std::string default_folder_identity_sql(std::string_view index, std::string_view owner_type,
                                        std::string_view extra_drop, int version, std::string_view ledger_name) {
  const std::string name(index);
  // Dropping first makes sure the new definition replaces any older index of that name. The WHERE
  // clause restricts uniqueness to managed default folders, so an owner may still have many
  // attachments. It does not look at deleted_at, so a row marked as deleted still takes the place.
  // owner_type goes between quotes unescaped and has to be a plain literal.
  return "\nDROP INDEX IF EXISTS " + name + ";\n" + std::string(extra_drop) + "CREATE UNIQUE INDEX " + name +
         " ON file_refs(owner_type, owner_id)\nWHERE owner_type = '" + std::string(owner_type) +
         "'\n  AND resource_kind = 'folder'\n  AND file_role = 'defaultFolder'\n  AND location_mode = 'managed';\n" +
         ledger_insert_sql(version, ledger_name);
}

// The identity key now includes manuscript_channel and location_mode, which the index from
// migration 17 lacks, so one path may be referenced once per channel and mode. The name stays the
// same, so the old index must be dropped before the new one can be created.
constexpr std::string_view migration_30_sql = R"sql(
DROP INDEX IF EXISTS idx_file_refs_experiment_managed_manuscript_owner;
DROP INDEX IF EXISTS idx_file_refs_identity;
CREATE UNIQUE INDEX idx_file_refs_identity ON file_refs(
  owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode, path_identity_key
);
INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (30, 'experiment_shared_open_file_ref_identity');
)sql";

// Migration 26 drops the same index, and IF EXISTS makes this a harmless repeat where it is
// already gone.
constexpr std::string_view migration_31_sql = R"sql(
DROP INDEX IF EXISTS idx_file_refs_experiment_run_managed_manuscript_owner;
INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (31, 'experiment_run_multi_manuscript_identity');
)sql";

// This and the next two declarations repeat the column text in file_refs_17_sql. Keep them alike,
// or a table upgraded by migration 17 will accept other values than a newly created one.
constexpr std::string_view resource_kind_declaration =
    "TEXT NOT NULL DEFAULT 'file' CHECK (resource_kind IN ('file', 'folder'))";
constexpr std::string_view file_role_declaration =
    "TEXT NOT NULL DEFAULT 'attachment' CHECK (file_role IN ('manuscript', 'defaultFolder', 'attachment'))";
constexpr std::string_view location_mode_declaration =
    "TEXT NOT NULL DEFAULT 'external' CHECK (location_mode IN ('managed', 'external'))";
// The list of channels also stands in the rebuild of migration 19 and, in compact form, in
// manuscript_bindings_has_channel_schema. A new channel has to be added in each of them.
constexpr std::string_view channel_declaration =
    "TEXT NOT NULL DEFAULT 'primary' CHECK (manuscript_channel IN ('primary', 'literature_outline', "
    "'dedicated_notes'))";

// The stored statement with ASCII letters lowered and white space removed.
std::expected<std::string, DbError> compact_table_sql(Connection& conn, std::string_view table) {
  // A missing table ends up as an empty string and not as an error, so the searches made on the
  // result simply find nothing.
  auto sql = read_table_sql(conn, table);
  if (!sql) return std::unexpected(sql.error());
  std::string compact;
  for (char c : sql->value_or("")) {
    // Removing white space makes the comparison independent of layout: CHECK (id = 'managed-root')
    // becomes check(id='managed-root'). Text inside quotes is changed in the same way, so the
    // result is fit for searching and not for running.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    compact += core::ascii_lower(c);
  }
  return compact;
}

std::size_t count_occurrences(std::string_view text, std::string_view fragment) {
  std::size_t n = 0;
  // The search moves on by one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa". The fragment used here cannot overlap itself.
  for (std::size_t at = text.find(fragment); at != std::string_view::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

StepResult in_step_void(const Step& step, std::expected<void, DbError> r) { return in_step(step, std::move(r)); }

}  // namespace

// Keeps a failed query apart from an absent table: the first is an error, the second an empty
// optional. The name is compared exactly, including case, and views do not match because of the
// type filter.
std::expected<std::optional<std::string>, DbError> read_table_sql(Connection& conn, std::string_view table) {
  auto value =
      conn.query_value("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1", {std::string(table)});
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>();
  if (const auto* text = std::get_if<std::string>(&**value)) return std::optional<std::string>(*text);
  return std::optional<std::string>();
}

// Tells migration 19 whether the bindings already have the channel form. Column names are compared
// first, then the stored SQL, because names alone do not show the unique key, the CHECK or the
// delete rules.
std::expected<bool, DbError> manuscript_bindings_has_channel_schema(Connection& conn) {
  std::vector<std::string_view> columns = {"id",
                                           "owner_type",
                                           "owner_id",
                                           "manuscript_channel",
                                           "default_folder_file_ref_id",
                                           "default_manuscript_file_ref_id",
                                           "current_file_ref_id",
                                           "schema_version",
                                           "created_at",
                                           "updated_at",
                                           "deleted_at"};
  auto exact = table_has_exact_columns(conn, "manuscript_bindings", columns);
  if (!exact) return std::unexpected(exact.error());
  if (!*exact) {
    // A table with a further revision column is accepted as well. Without this second try it would
    // be rebuilt, and the rebuild does not copy that column.
    columns.push_back("revision");
    exact = table_has_exact_columns(conn, "manuscript_bindings", columns);
    if (!exact) return std::unexpected(exact.error());
    if (!*exact) return false;
  }
  auto compact = compact_table_sql(conn, "manuscript_bindings");
  if (!compact) return std::unexpected(compact.error());
  // All fragments must be written in lower case without spaces to match the compact text. The
  // count of 3 stands for the folder, manuscript and current file keys.
  return compact->size() >= 47 && compact->find("unique(owner_type,owner_id,manuscript_channel)") != std::string::npos &&
         compact->find("check(manuscript_channelin('primary','literature_outline','dedicated_notes'))") !=
             std::string::npos &&
         count_occurrences(*compact, "referencesfile_refs(id)ondeleterestrict") == 3;
}

// A false result makes migration 18 drop the table, so anything tightened here decides whether
// existing settings are kept.
std::expected<bool, DbError> managed_root_settings_has_schema(Connection& conn) {
  auto exact = table_has_exact_columns(conn, "managed_root_settings",
                                       {"id", "configured_root", "schema_version", "created_at", "updated_at", "deleted_at"});
  if (!exact) return std::unexpected(exact.error());
  if (!*exact) return false;
  auto compact = compact_table_sql(conn, "managed_root_settings");
  if (!compact) return std::unexpected(compact.error());
  return compact->find("check(id='managed-root')") != std::string::npos &&
         compact->find("check(schema_version=1)") != std::string::npos;
}

// Serves two starting points: without file_refs the first batch creates the full table, and with
// the older form from migration 5 the following steps convert it column by column.
StepResult migration_17(Connection& conn) {
  const Step step{"file-identity-binding-schema", 17, "manuscript_bindings"};
  if (auto r = run_step_batch(conn, step, file_refs_17_sql()); !r) return r;
  // The columns have to exist before the identity index further down is made, since it covers
  // three of them. Existing rows take the defaults, for example 'file', 'attachment' and
  // 'external'.
  for (auto [column, declaration] : {std::pair{"resource_kind", resource_kind_declaration},
                                     std::pair{"file_role", file_role_declaration},
                                     std::pair{"location_mode", location_mode_declaration},
                                     std::pair{"path_identity_key", std::string_view("TEXT NOT NULL DEFAULT ''")}}) {
    if (auto r = in_step_void(step, add_column_if_missing(conn, "file_refs", column, declaration)); !r) return r;
  }
  // SQLite refuses to drop a column that an index still uses, so both indexes go before their
  // columns.
  if (auto r = run_step_batch(conn, step,
                              "DROP INDEX IF EXISTS idx_file_refs_experiment_id; DROP INDEX IF EXISTS idx_file_refs_run_id;");
      !r)
    return r;
  // DROP COLUMN has no IF EXISTS form, and a table made by file_refs_17_sql has neither column, so
  // each is looked up first.
  for (std::string_view column : {"experiment_id", "run_id"}) {
    auto has = in_step(step, column_exists(conn, "file_refs", column));
    if (!has) return std::unexpected(has.error());
    if (*has) {
      if (auto r = run_step_batch(conn, step, "ALTER TABLE file_refs DROP COLUMN " + std::string(column) + ";"); !r)
        return r;
    }
  }
  if (auto r = in_step_void(
          step, ensure_index(conn, "file_refs", "idx_file_refs_identity",
                             {"owner_type", "owner_id", "path_identity_key", "resource_kind", "file_role"}, true,
                             "CREATE UNIQUE INDEX IF NOT EXISTS idx_file_refs_identity ON "
                             "file_refs(owner_type, owner_id, path_identity_key, resource_kind, "
                             "file_role);"));
      !r)
    return r;
  if (auto r = run_step_batch(conn, step, bindings_17_sql()); !r) return r;
  struct SlotIndex {
    std::string_view name;
    std::string_view column;
  };
  // IF NOT EXISTS in the batch looks at an index name only. Here ensure_index is also told which
  // column each index should cover and that it is not unique.
  for (const SlotIndex& slot : {SlotIndex{"idx_manuscript_bindings_default_folder", "default_folder_file_ref_id"},
                                SlotIndex{"idx_manuscript_bindings_default_manuscript", "default_manuscript_file_ref_id"},
                                SlotIndex{"idx_manuscript_bindings_current", "current_file_ref_id"}}) {
    std::string create = "CREATE INDEX IF NOT EXISTS " + std::string(slot.name) + " ON manuscript_bindings(" +
                         std::string(slot.column) + ");";
    if (auto r = in_step_void(step, ensure_index(conn, "manuscript_bindings", slot.name, {slot.column}, false, create)); !r)
      return r;
  }
  return {};
}

// Keeps a table that already has the expected shape, together with its row. A table of another
// shape is dropped with its contents, so the configured root then has to be set again.
StepResult migration_18(Connection& conn) {
  const Step step{"managed-root-schema", 18, "managed_root_settings"};
  auto exists = in_step(step, table_exists(conn, "managed_root_settings"));
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto shaped = in_step(step, managed_root_settings_has_schema(conn));
    if (!shaped) return std::unexpected(shaped.error());
    if (!*shaped) {
      if (auto r = run_step_batch(conn, step, "DROP TABLE managed_root_settings;"); !r) return r;
    }
  }
  // Runs in every case: it creates the table if there is none, leaves a fitting one alone, and
  // writes the ledger row for version 18.
  return run_step_batch(conn, step, managed_root_sql);
}

// File references get the channel column with 'primary' for existing rows, including those of
// literature owners. Bindings of literature move to their own channel during the rebuild, and
// migration 20 later brings the file references into line.
StepResult migration_19(Connection& conn) {
  const Step step{"manuscript-channel-schema", 19, "manuscript_bindings"};
  if (auto r = in_step_void(step, add_column_if_missing(conn, "file_refs", "manuscript_channel", channel_declaration)); !r)
    return r;
  auto channel_form = in_step(step, manuscript_bindings_has_channel_schema(conn));
  if (!channel_form) return std::unexpected(channel_form.error());
  // A table already in channel form must not go through the rebuild, because the copy would set
  // the channel from the owner type again and overwrite what is stored.
  if (!*channel_form) {
    if (auto r = run_step_batch(conn, step, bindings_19_rebuild_sql()); !r) return r;
  }
  return run_step_batch(conn, step, bindings_19_indexes_sql());
}

// The guard matters because these are updates: run again later, they would also move literature
// rows that were put on 'primary' in the meantime. An owner with both a primary and an outline
// binding keeps both.
StepResult migration_20(Connection& conn) {
  const Step step{"literature-channel-partial-repair", 20, "manuscript_bindings"};
  return unless_applied(conn, step,
                        [&]() -> StepResult { return run_step_batch(conn, step, literature_channel_repair_sql); });
}

StepResult migration_21(Connection& conn) {
  const Step step{"literature-candidate-metadata", 21, "file_refs"};
  // A table created by migration 17 has both columns from the start, so this only adds them to
  // older ones. They are nullable and leave existing rows without a request.
  for (std::string_view column : {"candidate_request_id", "candidate_occurred_at"}) {
    if (auto r = in_step_void(step, add_column_if_missing(conn, "file_refs", column, "TEXT")); !r) return r;
  }
  // Within one owner a request id can be used once, while two owners may use the same id. Rows
  // without a request id are outside the index and not limited.
  if (auto r = in_step_void(step, ensure_index(conn, "file_refs", "idx_file_refs_candidate_request",
        {"owner_type", "owner_id", "candidate_request_id"}, true,
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_file_refs_candidate_request ON "
                                               "file_refs(owner_type, owner_id, candidate_request_id)\n"
                                               "WHERE candidate_request_id IS NOT NULL;"));
      !r)
    return r;
  return in_step(step, record_migration(conn, 21, "literature_candidate_file_ref_metadata"));
}

// The index can be created only if no experiment already has two managed default folders;
// otherwise the batch fails.
StepResult migration_25(Connection& conn) {
  return run_step_batch(conn, Step{"experiment-provisioning-identity", 25, "file_refs"},
                        default_folder_identity_sql("idx_file_refs_experiment_default_folder_owner", "experiment", "",
             25, "experiment_provisioning_identity"));
}

// The extra drop is pasted in front of CREATE, so it must end with its own semicolon.
StepResult migration_26(Connection& conn) {
  return run_step_batch(
      conn, Step{"experiment-run-provisioning-identity", 26, "file_refs"},
      default_folder_identity_sql("idx_file_refs_experiment_run_default_folder_owner", "experimentRun",
                                  "DROP INDEX IF EXISTS idx_file_refs_experiment_run_managed_manuscript_owner;\n", 26,
                                  "experiment_run_provisioning_identity"));
}

// Needs the manuscript_channel column that migration 19 adds, since the new identity index covers
// it.
StepResult migration_30(Connection& conn) {
  return run_step_batch(conn, Step{"experiment-shared-open-file-ref-identity", 30, "file_refs"}, migration_30_sql);
}

// With that index gone, idx_file_refs_identity still keeps the same path from being entered twice
// for a run under one channel, kind, role and mode.
StepResult migration_31(Connection& conn) {
  return run_step_batch(conn, Step{"experiment-run-multi-manuscript-identity", 31, "file_refs"}, migration_31_sql);
}

}  // namespace db::schema

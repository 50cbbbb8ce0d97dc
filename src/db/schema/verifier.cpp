/*
 * Walks a fixed list of schema expectations over one open connection and turns the first one that
 * does not hold into a SchemaError. The list, built by `steps()`, mixes two kinds of entry: yes/no
 * probes, whose failure is worded by the walking loop, and functions that run several queries and
 * word their own failures. Both kinds describe a failure through a `Check`, which carries the
 * stage key, code, version and optional table into the error. The order of the list matters,
 * because the walk stops at the first failure and some later queries rely on tables or columns
 * that earlier entries have already confirmed.
 */
#include "db/schema/verifier.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"

namespace db::schema {
namespace {

using CheckVerdict = std::expected<void, SchemaError>;

// Where a failed expectation is reported: stage, code, version and table of its check.
struct Check {
  // The members are views, so whatever they point at must outlive the Check; here they refer to
  // string literals and constant arrays. `fail` copies them into owned strings, so the returned
  // error does not depend on the Check.
  std::string_view key;
  std::string_view code;
  std::uint64_t version;
  // Left empty when a failure belongs to no single table, as with the foreign key and migration
  // marker checks.
  std::optional<std::string_view> table;

  SchemaError fail(std::string message) const {
    std::optional<std::string> t;
    if (table) t = std::string(*table);
    return new_schema_error(std::string(code), std::string(key), version, std::move(t), std::move(message));
  }
  // A database error inside the check keeps the check's key but always uses this code.
  SchemaError db_fail(const DbError& error) const {
    // Works on a copy, so the same Check can still report a failed expectation under its own code.
    // For example, a column check yields DB_REQUIRED_COLUMN_MISSING when the column is absent, but
    // DB_SCHEMA_INVARIANT_FAILED when the query itself breaks.
    Check c = *this;
    c.code = "DB_SCHEMA_INVARIANT_FAILED";
    return c.fail(error.message);
  }
};

constexpr std::string_view invariant = "DB_SCHEMA_INVARIANT_FAILED";
constexpr std::string_view column_missing = "DB_REQUIRED_COLUMN_MISSING";

// Tables are looked up in this order, so with several missing the earliest one here is reported.
// The array size is written out: an extra name without a larger size does not compile, while a
// larger size without a name adds an empty table name that would be looked up too.
constexpr std::array<std::string_view, 40> required_tables = {
    "schema_migrations", "milestones", "tasks", "experiments", "experiment_runs", "experiment_representative_runs",
    "result_metrics", "file_refs", "manuscript_bindings", "manuscript_save_as_candidate_custody",
    "managed_root_settings", "literatures", "literature_links", "result_items", "findings", "output_candidates",
    "output_gaps", "outputs", "output_conversion_relations", "output_source_links", "output_gap_feedback_cards",
    "research_trace_event_preferences", "operation_logs", "recycle_entries", "review_lifecycle_actions",
    "review_structured_states", "experiment_run_manuscript_switch_recoveries",
    "experiment_manuscript_switch_recoveries", "manuscript_provisioning_operation_attempts",
    "manuscript_provisioning_active_claims", "manuscript_provisioning_literature_child_states",
    "manuscript_provisioning_audit_outbox", "manuscript_provisioning_step_plans",
    "manuscript_provisioning_step_progress", "manuscript_save_as_operations", "formal_switch_operations",
    "ai_conversations", "ai_messages", "ai_call_attempts", "ai_call_attempt_file_ref_authorizations"};

constexpr std::array<std::string_view, 2> removed_tables = {"experiment_manuscript_save_as_operations",
                                                            "experiment_run_manuscript_save_as_operations"};
// Columns the run recovery table must have; further columns are accepted as long as their names do
// not contain "append".
constexpr std::array<std::string_view, 4> run_recovery_columns = {
    "deterministic_writeback_version", "writeback_digest", "writeback_byte_length", "writeback_verification_result"};
constexpr std::array<std::string_view, 11> experiment_recovery_columns = {
    "operation_id", "experiment_id", "manuscript_channel", "phase", "binding_id", "outline_replacements_json",
    "deterministic_writeback_version", "writeback_digest", "writeback_byte_length", "writeback_verification_result",
    "target_physical_revision"};

struct Pair {
  std::string_view table;
  std::string_view column;
};
// Columns that must exist, each under its own check.
struct PresentColumn {
  // Entries may share a key: the key and version identify the stage in the error, while the
  // message names the exact table and column.
  std::string_view key;
  std::uint64_t version;
  std::string_view table;
  std::string_view column;
};
constexpr std::array<PresentColumn, 6> present_columns = {{
    {"file-ref-channel-check", 19, "file_refs", "manuscript_channel"},
    {"candidate-file-ref-metadata-check", 21, "file_refs", "candidate_request_id"},
    {"candidate-file-ref-metadata-check", 21, "file_refs", "candidate_occurred_at"},
    {"experiment-business-model-check", 22, "experiments", "other"},
    {"experiment-business-model-check", 22, "experiment_runs", "variable_parameter_summary"},
    {"experiment-business-model-check", 22, "experiment_runs", "summary_other"},
}};
// These columns must exist and also reject NULL, unlike `present_columns`, where existence is
// enough. They are plain pairs because key and version are the same for the whole group and are
// passed in once.
constexpr std::array<Pair, 2> workspace_title_columns = {
    {{"experiments", "workspace_title_identity"}, {"experiment_runs", "workspace_title_identity"}}};
constexpr std::array<Pair, 4> created_local_columns = {{{"experiments", "created_local_date"},
                                                        {"experiments", "created_local_time"},
                                                        {"experiment_runs", "created_local_date"},
                                                        {"experiment_runs", "created_local_time"}}};

struct RequiredIndex {
  std::string_view table;
  std::string_view name;
  std::vector<std::string_view> columns;
  bool unique;
};
// The entries hold vectors, so the list is built on the first call and then kept for the life of
// the program. Returning a reference avoids rebuilding it for each verification.
const std::vector<RequiredIndex>& required_indexes() {
  static const std::vector<RequiredIndex> list = {
      {"file_refs",
       "idx_file_refs_identity",
       {"owner_type", "owner_id", "manuscript_channel", "resource_kind", "file_role", "location_mode",
        "path_identity_key"},
       true},
      {"file_refs", "idx_file_refs_experiment_default_folder_owner", {"owner_type", "owner_id"}, true},
      {"file_refs", "idx_file_refs_experiment_run_default_folder_owner", {"owner_type", "owner_id"}, true},
      {"manuscript_bindings", "idx_manuscript_bindings_default_folder", {"default_folder_file_ref_id"}, false},
      {"file_refs", "idx_file_refs_candidate_request", {"owner_type", "owner_id", "candidate_request_id"}, true},
      {"manuscript_bindings", "idx_manuscript_bindings_default_manuscript", {"default_manuscript_file_ref_id"}, false},
      {"manuscript_bindings", "idx_manuscript_bindings_current", {"current_file_ref_id"}, false},
  };
  return list;
}

// Each index name is paired with the owner word for its message, giving for instance "obsolete
// Experiment per-owner manuscript index still exists".
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> obsolete_indexes = {
    {{"idx_file_refs_experiment_managed_manuscript_owner", "Experiment"},
     {"idx_file_refs_experiment_run_managed_manuscript_owner", "ExperimentRun"}}};

// The sequence has gaps: 29 is followed by 32, and 30 and 31 are not asked for. A version absent
// here is simply not checked, so a new marker is enforced only after it is added and the array
// size raised.
constexpr std::array<int, 31> required_markers = {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 32, 35, 39,
                                                  40, 41, 42, 45, 46, 47, 48, 50, 51, 53, 54, 55, 56, 57, 58};

// Plain case-sensitive substring search; callers that want to ignore case pass text that is
// already lowercased.
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

CheckVerdict required_table_check(Connection& conn) {
  const Check check{"required-table-check", "DB_REQUIRED_TABLE_MISSING", 59, std::nullopt};
  for (auto table : required_tables) {
    auto exists = table_exists(conn, table);
    if (!exists) return std::unexpected(check.db_fail(exists.error()));
    if (!*exists) {
      // The shared check has no table, so a copy is given the missing one. A database error during
      // the lookup is still reported without a table.
      Check named = check;
      named.table = table;
      return std::unexpected(named.fail("required table is missing: " + std::string(table)));
    }
  }
  return {};
}

// A mismatch reads "Query is not read-only" under the invariant code, just as a database error.
CheckVerdict six_field_check(Connection& conn) {
  const Check check{"experiment-six-field-column-check", invariant, 59, "experiments"};
  if (auto r = experiments_table_has_six_fields(conn); !r) return std::unexpected(check.db_fail(r.error()));
  return {};
}

// The reverse of the required table check: here finding the table is the failure. The Check is
// built inside the loop so that the error names the table concerned.
CheckVerdict removed_table_check(Connection& conn) {
  for (auto table : removed_tables) {
    const Check check{"removed-table-check", invariant, 59, table};
    auto exists = table_exists(conn, table);
    if (!exists) return std::unexpected(check.db_fail(exists.error()));
    if (*exists) return std::unexpected(check.fail("removed owner-private Save As table is present"));
  }
  return {};
}

// Describes what one switch recovery table must look like, so that both tables share one routine.
// Failures can surface under three keys: the one in `check` for a wrong shape, and the two read
// keys for database errors while fetching the columns or the SQL text. `columns` is only a view,
// so it must refer to storage that outlives the call, as the constant arrays do.
struct RecoveryShape {
  Check check;
  std::string_view column_read_key;
  std::string_view sql_read_key;
  std::span<const std::string_view> columns;
  std::string_view message;
  bool operation_id_key;
  std::vector<std::string_view> words;
};

// Reads the column list and the stored table definition first, then tests both against the shape.
// `shape.check.table` is dereferenced without a test, so a shape must always carry a table. Each
// shape mismatch gives the same message; only database errors are told apart, by their key.
CheckVerdict recovery_shape_check(Connection& conn, const RecoveryShape& shape) {
  const auto table = *shape.check.table;
  Check column_read = shape.check;
  column_read.key = shape.column_read_key;
  Check sql_read = shape.check;
  sql_read.key = shape.sql_read_key;
  auto columns = read_table_columns(conn, table);
  if (!columns) return std::unexpected(column_read.db_fail(columns.error()));
  auto stored = read_table_sql(conn, table);
  if (!stored) return std::unexpected(sql_read.db_fail(stored.error()));
  // A table without stored SQL counts as empty text rather than as a database error, and such text
  // cannot satisfy the words looked for below.
  const std::string text = stored->value_or("");
  const auto fail = [&] { return std::unexpected(shape.check.fail(std::string(shape.message))); };
  // Column names are lowercased before the search, so both "append_offset" and "Append_Offset"
  // would be rejected.
  for (const auto& c : *columns) {
    if (has(core::ascii_lower(c.name), "append")) return fail();
  }
  // Required names are compared exactly, including case. An empty column list fails on the first
  // required name.
  for (auto required : shape.columns) {
    bool present = false;
    for (const auto& c : *columns) present = present || c.name == required;
    if (!present) return fail();
  }
  const std::string lower = core::ascii_lower(text);
  // The definition is searched as well as the column names, because the word could also sit in a
  // constraint or a default value.
  if (has(lower, "append")) return fail();
  // Only case is evened out at this point, so the phrase must occur with single spaces between its
  // words, as in "operation_id TEXT PRIMARY KEY".
  if (shape.operation_id_key && !has(lower, "operation_id text primary key")) return fail();
  for (auto word : shape.words) {
    // Searches the original text, not the lowercased one: these words must appear in exactly this
    // case.
    if (!has(text, word)) return fail();
  }
  return {};
}

CheckVerdict column_checks(Connection& conn) {
  for (const auto& [key, version, table, column] : present_columns) {
    const Check check{key, column_missing, version, table};
    auto present = column_exists(conn, table, column);
    if (!present) return std::unexpected(check.db_fail(present.error()));
    if (!*present) return std::unexpected(check.fail(std::string(table) + "." + std::string(column) + " is missing"));
  }
  // The return type is spelled out because the body returns both `std::unexpected` values and an
  // empty `{}`, from which no common type could be deduced.
  const auto not_null_group = [&](std::span<const Pair> pairs, std::string_view key, std::uint64_t version) -> CheckVerdict {
    for (const auto& [table, column] : pairs) {
      const Check check{key, column_missing, version, table};
      auto present = column_exists(conn, table, column);
      if (!present) return std::unexpected(check.db_fail(present.error()));
      bool ok = *present;
      // The NOT NULL query is asked only about a column known to exist. An absent column and a
      // nullable one then end in the same message, while a failing query is reported as a database
      // error.
      if (ok) {
        auto not_null = column_is_not_null(conn, table, column);
        if (!not_null) return std::unexpected(check.db_fail(not_null.error()));
        ok = *not_null;
      }
      if (!ok) {
        return std::unexpected(
            check.fail(std::string(table) + "." + std::string(column) + " must exist and be NOT NULL"));
      }
    }
    return {};
  };
  // The version 24 group runs before the version 23 group, so if both are broken the title column
  // is the one reported.
  if (auto r = not_null_group(workspace_title_columns, "experiment-workspace-title-identity-check", 24); !r) return r;
  return not_null_group(created_local_columns, "experiment-created-local-time-check", 23);
}

// Requires the listed indexes to match in table, columns and uniqueness, then requires the
// obsolete ones to be gone. An index with the right name but a different definition fails just
// like an absent one.
CheckVerdict index_checks(Connection& conn) {
  for (const auto& index : required_indexes()) {
    const Check check{"required-index-check", invariant, 59, "manuscript_bindings"};
    auto matches = index_matches(conn, index.table, index.name, index.columns, index.unique);
    if (!matches) return std::unexpected(check.db_fail(matches.error()));
    if (!*matches) {
      return std::unexpected(check.fail("required index is missing or malformed: " + std::string(index.name)));
    }
  }
  for (const auto& [name, owner] : obsolete_indexes) {
    const Check check{"obsolete-index-check", invariant, 59, "file_refs"};
    auto exists = index_exists(conn, name);
    if (!exists) return std::unexpected(check.db_fail(exists.error()));
    if (*exists) {
      return std::unexpected(check.fail("obsolete " + std::string(owner) + " per-owner manuscript index still exists"));
    }
  }
  return {};
}

CheckVerdict foreign_key_checks(Connection& conn) {
  const Check check{"foreign-key-check", invariant, 59, std::nullopt};
  // SQLite's check returns one row per violating reference, so the count is the number of
  // violations. It examines the rows already stored, whether or not enforcement is switched on.
  auto violations = conn.query_int("SELECT COUNT(*) FROM pragma_foreign_key_check");
  if (!violations) return std::unexpected(check.db_fail(violations.error()));
  if (*violations != 0) {
    return std::unexpected(check.fail("SQLite foreign_key_check found " + std::to_string(*violations) +
                                      " violation(s)"));
  }
  auto enabled = conn.query_int("PRAGMA foreign_keys");
  if (!enabled) return std::unexpected(check.db_fail(enabled.error()));
  if (*enabled != 1) return std::unexpected(check.fail("SQLite foreign_keys pragma is not enabled"));
  return {};
}

CheckVerdict marker_check(Connection& conn) {
  for (int version : required_markers) {
    // The version in the error is the marker being looked up, so a failure on marker 42 carries
    // version 42 and not the 59 used by the general checks.
    const Check check{"migration-marker-check", "DB_SCHEMA_VERSION_INVALID", static_cast<std::uint64_t>(version),
                      std::nullopt};
    auto n = conn.query_int("SELECT COUNT(*) FROM schema_migrations WHERE version = ?1", {std::int64_t{version}});
    if (!n) return std::unexpected(check.db_fail(n.error()));
    // Exactly one row is expected, so a count of 0 and a count of 2 both fail.
    if (*n != 1) {
      return std::unexpected(check.fail("schema migration marker " + std::to_string(version) + " is missing"));
    }
  }
  return {};
}

// The looser of the two recovery shapes: four writeback columns, two state words, and no demand on
// the primary key.
CheckVerdict run_recovery_check(Connection& conn) {
  return recovery_shape_check(
      conn, {Check{"experiment-run-switch-recovery-canonical-check", invariant, 59,
                   "experiment_run_manuscript_switch_recoveries"},
             "experiment-run-switch-recovery-column-check", "experiment-run-switch-recovery-sql-check",
             run_recovery_columns, "Run switch recovery schema is not canonical writeback-only", false,
             {"writeback_unknown", "writeback_applied"}});
}

// Compared with the run table, this one must also carry the identifying and phase columns, use
// `operation_id` as a text primary key and mention `cancelled_safe` in its definition.
CheckVerdict experiment_recovery_check(Connection& conn) {
  return recovery_shape_check(
      conn, {Check{"experiment-switch-recovery-canonical-check", invariant, 59, "experiment_manuscript_switch_recoveries"},
             "experiment-switch-recovery-column-check", "experiment-switch-recovery-sql-check",
             experiment_recovery_columns, "Experiment switch recovery schema is not canonical writeback-only", true,
             {"writeback_unknown", "writeback_applied", "cancelled_safe"}});
}

using Probe = std::expected<bool, DbError> (*)(Connection&);

// The formal switch's probe fails with a text; under the invariant code that reads the same as a
// database error would.
std::expected<bool, DbError> formal_switch_probe(Connection& conn) {
  auto r = verify_formal_switch_repository_capability(conn);
  // Wraps the text in a DbError so that this function fits the common probe signature. The 0 is
  // only a filler, since `db_fail` reads nothing but the message.
  if (!r) return std::unexpected(DbError{0, std::move(r.error())});
  return *r;
}

// Adds the offending rows of both tables, so two file refs and one binding give 3 and the answer
// is false. Only a sum of 0 answers true.
std::expected<bool, DbError> literature_channel_probe(Connection& conn) {
  auto n = conn.query_int(
      "SELECT (SELECT COUNT(*) FROM file_refs WHERE owner_type = 'literature' AND file_role = 'manuscript' AND "
      "manuscript_channel = 'primary') + (SELECT COUNT(*) FROM manuscript_bindings WHERE owner_type = 'literature' "
      "AND manuscript_channel = 'primary')");
  if (!n) return std::unexpected(n.error());
  return *n == 0;
}

// One verification step, in the order the failures are reported: a probe that must answer true
// (a database error fails under the invariant code, false with `text`), or a step that reports
// its own findings.
struct Step {
  // Used only together with `probe`; steps that set `own` build their Checks themselves and leave
  // this one empty.
  Check check{};
  Probe probe = nullptr;
  std::string_view text;
  // An entry sets either this or `probe`. The walk looks at this one first and calls `probe`
  // without a null test, so an entry with neither would crash.
  CheckVerdict (*own)(Connection&) = nullptr;
};

Step own(CheckVerdict (*step)(Connection&)) { return {.own = step}; }

// Required tables come first, so an absent one is reported by name instead of as a failed query in
// a later step. In the same way `column_checks` confirms `file_refs.manuscript_channel` before
// `literature_channel_probe` filters on it. Migration markers come last, so a structural fault is
// reported ahead of a missing marker. Keep such dependencies in mind when inserting or moving an
// entry.
const std::vector<Step>& steps() {
  static const std::vector<Step> list = {
      own(required_table_check),
      own(six_field_check),
      {{"formal-switch-foundation-schema-check", invariant, 59, "formal_switch_operations"}, formal_switch_probe,
       "v53 Formal Switch foundation schema is incomplete"},
      {{"review-structured-state-schema-check", invariant, 54, "review_structured_states"},
       probe_review_structured_state_schema_v54, "v54 Review structured-state canonical authority is incomplete"},
      {{"ai-durable-foundation-schema-check", invariant, 55, "ai_call_attempts"}, verify_ai_conversation_schema,
       "v55 Conversation / Message / CallAttempt durable authority is incomplete"},
      {{"ai-attachment-authorization-schema-check", invariant, 56, "ai_call_attempt_file_ref_authorizations"},
       verify_ai_attachment_authorization_schema, "v56 CallAttempt FileRef authorization authority is incomplete"},
      {{"ai-context-request-schema-check", invariant, 57, "ai_context_requests"}, verify_ai_context_request_schema,
       "v57 Same-Conversation Context Request authority is incomplete"},
      {{"ai-standard-result-schema-check", invariant, 58, "ai_standard_results"}, verify_ai_standard_result_schema,
       "v58 Parse Draft / Standard Result durable authority is incomplete"},
      own(removed_table_check),
      own(run_recovery_check),
      own(experiment_recovery_check),
      {{"manuscript-binding-check", column_missing, 19, "manuscript_bindings"}, manuscript_bindings_has_channel_schema,
       "manuscript binding channel columns, owner/channel uniqueness, or FileRef foreign keys are invalid"},
      own(column_checks),
      {{"literature-channel-data-check", invariant, 20, "manuscript_bindings"}, literature_channel_probe,
       "Literature manuscript FileRefs and bindings must not use primary"},
      {{"managed-root-check", column_missing, 18, "managed_root_settings"}, managed_root_settings_has_schema,
       "managed root singleton schema is invalid"},
      own(index_checks),
      own(foreign_key_checks),
      {{"manuscript-provisioning-operation-state-check", invariant, 40, "manuscript_provisioning_operation_attempts"},
       verify_provisioning_step_progress_schema,
       "Provisioning operation-state table, column, index, or ledger contract is invalid"},
      {{"manuscript-save-as-operation-check", invariant, 45, "manuscript_save_as_operations"},
       inspect_save_as_operation_schema, "Typed owner-neutral Save As operation table or index contract is invalid"},
      {{"manuscript-save-as-candidate-custody-check", invariant, 46, "manuscript_save_as_candidate_custody"},
       inspect_save_as_candidate_custody_schema, "Candidate custody receipt table or index contract is invalid"},
      {{"manuscript-save-as-finalization-check", invariant, 47, "manuscript_save_as_finalizations"},
       inspect_save_as_finalization_schema, "Save As finalization request/decision/claim contract is invalid"},
      {{"review-lifecycle-action-check", invariant, 50, "review_lifecycle_actions"}, probe_review_lifecycle_schema_v50,
       "Review lifecycle action/effect schema contract is invalid"},
      {{"review-permanent-delete-foundation-check", invariant, 51, "review_lifecycle_actions"},
       probe_review_permanent_delete_triggers, "Review permanent-delete durable authority foundation is invalid"},
      own(marker_check),
  };
  return list;
}

}  // namespace

std::expected<void, SchemaError> verify_schema_invariants(Connection& conn) {
  for (const auto& step : steps()) {
    if (step.own) {
      if (auto r = step.own(conn); !r) return r;
      continue;
    }
    auto answer = step.probe(conn);
    // A probe has three outcomes: an error means the question could not be answered and keeps the
    // database's message, false means the expectation failed and uses the step's text, and true
    // moves on to the next step.
    if (!answer) return std::unexpected(step.check.db_fail(answer.error()));
    if (!*answer) return std::unexpected(step.check.fail(std::string(step.text)));
  }
  return {};
}

}  // namespace db::schema

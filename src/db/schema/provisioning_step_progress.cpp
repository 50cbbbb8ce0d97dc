// Migration 41: step plans, step progress and the literature child projection, and the exact
// verification of that schema.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/text.h"
#include "db/rows.h"
#include "db/schema/catalog_reads.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/provisioning_vocabulary.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/schema_sql_text.h"

namespace db::schema {
namespace {

namespace vocab = provisioning_vocabulary;
using vocab::attempts_table;
using vocab::child_states_table;
using vocab::claims_table;
using vocab::outbox_table;

// The SQL text below also spells some of these table names out by hand, such as the parent table
// in the foreign key of `steps_sql` and both names in the copy and replace statements. Renaming a
// table means changing the constant and those strings together.
const char* const plans = "manuscript_provisioning_step_plans";
const char* const steps = "manuscript_provisioning_step_progress";
// This name exists only between the CREATE and the RENAME within one migration run. The
// verification at the end of `verify_provisioning_step_tables` returns false if any object is
// still called this.
const char* const child_states_v41 = "manuscript_provisioning_literature_child_states_v41";
// Recorded in schema_migrations beside version 41 and looked up again by exact text, so a changed
// spelling makes an already migrated database fail verification.
const char* const migration_name = "manuscript_provisioning_durable_step_progress";

struct StepColumnShape {
  std::string name;
  std::string type;
  bool not_null;
  // Holds SQL text, not a plain value, so a string default carries its own single quotes, as in
  // `'intended'`, while a number is written bare, as in `0`.
  std::optional<std::string> default_value;  // as PRAGMA table_info reports it
  // The 1-based position in the primary key, or 0 for a column outside it. The child projection
  // uses 1 and 2 for its two key columns.
  int pk;
  std::string check;  // empty: none
};

std::string in(std::span<const std::string_view> words) { return sql_literal_list(words, ", "); }
std::string in_list(std::string_view column, std::span<const std::string_view> words) {
  return std::string(column) + " IN (" + in(words) + ")";
}
// SQL lets a CHECK pass when its expression is NULL, so the IS NULL arm spells out a permission
// that the bare IN test would also give.
std::string nullable_in_list(std::string_view column, std::span<const std::string_view> words) {
  return std::string(column) + " IS NULL OR " + in_list(column, words);
}
// The GLOB pattern matches text holding at least one character outside 0-9 and a-f, so NOT GLOB
// leaves only lower-case hex. GLOB is case-sensitive: 64 characters that include an `A` are
// refused.
std::string hash(std::string_view column) {
  return "length(" + std::string(column) + ") = 64 AND " + std::string(column) + " NOT GLOB '*[^0-9a-f]*'";
}
std::string nullable_hash(std::string_view column) { return std::string(column) + " IS NULL OR (" + hash(column) + ")"; }

// The optional arguments run check, default, key position, so a primary key column without a
// default has to pass `std::nullopt` explicitly to reach `pk`.
StepColumnShape col(std::string name, std::string type, bool not_null, std::string check = {},
               std::optional<std::string> default_value = std::nullopt, int pk = 0) {
  return {std::move(name), std::move(type), not_null, std::move(default_value), pk, std::move(check)};
}

// The order of entries is part of the schema, because `columns_match` compares position by
// position. `plan_id` is marked nullable since the rendered line says PRIMARY KEY without NOT
// NULL, and SQLite then reports its notnull flag as 0. Editing a check's wording, even without
// changing its meaning, makes verification fail on tables created with the former wording.
const std::vector<StepColumnShape>& plan_columns() {
  static const std::vector<StepColumnShape> shapes = {
      col("plan_id", "TEXT", false, hash("plan_id"), std::nullopt, 1),
      col("operation_id", "TEXT", true),
      col("plan_version", "INTEGER", true, "plan_version = 1"),
      col("plan_template_kind", "TEXT", true, in_list("plan_template_kind", vocab::plan_template_kind)),
      col("plan_identity_fingerprint", "TEXT", true, hash("plan_identity_fingerprint")),
      col("precondition_snapshot_hash", "TEXT", true, hash("precondition_snapshot_hash")),
      col("fingerprint_profile", "TEXT", true, "fingerprint_profile = 'restricted-jcs-sha256-v1'",
          "'restricted-jcs-sha256-v1'"),
      col("owner_type", "TEXT", true, in_list("owner_type", vocab::owner_type)),
      col("owner_id", "TEXT", true, "length(owner_id) BETWEEN 1 AND 128"),
      col("scope_kind", "TEXT", true, in_list("scope_kind", vocab::scope_kind)),
      col("manuscript_channel", "TEXT", false, nullable_in_list("manuscript_channel", vocab::manuscript_channel)),
      col("intent", "TEXT", true, in_list("intent", vocab::intent)),
      col("canonical_resource_identity_hash", "TEXT", true, hash("canonical_resource_identity_hash")),
      col("canonical_placement_identity_hash", "TEXT", true, hash("canonical_placement_identity_hash")),
      col("parent_shared_identity_hash", "TEXT", false, nullable_hash("parent_shared_identity_hash")),
      col("step_count", "INTEGER", true, "step_count BETWEEN 0 AND 32"),
      col("planner_version", "TEXT", true, "length(planner_version) BETWEEN 1 AND 64"),
      col("created_at", "TEXT", true, "length(created_at) BETWEEN 20 AND 40"),
  };
  return shapes;
}

// The defaults `'intended'`, `'unobserved'` and `'not-run'` together satisfy the first arm of the
// table CHECK in `steps_sql`, so an inserted row that leaves them out and sets no stamps starts in
// a valid state. Ordinals stop at 31 because a plan's `step_count` stops at 32 and counting starts
// from 0.
const std::vector<StepColumnShape>& step_columns() {
  static const std::vector<StepColumnShape> shapes = {
      col("step_id", "TEXT", false, hash("step_id"), std::nullopt, 1),
      col("plan_id", "TEXT", true),
      col("operation_id", "TEXT", true),
      col("step_ordinal", "INTEGER", true, "step_ordinal BETWEEN 0 AND 31"),
      col("step_kind", "TEXT", true, in_list("step_kind", vocab::step_kind)),
      col("step_scope", "TEXT", true, in_list("step_scope", vocab::step_scope)),
      col("step_version", "INTEGER", true, "step_version = 1"),
      col("is_required", "INTEGER", true, "is_required = 1", "1"),
      col("boundary", "TEXT", true, in_list("boundary", vocab::step_boundary), "'intended'"),
      col("effect_outcome", "TEXT", true, in_list("effect_outcome", vocab::effect_outcome), "'unobserved'"),
      col("readback_outcome", "TEXT", true, in_list("readback_outcome", vocab::readback_outcome), "'not-run'"),
      col("observed_identity_hash", "TEXT", false, nullable_hash("observed_identity_hash")),
      col("resource_record_id", "TEXT", false,
          "resource_record_id IS NULL OR length(resource_record_id) BETWEEN 1 AND 128"),
      col("effect_facts_schema_version", "INTEGER", true, "effect_facts_schema_version = 1", "1"),
      col("progress_revision", "INTEGER", true, "progress_revision >= 0", "0"),
      col("created_at", "TEXT", true, "length(created_at) BETWEEN 20 AND 40"),
      col("updated_at", "TEXT", true, "length(updated_at) BETWEEN 20 AND 40"),
      col("started_at", "TEXT", false),
      col("effect_observed_at", "TEXT", false),
      col("readback_verified_at", "TEXT", false),
      col("converged_at", "TEXT", false),
  };
  return shapes;
}

// The key is the pair of aggregate operation and channel, so one aggregate can hold one row for
// `literature_outline` and one for `dedicated_notes`. The default status `'assigned'` fits the
// table CHECK as long as the classification and next action stay NULL.
const std::vector<StepColumnShape>& child_columns() {
  static const std::vector<StepColumnShape> shapes = {
      col("aggregate_operation_id", "TEXT", true, {}, std::nullopt, 1),
      col("owner_type", "TEXT", true, "owner_type = 'literature'", "'literature'"),
      col("owner_id", "TEXT", true, "length(owner_id) BETWEEN 1 AND 128"),
      col("manuscript_channel", "TEXT", true, "manuscript_channel IN ('literature_outline', 'dedicated_notes')",
          std::nullopt, 2),
      col("current_operation_id", "TEXT", true),
      col("current_operation_scope_kind", "TEXT", true,
          in_list("current_operation_scope_kind", vocab::literature_child_scope_kind)),
      col("revision", "INTEGER", true, "revision >= 0", "0"),
      col("child_summary_status", "TEXT", true,
          in_list("child_summary_status", vocab::literature_child_summary_status), "'assigned'"),
      col("result_classification", "TEXT", false,
          nullable_in_list("result_classification", vocab::result_classification)),
      col("next_action", "TEXT", false, nullable_in_list("next_action", vocab::next_action)),
      col("default_readiness", "TEXT", true, in_list("default_readiness", vocab::default_readiness),
          "'not-verified'"),
      col("final_verification_outcome", "TEXT", true,
          in_list("final_verification_outcome", vocab::final_verification_outcome), "'not-run'"),
      col("original_cause_code", "TEXT", false,
          "original_cause_code IS NULL OR length(original_cause_code) BETWEEN 1 AND 128"),
      col("updated_at", "TEXT", true, "length(updated_at) BETWEEN 20 AND 40"),
  };
  return shapes;
}

// "  name TYPE [PRIMARY KEY] [NOT NULL] [DEFAULT d] [CHECK (c)]" lines; the composite key of the
// child projection is a table constraint instead.
std::string column_lines(const std::vector<StepColumnShape>& shapes, bool inline_primary_key) {
  // Every line ends with a comma, so the caller must append at least one table constraint or the
  // statement will not parse. For example, `step_version` becomes `step_version INTEGER NOT NULL
  // CHECK (step_version = 1),`.
  std::string out;
  for (const auto& c : shapes) {
    out += "  " + c.name + " " + c.type;
    // Callers with a composite key pass false, because SQLite refuses a table that has both a
    // column PRIMARY KEY and a table-level one.
    if (inline_primary_key && c.pk == 1) out += " PRIMARY KEY";
    if (c.not_null) out += " NOT NULL";
    if (c.default_value) out += " DEFAULT " + *c.default_value;
    if (!c.check.empty()) out += " CHECK (" + c.check + ")";
    out += ",\n";
  }
  return out;
}

// The first table CHECK ties scope, owner and channel together. A `channel` plan for owner
// `review` is accepted with channel `primary` and refused with `dedicated_notes`, while owner
// `literature` is the other way round. The second CHECK allows a plan with zero steps only when
// its intent is `recover`.
std::string plans_sql() {
  return "CREATE TABLE " + std::string(plans) + " (\n" + column_lines(plan_columns(), true) +
         "  CHECK ((scope_kind = 'channel' AND manuscript_channel IS NOT NULL AND ( (owner_type = 'literature' AND "
         "manuscript_channel IN ('literature_outline', 'dedicated_notes')) OR (owner_type <> 'literature' AND "
         "manuscript_channel = 'primary') )) OR (scope_kind = 'literature-aggregate' AND owner_type = 'literature' "
         "AND manuscript_channel IS NULL) OR (scope_kind = 'literature-child' AND owner_type = 'literature' AND "
         "manuscript_channel IN ('literature_outline', 'dedicated_notes'))),\n"
         "  CHECK (step_count > 0 OR intent = 'recover'),\n"
         "  FOREIGN KEY (operation_id) REFERENCES manuscript_provisioning_operation_attempts(operation_id)"
         " ON DELETE RESTRICT\n"
         ");\n";
}

// Each arm of the CHECK describes one boundary, and the timestamps accumulate from `started_at` to
// `converged_at`. SQLite tests the CHECK on every row write, so moving from `started` to
// `effect-observed` has to set the boundary, both outcomes, the identity hash and
// `effect_observed_at` in a single UPDATE. A readback such as `conflict` keeps the row at
// `started`. The two-column foreign key stops a step from naming a different operation than its
// plan does.
std::string steps_sql() {
  return "CREATE TABLE " + std::string(steps) + " (\n" + column_lines(step_columns(), true) +
         "  CHECK (\n"
         "    (boundary = 'intended' AND effect_outcome = 'unobserved' AND readback_outcome = 'not-run' AND "
         "observed_identity_hash IS NULL AND resource_record_id IS NULL AND started_at IS NULL AND effect_observed_at "
         "IS NULL AND readback_verified_at IS NULL AND converged_at IS NULL)\n"
         "    OR (boundary = 'started' AND ( (effect_outcome = 'unobserved' AND readback_outcome IN ( 'not-run', "
         "'wrong-type', 'identity-mismatch', 'containment-failed', 'conflict', 'unavailable' )) OR (effect_outcome = "
         "'no-effect-proven' AND readback_outcome = 'verified-absent') ) AND effect_observed_at IS NULL AND "
         "readback_verified_at IS NULL AND converged_at IS NULL AND started_at IS NOT NULL)\n"
         "    OR (boundary = 'effect-observed' AND effect_outcome IN ('created', 'reused', 'updated', 'preserved') AND "
         "readback_outcome = 'effect-observed' AND observed_identity_hash IS NOT NULL AND started_at IS NOT NULL AND "
         "effect_observed_at IS NOT NULL AND readback_verified_at IS NULL AND converged_at IS NULL)\n"
         "    OR (boundary = 'readback-verified' AND effect_outcome IN ('created', 'reused', 'updated', 'preserved') "
         "AND readback_outcome = 'verified' AND observed_identity_hash IS NOT NULL AND started_at IS NOT NULL AND "
         "effect_observed_at IS NOT NULL AND readback_verified_at IS NOT NULL AND converged_at IS NULL)\n"
         "    OR (boundary = 'converged' AND effect_outcome IN ('created', 'reused', 'updated', 'preserved') AND "
         "readback_outcome = 'verified' AND observed_identity_hash IS NOT NULL AND started_at IS NOT NULL AND "
         "effect_observed_at IS NOT NULL AND readback_verified_at IS NOT NULL AND converged_at IS NOT NULL)\n"
         "  ),\n"
         "  FOREIGN KEY (plan_id, operation_id) REFERENCES manuscript_provisioning_step_plans(plan_id, operation_id)"
         " ON DELETE RESTRICT\n"
         ");\n";
}

// Built under the temporary name because the old table still holds the final one and is the source
// of the copy. In unresolved rows the CHECK pairs each classification with one action: `retryable`
// with `retry` is accepted, `retryable` with `stop` is refused. A completed row also needs
// readiness `ready` and a final verification of `passed`.
std::string child_v41_sql() {
  return "CREATE TABLE " + std::string(child_states_v41) + " (\n" + column_lines(child_columns(), false) +
         "  PRIMARY KEY (aggregate_operation_id, manuscript_channel),\n"
         "  CHECK ((child_summary_status = 'assigned' AND result_classification IS NULL AND next_action IS NULL) OR "
         "(child_summary_status = 'terminal-completed' AND result_classification = 'completed' AND next_action = "
         "'none' AND default_readiness = 'ready' AND final_verification_outcome = 'passed') OR (child_summary_status "
         "= 'terminal-unresolved' AND ( (result_classification = 'retryable' AND next_action = 'retry') OR "
         "(result_classification = 'repair-required' AND next_action = 'repair') OR ( result_classification = "
         "'provisioning-recovery-required' AND next_action = 'recover' ) OR ( result_classification = "
         "'lifecycle-decision-required' AND next_action = 'lifecycle-decision' ) OR (result_classification = "
         "'blocked' AND next_action = 'stop') ) )),\n"
         "  FOREIGN KEY (aggregate_operation_id) REFERENCES manuscript_provisioning_operation_attempts(operation_id)"
         " ON DELETE RESTRICT,\n"
         "  FOREIGN KEY (current_operation_id) REFERENCES manuscript_provisioning_operation_attempts(operation_id)"
         " ON DELETE RESTRICT\n"
         ");\n";
}

// A row without a child operation falls back to the aggregate operation and takes the scope
// `literature-aggregate`; both expressions test the same column, so the id and its scope agree. A
// missing or `active` status becomes `assigned`, and `terminal-failed`, for instance, becomes
// `terminal-unresolved`. The migration has already refused a non-empty source table, so there the
// statement moves no rows but still proves that the columns line up.
const char* const child_copy_sql =
    "INSERT INTO manuscript_provisioning_literature_child_states_v41 (\n"
    "  aggregate_operation_id, owner_type, owner_id, manuscript_channel, current_operation_id,\n"
    "  current_operation_scope_kind, revision, child_summary_status, result_classification, next_action,\n"
    "  default_readiness, final_verification_outcome, original_cause_code, updated_at)\n"
    "SELECT aggregate_operation_id, owner_type, owner_id, manuscript_channel,\n"
    "  COALESCE(current_child_operation_id, aggregate_operation_id),\n"
    "  CASE WHEN current_child_operation_id IS NULL THEN 'literature-aggregate' ELSE current_child_scope_kind END,\n"
    "  revision,\n"
    "  CASE WHEN operation_status = 'terminal-completed' THEN 'terminal-completed'\n"
    "       WHEN operation_status IS NULL OR operation_status = 'active' THEN 'assigned'\n"
    "       ELSE 'terminal-unresolved' END,\n"
    "  result_classification, next_action, default_readiness, final_verification_outcome, original_cause_code,\n"
    "  updated_at\n"
    "FROM manuscript_provisioning_literature_child_states;\n";

// The drop has to come first, since the rename needs the final name to be free, and it also
// removes the old table's indexes. Running this before the copy would destroy the copy's source.
const char* const child_replace_sql =
    "DROP TABLE manuscript_provisioning_literature_child_states;\n"
    "ALTER TABLE manuscript_provisioning_literature_child_states_v41 RENAME TO "
    "manuscript_provisioning_literature_child_states;\n";

// The views refer to string literals and file-level constants, which live as long as the program,
// so the static list can hold them without owning the text.
struct StepIndex {
  std::string_view name;
  std::string_view table;
  std::vector<std::string_view> columns;
  bool unique;
};

// Among the unique entries, the one on `plan_id` and `operation_id` is more than a duplicate
// guard: SQLite requires a unique index on exactly the parent columns that the steps' composite
// foreign key refers to. The others allow one plan per operation, and within a plan one step per
// ordinal and one per scope and kind. The list drives both creation and verification.
const std::vector<StepIndex>& step_indexes() {
  static const std::vector<StepIndex> shapes = {
      {"uq_manuscript_provisioning_step_plan_operation", plans, {"operation_id"}, true},
      {"uq_manuscript_provisioning_step_plan_identity", plans, {"plan_id", "operation_id"}, true},
      {"idx_manuscript_provisioning_step_plan_owner", plans,
       {"owner_type", "owner_id", "manuscript_channel", "created_at"}, false},
      {"idx_manuscript_provisioning_step_plan_fingerprint", plans, {"plan_identity_fingerprint"}, false},
      {"uq_manuscript_provisioning_step_plan_ordinal", steps, {"plan_id", "step_ordinal"}, true},
      {"uq_manuscript_provisioning_step_plan_scope_kind", steps, {"plan_id", "step_scope", "step_kind"}, true},
      {"idx_manuscript_provisioning_step_operation_boundary", steps, {"operation_id", "boundary", "step_ordinal"},
       false},
      {"idx_manuscript_provisioning_step_plan_scope", steps, {"plan_id", "step_scope", "step_ordinal"}, false},
      {"idx_manuscript_provisioning_step_updated", steps, {"updated_at", "operation_id"}, false},
      {"idx_manuscript_provisioning_literature_child_current_operation", child_states_table, {"current_operation_id"},
       false},
      {"idx_manuscript_provisioning_literature_child_summary", child_states_table,
       {"child_summary_status", "updated_at"}, false},
  };
  return shapes;
}

// The statements carry no IF NOT EXISTS, so an index name already in use fails the batch instead
// of passing unnoticed. One result is `CREATE INDEX idx_manuscript_provisioning_step_updated ON
// manuscript_provisioning_step_progress(updated_at, operation_id);`.
std::string index_sql() {
  std::string out;
  for (const auto& index : step_indexes()) {
    out += index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
    out += std::string(index.name) + " ON " + std::string(index.table) + "(";
    for (std::size_t i = 0; i < index.columns.size(); ++i) {
      if (i > 0) out += ", ";
      out += index.columns[i];
    }
    out += ");\n";
  }
  return out;
}

// ---- CHECK clause comparison ----------------------------------------------------------------

bool is_word(char c) {
  // Used to find `check` as a whole word, so identifiers such as `recheck` or `check_time` do not
  // count as the keyword.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Outside single-quoted literals: drops white space and lowers letters; literals stay as written.
std::string normalize_clause(std::string_view clause) {
  // Only layout and letter case are evened out, so clauses that are logically equal but worded
  // differently remain different. For example, `Intent IN ('Retry', 'a''b')` becomes
  // `intentin('Retry','a''b')`.
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < clause.size();) {
    const char c = clause[i];
    if (c == '\'') {
      quoted = !quoted;  // a doubled quote toggles twice and so stays inside the literal
      out += c;
    } else if (quoted) {
      out += c;
    } else if (std::size_t blank = white_space_length_at(clause, i)) {
      // The blank may take up more than one byte, so the index moves by its full length and
      // `continue` skips the single step at the bottom of the loop.
      i += blank;
      continue;
    } else {
      out += core::ascii_lower(c);
    }
    ++i;
  }
  return out;
}

bool is_sql_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Every "CHECK (...)" clause of a CREATE TABLE text, normalised and sorted.
std::vector<std::string> check_clauses(std::string_view sql) {
  // Duplicates are kept and the result is sorted, so two tables compare equal when they hold the
  // same clauses the same number of times, whatever their order in the text. The table name plays
  // no part.
  std::vector<std::string> clauses;
  std::size_t i = 0;
  while (i + 5 <= sql.size()) {
    bool match = core::ascii_lower(sql.substr(i, 5)) == "check";
    // Both neighbouring characters are tested, with bounds checks for a match at the very start or
    // end of the text.
    if (!match || (i > 0 && is_word(sql[i - 1])) || (i + 5 < sql.size() && is_word(sql[i + 5]))) {
      ++i;
      continue;
    }
    // Between the word and its "(" only the blanks SQLite itself accepts between tokens.
    std::size_t j = i + 5;
    while (j < sql.size() && is_sql_blank(sql[j])) ++j;
    // Ends the whole scan, not just this match; the clauses collected so far are still sorted and
    // returned.
    if (j >= sql.size() || sql[j] != '(') break;
    // The opening parenthesis is already consumed here, which is why the depth starts at 1 and the
    // clause is recorded without its outer pair.
    std::size_t start = j + 1;
    int depth = 1;
    bool quoted = false;
    std::size_t k = start;
    for (; k < sql.size() && depth > 0; ++k) {
      char c = sql[k];
      // Parentheses inside a literal must not change the depth, otherwise a check such as `x =
      // ')'` would end too early.
      if (c == '\'') quoted = !quoted;
      else if (!quoted && c == '(') ++depth;
      else if (!quoted && c == ')') --depth;
    }
    if (depth != 0) break;
    // The loop leaves `k` one past the closing parenthesis. For `CHECK (a=1)`, `start` is 7 and
    // `k` is 11, so the length is 11 - 1 - 7 = 3 and the clause is `a=1`.
    clauses.push_back(normalize_clause(sql.substr(start, k - 1 - start)));
    // Scanning resumes after the clause, so its contents are not searched for the keyword again.
    i = k;
  }
  std::ranges::sort(clauses);
  return clauses;
}

// Applied to both the reported and the expected default, so `(0)` and `0` compare equal. A column
// without a default stays `nullopt` and never equals one whose default is present.
std::optional<std::string> normalize_default(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  v = core::trim_white_space_view(v);
  while (!v.empty() && v.front() == '(') v.remove_prefix(1);
  while (!v.empty() && v.back() == ')') v.remove_suffix(1);
  return core::ascii_lower(v);
}

// Changes ASCII letters only, which is enough for type names and foreign key actions; the expected
// values, such as `TEXT` and `RESTRICT`, are written in upper case.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::expected<bool, DbError> columns_match(Connection& conn, std::string_view table,
                                           const std::vector<StepColumnShape>& expected) {
  auto stmt = conn.prepare("PRAGMA table_info(" + sql_literal(table) + ")");
  if (!stmt) return std::unexpected(stmt.error());
  std::size_t i = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The table has more columns than expected; this test also keeps the next line from indexing
    // past the end.
    if (i >= expected.size()) return false;
    const auto& c = expected[i++];
    // In table_info, field 1 is the name, 2 the type, 3 the notnull flag, 4 the default and 5 the
    // key position. Names must match exactly, while the type is compared in upper case.
    if (stmt->column_text(1) != c.name || upper(stmt->column_text(2)) != c.type ||
        (stmt->column_int(3) != 0) != c.not_null || stmt->column_int(5) != c.pk ||
        normalize_default(stmt->column_opt_text(4)) != normalize_default(c.default_value))
      return false;
  }
  // Catches a table that matches as far as it goes but lacks trailing columns.
  return i == expected.size();
}

using ForeignKey = std::tuple<std::string, std::string, std::vector<std::pair<std::string, std::string>>>;

std::expected<std::vector<ForeignKey>, DbError> read_foreign_keys(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("PRAGMA foreign_key_list(" + sql_literal(table) + ")");
  if (!stmt) return std::unexpected(stmt.error());
  using Row = std::tuple<std::int64_t, std::int64_t, std::string, std::string, std::string, std::string>;
  std::vector<Row> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Fields 0 and 1 are the key's id and the pair's sequence, 2 the parent table, 3 and 4 the
    // child and parent columns, and 6 the ON DELETE action. Field 5, the ON UPDATE action, is not
    // read and so takes no part in the comparison.
    rows.emplace_back(stmt->column_int(0), stmt->column_int(1), stmt->column_text(2), stmt->column_text(3),
                      stmt->column_text(4), upper(stmt->column_text(6)));
  }
  // The tuple starts with id and then sequence, so sorting puts the pairs of one key next to each
  // other in declared order, which the grouping below depends on.
  std::ranges::sort(rows);
  std::vector<ForeignKey> keys;
  std::optional<std::int64_t> current;
  for (const auto& [id, seq, ref, from, to, on_delete] : rows) {
    // `current` starts empty, and an empty optional differs from every id, so the first row always
    // opens a key before `keys.back()` is used.
    if (current != id) {
      keys.emplace_back(ref, on_delete, std::vector<std::pair<std::string, std::string>>{});
      current = id;
    }
    std::get<2>(keys.back()).emplace_back(from, to);
  }
  // SQLite's key ids reflect its own numbering, so the keys are sorted by content; `step_tables`
  // sorts its expected keys in the same way.
  std::ranges::sort(keys);
  return keys;
}

// Columns and SQL are held as function pointers, so the CREATE text is built only when a
// verification asks for it.
struct TableShape {
  std::string_view table;
  const std::vector<StepColumnShape>& (*columns)();
  std::string (*create_sql)();
  std::vector<ForeignKey> foreign_keys;
};

// The child entry pairs the final table name with SQL that creates the temporary one. That works
// because verification takes only the CHECK clauses from this text, and the rename leaves those
// unchanged.
const std::vector<TableShape>& step_tables() {
  static const std::vector<TableShape> shapes = [] {
    std::vector<TableShape> s = {
        {plans, plan_columns, plans_sql, {{attempts_table, "RESTRICT", {{"operation_id", "operation_id"}}}}},
        {steps, step_columns, steps_sql, {{plans, "RESTRICT", {{"plan_id", "plan_id"}, {"operation_id", "operation_id"}}}}},
        {child_states_table, child_columns, child_v41_sql,
         {{attempts_table, "RESTRICT", {{"aggregate_operation_id", "operation_id"}}},
          {attempts_table, "RESTRICT", {{"current_operation_id", "operation_id"}}}}},
    };
    for (auto& shape : s) std::ranges::sort(shape.foreign_keys);
    return s;
  }();
  return shapes;
}

StepResult refusal(std::string_view reason, std::string_view stage) {
  return std::unexpected(new_schema_error(std::string(reason), std::string(stage), 41, std::nullopt,
                                          "v41 durable step progress migration rejected"));
}

}  // namespace

// False means the stored shape differs, and an error means it could not be read. The function does
// not look at the migration ledger or at user_version, which lets the migration call it before
// either has been written.
std::expected<bool, DbError> verify_provisioning_step_tables(Connection& conn) {
  for (const auto& shape : step_tables()) {
    auto ok = columns_match(conn, shape.table, shape.columns());
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return false;
  }
  for (const auto& shape : step_tables()) {
    auto sql = read_object_sql(conn, "table", shape.table);
    if (!sql) return std::unexpected(sql.error());
    // No stored SQL means no such table. Otherwise only the CHECK clauses are compared, since the
    // columns were covered by the loop above and the foreign keys follow below.
    if (!*sql || check_clauses(**sql) != check_clauses(shape.create_sql())) return false;
  }
  for (const auto& shape : step_tables()) {
    auto keys = read_foreign_keys(conn, shape.table);
    if (!keys) return std::unexpected(keys.error());
    if (*keys != shape.foreign_keys) return false;
  }
  for (const auto& index : step_indexes()) {
    auto list = read_index_list(conn, index.table);
    if (!list) return std::unexpected(list.error());
    auto entry = std::ranges::find(*list, index.name, &IndexListEntry::name);
    // Origin `c` marks an index made by a CREATE INDEX statement, as opposed to one SQLite builds
    // itself for a PRIMARY KEY or UNIQUE constraint.
    if (entry == list->end() || entry->unique != index.unique || entry->origin != "c") return false;
    auto stmt = conn.prepare("PRAGMA index_info(" + sql_literal(index.name) + ")");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> columns;
    auto read = for_each_row(*stmt, [&](Statement& r) {
      // Field 2 is the column name, which is NULL for a rowid or an expression. Skipping such an
      // entry leaves the list shorter than the expected one, so the comparison below fails.
      if (!r.column_is_null(2)) columns.push_back(r.column_text(2));
    });
    if (!read) return std::unexpected(read.error());
    // Order counts here: an index on the right columns in another sequence is a mismatch.
    if (!std::ranges::equal(columns, index.columns)) return false;
  }
  // The loop above shows that each expected index exists; this one shows that there are no further
  // ones. Indexes that SQLite created for primary keys have another origin and are left out.
  for (const auto& shape : step_tables()) {
    auto list = read_index_list(conn, shape.table);
    if (!list) return std::unexpected(list.error());
    std::vector<std::string> found, expected;
    for (const auto& entry : *list)
      if (entry.origin == "c") found.push_back(entry.name);
    for (const auto& index : step_indexes())
      if (index.table == shape.table) expected.emplace_back(index.name);
    std::ranges::sort(found);
    std::ranges::sort(expected);
    if (found != expected) return false;
  }
  auto leftover = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name=?1", {std::string(child_states_v41)});
  if (!leftover) return std::unexpected(leftover.error());
  return *leftover == 0;
}

// Needs the ledger row for version 41, so it can succeed only after the migration has written it.
std::expected<bool, DbError> verify_provisioning_step_progress_schema(Connection& conn) {
  auto v40 = verify_provisioning_operation_state_schema(conn, false);
  // Returning the result as it is passes on both a read error and a plain false.
  if (!v40 || !*v40) return v40;
  auto tables = verify_provisioning_step_tables(conn);
  if (!tables || !*tables) return tables;
  auto exact = conn.query_int("SELECT COUNT(*) FROM schema_migrations WHERE version=?1 AND name=?2",
                              {std::int64_t{41}, std::string(migration_name)});
  if (!exact) return std::unexpected(exact.error());
  auto by_name =
      conn.query_int("SELECT COUNT(*) FROM schema_migrations WHERE name=?1", {std::string(migration_name)});
  if (!by_name) return std::unexpected(by_name.error());
  // Two counts are needed to rule out the same name under another version: rows for 41 and 42 with
  // this name would give 1 and 2, and so false.
  return *exact == 1 && *by_name == 1;
}

// Begins and commits no transaction itself, so once the first table is created, undoing a run that
// fails later is up to the caller. All source checks come before the first write, and a refusal
// there leaves the schema as it was.
std::expected<void, StepProgressMigrationError> migrate_provisioning_step_progress_schema(Connection& conn) {
  using E = StepProgressMigrationError;
  auto fail = [](std::string_view reason, std::string_view stage) { return std::unexpected(E{reason, stage}); };
  auto version = read_user_version(conn);
  if (!version) return fail("source-schema-invalid", "source-version-read");
  // Exactly 40 is required, so a database already at 41 is refused and not migrated twice.
  if (*version != 40) return fail("source-version-unsupported", "source-version-check");
  auto source = verify_provisioning_operation_state_schema(conn, true);
  if (!source || !*source) return fail("source-schema-invalid", "source-schema-validator");
  // Rows in even one of these four tables stop the migration.
  for (const char* table : {attempts_table, claims_table, child_states_table, outbox_table}) {
    auto n = conn.query_int("SELECT COUNT(*) FROM " + std::string(table));
    if (!n) return fail("source-schema-invalid", "source-operation-state-count");
    if (*n != 0) return fail("source-operation-state-nonempty", "source-operation-state-nonempty");
  }
  // The order from here on matters: the copy needs the temporary table, the replace drops the
  // copy's source, and two of the indexes sit on the child table's final name. Creating those
  // before the replace would aim them at the old table.
  if (!conn.execute_batch(plans_sql())) return fail("migration-failed", "plan-table-create");
  if (!conn.execute_batch(steps_sql())) return fail("migration-failed", "step-table-create");
  if (!conn.execute_batch(child_v41_sql())) return fail("migration-failed", "child-temp-table-create");
  if (!conn.execute_batch(child_copy_sql)) return fail("migration-failed", "child-mechanical-copy");
  if (!conn.execute_batch(child_replace_sql)) return fail("migration-failed", "child-table-replace");
  if (!conn.execute_batch(index_sql())) return fail("migration-failed", "target-index-create");
  // Reads the result back before the ledger and the version are written, so neither records a
  // shape that failed the check.
  auto structure = verify_provisioning_step_tables(conn);
  if (!structure || !*structure) return fail("target-schema-invalid", "transaction-structure-readback");
  if (!conn.execute("INSERT INTO schema_migrations(version, name) VALUES (?1, ?2)",
                    {std::int64_t{41}, std::string(migration_name)}))
    return fail("migration-failed", "migration-ledger-write");
  if (!set_user_version(conn, 41)) return fail("migration-failed", "user-version-write");
  // This check reports rows whose parent is missing whether or not foreign key enforcement is
  // switched on for the connection.
  auto violations = conn.query_int("SELECT COUNT(*) FROM pragma_foreign_key_check");
  if (!violations || *violations != 0) return fail("target-schema-invalid", "foreign-key-check");
  return {};
}

// Turns the reason and stage of a failure into the schema error that the step result carries,
// tagged with version 41.
StepResult migration_41(Connection& conn) {
  auto r = migrate_provisioning_step_progress_schema(conn);
  if (!r) return refusal(r.error().reason, r.error().stage);
  return {};
}

}  // namespace db::schema

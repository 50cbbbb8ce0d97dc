// Migration 54: the structured state of each review, and its check.
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/steps.h"
#include "db/schema/table_def.h"

namespace db::schema {
namespace {

constexpr std::string_view descriptor_rule = "CHECK (descriptor_identity = 'review/primary/' || review_type || '/v1')";
constexpr std::string_view outline_json_rule = "CHECK (json_valid(outline_sections_json))";

const TableDef review_structured_states = {
    "review_structured_states",
    {{"review_id", "TEXT PRIMARY KEY CHECK (length(review_id) > 0)"},
     {"review_type",
      "TEXT NOT NULL CHECK (review_type IN ('stage','periodic','experiment_comparison','literature_comparison','custom'))"},
     {"descriptor_identity",
      "TEXT NOT NULL CHECK (descriptor_identity IN ('review/primary/stage/v1','review/primary/periodic/v1',"
      "'review/primary/experiment_comparison/v1','review/primary/literature_comparison/v1','review/primary/custom/v1'))"},
     {"outline_sections_json", "TEXT NOT NULL CHECK (json_valid(outline_sections_json))"},
     {"structured_revision", "INTEGER NOT NULL DEFAULT 0 CHECK (structured_revision >= 0)"},
     {"created_at", "TEXT NOT NULL"},
     {"updated_at", "TEXT NOT NULL"}},
    {descriptor_rule},
    {},
};

}  // namespace

StepResult migration_54(Connection& conn) {
  const Step step{"review-structured-state-canonical-authority", 54, "review_structured_states"};
  return run_step_batch(conn, step,
                        create_table_sql(review_structured_states, IfNotExists::yes) +
                            "INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (54, "
                            "'review_structured_state_canonical_authority');\n");
}

std::expected<bool, DbError> probe_review_structured_state_schema_v54(Connection& conn) {
  auto exact = table_has_exact_columns(conn, review_structured_states.name, review_structured_states.column_names());
  if (!exact) return std::unexpected(exact.error());
  auto ledger = conn.query_int(
      "SELECT COUNT(*) FROM schema_migrations WHERE version = 54 AND name = 'review_structured_state_canonical_authority'");
  if (!ledger) return std::unexpected(ledger.error());
  auto sql = conn.query_value("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'review_structured_states'");
  if (!sql) return std::unexpected(sql.error());
  std::string text;
  if (*sql) {
    if (auto* s = std::get_if<std::string>(&**sql)) text = *s;
  }
  return *exact && *ledger == 1 && text.find(descriptor_rule) != std::string::npos &&
         text.find(outline_json_rule) != std::string::npos;
}

}  // namespace db::schema

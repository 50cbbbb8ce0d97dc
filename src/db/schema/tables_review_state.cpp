// Migration 54: the structured state of each review, and its check.
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/steps.h"
#include "db/schema/table_def.h"

namespace db::schema {
namespace {

// Defines the table for structured review state, creates it together with its ledger row, and
// checks that a database really has it. This rule derives the one permitted identity from the
// type: 'stage' gives 'review/primary/stage/v1', so pairing 'stage' with the 'custom' identity is
// refused even though each value passes its own column list. The probe searches the stored table
// text for the same expression, so even a change of spacing here must be repeated there.
constexpr std::string_view descriptor_rule = "CHECK (descriptor_identity = 'review/primary/' || review_type || '/v1')";

// A new review type has to be added to both IN lists, in the spelling the descriptor rule
// produces. json_valid accepts any well-formed JSON, so the column does not enforce an array.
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
  // With IF NOT EXISTS and OR IGNORE, running the batch again leaves an existing table and ledger
  // row as they are.
  return run_step_batch(conn, step,
                        create_table_sql(review_structured_states, IfNotExists::yes) +
                            "INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (54, "
                            "'review_structured_state_canonical_authority');\n");
}

// The table, its seven named columns (others are not looked at), the ledger row, and the two
// rules in the stored text; each query only once the one before holds.
std::expected<bool, DbError> probe_review_structured_state_schema_v54(Connection& conn) {
  auto table =
      conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='review_structured_states'");
  // A failed query is passed on as an error, while false means the query worked and the schema did
  // not match.
  if (!table) return std::unexpected(table.error());
  if (*table != 1) return false;
  auto columns = conn.query_int(
      "SELECT COUNT(*) FROM pragma_table_info('review_structured_states') WHERE name IN ('review_id','review_type',"
      "'descriptor_identity','outline_sections_json','structured_revision','created_at','updated_at')");
  if (!columns) return std::unexpected(columns.error());
  if (*columns != 7) return false;
  auto ledger = conn.query_int(
      "SELECT COUNT(*) FROM schema_migrations WHERE version=54 AND name='review_structured_state_canonical_authority'");
  if (!ledger) return std::unexpected(ledger.error());
  if (*ledger != 1) return false;
  auto sql = conn.query_value("SELECT sql FROM sqlite_master WHERE type='table' AND name='review_structured_states'");
  if (!sql) return std::unexpected(sql.error());
  std::string text;
  // No row, a null or a non-text value leaves text empty, so both searches below fail and the
  // answer is false, not an error.
  if (*sql) {
    if (auto* s = std::get_if<std::string>(&**sql)) text = *s;
  }
  // SQLite keeps the CREATE TABLE text with its inner spacing, which is what makes a plain
  // substring search work.
  return text.find("descriptor_identity = 'review/primary/' || review_type || '/v1'") != std::string::npos &&
         text.find("json_valid(outline_sections_json)") != std::string::npos;
}

}  // namespace db::schema

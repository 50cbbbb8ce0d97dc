// Migration 59 and the planning-relation checks of experiments and experiment_runs.
#include "db/schema/experiment_planning_relation.h"

#include <optional>
#include <vector>

#include "core/text.h"
#include "db/column_reader.h"
#include "db/schema/experiment_six_field.h"
#include "db/schema/migrations.h"
#include "db/schema/steps.h"

namespace db::schema {
namespace {

constexpr std::string_view relation_work_table = "experiments_vx15_d4_relation";
constexpr std::string_view task_foreign_key = ",\n  FOREIGN KEY (task_id) REFERENCES tasks(id)";

// Derives the text from the six-field CREATE statement instead of keeping a second copy, so a
// change to that statement also changes which shape is accepted here and what migration 59
// creates.
std::string expected_experiments_sql(bool without_task_foreign_key) {
  std::string sql(six_field_experiments_table_sql());
  for (std::size_t at = sql.find(six_field_work_table); at != std::string::npos;
       at = sql.find(six_field_work_table, at))
    sql.replace(at, six_field_work_table.size(), "experiments");
  if (without_task_foreign_key) {
    // The fragment begins with the comma that ends the previous column, so erasing it leaves no
    // trailing comma in the list. To be found it must match the six-field text byte for byte, line
    // break and indent included.
    if (std::size_t at = sql.find(task_foreign_key); at != std::string::npos) sql.erase(at, task_foreign_key.size());
  }
  return sql;
}

std::expected<void, DbError> check_relation_columns(Connection& conn, std::string_view table) {
  // The count reaches 2 only when both columns exist and each is nullable TEXT with no default; a
  // wrong type on one gives 1 and an error.
  auto n = conn.query_int("SELECT COUNT(*) FROM pragma_table_info('" + std::string(table) +
                          "') WHERE name IN ('route_id','task_id') AND upper(type)='TEXT' AND [notnull]=0 AND "
                          "dflt_value IS NULL");
  if (!n) return std::unexpected(n.error());
  if (*n != 2) return std::unexpected(invalid_query_error());
  return {};
}

// in_literal carries over from one character to the next. A doubled quote inside a literal flips
// it twice and leaves it as it was. CREATE TABLE "Runs" (tag TEXT DEFAULT 'A b'); becomes
// createtableruns(tagtextdefault'A b').
void append_normalized(std::string& out, char32_t c, bool& in_literal) {
  if (c == U'\'') {
    in_literal = !in_literal;
    out += '\'';
    return;
  }
  if (!in_literal) {
    if (core::is_white_space(c) || c == U'"' || c == U';') return;
    if (c < 0x80) c = static_cast<char32_t>(core::ascii_lower(static_cast<char>(c)));
  }
  out += core::encode_utf8(std::u32string_view(&c, 1));
}

}  // namespace

std::string normalize_schema_sql(std::string_view sql) {
  std::string out;
  bool in_literal = false;
  if (auto decoded = core::decode_utf8(sql)) {
    for (char32_t c : *decoded) append_normalized(out, c, in_literal);
  } else {
    // Not valid UTF-8: apply the ASCII rules byte by byte and keep every other byte.
    for (unsigned char b : sql) {
      // A byte of 0x80 or above passed on as a code point would be encoded again as two bytes, so
      // it is copied raw.
      if (b < 0x80) {
        append_normalized(out, b, in_literal);
      } else {
        out += static_cast<char>(b);
      }
    }
  }
  return out;
}

std::expected<void, DbError> inspect_experiments_planning_relation_shape(Connection& conn,
                                                                         bool without_task_foreign_key) {
  auto stored = conn.query_value("SELECT sql FROM sqlite_master WHERE type='table' AND name='experiments'");
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(DbError{101 /* SQLITE_DONE */, std::string(query_returned_no_rows)});
  const auto* text = std::get_if<std::string>(&**stored);
  if (!text) return std::unexpected(column_type_error());
  // Both sides are normalised because SQLite stores the name in double quotes after ALTER TABLE
  // RENAME, while the expected text has none.
  if (normalize_schema_sql(*text) != normalize_schema_sql(expected_experiments_sql(without_task_foreign_key)))
    return std::unexpected(invalid_query_error());
  if (auto r = check_relation_columns(conn, "experiments"); !r) return r;
  // experiment_runs has no text comparison, so these two columns are the only part of it checked.
  return check_relation_columns(conn, "experiment_runs");
}

std::expected<void, DbError> check_planning_relation_migration_state(Connection& conn) {
  if (auto r = inspect_experiments_planning_relation_shape(conn, true); !r) return r;
  auto n = conn.query_int("SELECT COUNT(*) FROM schema_migrations WHERE version=59");
  if (!n) return std::unexpected(n.error());
  if (*n != 1) return std::unexpected(invalid_query_error());
  return {};
}

std::expected<void, DbError> verify_planning_relation_integrity(Connection& conn) {
  auto quick = conn.query_value("PRAGMA quick_check");
  if (!quick) return std::unexpected(quick.error());
  if (!*quick) return std::unexpected(DbError{101 /* SQLITE_DONE */, std::string(query_returned_no_rows)});
  const auto* verdict = std::get_if<std::string>(&**quick);
  if (!verdict || *verdict != "ok") return std::unexpected(invalid_query_error());
  // Gives one row per violation in the whole database, so having no row is the passing result.
  auto violation = conn.query_value("PRAGMA foreign_key_check");
  if (!violation) return std::unexpected(violation.error());
  if (*violation) return std::unexpected(invalid_query_error());
  return {};
}

std::expected<void, DbError> apply_planning_relation_migration(Connection& conn) {
  // Read first, since DROP TABLE also drops the indexes and triggers of experiments.
  auto saved = read_experiments_dependent_sql(conn);
  if (!saved) return std::unexpected(saved.error());
  std::string create = expected_experiments_sql(true);
  constexpr std::string_view head = "CREATE TABLE experiments";
  if (std::size_t at = create.find(head); at != std::string::npos)
    create.replace(at, head.size(), "CREATE TABLE " + std::string(relation_work_table));
  if (auto r = conn.execute_batch(create); !r) return r;
  const std::string work(relation_work_table);
  // SELECT * copies by position, so the old table must have the same columns in the same order as
  // the new one. The drop comes before the rename to free the name.
  if (auto r = conn.execute_batch("INSERT INTO " + work + " SELECT * FROM experiments; DROP TABLE experiments; ALTER TABLE " +
                                  work + " RENAME TO experiments;");
      !r)
    return r;
  for (const std::string& sql : *saved) {
    if (auto r = conn.execute_batch(sql); !r) return r;
  }
  if (auto r = conn.execute_batch(
          "INSERT INTO schema_migrations(version,name) VALUES (59,'experiment_current_planning_relations')");
      !r)
    return r;
  // Runs after the ledger insert because it requires exactly one row for version 59.
  if (auto r = check_planning_relation_migration_state(conn); !r) return r;
  return verify_planning_relation_integrity(conn);
}

StepResult migration_59(Connection& conn) {
  if (auto r = apply_planning_relation_migration(conn); !r)
    return std::unexpected(migration_failed(Step{"v59-fresh-relation-contract", 59, "experiments"}, r.error()));
  return {};
}

}  // namespace db::schema

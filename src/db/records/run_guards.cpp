#include "db/records/run_guards.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "db/records/records.h"
#include "db/records/row_json.h"

namespace db::records {
namespace {

// A run owns a file reference or binding whose owner_type is exactly "experimentRun".
constexpr std::string_view run_owner_type = "experimentRun";

}  // namespace

std::expected<std::optional<Statement>, std::string> read_first_row(Connection& conn, std::string_view sql,
                                                                    const Value& key) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error().message);
  if (auto r = stmt->bind(1, key); !r) return std::unexpected(r.error().message);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::optional<Statement>();
  return std::optional<Statement>(std::move(*stmt));
}

std::expected<std::int64_t, std::string> read_integer_column(const Statement& stmt, int i) {
  if (stmt.column_type(i) == SQLITE_INTEGER) return stmt.column_int(i);
  return std::unexpected("column " + stmt.column_name(i) + " is not an integer");
}

std::expected<std::string, std::string> read_text_column(const Statement& stmt, int i) {
  switch (stmt.column_type(i)) {
    case SQLITE_TEXT: return stmt.column_text(i);
    case SQLITE_NULL: return std::unexpected("column " + stmt.column_name(i) + " is NULL");
    default: return std::unexpected("column " + stmt.column_name(i) + " is not text");
  }
}

std::expected<std::optional<std::string>, std::string> read_optional_text_column(const Statement& stmt, int i) {
  if (stmt.column_is_null(i)) return std::optional<std::string>();
  auto text = read_text_column(stmt, i);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

GuardResult require_experiment_run_parent(Connection& conn, const Value& experiment_id, std::string_view project_id) {
  auto row = read_first_row(conn, "SELECT project_id, deleted_at FROM experiments WHERE id = ?1", experiment_id);
  auto fail = [](const std::string& e) { return std::unexpected("failed to validate ExperimentRun parent state: " + e); };
  if (!row) return fail(row.error());
  if (!*row) return std::unexpected(std::string("EXPERIMENT_RUN_PARENT_NOT_FOUND"));
  auto project = read_text_column(**row, 0);
  if (!project) return fail(project.error());
  auto deleted_at = read_optional_text_column(**row, 1);
  if (!deleted_at) return fail(deleted_at.error());
  // The project is compared before the deletion mark.
  if (*project != project_id) return std::unexpected(std::string("EXPERIMENT_RUN_PROJECT_MISMATCH"));
  if (*deleted_at) return std::unexpected(std::string("EXPERIMENT_RUN_PARENT_DELETED"));
  return {};
}

GuardResult require_active_run(Connection& conn, const Value& run_id) {
  auto row = read_first_row(conn, "SELECT experiment_id, project_id, deleted_at FROM experiment_runs WHERE id = ?1", run_id);
  auto fail = [](const std::string& e) { return std::unexpected("failed to validate ExperimentRun state: " + e); };
  if (!row) return fail(row.error());
  if (!*row) return std::unexpected(std::string("EXPERIMENT_RUN_NOT_FOUND"));
  auto experiment = read_text_column(**row, 0);
  if (!experiment) return fail(experiment.error());
  auto project = read_text_column(**row, 1);
  if (!project) return fail(project.error());
  auto deleted_at = read_optional_text_column(**row, 2);
  if (!deleted_at) return fail(deleted_at.error());
  if (*deleted_at) return std::unexpected(std::string("EXPERIMENT_RUN_DELETED"));
  return require_experiment_run_parent(conn, Value(*experiment), *project);
}

GuardResult require_active_experiment_run(Connection& conn, std::string_view run_id) {
  return require_active_run(conn, Value(std::string(run_id)));
}

GuardResult require_experiment_run_owner_active(Connection& conn, std::string_view table, const Value& id) {
  if (table == "result_metrics") {
    auto row = read_first_row(conn, "SELECT run_id FROM result_metrics WHERE id = ?1", id);
    auto fail = [](const std::string& e) { return std::unexpected("failed to resolve ResultMetric Run owner: " + e); };
    if (!row) return fail(row.error());
    if (!*row) return {};
    auto run_id = read_text_column(**row, 0);
    if (!run_id) return fail(run_id.error());
    return require_active_run(conn, Value(*run_id));
  }
  if (table == "file_refs" || table == "manuscript_bindings") {
    const std::string sql = "SELECT owner_type, owner_id FROM " + std::string(table) + " WHERE id = ?1";
    auto row = read_first_row(conn, sql, id);
    auto fail = [&](const std::string& e) {
      return std::unexpected("failed to resolve " + std::string(table) + " owner: " + e);
    };
    if (!row) return fail(row.error());
    if (!*row) return {};
    auto owner_type = read_text_column(**row, 0);
    if (!owner_type) return fail(owner_type.error());
    auto owner_id = read_text_column(**row, 1);
    if (!owner_id) return fail(owner_id.error());
    if (*owner_type != run_owner_type) return {};
    return require_active_run(conn, Value(*owner_id));
  }
  return {};
}

GuardResult require_payload_run_owner_active(Connection& conn, std::string_view table, const nlohmann::json& record) {
  // A member that is absent or null names no run; any other value is looked up exactly as it
  // will be bound, since a number is stored as its text in these TEXT columns.
  auto bound_member = [&](const char* key) -> std::optional<Value> {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    return json_to_sql_value(*it);
  };
  if (table == "file_refs" || table == "manuscript_bindings") {
    auto type = record.find("owner_type");
    if (type == record.end() || !type->is_string() || type->get_ref<const std::string&>() != run_owner_type) return {};
    if (auto owner = bound_member("owner_id")) return require_active_run(conn, *owner);
    return {};
  }
  if (table == "result_metrics") {
    if (auto run = bound_member("run_id")) return require_active_run(conn, *run);
  }
  return {};
}

}  // namespace db::records

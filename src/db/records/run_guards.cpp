/*
 * Decides whether a record tied to an experiment run may be written, by walking from the record to
 * its run and from the run to its parent experiment. The two owner guards take the run id from a
 * stored row or from a JSON payload and hand it to require_active_run, which reads the run and
 * passes its stored experiment and project on to require_experiment_run_parent. A refusal is
 * either a bare upper-case code or a "failed to ..." text that carries the read error. Nothing is
 * cached, so each call sees the rows as they are at that moment.
 */
#include "db/records/run_guards.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "db/records/records.h"
#include "db/records/row_json.h"

namespace db::records {
namespace {

// A run owns a file reference or binding whose owner_type is exactly "experimentRun".
constexpr std::string_view run_owner_type = "experimentRun";

// The first row of `sql` as texts, one per entry of `nullable` (a nullable column may be NULL,
// absent here); no row at all is none. The error is the first column's or the query's message.
using TextRow = std::vector<std::optional<std::string>>;
// Entry i of `nullable` describes column i of the SELECT, so both must have the same order:
// {false, false, true} demands text in columns 0 and 1 and lets column 2 be NULL. A `false` entry
// is filled whenever a row is returned, which is why callers dereference it untested.
std::expected<std::optional<TextRow>, std::string> first_row_texts(Connection& conn, std::string_view sql,
                                                                   const Value& key,
                                                                   std::initializer_list<bool> nullable) {
  auto row = read_first_row(conn, sql, key);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<TextRow>();
  // The texts are owned strings because the statement ends with this function, before the caller
  // reads them.
  TextRow texts;
  int i = 0;
  for (bool may_be_null : nullable) {
    std::expected<std::optional<std::string>, std::string> text =
        may_be_null ? read_optional_text_column(**row, i) : read_text_column(**row, i);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
    ++i;
  }
  return std::optional<TextRow>(std::move(texts));
}

}  // namespace

// The statement is moved out still standing on its row, so the caller can read columns without
// stepping. Further rows are not looked at, which suits a lookup by id.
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
  // The storage class is tested first because SQLite would otherwise convert quietly, text such as
  // 'abc' reading as 0.
  if (stmt.column_type(i) == SQLITE_INTEGER) return stmt.column_int(i);
  return std::unexpected("column " + stmt.column_name(i) + " is not an integer");
}

std::expected<std::string, std::string> read_text_column(const Statement& stmt, int i) {
  // A stored number is refused too, where SQLite itself would hand it out as text.
  switch (stmt.column_type(i)) {
    case SQLITE_TEXT: return stmt.column_text(i);
    case SQLITE_NULL: return std::unexpected("column " + stmt.column_name(i) + " is NULL");
    default: return std::unexpected("column " + stmt.column_name(i) + " is not text");
  }
}

std::expected<std::optional<std::string>, std::string> read_optional_text_column(const Statement& stmt, int i) {
  // NULL has to be taken out first, since read_text_column reports it as an error.
  if (stmt.column_is_null(i)) return std::optional<std::string>();
  auto text = read_text_column(stmt, i);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

GuardResult require_experiment_run_parent(Connection& conn, const Value& experiment_id, std::string_view project_id) {
  auto row = first_row_texts(conn, "SELECT project_id, deleted_at FROM experiments WHERE id = ?1", experiment_id,
                             {false, true});
  if (!row) return std::unexpected("failed to validate ExperimentRun parent state: " + row.error());
  if (!*row) return std::unexpected(std::string("EXPERIMENT_RUN_PARENT_NOT_FOUND"));
  const TextRow& columns = **row;
  // The project is compared before the deletion mark.
  if (*columns[0] != project_id) return std::unexpected(std::string("EXPERIMENT_RUN_PROJECT_MISMATCH"));
  // The mark counts by being non-NULL; even an empty text means deleted.
  if (columns[1]) return std::unexpected(std::string("EXPERIMENT_RUN_PARENT_DELETED"));
  return {};
}

GuardResult require_active_run(Connection& conn, const Value& run_id) {
  auto row = first_row_texts(conn, "SELECT experiment_id, project_id, deleted_at FROM experiment_runs WHERE id = ?1",
                             run_id, {false, false, true});
  if (!row) return std::unexpected("failed to validate ExperimentRun state: " + row.error());
  if (!*row) return std::unexpected(std::string("EXPERIMENT_RUN_NOT_FOUND"));
  const TextRow& columns = **row;
  if (columns[2]) return std::unexpected(std::string("EXPERIMENT_RUN_DELETED"));
  // The run's own stored parent and project are checked, so a run whose project differs from its
  // experiment's is refused as a mismatch.
  return require_experiment_run_parent(conn, Value(*columns[0]), *columns[1]);
}

GuardResult require_active_experiment_run(Connection& conn, std::string_view run_id) {
  return require_active_run(conn, Value(std::string(run_id)));
}

// Looks at the owner as stored before the write, so a record cannot be moved away from an inactive
// run by naming another owner in the payload.
GuardResult require_experiment_run_owner_active(Connection& conn, std::string_view table, const Value& id) {
  if (table == "result_metrics") {
    auto row = first_row_texts(conn, "SELECT run_id FROM result_metrics WHERE id = ?1", id, {false});
    if (!row) return std::unexpected("failed to resolve ResultMetric Run owner: " + row.error());
    // Without a stored row there is no previous owner to protect; the payload guard covers the new
    // one.
    if (!*row) return {};
    return require_active_run(conn, Value(*(**row)[0]));
  }
  if (table == "file_refs" || table == "manuscript_bindings") {
    // A table name cannot be a bound parameter; here it is one of the two literals just compared.
    const std::string sql = "SELECT owner_type, owner_id FROM " + std::string(table) + " WHERE id = ?1";
    auto row = first_row_texts(conn, sql, id, {false, false});
    if (!row) return std::unexpected("failed to resolve " + std::string(table) + " owner: " + row.error());
    if (!*row) return {};
    const TextRow& columns = **row;
    if (*columns[0] != run_owner_type) return {};
    return require_active_run(conn, Value(*columns[1]));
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

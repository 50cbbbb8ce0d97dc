/*
 * Turns one JSON record into a single INSERT that becomes an UPDATE when the id exists, after a
 * chain of checks that can each stop it with a text. save_record resolves the column list, binds
 * the id once, then runs the lifecycle, row, owner, identity and channel checks in that order, so
 * the first refusal decides the error. The write comes last, in upsert, and a refused record does
 * not reach it. Identity columns are handled twice: the checks demand that the payload repeats the
 * stored text, and the upsert leaves them out of its assignments.
 */
#include "db/records/save_record.h"

#include <nlohmann/json.hpp>

#include "db/records/allow_list.h"
#include "db/records/channel_rule.h"
#include "db/records/row_checks.h"
#include "db/records/row_json.h"
#include "db/records/run_guards.h"

namespace db::records {
namespace {

using Result = std::expected<void, std::string>;

Result refuse(std::string text) { return std::unexpected(std::move(text)); }

// Protected columns are written when a row is inserted but left out of the assignments on
// conflict, so the stored value stays. For example, project_id is protected in experiment_runs but
// not in experiments.
bool is_protected(std::string_view table, std::string_view column) {
  if (!is_experiment_table(table)) return false;
  if (column == "created_local_date" || column == "created_local_time" || column == "workspace_title_identity")
    return true;
  return table == "experiment_runs" && (column == "experiment_id" || column == "project_id");
}

// The pointer leads into `record` and holds only while that object lives unchanged. Absent, null
// and non-string members all give nullptr.
const std::string* string_member(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const std::string* non_empty_string_member(const nlohmann::json& record, const char* key) {
  const std::string* s = string_member(record, key);
  return s && !s->empty() ? s : nullptr;
}

// An absent member counts as different, so saving over a stored experiment or run must send its
// identity columns again.
bool member_equals(const nlohmann::json& record, const char* key, const std::string& stored) {
  const std::string* s = string_member(record, key);
  return s && *s == stored;
}

// Soft deletion of experiments and runs belongs to their lifecycle commands.
Result require_lifecycle_unchanged(Connection& conn, std::string_view table, const Value& id,
                                   const nlohmann::json& record) {
  constexpr std::string_view refused =
      "ordinary save cannot change Experiment lifecycle state; use experimentRunLifecycleService";
  auto fail = [](const std::string& e) { return refuse("failed to validate Experiment lifecycle state: " + e); };
  // The stored mark is read before the payload is looked at: a soft-deleted row refuses every
  // ordinary save, including one whose deleted_at is null and would bring it back.
  auto row = read_first_row(conn, "SELECT deleted_at FROM " + std::string(table) + " WHERE id = ?1", id);
  if (!row) return fail(row.error());
  if (*row) {
    auto deleted_at = read_optional_text_column(**row, 0);
    if (!deleted_at) return fail(deleted_at.error());
    if (*deleted_at) return refuse(std::string(refused));
  }
  // This also holds for a new record, which cannot be inserted already deleted. An explicit null
  // passes.
  if (auto it = record.find("deleted_at"); it != record.end() && !it->is_null()) return refuse(std::string(refused));
  return {};
}

// Reads the named text columns of the row with this id; nullopt when there is none.
std::expected<std::optional<std::vector<std::string>>, std::string> read_identity(Connection& conn, std::string_view sql,
                                                                                  const Value& id, int columns) {
  // `columns` must match the SELECT list. A NULL or non-text column is an error, so a returned
  // vector has exactly that many entries and callers may index it directly.
  auto row = read_first_row(conn, sql, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::vector<std::string>>();
  std::vector<std::string> values;
  for (int i = 0; i < columns; ++i) {
    auto text = read_text_column(**row, i);
    if (!text) return std::unexpected(text.error());
    values.push_back(std::move(*text));
  }
  return std::optional<std::vector<std::string>>(std::move(values));
}

Result require_experiment_identity_unchanged(Connection& conn, const Value& id, const nlohmann::json& record) {
  auto stored = read_identity(
      conn, "SELECT created_local_date, created_local_time, workspace_title_identity FROM experiments WHERE id = ?1", id,
      3);
  if (!stored) return refuse("failed to validate Experiment creation local time: " + stored.error());
  // A new experiment has no stored identity yet, so its payload sets it.
  if (!*stored) return {};
  const auto& v = **stored;
  if (!member_equals(record, "created_local_date", v[0]) || !member_equals(record, "created_local_time", v[1]))
    return refuse("immutable Experiment creation-local-time column cannot be changed by ordinary save");
  if (!member_equals(record, "workspace_title_identity", v[2]))
    return refuse("immutable workspace-title identity cannot be changed by ordinary Experiment save");
  return {};
}

Result require_run_identity_unchanged(Connection& conn, const nlohmann::json& record) {
  // The id must be a JSON string here, although save_record itself accepts other types; a numeric
  // id is refused for runs.
  const std::string* id = non_empty_string_member(record, "id");
  if (!id) return refuse("ExperimentRun SQLite payload must include a non-empty id");
  const std::string* experiment_id = non_empty_string_member(record, "experiment_id");
  if (!experiment_id) return refuse("ExperimentRun parent experiment is required");
  const std::string* project_id = non_empty_string_member(record, "project_id");
  if (!project_id) return refuse("ExperimentRun project must be fixed by its parent experiment");

  // A stored run, soft-deleted or not, must stay active; a new one needs an active parent.
  auto exists = conn.query_int("SELECT EXISTS(SELECT 1 FROM experiment_runs WHERE id = ?1)", {*id});
  if (!exists) return refuse("failed to inspect ExperimentRun write state: " + exists.error().message);
  // For a stored run the guard follows the stored parent, not the payload's. A payload that moves
  // the run to a nonexistent experiment therefore passes here and is refused below as an immutable
  // column change.
  auto guard = *exists ? require_active_run(conn, Value(*id)) : require_experiment_run_parent(conn, *experiment_id, *project_id);
  if (!guard) return guard;

  auto stored = read_identity(conn,
                              "SELECT experiment_id, project_id, created_local_date, created_local_time, "
                              "workspace_title_identity FROM experiment_runs WHERE id = ?1",
                              Value(*id), 5);
  if (!stored) return refuse("failed to validate ExperimentRun identity: " + stored.error());
  if (!*stored) return {};
  const auto& v = **stored;
  if (*experiment_id != v[0] || *project_id != v[1])
    return refuse("immutable ExperimentRun column cannot be changed by ordinary save");
  if (!member_equals(record, "created_local_date", v[2]) || !member_equals(record, "created_local_time", v[3]))
    return refuse("immutable ExperimentRun creation-local-time column cannot be changed by ordinary save");
  if (!member_equals(record, "workspace_title_identity", v[4]))
    return refuse("immutable workspace-title identity cannot be changed by ordinary ExperimentRun save");
  return {};
}

// For a record naming id and a column x, the statement reads INSERT INTO t (id, x) VALUES (?, ?)
// ON CONFLICT(id) DO UPDATE SET x = excluded.x, where `excluded` is SQLite's name for the row that
// failed to insert. Columns the record does not name appear in neither list, so an existing row
// keeps them.
Result upsert(Connection& conn, std::string_view table, Columns columns, const nlohmann::json& record) {
  NamedColumns named = named_columns(columns, record);
  std::string assignments;
  for (std::string_view column : named.columns) {
    if (column == "id" || is_protected(table, column)) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments.append(column).append(" = excluded.").append(column);
  }
  // With nothing to assign the statement is refused by SQLite, which is the intended answer.
  const std::string sql = "INSERT INTO " + std::string(table) + " (" + named.names + ") VALUES (" +
                          named.placeholders + ") ON CONFLICT(id) DO UPDATE SET " + assignments;
  if (auto r = conn.execute(sql, named.params); !r) return refuse("failed to save SQLite record: " + r.error().message);
  return {};
}

}  // namespace

// Walks the list, not the record, so unknown members are ignored and JSON keys never become SQL
// text. With the list id, a, b and the record {"b": 1, "id": "x"}, the names are "id, b", the
// placeholders "?, ?" and the parameters "x" and 1. A null member is kept and binds NULL, unlike
// an absent one. The views point into the caller's column names, which must outlive the result.
NamedColumns named_columns(std::span<const std::string_view> columns, const nlohmann::json& record) {
  NamedColumns named;
  for (std::string_view column : columns) {
    auto it = record.find(column);
    if (it == record.end()) continue;
    if (!named.columns.empty()) {
      named.names += ", ";
      named.placeholders += ", ";
    }
    named.columns.push_back(column);
    named.names += column;
    named.placeholders += "?";
    named.params.push_back(json_to_sql_value(*it));
  }
  return named;
}

Result save_record(Connection& conn, std::string_view table, const nlohmann::json& record) {
  // The table name is spliced into SQL from here on, so it has to be found in the allow-list
  // first.
  auto columns = record_table_columns(table);
  if (!columns) return refuse("unsupported SQLite table: " + std::string(table));
  auto id_member = record.find("id");
  if (id_member == record.end()) return refuse("SQLite record payload must include id");
  // Every lookup below binds the id exactly as the upsert will store it.
  const Value id = json_to_sql_value(*id_member);

  if (is_experiment_table(table)) {
    if (auto r = require_lifecycle_unchanged(conn, table, id, record); !r) return r;
  }
  if (auto r = check_experiment_row(table, record); !r) return r;
  // Both the stored and the new owner must be active, so a record can move neither out of an
  // inactive run nor into one.
  if (table == "file_refs" || table == "manuscript_bindings" || table == "result_metrics") {
    if (auto r = require_experiment_run_owner_active(conn, table, id); !r) return r;
    if (auto r = require_payload_run_owner_active(conn, table, record); !r) return r;
  }
  if (table == "experiments") {
    if (auto r = require_experiment_identity_unchanged(conn, id, record); !r) return r;
  } else if (table == "experiment_runs") {
    if (auto r = require_run_identity_unchanged(conn, record); !r) return r;
  }
  // Called for every table, as the last check before the write. Unlike an update, a save has no
  // expected token to pass.
  if (auto r = require_literature_channel(conn, table, id, record, ChannelRuleTarget::any_row, std::nullopt,
                                          "failed to save SQLite record: ");
      !r)
    return r;
  return upsert(conn, table, *columns, record);
}

}  // namespace db::records

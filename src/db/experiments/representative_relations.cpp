#include "db/experiments/representative_relations.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "db/records/records.h"
#include "db/records/run_guards.h"

namespace db::experiments {
namespace {

using records::read_first_row;
using records::read_integer_column;
using records::read_optional_text_column;
using records::read_text_column;

constexpr int busy_timeout_ms = 5000;

constexpr std::string_view relation_columns = "SELECT id, experiment_id, run_id, sort_order, created_at, updated_at\n";

// Reads the six relation columns of the current row; the error names the column that failed.
std::expected<RepresentativeRunRelation, std::string> read_relation_row(const Statement& stmt) {
  RepresentativeRunRelation relation;
  std::string* texts[] = {&relation.id, &relation.experiment_id, &relation.run_id};
  for (int i = 0; i < 3; ++i) {
    auto text = read_text_column(stmt, i);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto position = read_integer_column(stmt, 3);
  if (!position) return std::unexpected(position.error());
  relation.sort_order = *position;
  auto created = read_text_column(stmt, 4);
  if (!created) return std::unexpected(created.error());
  relation.created_at = std::move(*created);
  auto updated = read_text_column(stmt, 5);
  if (!updated) return std::unexpected(updated.error());
  relation.updated_at = std::move(*updated);
  return relation;
}

}  // namespace

nlohmann::ordered_json representative_relation_json(const RepresentativeRunRelation& relation) {
  nlohmann::ordered_json out;
  out["id"] = relation.id;
  out["experimentId"] = relation.experiment_id;
  out["runId"] = relation.run_id;
  out["sortOrder"] = relation.sort_order;
  out["createdAt"] = relation.created_at;
  out["updatedAt"] = relation.updated_at;
  return out;
}

nlohmann::ordered_json representative_relations_json(const std::vector<RepresentativeRunRelation>& relations) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& relation : relations) out.push_back(representative_relation_json(relation));
  return out;
}

std::string representative_database_error(std::string_view step, std::string_view message) {
  std::string out = "REPRESENTATIVE_RUN_DATABASE_ERROR: ";
  out.append(step).append(": ").append(message);
  return out;
}

std::expected<Transaction, std::string> begin_representative_transaction(Connection& conn) {
  if (int rc = sqlite3_busy_timeout(conn.handle(), busy_timeout_ms); rc != SQLITE_OK)
    return std::unexpected(representative_database_error("configure busy timeout", sqlite3_errstr(rc)));
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(representative_database_error("begin immediate transaction", tx.error().message));
  return std::move(*tx);
}

std::expected<void, std::string> commit_representative_transaction(Transaction& tx, std::string_view step) {
  if (auto r = tx.commit(); !r) return std::unexpected(representative_database_error(step, r.error().message));
  return {};
}

std::expected<std::vector<RepresentativeRunRelation>, std::string> list_representative_relations(
    Connection& conn, std::string_view experiment_id) {
  auto stmt = conn.prepare(std::string(relation_columns) +
                           "FROM experiment_representative_runs\nWHERE experiment_id = ?1\nORDER BY sort_order ASC");
  if (!stmt) return std::unexpected(representative_database_error("prepare relation list", stmt.error().message));
  if (auto r = stmt->bind(1, std::string(experiment_id)); !r)
    return std::unexpected(representative_database_error("query relation list", r.error().message));
  std::vector<RepresentativeRunRelation> relations;
  auto collected = collect_representative_rows(*stmt, "query relation list", "collect relation list",
                                               [&](const Statement& row) -> std::expected<void, std::string> {
                                                 auto relation = read_relation_row(row);
                                                 if (!relation) return std::unexpected(relation.error());
                                                 relations.push_back(std::move(*relation));
                                                 return {};
                                               });
  if (!collected) return std::unexpected(collected.error());
  return relations;
}

std::expected<RepresentativeRunRelation, std::string> read_representative_relation(Connection& conn,
                                                                                   std::string_view relation_id) {
  auto row = read_first_row(conn, std::string(relation_columns) + "FROM experiment_representative_runs WHERE id = ?1",
                            Value(std::string(relation_id)));
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(query_returned_no_rows));
  return read_relation_row(**row);
}

std::expected<std::string, std::string> require_representative_experiment(Connection& conn,
                                                                          std::string_view experiment_id) {
  auto fail = [](const std::string& message) {
    return std::unexpected(representative_database_error("validate Experiment", message));
  };
  auto row = read_first_row(conn, "SELECT project_id, deleted_at FROM experiments WHERE id = ?1",
                            Value(std::string(experiment_id)));
  if (!row) return fail(row.error());
  if (!*row) return std::unexpected(std::string("REPRESENTATIVE_EXPERIMENT_NOT_FOUND"));
  auto project = read_text_column(**row, 0);
  if (!project) return fail(project.error());
  auto deleted_at = read_optional_text_column(**row, 1);
  if (!deleted_at) return fail(deleted_at.error());
  if (*deleted_at) return std::unexpected(std::string("REPRESENTATIVE_EXPERIMENT_DELETED"));
  return std::move(*project);
}

std::expected<void, std::string> require_representative_run(Connection& conn, std::string_view experiment_id,
                                                            std::string_view project_id, std::string_view run_id) {
  auto fail = [](const std::string& message) {
    return std::unexpected(representative_database_error("validate ExperimentRun", message));
  };
  {
    auto row = read_first_row(conn, "SELECT experiment_id, project_id, deleted_at FROM experiment_runs WHERE id = ?1",
                              Value(std::string(run_id)));
    if (!row) return fail(row.error());
    if (!*row) return std::unexpected(std::string("REPRESENTATIVE_RUN_NOT_FOUND"));
    auto run_experiment = read_text_column(**row, 0);
    if (!run_experiment) return fail(run_experiment.error());
    auto run_project = read_text_column(**row, 1);
    if (!run_project) return fail(run_project.error());
    auto deleted_at = read_optional_text_column(**row, 2);
    if (!deleted_at) return fail(deleted_at.error());
    if (*deleted_at) return std::unexpected(std::string("REPRESENTATIVE_RUN_DELETED"));
    if (*run_experiment != experiment_id) return std::unexpected(std::string("REPRESENTATIVE_RUN_PARENT_MISMATCH"));
    if (*run_project != project_id) return std::unexpected(std::string("REPRESENTATIVE_RUN_PROJECT_MISMATCH"));
  }  // the statement is finalised before the record store reads on the same connection
  if (auto r = records::require_active_experiment_run(conn, run_id); !r)
    return std::unexpected(map_experiment_run_error(r.error()));
  return {};
}

std::string map_experiment_run_error(std::string text) {
  static constexpr std::pair<std::string_view, std::string_view> codes[] = {
      {"EXPERIMENT_RUN_NOT_FOUND", "REPRESENTATIVE_RUN_NOT_FOUND"},
      {"EXPERIMENT_RUN_DELETED", "REPRESENTATIVE_RUN_DELETED"},
      {"EXPERIMENT_RUN_PARENT_NOT_FOUND", "REPRESENTATIVE_EXPERIMENT_NOT_FOUND"},
      {"EXPERIMENT_RUN_PARENT_DELETED", "REPRESENTATIVE_EXPERIMENT_DELETED"},
      {"EXPERIMENT_RUN_PROJECT_MISMATCH", "REPRESENTATIVE_RUN_PROJECT_MISMATCH"},
  };
  for (const auto& [from, to] : codes)
    if (text == from) return std::string(to);
  return text;
}

std::expected<void, std::string> rewrite_representative_order(Connection& conn, std::string_view experiment_id,
                                                              const std::vector<std::string>& run_ids,
                                                              std::string_view timestamp) {
  const auto n = static_cast<std::int64_t>(run_ids.size());
  if (n == 0) return {};
  // Parking every relation at n + 1 or above keeps the targets 0..n-1 free, so the row-by-row
  // unique check on (experiment, position) never meets a position still held by another row.
  auto shifted = conn.execute(
      "UPDATE experiment_representative_runs\nSET sort_order = sort_order + ?1, updated_at = ?2\nWHERE experiment_id = ?3",
      {n + 1, std::string(timestamp), std::string(experiment_id)});
  if (!shifted) return std::unexpected(representative_database_error("shift representative order", shifted.error().message));
  auto write = conn.prepare(
      "UPDATE experiment_representative_runs\nSET sort_order = ?1, updated_at = ?2\nWHERE experiment_id = ?3 AND run_id = ?4");
  if (!write) return std::unexpected(representative_database_error("write representative order", write.error().message));
  for (std::int64_t i = 0; i < n; ++i) {
    write->reset();
    auto bound = write->bind_all({i, std::string(timestamp), std::string(experiment_id), run_ids[static_cast<std::size_t>(i)]});
    if (!bound) return std::unexpected(representative_database_error("write representative order", bound.error().message));
    auto done = write->step();
    if (!done) return std::unexpected(representative_database_error("write representative order", done.error().message));
    if (sqlite3_changes(conn.handle()) != 1) return std::unexpected(std::string("REPRESENTATIVE_RUN_ORDER_INVALID"));
  }
  return {};
}

}  // namespace db::experiments

/*
 * Supplies the SQL and the rules that the representative-run commands share. A change begins its
 * transaction here, checks the experiment, passes the project id it gets back to the run check,
 * alters rows and then commits. Lists are read in position order, and the rewrite sets an
 * experiment's positions to 0 up to n - 1. Database failures are given a step name, while broken
 * rules come back as bare codes. Nothing here rolls back: an error is returned and the caller
 * leaves the transaction uncommitted.
 */
#include "db/experiments/representative_relations.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "db/records/records.h"
#include "db/records/run_guards.h"

namespace db::experiments {
namespace {

using records::read_first_row;
using records::read_integer_column;
using records::read_optional_text_column;
using records::read_text_column;

// Five seconds, applied by begin_representative_transaction and so only to the commands that
// write.
constexpr int busy_timeout_ms = 5000;

// read_relation_row reads these columns by index, so the two must change together. The closing
// newline separates the list from the FROM that each query appends.
constexpr std::string_view relation_columns = "SELECT id, experiment_id, run_id, sort_order, created_at, updated_at\n";

// Reads the six relation columns of the current row; the error names the column that failed.
std::expected<RepresentativeRunRelation, std::string> read_relation_row(const Statement& stmt) {
  RepresentativeRunRelation relation;
  // Only the first three columns go through this table; the integer position at index 3 separates
  // them from the two timestamps.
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

// An experiment or run row: its first N columns as texts and whether its last column, deleted_at,
// is set. nullopt when there is no row; the error is the database message. The statement is
// finalised on return, before the caller reads anything else on the connection.
template <std::size_t N>
struct RelationOwnerRow {
  // In the order of the SELECT: for a run, texts[0] is its experiment id and texts[1] its project
  // id.
  std::array<std::string, N> texts;
  bool deleted = false;
};

// The result has three outcomes: an error when the read fails, an empty optional when the id is
// unknown, and a filled one otherwise. Callers must test them in that order, because each has its
// own rejection.
template <std::size_t N>
std::expected<std::optional<RelationOwnerRow<N>>, std::string> read_relation_owner_row(Connection& conn, std::string_view sql,
                                                                      std::string_view id) {
  auto row = read_first_row(conn, sql, Value(std::string(id)));
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RelationOwnerRow<N>>();
  RelationOwnerRow<N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto text = read_text_column(**row, static_cast<int>(i));
    if (!text) return std::unexpected(text.error());
    out.texts[i] = std::move(*text);
  }
  // The SELECT must list N texts followed by deleted_at, which therefore sits at index N. For a
  // run, N is 2: columns 0 and 1 are texts and column 2 is the mark.
  auto deleted_at = read_optional_text_column(**row, static_cast<int>(N));
  if (!deleted_at) return std::unexpected(deleted_at.error());
  out.deleted = deleted_at->has_value();
  return std::optional<RelationOwnerRow<N>>(std::move(out));
}

}  // namespace

nlohmann::ordered_json representative_relation_json(const RepresentativeRunRelation& relation) {
  return {{"id", relation.id},
          {"experimentId", relation.experiment_id},
          {"runId", relation.run_id},
          {"sortOrder", relation.sort_order},
          {"createdAt", relation.created_at},
          {"updatedAt", relation.updated_at}};
}

nlohmann::ordered_json representative_relations_json(const std::vector<RepresentativeRunRelation>& relations) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& relation : relations) out.push_back(representative_relation_json(relation));
  return out;
}

// Step "commit representative add" with message "disk I/O error" gives
// "REPRESENTATIVE_RUN_DATABASE_ERROR: commit representative add: disk I/O error".
std::string representative_database_error(std::string_view step, std::string_view message) {
  std::string out = "REPRESENTATIVE_RUN_DATABASE_ERROR: ";
  out.append(step).append(": ").append(message);
  return out;
}

// The time-out is set first because BEGIN IMMEDIATE asks for the write lock at once, and the
// time-out governs how long that request waits for another writer.
std::expected<Transaction, std::string> begin_representative_transaction(Connection& conn) {
  if (int rc = sqlite3_busy_timeout(conn.handle(), busy_timeout_ms); rc != SQLITE_OK)
    return std::unexpected(representative_database_error("configure busy timeout", sqlite3_errstr(rc)));
  // Taking the lock at the start, not at the first write, means that what the checks read cannot
  // be changed by another connection before the commit.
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
  // Built once, on the first call. The query does not join the runs, so relations of soft-deleted
  // runs are included, and callers take the order of the result as the representative order.
  static const std::string sql =
      std::string(relation_columns) + "FROM experiment_representative_runs\nWHERE experiment_id = ?1\nORDER BY sort_order ASC";
  return query_representative_rows<RepresentativeRunRelation>(conn, sql, std::string(experiment_id), "relation list",
                                                              read_relation_row);
}

std::expected<RepresentativeRunRelation, std::string> read_representative_relation(Connection& conn,
                                                                                   std::string_view relation_id) {
  static const std::string sql = std::string(relation_columns) + "FROM experiment_representative_runs WHERE id = ?1";
  auto row = read_first_row(conn, sql, Value(std::string(relation_id)));
  if (!row) return std::unexpected(row.error());
  // A missing row is an error here, since the caller has just inserted it. The texts returned
  // carry no step name; add_relation puts one in front.
  if (!*row) return std::unexpected(std::string(query_returned_no_rows));
  return read_relation_row(**row);
}

// Returns the project id of a live experiment, so that a caller can go on to
// require_representative_run without a second lookup.
std::expected<std::string, std::string> require_representative_experiment(Connection& conn,
                                                                          std::string_view experiment_id) {
  auto row = read_relation_owner_row<1>(conn, "SELECT project_id, deleted_at FROM experiments WHERE id = ?1", experiment_id);
  if (!row) return std::unexpected(representative_database_error("validate Experiment", row.error()));
  if (!*row) return std::unexpected(std::string("REPRESENTATIVE_EXPERIMENT_NOT_FOUND"));
  if ((*row)->deleted) return std::unexpected(std::string("REPRESENTATIVE_EXPERIMENT_DELETED"));
  return std::move((*row)->texts[0]);
}

// `project_id` must be the one returned for the same experiment. The tests run from existence to
// deletion, parent and project, so a deleted run of another experiment is reported as deleted, not
// as mismatched.
std::expected<void, std::string> require_representative_run(Connection& conn, std::string_view experiment_id,
                                                            std::string_view project_id, std::string_view run_id) {
  auto row = read_relation_owner_row<2>(conn, "SELECT experiment_id, project_id, deleted_at FROM experiment_runs WHERE id = ?1",
                               run_id);
  if (!row) return std::unexpected(representative_database_error("validate ExperimentRun", row.error()));
  if (!*row) return std::unexpected(std::string("REPRESENTATIVE_RUN_NOT_FOUND"));
  // Both names refer into `row` and follow the member order of RelationOwnerRow, so swapping its
  // members would break this line.
  const auto& [texts, deleted] = **row;
  if (deleted) return std::unexpected(std::string("REPRESENTATIVE_RUN_DELETED"));
  if (texts[0] != experiment_id) return std::unexpected(std::string("REPRESENTATIVE_RUN_PARENT_MISMATCH"));
  if (texts[1] != project_id) return std::unexpected(std::string("REPRESENTATIVE_RUN_PROJECT_MISMATCH"));
  // The record store's own check has the last word. Its codes are translated, so callers see the
  // same REPRESENTATIVE codes whichever check refused the run.
  if (auto r = records::require_active_experiment_run(conn, run_id); !r)
    return std::unexpected(map_experiment_run_error(r.error()));
  return {};
}

// Only an exact match is translated. "EXPERIMENT_RUN_DELETED" becomes
// "REPRESENTATIVE_RUN_DELETED", while the same code with further text behind it is returned
// unchanged.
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

// Needs an open transaction, because positions are out of range between the shift and the last
// write. `run_ids` must name every relation of the experiment once; one left out would keep its
// shifted position. To turn A, B, C at 0, 1, 2 into C, A, B, n is 3, the shift of 4 moves them to
// 4, 5, 6, and the loop then writes C at 0, A at 1 and B at 2.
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
  // Prepared once and run for each id, with only the position and the run id differing between
  // passes.
  auto write = conn.prepare(
      "UPDATE experiment_representative_runs\nSET sort_order = ?1, updated_at = ?2\nWHERE experiment_id = ?3 AND run_id = ?4");
  if (!write) return std::unexpected(representative_database_error("write representative order", write.error().message));
  for (std::int64_t i = 0; i < n; ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset. On the first
    // pass this changes nothing.
    write->reset();
    auto bound = write->bind_all({i, std::string(timestamp), std::string(experiment_id), run_ids[static_cast<std::size_t>(i)]});
    if (!bound) return std::unexpected(representative_database_error("write representative order", bound.error().message));
    auto done = write->step();
    if (!done) return std::unexpected(representative_database_error("write representative order", done.error().message));
    // Must be read before another statement changes rows on this connection. A count of 0 means
    // that the id is no representative of this experiment; the error leaves the positions half
    // rewritten, so the caller must not commit.
    if (sqlite3_changes(conn.handle()) != 1) return std::unexpected(std::string("REPRESENTATIVE_RUN_ORDER_INVALID"));
  }
  return {};
}

}  // namespace db::experiments

// The pieces every representative-run operation is built from: the relation record, the write
// transaction, the error text, the ordered relation list, the experiment and run checks, and the
// rewrite of positions. Every function works on the caller's connection and inside whatever
// transaction the caller holds; errors are the finished rejection texts, handed up unchanged.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace db::experiments {

// One row of experiment_representative_runs. Positions of one experiment are dense: 0 to n-1.
struct RepresentativeRunRelation {
  std::string id;
  std::string experiment_id;
  std::string run_id;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

// {id, experimentId, runId, sortOrder, createdAt, updatedAt}, in that order.
nlohmann::ordered_json representative_relation_json(const RepresentativeRunRelation& relation);
// A JSON array of the relations, in the given order.
nlohmann::ordered_json representative_relations_json(const std::vector<RepresentativeRunRelation>& relations);

// "REPRESENTATIVE_RUN_DATABASE_ERROR: {step}: {message}".
std::string representative_database_error(std::string_view step, std::string_view message);

// Prepares `sql`, binds ?1 to `key` and reads every row with `read_row(row) -> expected<T,
// string>`. The steps are "prepare {what}", then "query {what}" for the bind and the first step
// (which starts the query), and "collect {what}" for every later step and every row read.
template <class T, class ReadRow>
std::expected<std::vector<T>, std::string> query_representative_rows(Connection& conn, std::string_view sql,
                                                                     const std::string& key, std::string_view what,
                                                                     ReadRow&& read_row) {
  auto fail = [what](std::string_view step, std::string_view message) {
    return std::unexpected(representative_database_error(std::string(step) + " " + std::string(what), message));
  };
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail("prepare", stmt.error().message);
  if (auto r = stmt->bind(1, key); !r) return fail("query", r.error().message);
  std::vector<T> rows;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) return fail(first ? "query" : "collect", row.error().message);
    if (!*row) return rows;
    auto read = read_row(*stmt);
    if (!read) return fail("collect", read.error());
    rows.push_back(std::move(*read));
  }
}

// Sets the 5000 ms busy time-out and takes the write lock with BEGIN IMMEDIATE. The transaction
// rolls back when dropped uncommitted, also after a failed COMMIT.
// Steps: "configure busy timeout", "begin immediate transaction".
std::expected<Transaction, std::string> begin_representative_transaction(Connection& conn);

// COMMIT; a failure is reported under the caller's `step` (the guard then rolls back).
std::expected<void, std::string> commit_representative_transaction(Transaction& tx, std::string_view step);

// The experiment's relations by position. Steps: "prepare relation list", "query relation list",
// "collect relation list".
std::expected<std::vector<RepresentativeRunRelation>, std::string> list_representative_relations(
    Connection& conn, std::string_view experiment_id);

// The relation with that id; the error is the bare database message ("Query returned no rows"
// when there is none), for the caller to put under its own step.
std::expected<RepresentativeRunRelation, std::string> read_representative_relation(Connection& conn,
                                                                                   std::string_view relation_id);

// The experiment's project id. Errors: "REPRESENTATIVE_EXPERIMENT_NOT_FOUND",
// "REPRESENTATIVE_EXPERIMENT_DELETED", step "validate Experiment".
std::expected<std::string, std::string> require_representative_experiment(Connection& conn,
                                                                          std::string_view experiment_id);

// The run exists, is live, belongs to the experiment and its project, and passes the record
// store's active-run check. The first failure wins, in that order.
std::expected<void, std::string> require_representative_run(Connection& conn, std::string_view experiment_id,
                                                            std::string_view project_id, std::string_view run_id);

// Turns the record store's run-check codes into this family's codes; other texts pass unchanged.
std::string map_experiment_run_error(std::string text);

// Gives the listed runs positions 0 to n-1 in list order and stamps every relation of the
// experiment with `timestamp`. The list must hold each relation's run once; a run without a
// relation gives "REPRESENTATIVE_RUN_ORDER_INVALID" (the caller's transaction undoes the rest).
// Steps: "shift representative order", "write representative order".
std::expected<void, std::string> rewrite_representative_order(Connection& conn, std::string_view experiment_id,
                                                              const std::vector<std::string>& run_ids,
                                                              std::string_view timestamp);

}  // namespace db::experiments

// Deletes every representative relation of one owner (an experiment, or a run wherever it was
// chosen) in one immediate transaction, renumbering the experiments that keep relations.
#include <unordered_set>

#include "db/experiments/representative_command_frame.h"
#include "db/experiments/representative_commands.h"
#include "db/experiments/representative_inputs.h"
#include "db/records/run_guards.h"

namespace db::experiments {
namespace {

// What is kept of a relation once its row is gone. The reply and the list of experiments to
// renumber are both built from these copies.
struct RemovedRelation {
  std::string id;
  std::string experiment_id;
  std::string run_id;
};

// The select and the delete for one kind of owner must filter on the same column, because the
// reply reports the selected rows as the removed ones. `remove_step` is the step name used when
// the delete fails.
struct OwnerStatements {
  std::string_view select;
  std::string_view remove;
  std::string_view remove_step;
};

// The returned reference stays valid because both sets are static. For a run, the rows come
// grouped by experiment, which also fixes the order of the ids in the reply.
const OwnerStatements& statements_for(RepresentativeRelationOwnerType type) {
  static const OwnerStatements experiment{
      "SELECT id, experiment_id, run_id FROM experiment_representative_runs WHERE experiment_id = ?1 ORDER BY sort_order",
      "DELETE FROM experiment_representative_runs WHERE experiment_id = ?1", "cleanup Experiment relations"};
  static const OwnerStatements run{
      "SELECT id, experiment_id, run_id FROM experiment_representative_runs WHERE run_id = ?1 ORDER BY experiment_id, "
      "sort_order",
      "DELETE FROM experiment_representative_runs WHERE run_id = ?1", "cleanup ExperimentRun relations"};
  return type == RepresentativeRelationOwnerType::experiment ? experiment : run;
}

std::expected<std::vector<RemovedRelation>, std::string> select_owner_relations(Connection& conn,
                                                                                std::string_view sql,
                                                                                const std::string& owner_id) {
  return query_representative_rows<RemovedRelation>(
      conn, sql, owner_id, "representative cleanup", [](const Statement& row) -> std::expected<RemovedRelation, std::string> {
        RemovedRelation removed;
        // The targets stand in the column order of both select statements, so a change to those
        // columns must be made here too.
        std::string* places[] = {&removed.id, &removed.experiment_id, &removed.run_id};
        for (int i = 0; i < 3; ++i) {
          auto text = records::read_text_column(row, i);
          if (!text) return std::unexpected(text.error());
          *places[i] = std::move(*text);
        }
        return removed;
      });
}

// Each value once, in the order first met.
nlohmann::ordered_json distinct(const std::vector<RemovedRelation>& rows, std::string RemovedRelation::*member) {
  // The views point into `rows`, which outlives the set. Rows of experiments E1, E1, E2 give the
  // array E1, E2.
  std::unordered_set<std::string_view> seen;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows)
    if (seen.insert(row.*member).second) out.push_back(row.*member);
  return out;
}

// The trigger has already closed the gaps; the rewrite keeps the order and stamps the caller's time.
std::expected<void, std::string> renumber(Connection& conn, const std::string& experiment_id,
                                          const std::string& occurred_at) {
  // Has to run after the delete, so that the list holds just the relations that stay. If none do,
  // the rewrite has nothing to write.
  auto remaining = list_representative_relations(conn, experiment_id);
  if (!remaining) return std::unexpected(remaining.error());
  std::vector<std::string> run_ids;
  run_ids.reserve(remaining->size());
  for (const auto& relation : *remaining) run_ids.push_back(relation.run_id);
  return rewrite_representative_order(conn, experiment_id, run_ids, occurred_at);
}

// The owner itself is not looked up. An id without relations is therefore no error: it commits and
// replies with a count of 0 and three empty arrays.
RepresentativeOutcome cleanup(Connection& conn, Transaction& tx, const CleanupRepresentativeRunRelationsInput& in) {
  const OwnerStatements& sql = statements_for(in.owner_type);
  // The ids must be collected before the delete, as nothing can supply them afterwards. The
  // immediate transaction keeps other writers from changing the set between the two statements.
  auto rows = select_owner_relations(conn, sql.select, in.owner_id);
  if (!rows) return std::unexpected(rows.error());
  if (auto r = conn.execute(sql.remove, {in.owner_id}); !r)
    return std::unexpected(representative_database_error(sql.remove_step, r.error().message));
  nlohmann::ordered_json experiment_ids = distinct(*rows, &RemovedRelation::experiment_id);
  // Clearing an experiment leaves no relation of it to number, but clearing a run can leave gaps
  // in several experiments. If R is removed from A, R, B in E1 and was alone in E2, E1 ends with A
  // at 0 and B at 1, and E2 is empty.
  if (in.owner_type == RepresentativeRelationOwnerType::experiment_run) {
    for (const auto& experiment_id : experiment_ids)
      if (auto r = renumber(conn, experiment_id.get<std::string>(), in.occurred_at); !r) return std::unexpected(r.error());
  }
  nlohmann::ordered_json out;
  out["removedCount"] = rows->size();
  out["relationIds"] = nlohmann::ordered_json::array();
  for (const auto& row : *rows) out["relationIds"].push_back(row.id);
  // Moved only now, because the renumbering loop above still needed the ids.
  out["experimentIds"] = std::move(experiment_ids);
  out["runIds"] = distinct(*rows, &RemovedRelation::run_id);
  // Comes after every renumbering, so a failure in one experiment also brings back the relations
  // deleted from the others.
  if (auto r = commit_representative_transaction(tx, "commit representative cleanup"); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

shell::Reply db_cleanup_representative_run_relations(shell::CommandCall& call) {
  return run_representative_input_write(call, read_cleanup_representative_run_relations_input, cleanup);
}

}  // namespace db::experiments

// Add, remove and reorder representative runs: one immediate transaction each, every check,
// read and write inside it, committed only when all of them succeeded.
#include <algorithm>
#include <unordered_set>

#include "db/experiments/representative_command_frame.h"
#include "db/experiments/representative_commands.h"
#include "db/experiments/representative_inputs.h"

namespace db::experiments {
namespace {

// Keeps the order of the relations, so comparing the result with another id list also compares the
// order. set_order relies on this to spot an unchanged order, and remove_relation passes the list
// on as the order to rewrite.
std::vector<std::string> run_ids_of(const std::vector<RepresentativeRunRelation>& relations) {
  std::vector<std::string> ids;
  ids.reserve(relations.size());
  for (const auto& relation : relations) ids.push_back(relation.run_id);
  return ids;
}

// Tells whether the run is already among the experiment's representatives. A failed query, a
// missing row and a value of the wrong type each give an error under the same step name, so a
// broken answer is not mistaken for "not selected".
std::expected<bool, std::string> is_selected(Connection& conn, const AddRepresentativeRunInput& in) {
  auto value = conn.query_value(
      "SELECT EXISTS(\nSELECT 1 FROM experiment_representative_runs\nWHERE experiment_id = ?1 AND run_id = ?2\n)",
      {in.experiment_id, in.run_id});
  if (!value) return std::unexpected(representative_database_error("check representative duplicate", value.error().message));
  if (!*value) return std::unexpected(representative_database_error("check representative duplicate", query_returned_no_rows));
  // The value is unwrapped twice, once from the expected result and once from the optional row;
  // get_if then yields null for anything but an integer.
  const auto* flag = std::get_if<std::int64_t>(&**value);
  if (!flag) return std::unexpected(representative_database_error("check representative duplicate", "EXISTS is not an integer"));
  return *flag != 0;
}

// Validates the experiment, then the run, then the absence of a relation, and only then writes. An
// early return commits nothing, so the frame rolls back whatever was done.
RepresentativeOutcome add_relation(Connection& conn, Transaction& tx, const AddRepresentativeRunInput& in) {
  // On success this holds the experiment's project id, which the run check compares with the run's
  // own project.
  auto project = require_representative_experiment(conn, in.experiment_id);
  if (!project) return std::unexpected(project.error());
  if (auto r = require_representative_run(conn, in.experiment_id, *project, in.run_id); !r)
    return std::unexpected(r.error());
  auto selected = is_selected(conn, in);
  if (!selected) return std::unexpected(selected.error());
  if (*selected) return std::unexpected(std::string("REPRESENTATIVE_RUN_ALREADY_SELECTED"));
  // Positions are dense, so the count is the end of the order.
  auto count = conn.query_int("SELECT COUNT(*) FROM experiment_representative_runs WHERE experiment_id = ?1",
                              {in.experiment_id});
  // Count and insert share one immediate transaction, so no other connection can append in between
  // and take the same position.
  if (!count) return std::unexpected(representative_database_error("resolve append order", count.error().message));
  // With relations at 0, 1 and 2 the count is 3 and the new one gets position 3. Parameter 5 is
  // used twice, so a new relation starts with equal creation and update times.
  auto inserted = conn.execute(
      "INSERT INTO experiment_representative_runs (\nid, experiment_id, run_id, sort_order, created_at, updated_at\n) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
      {in.relation_id, in.experiment_id, in.run_id, *count, in.occurred_at});
  if (!inserted) return std::unexpected(representative_database_error("insert representative relation", inserted.error().message));
  // The reply is built from the stored row rather than from the input. Reading it before the
  // commit means that a failed read also undoes the insert.
  auto relation = read_representative_relation(conn, in.relation_id);
  if (!relation) return std::unexpected(representative_database_error("read inserted representative relation", relation.error()));
  if (auto r = commit_representative_transaction(tx, "commit representative add"); !r) return std::unexpected(r.error());
  return representative_relation_json(*relation);
}

RepresentativeOutcome remove_relation(Connection& conn, Transaction& tx, const RemoveRepresentativeRunInput& in) {
  auto project = require_representative_experiment(conn, in.experiment_id);
  if (!project) return std::unexpected(project.error());
  // The run must be live: a relation whose run was soft-deleted stays until the run's clean-up.
  if (auto r = require_representative_run(conn, in.experiment_id, *project, in.run_id); !r)
    return std::unexpected(r.error());
  // Taken before the delete because the reply shows the relation with its old position and
  // timestamps. `found` points into this list, so the list must stay unchanged until the reply is
  // built.
  auto before = list_representative_relations(conn, in.experiment_id);
  if (!before) return std::unexpected(before.error());
  auto found = std::find_if(before->begin(), before->end(), [&](const auto& r) { return r.run_id == in.run_id; });
  if (found == before->end()) return std::unexpected(std::string("REPRESENTATIVE_RUN_RELATION_NOT_FOUND"));
  auto deleted = conn.execute("DELETE FROM experiment_representative_runs\nWHERE experiment_id = ?1 AND run_id = ?2",
                              {in.experiment_id, in.run_id});
  if (!deleted) return std::unexpected(representative_database_error("remove representative relation", deleted.error().message));
  // The delete trigger has closed the gap with the database's own clock; the rewrite keeps the
  // order and stamps the remaining relations with the caller's time instead.
  auto after = list_representative_relations(conn, in.experiment_id);
  if (!after) return std::unexpected(after.error());
  // With runs A, B, C at 0, 1, 2, removing B leaves A and C, which are written back at 0 and 1.
  // When the last relation goes, the list is empty and the rewrite returns without touching a row.
  if (auto r = rewrite_representative_order(conn, in.experiment_id, run_ids_of(*after), in.occurred_at); !r)
    return std::unexpected(r.error());
  if (auto r = commit_representative_transaction(tx, "commit representative remove"); !r) return std::unexpected(r.error());
  return representative_relation_json(*found);
}

// The set holds views into `ids`, so no string is copied and the list must not change during the
// scan. An empty list has no repetition.
bool has_repetition(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids)
    if (!seen.insert(id).second) return true;
  return false;
}

// The requested ids are the current run ids, each once (the requested list has no repetition).
bool same_run_set(const std::vector<RepresentativeRunRelation>& current, const std::vector<std::string>& requested) {
  // Without the size test, a request for A, B, C would pass against a selection of A, B, since the
  // loop only looks for current ids in the request. Equal sizes and distinct ids on both sides
  // make the one-way search enough; add_relation keeps the current ids distinct.
  if (current.size() != requested.size()) return false;
  std::unordered_set<std::string_view> wanted(requested.begin(), requested.end());
  for (const auto& relation : current)
    if (!wanted.contains(relation.run_id)) return false;
  return true;
}

nlohmann::ordered_json order_result(const std::vector<RepresentativeRunRelation>& relations, bool changed) {
  nlohmann::ordered_json out;
  out["representativeRuns"] = representative_relations_json(relations);
  out["changed"] = changed;
  return out;
}

RepresentativeOutcome set_order(Connection& conn, Transaction& tx, const SetRepresentativeRunOrderInput& in) {
  auto project = require_representative_experiment(conn, in.experiment_id);
  if (!project) return std::unexpected(project.error());
  // Must come before same_run_set, which assumes distinct ids. It also gives a request such as A,
  // A its own code instead of the general order code.
  if (has_repetition(in.ordered_run_ids)) return std::unexpected(std::string("REPRESENTATIVE_RUN_DUPLICATE_ORDER_INPUT"));
  auto current = list_representative_relations(conn, in.experiment_id);
  if (!current) return std::unexpected(current.error());
  if (!same_run_set(*current, in.ordered_run_ids)) return std::unexpected(std::string("REPRESENTATIVE_RUN_ORDER_INVALID"));
  // The relation list includes runs that were soft-deleted after they were chosen. Such a run has
  // to be named to match the set, and is then refused here, so the order stays fixed until its
  // relation is cleaned up.
  for (const auto& run_id : in.ordered_run_ids)
    if (auto r = require_representative_run(conn, in.experiment_id, *project, run_id); !r) return std::unexpected(r.error());
  // An identical order leaves the rows and their update times alone and replies with changed set
  // to false. An empty request for an experiment without representatives also ends here.
  if (run_ids_of(*current) == in.ordered_run_ids) {
    if (auto r = commit_representative_transaction(tx, "commit representative no-op reorder"); !r)
      return std::unexpected(r.error());
    return order_result(*current, false);
  }
  if (auto r = rewrite_representative_order(conn, in.experiment_id, in.ordered_run_ids, in.occurred_at); !r)
    return std::unexpected(r.error());
  // Read again because the rewrite changed both positions and update times, which `current` does
  // not show.
  auto after = list_representative_relations(conn, in.experiment_id);
  if (!after) return std::unexpected(after.error());
  if (auto r = commit_representative_transaction(tx, "commit representative reorder"); !r) return std::unexpected(r.error());
  return order_result(*after, true);
}

}  // namespace

shell::Reply db_add_representative_run(shell::CommandCall& call) {
  return run_representative_input_write(call, read_add_representative_run_input, add_relation);
}

shell::Reply db_remove_representative_run(shell::CommandCall& call) {
  return run_representative_input_write(call, read_remove_representative_run_input, remove_relation);
}

shell::Reply db_set_representative_run_order(shell::CommandCall& call) {
  return run_representative_input_write(call, read_set_representative_run_order_input, set_order);
}

}  // namespace db::experiments

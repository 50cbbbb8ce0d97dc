// The two plain reads: the relation list and the aggregate of the live representative runs.
// Neither takes a transaction, so a writer that holds the lock does not stop them.
#include "db/experiments/representative_command_frame.h"
#include "db/experiments/representative_commands.h"
#include "core/text.h"
#include "db/records/run_guards.h"

namespace db::experiments {
namespace {

using records::read_integer_column;
using records::read_optional_text_column;
using records::read_text_column;

// The column order is a contract with read_aggregate_entry, which reads by index: 0 to 4 for the
// ids, title, rating and position, 5 to 10 for the outline. Filtering does not renumber, so if the
// run at position 1 of 0, 1, 2 is soft-deleted, the result shows 0 and 2.
constexpr std::string_view aggregate_sql =
    "SELECT relation.id, run.id, run.title, run.rating, relation.sort_order,\n"
    "run.condition_summary, run.variable_parameter_summary,\n"
    "run.method_summary, run.result_summary, run.conclusion, run.summary_other\n"
    "FROM experiment_representative_runs AS relation\n"
    "JOIN experiment_runs AS run ON run.id = relation.run_id\n"
    "WHERE relation.experiment_id = ?1 AND run.deleted_at IS NULL\n"
    "ORDER BY relation.sort_order ASC";

// In the same order as the last six columns of aggregate_sql; moving a key without its column
// would put text under the wrong heading.
constexpr const char* outline_keys[] = {"conditionSummary", "variableParameterSummary", "methodSummary",
                                        "resultSummary",    "conclusion",               "summaryOther"};

// A nullable text trimmed of White_Space; NULL and blank both become null.
std::expected<nlohmann::ordered_json, std::string> trimmed_optional_text(const Statement& stmt, int i) {
  auto value = read_optional_text_column(stmt, i);
  if (!value) return std::unexpected(value.error());
  // A null pointer turns into JSON null, so the key still appears in the reply with no text.
  if (!*value) return nullptr;
  std::string trimmed = core::trim_white_space(**value);
  if (trimmed.empty()) return nullptr;
  return trimmed;
}

// Converts one row of aggregate_sql. All columns are read before the entry is filled, and the
// first unreadable one ends the conversion with its error.
std::expected<nlohmann::ordered_json, std::string> read_aggregate_entry(const Statement& stmt) {
  nlohmann::ordered_json entry;
  auto relation_id = read_text_column(stmt, 0);
  if (!relation_id) return std::unexpected(relation_id.error());
  auto run_id = read_text_column(stmt, 1);
  if (!run_id) return std::unexpected(run_id.error());
  auto title = read_text_column(stmt, 2);
  if (!title) return std::unexpected(title.error());
  auto rating = trimmed_optional_text(stmt, 3);
  if (!rating) return std::unexpected(rating.error());
  auto position = read_integer_column(stmt, 4);
  if (!position) return std::unexpected(position.error());
  nlohmann::ordered_json outline;
  // Key k belongs to column 5 + k: conditionSummary comes from column 5 and summaryOther from
  // column 10.
  for (int k = 0; k < 6; ++k) {
    auto field = trimmed_optional_text(stmt, 5 + k);
    if (!field) return std::unexpected(field.error());
    outline[outline_keys[k]] = std::move(*field);
  }
  // An ordered JSON object keeps insertion order, so these assignments also set the order of the
  // keys in the reply.
  entry["relationId"] = std::move(*relation_id);
  entry["runId"] = std::move(*run_id);
  entry["displayTitle"] = core::trim_white_space(*title);  // stays text when blank
  entry["rating"] = std::move(*rating);
  entry["sortOrder"] = *position;
  entry["structuredOutline"] = std::move(outline);
  return entry;
}

// The experiment is checked first so that a missing or deleted one is rejected; the query alone
// would give an empty list, the same as for an experiment without live representatives.
RepresentativeOutcome aggregate(Connection& conn, const std::string& experiment_id) {
  if (auto project = require_representative_experiment(conn, experiment_id); !project)
    return std::unexpected(project.error());
  auto rows = query_representative_rows<nlohmann::ordered_json>(conn, aggregate_sql, experiment_id,
                                                                 "representative aggregate", read_aggregate_entry);
  if (!rows) return std::unexpected(rows.error());
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (auto& entry : *rows) entries.push_back(std::move(entry));
  nlohmann::ordered_json out;
  out["experimentId"] = experiment_id;
  // Must be taken before `entries` is moved into the reply. It counts the live runs only, so it
  // can be lower than the number of stored relations.
  out["representativeRunCount"] = entries.size();
  out["representativeRuns"] = std::move(entries);
  return out;
}

// Without a transaction, the experiment check and the list query each see the database as it
// stands when they run. The project id returned by the check is not needed here.
RepresentativeOutcome list_relations(Connection& conn, const std::string& experiment_id) {
  if (auto project = require_representative_experiment(conn, experiment_id); !project)
    return std::unexpected(project.error());
  auto relations = list_representative_relations(conn, experiment_id);
  if (!relations) return std::unexpected(relations.error());
  return representative_relations_json(*relations);
}

// One connection, closed on return; no busy time-out of its own and no transaction.
template <class Body>
shell::Reply run_representative_read(const shell::CommandCall& call, Body&& body) {
  // The experiment id comes as a plain text argument, not as an `input` record, so this path needs
  // no decoder. The connection belongs to this function and outlives the call of `body`.
  auto conn = open_database(call.shell());
  if (!conn) return records::reject(std::move(conn.error()));
  return representative_reply(std::forward<Body>(body)(*conn, call.text("experimentId")));
}

}  // namespace

shell::Reply db_list_representative_runs(shell::CommandCall& call) { return run_representative_read(call, list_relations); }

shell::Reply db_get_representative_run_aggregate(shell::CommandCall& call) {
  return run_representative_read(call, aggregate);
}

}  // namespace db::experiments

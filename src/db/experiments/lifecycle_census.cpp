/*
 * Works out what still hangs on one experiment or experiment run and whether that stands in the
 * way of removing it. build_lifecycle_preflight_report reads the owner row, refuses malformed
 * manuscript bindings, counts the dependent rows by kind and hashes the result into a digest;
 * lifecycle_blocking_code then reduces the finished report to one code, and lifecycle_report_json
 * renders it. The code here only runs SELECTs, one after another on the caller's connection, and
 * starts no transaction. The results describe a single database state only when the caller holds a
 * transaction around the call.
 */
#include "db/experiments/lifecycle_census.h"

#include <sqlite3.h>

#include <cassert>

#include <nlohmann/json.hpp>

#include "core/fnv.h"
#include "core/json.h"

namespace db::experiments {
namespace {

// These codes are returned bare, while database failures go through lifecycle_transaction_failed
// and carry its prefix, so the two sorts of error can be told apart by their text.
constexpr std::string_view owner_not_found = "LIFECYCLE_OWNER_NOT_FOUND";
constexpr std::string_view binding_invalid = "LIFECYCLE_BINDING_INVALID";
constexpr std::string_view file_ref_invalid = "LIFECYCLE_FILE_REF_INVALID";

// Only the two fixed owner words are ever written into statement text; everything else is bound.
std::string with_owner_word(std::string_view sql, std::string_view owner_word) {
  // The word lands between quotes already present in the SQL and is not escaped.
  // build_lifecycle_preflight_report turns away other owner types through lifecycle_owner_table
  // before any call gets here.
  assert(owner_word == owner_experiment || owner_word == owner_experiment_run);
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // Only an adjacent "{}" is replaced, at each place it occurs; a lone brace is copied as it is.
    // The bound check keeps a "{" at the very end from reading past the text, and the extra ++i
    // skips the closing brace.
    if (sql[i] == '{' && i + 1 < sql.size() && sql[i + 1] == '}') {
      out.append(owner_word);
      ++i;
    } else {
      out.push_back(sql[i]);
    }
  }
  return out;
}

// Each statement is prepared for this call alone and finalised before the next one.
std::expected<Statement, std::string> prepared(Connection& conn, std::string_view sql,
                                               const std::vector<std::string>& params) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(lifecycle_transaction_failed(st.error().message));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] becomes ?1. Binding an index above the
    // statement's highest parameter is an error, so the list must not be longer than the SQL
    // allows.
    if (auto b = st->bind(static_cast<int>(i) + 1, params[i]); !b) {
      return std::unexpected(lifecycle_transaction_failed(b.error().message));
    }
  }
  return std::move(*st);
}

// Expects a statement that yields one integer, such as SELECT COUNT(*), which gives a row with 0
// even when nothing matches. A missing row is therefore a failure and not a zero.
std::expected<std::int64_t, std::string> count(Connection& conn, std::string_view sql,
                                               const std::vector<std::string>& params) {
  auto st = prepared(conn, sql, params);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(lifecycle_transaction_failed(row.error().message));
  if (!*row) return std::unexpected(lifecycle_transaction_failed(query_returned_no_rows));
  // SQLite would convert another type on reading, NULL to 0 for instance, and a 0 here would pass
  // for "nothing depends on the owner".
  if (st->column_type(0) != SQLITE_INTEGER) return std::unexpected(lifecycle_transaction_failed("count is not an integer"));
  return st->column_int(0);
}

// Collects the first column of every row in the statement's order. The callers sort by id, which
// keeps the lists, and with them the digest, the same for the same rows. No rows gives an empty
// list; one id that is not text fails the whole read.
std::expected<std::vector<std::string>, std::string> ids(Connection& conn, std::string_view sql,
                                                         const std::vector<std::string>& params) {
  auto st = prepared(conn, sql, params);
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(lifecycle_transaction_failed(row.error().message));
    if (!*row) return out;
    if (st->column_type(0) != SQLITE_TEXT) return std::unexpected(lifecycle_transaction_failed("id is not text"));
    out.push_back(st->column_text(0));
  }
}

// The part of the owner's row the census needs: updated_at serves as its revision, and an empty
// deleted_at means the owner is live.
struct OwnerRow {
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

// A table name cannot be bound as a parameter, so it is joined into the text; it must come from
// lifecycle_owner_table, which returns fixed literals only. The id is bound.
std::expected<OwnerRow, std::string> read_owner_row(Connection& conn, std::string_view table, std::string_view id) {
  auto st = prepared(conn, "SELECT updated_at,deleted_at FROM " + std::string(table) + " WHERE id=?1", {std::string(id)});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(lifecycle_transaction_failed(row.error().message));
  if (!*row) return std::unexpected(std::string(owner_not_found));
  if (st->column_type(0) != SQLITE_TEXT) return std::unexpected(lifecycle_transaction_failed("owner updated_at is not text"));
  const int deleted_type = st->column_type(1);
  // NULL is the normal value for a live owner, so it is accepted here, while updated_at must be
  // text.
  if (deleted_type != SQLITE_TEXT && deleted_type != SQLITE_NULL) {
    return std::unexpected(lifecycle_transaction_failed("owner deleted_at is not text"));
  }
  return OwnerRow{st->column_text(0), st->column_opt_text(1)};
}

// A kind that does not apply to the owner at hand counts as 0 without any statement being run.
enum class Applies { experiment, run, both };

// One blocking kind: its word, which owners it applies to, and its statement per owner kind.
// "{}" is the owner word; statements with ?2 bind the owner word first.
struct Kind {
  // This word goes into the report and the digest, and lifecycle_blocking_code and count_kind
  // compare against it literally, so a renamed kind must be changed in those places too.
  std::string_view word;
  Applies applies;
  // Left empty where the kind does not apply to that owner, or where count_kind uses separate
  // statements.
  std::string_view experiment_sql;
  std::string_view run_sql;
};

// Counts result items that point at one of the owner's file refs, whoever the items belong to. An
// item that also belongs to the owner is counted under resultItems as well.
constexpr std::string_view inbound_result_items_sql =
    "SELECT COUNT(*) FROM result_items WHERE file_ref_id IN (SELECT id FROM file_refs WHERE owner_type=?1 AND "
    "owner_id=?2)";
// The owner's own binding is left out, since pointing at its own file refs is expected; only
// bindings of other owners block. The three columns are joined by OR, so a binding that names the
// owner's files in two of them still counts once.
constexpr std::string_view inbound_bindings_sql =
    "SELECT COUNT(*) FROM manuscript_bindings b\n"
    "        WHERE NOT (b.owner_type=?1 AND b.owner_id=?2)\n"
    "        AND (b.default_folder_file_ref_id IN (SELECT id FROM file_refs WHERE owner_type=?1 AND owner_id=?2)\n"
    "        OR b.default_manuscript_file_ref_id IN (SELECT id FROM file_refs WHERE owner_type=?1 AND owner_id=?2)\n"
    "        OR b.current_file_ref_id IN (SELECT id FROM file_refs WHERE owner_type=?1 AND owner_id=?2))";

// The blocking kinds in their listing order. fileRefInboundReferences has two statements of its
// own (above) and carries none here.
constexpr Kind kinds[] = {
    {"runs", Applies::experiment, "SELECT COUNT(*) FROM experiment_runs WHERE experiment_id=?1", ""},
    {"metrics", Applies::both, "SELECT COUNT(*) FROM result_metrics WHERE experiment_id=?1",
     "SELECT COUNT(*) FROM result_metrics WHERE run_id=?1"},
    {"resultItems", Applies::both,
     "SELECT COUNT(*) FROM result_items WHERE experiment_id=?1 OR (source_type='experiment' AND source_id=?1)",
     "SELECT COUNT(*) FROM result_items WHERE experiment_run_id=?1 OR (source_type IN "
     "('experimentRun','experiment_run') AND source_id=?1)"},
    {"fileRefInboundReferences", Applies::both, "", ""},
    {"findings", Applies::experiment, "SELECT COUNT(*) FROM findings WHERE experiment_id=?1", ""},
    {"researchOutputs", Applies::experiment, "SELECT COUNT(*) FROM outputs WHERE experiment_id=?1", ""},
    {"outputSourceLinks", Applies::both,
     "SELECT COUNT(*) FROM output_source_links WHERE (owner_type='{}' AND owner_id=?1) OR (source_type='{}' AND "
     "source_id=?1)",
     "SELECT COUNT(*) FROM output_source_links WHERE (owner_type='{}' AND owner_id=?1) OR (source_type='{}' AND "
     "source_id=?1)"},
    {"outputConversionRelations", Applies::both,
     "SELECT COUNT(*) FROM output_conversion_relations WHERE (source_type='{}' AND source_id=?1) OR "
     "(target_type='{}' AND target_id=?1)",
     "SELECT COUNT(*) FROM output_conversion_relations WHERE (source_type='{}' AND source_id=?1) OR "
     "(target_type='{}' AND target_id=?1)"},
    {"literatureLinks", Applies::both, "SELECT COUNT(*) FROM literature_links WHERE target_type='{}' AND target_id=?1",
     "SELECT COUNT(*) FROM literature_links WHERE target_type='{}' AND target_id=?1"},
    {"researchTracePreferences", Applies::both,
     "SELECT COUNT(*) FROM research_trace_event_preferences WHERE target_type='{}' AND target_id=?1",
     "SELECT COUNT(*) FROM research_trace_event_preferences WHERE target_type='{}' AND target_id=?1"},
    {"manuscriptSwitchRecoveries", Applies::both,
     "SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries\n"
     "        WHERE experiment_id=?1 AND phase NOT IN ('resolved','cancelled_safe')",
     "SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries\n"
     "        WHERE run_id=?1 AND phase NOT IN ('resolved','cancelled_safe')"},
    {"experimentManuscriptSwitchRecoveries", Applies::experiment,
     "SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries\n"
     "        WHERE experiment_id=?1 AND phase NOT IN ('resolved','cancelled_safe')",
     ""},
    // A save-as that ended compensated or reconciled as terminal is finished as well: it holds no
    // live target, and nothing else would ever let the experiment go.
    {"experimentManuscriptSaveAsOperations", Applies::experiment,
     "SELECT COUNT(*) FROM manuscript_save_as_operations\n"
     "        WHERE owner_type='experiment' AND owner_id=?1 AND channel='primary'\n"
     "        AND stage NOT IN ('completed','pre_d1_closed','finalization_compensated','d2_reconciled_terminal')",
     ""},
};
// Thirteen kinds, at indexes 0 to 12. count_order and the counts[1] read for metrics rely on these
// positions, so inserting or moving an entry means updating both. An index left out of count_order
// would still compile, and its kind would stay at 0 and never block.
constexpr std::size_t kind_count = sizeof(kinds) / sizeof(kinds[0]);

// The order in which the counts run: metrics before runs, the rest as listed.
constexpr std::size_t count_order[] = {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Returns how many rows of one kind depend on the owner. The owner id is bound as ?1, which a
// statement may use several times; the owner type is either bound or spliced in, depending on the
// statement.
std::expected<std::int64_t, std::string> count_kind(Connection& conn, const Kind& kind, bool experiment,
                                                    const std::string& owner_type, const std::string& owner_id) {
  if (kind.applies == (experiment ? Applies::run : Applies::experiment)) return 0;
  // This kind carries no SQL in the table, so it must be handled before the general path below.
  // Its count is a sum: two result items and one foreign binding give 3.
  if (kind.word == "fileRefInboundReferences") {
    auto items = count(conn, inbound_result_items_sql, {owner_type, owner_id});
    if (!items) return items;
    auto bindings = count(conn, inbound_bindings_sql, {owner_type, owner_id});
    if (!bindings) return bindings;
    return *items + *bindings;
  }
  return count(conn, with_owner_word(experiment ? kind.experiment_sql : kind.run_sql, owner_type), {owner_id});
}

// Counts the owner's bindings that are malformed: on a channel other than primary, or with a file
// reference that is set but has no file_refs row of the same owner type and id. A NULL reference
// is allowed. A dangling reference and one to another owner's file are treated alike.
constexpr std::string_view invalid_bindings_sql =
    "SELECT COUNT(*) FROM manuscript_bindings b WHERE b.owner_type=?1 AND b.owner_id=?2 AND "
    "(b.manuscript_channel<>'primary' OR (b.default_folder_file_ref_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM "
    "file_refs f WHERE f.id=b.default_folder_file_ref_id AND f.owner_type=b.owner_type AND f.owner_id=b.owner_id)) OR "
    "(b.default_manuscript_file_ref_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM file_refs f WHERE "
    "f.id=b.default_manuscript_file_ref_id AND f.owner_type=b.owner_type AND f.owner_id=b.owner_id)) OR "
    "(b.current_file_ref_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM file_refs f WHERE f.id=b.current_file_ref_id "
    "AND f.owner_type=b.owner_type AND f.owner_id=b.owner_id)))";
// Counts file refs that bear this owner's id under a different owner type and are named by one of
// the owner's bindings. The subquery may contain NULLs from unset columns; they match nothing and
// do not hide a real match.
constexpr std::string_view foreign_file_refs_sql =
    "SELECT COUNT(*) FROM file_refs WHERE owner_id=?1 AND owner_type<>'{}' AND id IN (SELECT "
    "default_folder_file_ref_id FROM manuscript_bindings WHERE owner_type='{}' AND owner_id=?1 UNION SELECT "
    "default_manuscript_file_ref_id FROM manuscript_bindings WHERE owner_type='{}' AND owner_id=?1 UNION SELECT "
    "current_file_ref_id FROM manuscript_bindings WHERE owner_type='{}' AND owner_id=?1)";

// Lays out the state to be hashed in a fixed order. Blocking rows enter as kind and count, for
// example "runs:2", the cleanable ones by id; the prefixes keep a binding id apart from an equal
// file ref id. A live owner still adds an empty string, so the fourth place is always deleted_at.
// Changing the order or the format changes the digest of an unchanged owner.
std::vector<std::string> digest_parts(const LifecyclePreflightReport& r) {
  std::vector<std::string> parts{r.owner_type, r.owner_id, r.owner_revision, r.deleted_at.value_or("")};
  for (const auto& d : r.blocking_dependencies) parts.push_back(d.kind + ":" + std::to_string(d.count));
  for (const auto& id : r.binding_ids) parts.push_back("b:" + id);
  for (const auto& id : r.file_ref_ids) parts.push_back("f:" + id);
  for (const auto& id : r.representative_relation_ids) parts.push_back("r:" + id);
  return parts;
}

nlohmann::ordered_json dependencies_json(const std::vector<LifecycleDependency>& list) {
  auto out = nlohmann::ordered_json::array();
  // Starting from array() makes an empty list come out as [] and not as null.
  for (const auto& d : list) out.push_back(nlohmann::ordered_json{{"kind", d.kind}, {"count", d.count}});
  return out;
}

}  // namespace

// An unknown owner type gives the same code as a missing row.
std::expected<std::string_view, std::string> lifecycle_owner_table(std::string_view owner_type) {
  if (owner_type == owner_experiment) return std::string_view("experiments");
  if (owner_type == owner_experiment_run) return std::string_view("experiment_runs");
  return std::unexpected(std::string(owner_not_found));
}

// Stops at the first error and returns no partial report. The owner row is read first, so an
// unknown id yields the not-found code and not a report full of zeros.
std::expected<LifecyclePreflightReport, std::string> build_lifecycle_preflight_report(Connection& conn,
                                                                                      std::string_view owner_type,
                                                                                      std::string_view owner_id) {
  auto table = lifecycle_owner_table(owner_type);
  if (!table) return std::unexpected(table.error());
  const bool experiment = owner_type == owner_experiment;
  LifecyclePreflightReport r;
  r.owner_type = owner_type;
  r.owner_id = owner_id;
  const std::vector<std::string> type_and_id{r.owner_type, r.owner_id};

  auto owner = read_owner_row(conn, *table, owner_id);
  if (!owner) return std::unexpected(owner.error());
  r.owner_revision = owner->updated_at;
  r.deleted_at = owner->deleted_at;
  r.deleted = owner->deleted_at.has_value();

  auto bindings = ids(conn, "SELECT id FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2 ORDER BY id", type_and_id);
  if (!bindings) return std::unexpected(bindings.error());
  auto file_refs = ids(conn, "SELECT id FROM file_refs WHERE owner_type=?1 AND owner_id=?2 ORDER BY id", type_and_id);
  if (!file_refs) return std::unexpected(file_refs.error());
  // Zero or one binding is accepted; two are refused even if each is well formed by itself.
  if (bindings->size() > 1) return std::unexpected(std::string(binding_invalid));

  auto invalid = count(conn, invalid_bindings_sql, type_and_id);
  if (!invalid) return std::unexpected(invalid.error());
  if (*invalid >= 1) return std::unexpected(std::string(binding_invalid));
  auto foreign = count(conn, with_owner_word(foreign_file_refs_sql, r.owner_type), {r.owner_id});
  if (!foreign) return std::unexpected(foreign.error());
  if (*foreign >= 1) return std::unexpected(std::string(file_ref_invalid));

  // These statements use ?2 alone so that the shared type-and-id list fits. SQLite counts
  // parameters up to the highest number, so binding the unused ?1 is still accepted.
  auto relations = ids(conn,
                       experiment ? "SELECT id FROM experiment_representative_runs WHERE experiment_id=?2 ORDER BY id"
                                  : "SELECT id FROM experiment_representative_runs WHERE run_id=?2 ORDER BY id",
                       type_and_id);
  if (!relations) return std::unexpected(relations.error());

  // Filled in count_order but read back in listing order, so the order of execution does not show
  // in the report or the digest. It only decides which error comes back when more than one count
  // would fail.
  std::int64_t counts[kind_count] = {};
  for (std::size_t i : count_order) {
    auto n = count_kind(conn, kinds[i], experiment, r.owner_type, r.owner_id);
    if (!n) return std::unexpected(n.error());
    counts[i] = *n;
  }
  for (std::size_t i = 0; i < kind_count; ++i) {
    // Kinds with a count of 0 are dropped, so an empty list means that nothing blocks.
    if (counts[i] >= 1) r.blocking_dependencies.push_back({std::string(kinds[i].word), counts[i]});
  }
  // Index 1 is the metrics entry. Kept apart from the list so that a 0 is reported too.
  r.metric_count = counts[1];

  r.binding_ids = std::move(*bindings);
  r.file_ref_ids = std::move(*file_refs);
  r.representative_relation_ids = std::move(*relations);
  // The sizes are taken from the report's own lists, after the moves above; the local lists must
  // not be read any more.
  r.binding_count = r.binding_ids.size();
  r.file_ref_count = r.file_ref_ids.size();
  r.representative_relation_count = r.representative_relation_ids.size();
  // Relations that are listed for cleaning up and do not block. With one binding and no file refs
  // or representative runs, only manuscriptBindings with count 1 is listed.
  const std::pair<std::string_view, std::uint64_t> cleanable[] = {
      {"manuscriptBindings", r.binding_count},
      {"fileRefs", r.file_ref_count},
      {"representativeRelations", r.representative_relation_count},
  };
  for (const auto& [word, n] : cleanable) {
    if (n >= 1) r.cleanable_relations.push_back({std::string(word), static_cast<std::int64_t>(n)});
  }
  // Must come last, since digest_parts reads the fields filled in above.
  r.state_digest = compute_lifecycle_state_digest(digest_parts(r));
  return r;
}

// Gives the first code that applies, or nullopt when the owner is deleted and nothing blocks. The
// order of the tests is the precedence: a deleted experiment with two metrics and one result item
// yields the metrics code. Cleanable relations play no part.
std::optional<std::string_view> lifecycle_blocking_code(const LifecyclePreflightReport& report) {
  auto holds = [&](std::initializer_list<std::string_view> words) {
    for (const auto& d : report.blocking_dependencies) {
      for (auto w : words) {
        if (d.kind == w) return true;
      }
    }
    return false;
  };
  // Comes before the dependency tests, so a live owner gets this code whatever else hangs on it.
  if (!report.deleted) return "LIFECYCLE_OWNER_NOT_DELETED";
  if (holds({"runs"})) return "LIFECYCLE_RUNS_EXIST";
  if (report.metric_count > 0) return "LIFECYCLE_METRICS_EXIST";
  if (holds({"resultItems", "fileRefInboundReferences", "outputSourceLinks", "outputConversionRelations",
             "literatureLinks"})) {
    return "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST";
  }
  // Takes in the kinds not named above, such as findings, outputs and unfinished recoveries. A
  // newly added kind falls here unless it is given a test of its own.
  if (!report.blocking_dependencies.empty()) return "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST";
  return std::nullopt;
}

std::string compute_lifecycle_state_digest(const std::vector<std::string>& parts) {
  return core::fnv1a64_of_parts(parts);
}

// Each element is a pair that begins with a string, which is what makes nlohmann build an object
// and not an array; the ordered type keeps the keys in this sequence. deletedAt is null for a live
// owner, and physicalFileActionCount is a constant 0.
nlohmann::ordered_json lifecycle_report_json(const LifecyclePreflightReport& r) {
  return {{"ownerType", r.owner_type}, {"ownerId", r.owner_id}, {"deleted", r.deleted},
          {"ownerRevision", r.owner_revision}, {"deletedAt", core::ordered_json_or_null(r.deleted_at)},
          {"blockingDependencies", dependencies_json(r.blocking_dependencies)},
          {"cleanableRelations", dependencies_json(r.cleanable_relations)}, {"bindingIds", r.binding_ids},
          {"fileRefIds", r.file_ref_ids}, {"representativeRelationIds", r.representative_relation_ids},
          {"bindingCount", r.binding_count}, {"fileRefCount", r.file_ref_count}, {"metricCount", r.metric_count},
          {"representativeRelationCount", r.representative_relation_count}, {"physicalFileActionCount", 0},
          {"stateDigest", r.state_digest}};
}

std::string lifecycle_transaction_failed(std::string_view message) {
  return "LIFECYCLE_TRANSACTION_FAILED: " + std::string(message);
}

}  // namespace db::experiments

// The second step of migration 37: switch records that older versions kept in the feedback of
// experiment operation logs become rows of experiment_manuscript_switch_recoveries, once.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/fnv.h"
#include "core/json.h"
#include "core/text.h"
#include "db/column_reader.h"
#include "db/rows.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "platform/linux/fs.h"

namespace db::schema {
namespace {

using nlohmann::json;

// One operation log whose feedback mentions a switch. Its id serves as proof of success when it
// equals the operation id, and its created_at dates whatever this step writes for it.
struct Candidate {
  std::string id;
  std::string feedback;
  std::string status;
  std::string created_at;
};

// Reads a column that must hold text; NULL (or another type) is the column-type error.
std::expected<std::string, DbError> required_text(const Statement& stmt, int i) {
  // There is no coercion: a number in a text column is an error, which travels up and ends the
  // reconciliation instead of skipping the row.
  if (stmt.column_type(i) != 3 /* SQLITE_TEXT */) return std::unexpected(column_type_error());
  return stmt.column_text(i);
}

// The text of the column as a bound value, NULL kept as NULL.
Value text_value_or_null(const Statement& stmt, int i) {
  // Keeps SQL NULL apart from an empty text, so the recovery row can store the same distinction.
  if (stmt.column_is_null(i)) return nullptr;
  return stmt.column_text(i);
}

// Copies all rows out first, because the processing that follows inserts into operation_logs, the
// table this SELECT reads. The LIKE is only a coarse filter on the raw text; recovery_evidence
// later checks the real JSON path.
std::expected<std::vector<Candidate>, DbError> read_candidates(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT id,feedback,status,created_at FROM operation_logs WHERE module='experiment' AND feedback LIKE "
      "'%manuscriptSwitchRecovery%'");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Candidate> out;
  auto read = for_each_row(*stmt, [&](Statement& s) -> std::expected<void, DbError> {
    Candidate c;
    // The indexes follow the column order of the SELECT, so a change to one needs the same change
    // in the other.
    for (auto [field, i] : {std::pair{&c.id, 0}, {&c.feedback, 1}, {&c.status, 2}, {&c.created_at, 3}}) {
      auto text = required_text(s, i);
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
    }
    out.push_back(std::move(c));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// The value at /details/manuscriptSwitchRecovery, or nullopt when the path selects nothing.
std::optional<json> recovery_evidence(const json& feedback) {
  if (!feedback.is_object()) return std::nullopt;
  auto details = feedback.find("details");
  if (details == feedback.end() || !details->is_object()) return std::nullopt;
  auto recovery = details->find("manuscriptSwitchRecovery");
  if (recovery == details->end()) return std::nullopt;
  // A JSON null at the path still counts as evidence. The readers below then return empty values
  // for it, and the candidate ends as invalid_identity.
  return *recovery;
}

// An absent member, a member of another type and a stored empty string all read as empty. Callers
// must therefore test for emptiness before comparing two values, or two absent ones would count as
// equal.
std::string read_recovery_text(const json& evidence, const char* member) {
  if (!evidence.is_object()) return {};
  auto it = evidence.find(member);
  if (it == evidence.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Accepts whole numbers that fit a signed 64-bit integer and gives 0 for the rest. For example
// 4096 stays 4096 and -1 stays -1, while 12.5, the string "12" and 9223372036854775808 become 0.
std::int64_t read_recovery_integer(const json& evidence, const char* member) {
  if (!evidence.is_object()) return 0;
  auto it = evidence.find(member);
  if (it == evidence.end()) return 0;
  // nlohmann reports unsigned values as integers too, so they are excluded here and go through the
  // range check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v) : 0;
  }
  return 0;
}

// Joins the non-blank parts, each under its label, with an empty line between them. With purpose
// "A", a question of spaces and hypothesis "B", the result is "实验目的：\nA\n\n研究假设：\nB". If all three
// are NULL or blank the result is empty, which recovery_row stores as NULL.
std::string compose_legacy_purpose_text(const std::optional<std::string>& purpose,
                                        const std::optional<std::string>& research_question,
                                        const std::optional<std::string>& hypothesis) {
  std::string out;
  for (auto [label, value] : {std::pair{"实验目的", &purpose}, {"研究问题", &research_question}, {"研究假设", &hypothesis}}) {
    // Trimming only decides whether a part is blank; the text itself is appended untrimmed.
    if (!*value || core::trim_white_space(**value).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += label;
    out += "：\n";
    out += **value;
  }
  return out;
}

// The whole regular file at `path`, or nullopt when it cannot be read. Non-blocking open, so a
// FIFO or device under a legacy path cannot stall start-up.
std::optional<std::string> read_whole_file(const std::string& path) {
  auto fd = platform::fs().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::nullopt;
  // The check uses the open descriptor, not the path, so type and size belong to the very file
  // that is read even if the path is replaced meanwhile.
  auto st = platform::fs().fstat(fd->get());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto bytes = platform::read_all(fd->get(), static_cast<std::size_t>(st->st_size));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Builds the log id from log_key, so a repeated key gives the same id, and OR IGNORE lets a
// conflicting insert pass without an error and keeps the earlier row. Both callers pass the
// candidate's created_at as occurred_at, so the entry carries the old log's time and not that of
// the migration.
std::expected<void, DbError> record_log(Connection& conn, const std::string& log_key, const std::string& experiment_id,
                                        std::string_view classification, const std::string& occurred_at) {
  // nlohmann's object keeps members in ascending byte order, as the stored texts require.
  json target = {{"entityId", experiment_id}, {"entityType", "experiment"}};
  // nlohmann turns a list made only of pairs that start with a string into an object, so details
  // becomes an object and not an array. The text does not contain manuscriptSwitchRecovery, which
  // keeps these new logs out of the LIKE filters of this step.
  json feedback = {{"details", {{"classification", classification}, {"code", "LEGACY_EXPERIMENT_SWITCH_MIGRATED"}}},
                   {"status", "success"}};
  // ?4 is bound once and fills both created_at and updated_at.
  auto r = conn.execute(
      "INSERT OR IGNORE INTO operation_logs "
      "(id,operation_type,source,module,status,risk_level,target,summary,related_entities,confirmation,feedback,"
      "warnings,errors,skipped,is_recoverable,actor_id,actor_label,refresh_keys,schema_version,created_at,updated_at)\n"
      "VALUES (?1,'custom','system','experiment','success','low',?2,'Legacy Experiment switch recovery "
      "reconciled','[]','{}',?3,'[]','[]','[]',0,'system','Vorlix migration','[]',1,?4,?4)",
      {"legacy-experiment-switch-migration-" + log_key, core::dump_json(target), core::dump_json(feedback),
       occurred_at});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Uses the same filter as read_candidates but passes over logs that do not parse or lack the path,
// since they can prove nothing about another switch. The result includes the evidence of the
// candidate being examined, so predicates must not let a candidate confirm itself.
std::expected<std::vector<json>, DbError> read_all_evidence(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT feedback FROM operation_logs WHERE module='experiment' AND feedback LIKE '%manuscriptSwitchRecovery%'");
  if (!stmt) return std::unexpected(stmt.error());
  // The texts are collected first and parsed once the query has been read to its end.
  std::vector<std::string> texts;
  auto read = for_each_row(*stmt, [&](Statement& s) -> std::expected<void, DbError> {
    auto text = required_text(s, 0);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  std::vector<json> out;
  for (const std::string& text : texts) {
    auto parsed = core::parse_json(text);
    if (!parsed) continue;
    if (auto evidence = recovery_evidence(*parsed)) out.push_back(std::move(*evidence));
  }
  return out;
}

// Whether any recorded switch evidence satisfies `matches`.
template <class Match>
std::expected<bool, DbError> any_evidence(Connection& conn, Match matches) {
  auto all = read_all_evidence(conn);
  if (!all) return std::unexpected(all.error());
  // With no evidence at all the answer is false.
  return std::any_of(all->begin(), all->end(), matches);
}

// A later switch of the experiment started from the state this one left behind.
std::expected<bool, DbError> has_successor_switch_from_target(Connection& conn, const std::string& experiment_id,
                                                              const std::string& target_file_ref_id,
                                                              const std::string& occurred_at) {
  // Without this guard an empty time would equal the absent expected times of other evidence and
  // give a false match.
  if (occurred_at.empty()) return false;
  return any_evidence(conn, [&](const json& e) {
    // Example: a switch to file B occurred at T1. Evidence for the same experiment with old
    // current file B and both expected times equal to T1 shows that the next switch started from
    // that result.
    return read_recovery_text(e, "experimentId") == experiment_id &&
           read_recovery_text(e, "oldCurrentFileRefId") == target_file_ref_id &&
           read_recovery_text(e, "expectedOwnerUpdatedAt") == occurred_at &&
           read_recovery_text(e, "expectedBindingUpdatedAt") == occurred_at;
  });
}

// A later switch found the old current file with the content this one meant to write.
std::expected<bool, DbError> has_later_switch_observing_post_hash(Connection& conn, const std::string& experiment_id,
                                                                  const std::string& old_current_file_ref_id,
                                                                  const std::string& expected_post_hash,
                                                                  const std::string& occurred_at) {
  // An empty hash would match evidence that has no pre-hash, and an empty time would sort before
  // every recorded one, so neither can prove anything.
  if (expected_post_hash.empty() || occurred_at.empty()) return false;
  return any_evidence(conn, [&](const json& e) {
    // Times are compared as text, which gives the right order only while they share one sortable
    // format. The strict comparison also keeps the candidate's own evidence from matching, as its
    // time equals occurred_at.
    return read_recovery_text(e, "experimentId") == experiment_id &&
           read_recovery_text(e, "oldCurrentFileRefId") == old_current_file_ref_id &&
           read_recovery_text(e, "oldCurrentPreHash") == expected_post_hash &&
           read_recovery_text(e, "occurredAt") > occurred_at;
  });
}

// Fields of type Value go into the recovery row unchanged, NULL included. The optional ones are
// processed first: three are merged by compose_legacy_purpose_text, and tags get a default.
struct ExperimentSnapshot {
  std::string project_id;
  std::optional<std::string> purpose, research_question, hypothesis;
  Value condition_summary, method_summary;
  std::string result_summary;
  Value conclusion, other;
  std::string title;
  Value rating;
  std::optional<std::string> tags;
};

// Works with both layouts of the experiments table and tells them apart by the purpose column. An
// id without a row gives an empty optional inside a successful result; the error side is kept for
// database errors and wrong column types. Neither query filters on deleted_at, so a deleted
// experiment is still found.
std::expected<std::optional<ExperimentSnapshot>, DbError> read_experiment(Connection& conn, const std::string& id) {
  auto legacy = column_exists(conn, "experiments", "purpose");
  if (!legacy) return std::unexpected(legacy.error());
  // Both queries must yield the same column positions, since the code below reads by index. In the
  // second one purpose_and_question takes the place of purpose, and two NULL literals fill
  // positions 3 and 4 so that the later columns do not shift.
  auto stmt = conn.prepare(
      *legacy ? "SELECT project_id,updated_at,purpose,research_question,hypothesis,condition_summary,method_summary,"
                "result_summary,conclusion,summary_other,title,rating,tags,deleted_at FROM experiments WHERE id=?1"
              : "SELECT project_id,updated_at,purpose_and_question,NULL,NULL,condition_summary,method_summary,"
                "result_summary,conclusion_and_next_steps,other,title,rating,tags,deleted_at FROM experiments WHERE "
                "id=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, id); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ExperimentSnapshot>();
  ExperimentSnapshot s;
  for (auto [field, i] : {std::pair{&s.project_id, 0}, {&s.result_summary, 7}, {&s.title, 10}}) {
    auto text = required_text(*stmt, i);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  // Only the type of updated_at is checked; the value is not kept, because the row takes its
  // expected owner time from the evidence.
  if (auto updated = required_text(*stmt, 1); !updated) return std::unexpected(updated.error());
  s.purpose = stmt->column_opt_text(2);
  s.research_question = stmt->column_opt_text(3);
  s.hypothesis = stmt->column_opt_text(4);
  s.condition_summary = text_value_or_null(*stmt, 5);
  s.method_summary = text_value_or_null(*stmt, 6);
  s.conclusion = text_value_or_null(*stmt, 8);
  s.other = text_value_or_null(*stmt, 9);
  s.rating = text_value_or_null(*stmt, 11);
  s.tags = stmt->column_opt_text(12);
  return std::optional<ExperimentSnapshot>(std::move(s));
}

// current_file_ref_id may be NULL, in which case judge cannot find the switch safely prepared.
struct BindingSnapshot {
  std::optional<std::string> current_file_ref_id;
  std::string updated_at;
};

// An unknown id gives an empty optional, which the caller turns into identity_missing; a NULL
// updated_at is an error.
std::expected<std::optional<BindingSnapshot>, DbError> read_binding(Connection& conn, const std::string& id) {
  auto stmt =
      conn.prepare("SELECT current_file_ref_id,default_manuscript_file_ref_id,updated_at FROM manuscript_bindings WHERE id=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, id); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<BindingSnapshot>();
  BindingSnapshot b;
  b.current_file_ref_id = stmt->column_opt_text(0);
  auto updated = required_text(*stmt, 2);
  if (!updated) return std::unexpected(updated.error());
  b.updated_at = std::move(*updated);
  return std::optional<BindingSnapshot>(std::move(b));
}

// The path is needed only to read the file on disk; the other three fields are copied into the
// recovery row.
struct FileRefSnapshot {
  std::string updated_at, path_identity_key, location_mode, path;
};

// A deleted file ref counts as absent here, so a candidate that refers to one ends as
// identity_missing.
std::expected<std::optional<FileRefSnapshot>, DbError> read_file_ref(Connection& conn, const std::string& id) {
  auto stmt = conn.prepare("SELECT updated_at,path_identity_key,location_mode,path FROM file_refs WHERE id=?1 AND deleted_at IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, id); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<FileRefSnapshot>();
  FileRefSnapshot f;
  for (auto [field, i] : {std::pair{&f.updated_at, 0}, {&f.path_identity_key, 1}, {&f.location_mode, 2}, {&f.path, 3}}) {
    auto text = required_text(*stmt, i);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return std::optional<FileRefSnapshot>(std::move(f));
}

// Members in ascending key order: action before key.
constexpr std::string_view clear_all_replacements =
    R"([{"action":"clear","key":"purposeAndQuestion"},{"action":"clear","key":"conditionSummary"},)"
    R"({"action":"clear","key":"methodSummary"},{"action":"clear","key":"resultSummary"},)"
    R"({"action":"clear","key":"conclusionAndNextSteps"},{"action":"clear","key":"other"}])";

// The numbered parameters rise in column order and must match the list in record_recovery. ?30
// appears three times, so recorded_at, created_at and updated_at are equal. The project title and
// the three file names are fixed texts here, not values taken from the database.
constexpr std::string_view insert_recovery_sql = R"sql(INSERT INTO experiment_manuscript_switch_recoveries (
  operation_id, owner_type, experiment_id, project_id, manuscript_channel, phase, binding_id,
  expected_owner_updated_at, expected_binding_updated_at,
  old_current_file_ref_id, old_current_file_ref_updated_at, old_current_path_identity, old_current_location_mode,
  default_file_ref_id, default_file_ref_updated_at, default_path_identity, default_location_mode,
  target_file_ref_id, target_file_ref_updated_at, target_path_identity, target_location_mode,
  before_purpose_and_question, before_condition_summary, before_method_summary, before_result_summary,
  before_conclusion_and_next_steps, before_other,
  outline_replacements_json, experiment_title_snapshot, project_title_snapshot, rating_snapshot, tags_json,
  deterministic_writeback_version, recorded_at, writeback_digest, writeback_byte_length,
  old_current_pre_revision, old_current_pre_digest, old_current_expected_post_digest,
  target_physical_revision, target_digest, target_byte_length,
  old_current_file_name, target_file_name, default_file_name, correlation_id,
  activation_status, last_error_code, last_diagnostic_summary, created_at, updated_at, resolved_at
) VALUES (
  ?1, 'experiment', ?2, ?3, 'primary', ?4, ?5,
  ?6, ?7,
  ?8, ?9, ?10, ?11,
  ?12, ?13, ?14, ?15,
  ?16, ?17, ?18, ?19,
  ?20, ?21, ?22, ?23,
  ?24, ?25,
  ?26, ?27, 'legacy migration', ?28, ?29,
  1, ?30, ?31, ?32,
  ?33, ?34, ?35,
  ?36, ?37, ?38,
  'previous manuscript.md', 'target manuscript.md', 'default manuscript.md', ?39,
  ?40, ?41, ?42, ?30, ?30, ?43
))sql";

// A candidate that yields no recovery row: its log records only the classification.
struct Skip {
  // log_key is the id of the candidate's own log until the evidence has given a usable identity,
  // and the operation id after that. experiment_id can be "unknown" or empty.
  std::string log_key, experiment_id, classification;
};

// Everything one candidate's evidence and the stored rows say, read before anything is decided.
struct CandidateFacts {
  // Kept whole, so judge and recovery_row can read further members through text() without a field
  // for each.
  json evidence;
  std::string operation_id, experiment_id, binding_id, old_current_id, target_id, default_id;
  ExperimentSnapshot experiment;
  BindingSnapshot binding;
  FileRefSnapshot old_current, default_ref, target;
  // Stays empty when the file cannot be read, which counts as no match and not as an error.
  std::optional<std::string> old_current_digest;  // of the old current file as it is on disk now
  // A count above zero rules out the cancelled_safe phase.
  std::int64_t own_successes = 0;                 // success logs under the operation's own id
  bool successor_from_target = false;
  bool later_observation = false;

  std::string text(const char* member) const { return read_recovery_text(evidence, member); }
};

// The two fields are decided separately and can look at odds: a file on disk with the expected
// content gives "exact-post" even when the phase stays "blocked".
struct Verdict {
  std::string phase;                // "resolved", "blocked" or "cancelled_safe"
  std::string verification_result;  // "pre-write", "exact-post" or "conflict"
};

// Reads only. Nothing (no evidence), a skip, or the facts to judge.
std::expected<std::variant<std::monostate, Skip, CandidateFacts>, DbError> read_candidate_facts(
    Connection& conn, const Candidate& candidate) {
  auto parsed = core::parse_json(candidate.feedback);
  // The text matched the filter but cannot be parsed, so no identity is known and the log's own id
  // becomes the key.
  if (!parsed) return Skip{candidate.id, "unknown", "invalid_json"};
  auto evidence = recovery_evidence(*parsed);
  // The name occurs in the feedback but not at the expected path, so this log is no switch record
  // and leaves no trace.
  if (!evidence) return std::monostate{};
  CandidateFacts f;
  f.evidence = std::move(*evidence);
  f.operation_id = f.text("operationId");
  f.experiment_id = f.text("experimentId");
  // The operation id may be empty here. As a key it would give several such logs the same log id,
  // and OR IGNORE would keep only one of them.
  if (f.experiment_id.empty() || f.operation_id.empty()) return Skip{candidate.id, f.experiment_id, "invalid_identity"};

  auto experiment = read_experiment(conn, f.experiment_id);
  if (!experiment) return std::unexpected(experiment.error());
  // From here on the operation id is the key, so several logs of one operation share one
  // classification entry.
  if (!*experiment) return Skip{f.operation_id, f.experiment_id, "orphan_skipped"};

  f.old_current_id = f.text("oldCurrentFileRefId");
  f.target_id = f.text("targetFileRefId");
  f.default_id = f.text("defaultFileRefId");
  f.binding_id = f.text("bindingId");
  // An id absent from the evidence is looked up as an empty string, like any other id.
  auto binding = read_binding(conn, f.binding_id);
  if (!binding) return std::unexpected(binding.error());
  auto old_current = read_file_ref(conn, f.old_current_id);
  if (!old_current) return std::unexpected(old_current.error());
  auto default_ref = read_file_ref(conn, f.default_id);
  if (!default_ref) return std::unexpected(default_ref.error());
  auto target = read_file_ref(conn, f.target_id);
  if (!target) return std::unexpected(target.error());
  // The recovery row stores a snapshot of the binding and of all three file refs, so one absent
  // record is enough to skip. The test comes after the four reads, so a database error in any of
  // them is reported first.
  if (!*binding || !*old_current || !*default_ref || !*target)
    return Skip{f.operation_id, f.experiment_id, "identity_missing"};
  f.experiment = std::move(**experiment);
  f.binding = std::move(**binding);
  f.old_current = std::move(**old_current);
  f.default_ref = std::move(**default_ref);
  f.target = std::move(**target);

  // The digest is later compared as text with the expected hash of the evidence, so a match needs
  // both in the format of fnv1a64_text.
  if (auto bytes = read_whole_file(f.old_current.path)) f.old_current_digest = core::fnv1a64_text(*bytes);
  // Looks for a success log stored under the operation id itself; deleted logs do not count.
  auto successes = conn.query_int(
      "SELECT COUNT(*) FROM operation_logs WHERE id=?1 AND module='experiment' AND status='success' AND deleted_at IS "
      "NULL",
      {f.operation_id});
  if (!successes) return std::unexpected(successes.error());
  f.own_successes = *successes;

  // This is the switch time from the evidence, not the created_at of the log. If it is absent,
  // both searches below answer false.
  const std::string occurred_at = f.text("occurredAt");
  auto successor = has_successor_switch_from_target(conn, f.experiment_id, f.target_id, occurred_at);
  if (!successor) return std::unexpected(successor.error());
  f.successor_from_target = *successor;
  auto later = has_later_switch_observing_post_hash(conn, f.experiment_id, f.old_current_id,
                                                    f.text("oldCurrentExpectedPostHash"), occurred_at);
  if (!later) return std::unexpected(later.error());
  f.later_observation = *later;
  return f;
}

// Pure: what the evidence proves about the interrupted switch.
Verdict judge(const Candidate& candidate, const CandidateFacts& f) {
  // An absent expected hash reads as empty and rules out both verified_writeback and
  // file_post_match.
  const std::string expected_post_hash = f.text("oldCurrentExpectedPostHash");
  const std::string post_revision = f.text("oldCurrentPostRevision");
  const std::string verification = f.text("writebackVerificationResult");
  const auto& current = f.binding.current_file_ref_id;
  // Holds only if there is no sign that the switch went past preparation: no post revision, no
  // verification result, no success log, and a binding that still points to the old file. The
  // comparison with the target excludes a switch whose old and target files are the same.
  const bool safe_prepared = f.text("phase") == "prepared" && post_revision.empty() && verification.empty() &&
                             current && *current == f.old_current_id && *current != f.target_id &&
                             f.own_successes == 0;
  // The revision recorded after the write must equal the expected hash, and a recorded result must
  // not contradict it. With hash and revision both "h1", an empty result or "exact-post" passes
  // and "conflict" does not. This cannot hold together with safe_prepared, which needs an empty
  // revision.
  const bool verified_writeback = !expected_post_hash.empty() && post_revision == expected_post_hash &&
                                  (verification.empty() || verification == "exact-post");
  // Affects the verification result only, never the phase: matching content on disk does not show
  // that the switch was completed.
  const bool file_post_match =
      f.old_current_digest && !expected_post_hash.empty() && *f.old_current_digest == expected_post_hash;

  Verdict v;
  if (verified_writeback) {
    // A verified write proves the file step but not the whole switch. Completion needs one more
    // proof: this log being the operation's own success entry, a successor that started from the
    // target, or a later switch that saw the written content.
    const bool own_success = candidate.status == "success" && candidate.id == f.operation_id;
    v.phase = (own_success || f.successor_from_target || f.later_observation) ? "resolved" : "blocked";
  } else if (safe_prepared) {
    v.phase = "cancelled_safe";
  } else {
    // Without a verified write only the later observation is accepted. For example, a prepared
    // switch whose binding already points to the target is blocked unless later evidence saw the
    // expected hash.
    v.phase = f.later_observation ? "resolved" : "blocked";
  }
  // The order matters, since a safely prepared switch is "pre-write" even if the file happens to
  // match. A switch resolved by later observation gets "conflict" when its file has changed since
  // and its write was not verified.
  v.verification_result = safe_prepared                           ? "pre-write"
                          : (verified_writeback || file_post_match) ? "exact-post"
                                                                    : "conflict";
  return v;
}

// The stored state of one file ref as the recovery row keeps it.
struct RecoveryFileRef {
  std::string id, updated_at, path_identity, location_mode;
};

// One row of experiment_manuscript_switch_recoveries, by name.
struct RecoveryRow {
  // Named fields keep the many neighbouring strings apart until record_recovery puts them into
  // parameter order.
  std::string operation_id, experiment_id, project_id, phase, binding_id;
  std::string expected_owner_updated_at, expected_binding_updated_at;
  RecoveryFileRef old_current, default_ref, target;
  Value before_purpose_and_question, before_condition_summary, before_method_summary;
  std::string before_result_summary;
  Value before_conclusion_and_next_steps, before_other;
  std::string experiment_title;
  Value rating;
  std::string tags_json, recorded_at, writeback_digest;
  std::int64_t writeback_byte_length = 0;
  std::string old_current_pre_revision, old_current_pre_digest, old_current_expected_post_digest;
  std::string target_physical_revision, target_digest;
  std::int64_t target_byte_length = 0;
  std::string correlation_id, activation_status;
  Value last_error_code;
  std::string last_diagnostic_summary;
  Value resolved_at;
};

// Leaves out the path, and takes the id from the evidence, which was also the lookup key for ref.
RecoveryFileRef recovery_file_ref(const std::string& id, const FileRefSnapshot& ref) {
  return {id, ref.updated_at, ref.path_identity_key, ref.location_mode};
}

// Pure: the row the verdict records.
RecoveryRow recovery_row(const Candidate& candidate, const CandidateFacts& f, const Verdict& v) {
  const ExperimentSnapshot& x = f.experiment;
  const std::string purpose = compose_legacy_purpose_text(x.purpose, x.research_question, x.hypothesis);
  // Both phases close the record and set resolved_at, but only "resolved" marks the activation
  // complete. A cancelled switch therefore has a resolution time and stays "pending".
  const bool settled = v.phase == "resolved" || v.phase == "cancelled_safe";
  RecoveryRow r;
  r.operation_id = f.operation_id;
  r.experiment_id = f.experiment_id;
  r.project_id = x.project_id;
  r.phase = v.phase;
  r.binding_id = f.binding_id;
  // The owner time is the one the evidence expected, while the binding time below is the one
  // stored in the binding now.
  r.expected_owner_updated_at = f.text("expectedOwnerUpdatedAt");
  r.expected_binding_updated_at = f.binding.updated_at;
  r.old_current = recovery_file_ref(f.old_current_id, f.old_current);
  r.default_ref = recovery_file_ref(f.default_id, f.default_ref);
  r.target = recovery_file_ref(f.target_id, f.target);
  // An empty merged text means that there was nothing to keep, so the column becomes NULL and not
  // an empty string.
  r.before_purpose_and_question = purpose.empty() ? Value(nullptr) : Value(purpose);
  r.before_condition_summary = x.condition_summary;
  r.before_method_summary = x.method_summary;
  r.before_result_summary = x.result_summary;
  r.before_conclusion_and_next_steps = x.conclusion;
  r.before_other = x.other;
  r.experiment_title = x.title;
  r.rating = x.rating;
  // NULL tags become an empty JSON array, while stored text passes through unparsed.
  r.tags_json = x.tags.value_or("[]");
  r.recorded_at = candidate.created_at;
  r.writeback_digest = f.text("writebackDigest");
  // A length of 0 may also mean that the evidence had no usable number.
  r.writeback_byte_length = read_recovery_integer(f.evidence, "writebackByteLength");
  r.old_current_pre_revision = f.text("oldCurrentPreRevision");
  r.old_current_pre_digest = f.text("oldCurrentPreHash");
  r.old_current_expected_post_digest = f.text("oldCurrentExpectedPostHash");
  r.target_physical_revision = f.text("targetRevision");
  r.target_digest = f.text("targetHash");
  r.target_byte_length = read_recovery_integer(f.evidence, "targetByteLength");
  r.correlation_id = f.text("correlationId");
  r.activation_status = v.phase == "resolved" ? "complete" : "pending";
  // Only a blocked switch carries an error code; the other two phases store NULL.
  r.last_error_code = v.phase == "blocked" ? Value(std::string("LEGACY_RECOVERY_EVIDENCE_UNCERTAIN")) : Value(nullptr);
  // Keeps the link to the source log. A blocked candidate with id log-7 gives
  // "evidence_classification:blocked;legacy_log:log-7".
  r.last_diagnostic_summary = "evidence_classification:" + v.phase + ";legacy_log:" + candidate.id;
  r.resolved_at = settled ? Value(candidate.created_at) : Value(nullptr);
  return r;
}

// Writes only: the row, its verification result and the log of the classification.
std::expected<void, DbError> record_recovery(Connection& conn, const RecoveryRow& r, const Verdict& v) {
  // The 43 values stand in the order of ?1 to ?43 in insert_recovery_sql. Inserting or moving one
  // shifts all that follow, and most are text, so a mix-up may raise no error.
  const std::vector<Value> params = {
      r.operation_id, r.experiment_id, r.project_id, r.phase, r.binding_id,
      r.expected_owner_updated_at, r.expected_binding_updated_at,
      r.old_current.id, r.old_current.updated_at, r.old_current.path_identity, r.old_current.location_mode,
      r.default_ref.id, r.default_ref.updated_at, r.default_ref.path_identity, r.default_ref.location_mode,
      r.target.id, r.target.updated_at, r.target.path_identity, r.target.location_mode,
      r.before_purpose_and_question, r.before_condition_summary, r.before_method_summary, r.before_result_summary,
      r.before_conclusion_and_next_steps, r.before_other,
      std::string(clear_all_replacements), r.experiment_title, r.rating, r.tags_json,
      r.recorded_at, r.writeback_digest, r.writeback_byte_length,
      r.old_current_pre_revision, r.old_current_pre_digest, r.old_current_expected_post_digest,
      r.target_physical_revision, r.target_digest, r.target_byte_length,
      r.correlation_id,
      r.activation_status, r.last_error_code, r.last_diagnostic_summary, r.resolved_at,
  };
  // A rejected insert returns before the log is written, so no log claims a classification whose
  // row was not stored.
  if (auto done = conn.execute(insert_recovery_sql, params); !done) return std::unexpected(done.error());
  // The INSERT does not list this column, so it is filled separately; the NULL condition leaves a
  // value that is already set untouched.
  if (auto done = conn.execute(
          "UPDATE experiment_manuscript_switch_recoveries SET writeback_verification_result=?1\n"
          "WHERE operation_id=?2 AND writeback_verification_result IS NULL",
          {v.verification_result, r.operation_id});
      !done)
    return std::unexpected(done.error());
  // The phase serves as the classification, so these logs say "resolved", "blocked" or
  // "cancelled_safe", while skips use their own words.
  return record_log(conn, r.operation_id, r.experiment_id, r.phase, r.recorded_at);
}

// Classifies and records one candidate; "next" is a plain return.
std::expected<void, DbError> reconcile_candidate(Connection& conn, const Candidate& candidate) {
  // All reads for the candidate finish before its first write, so the verdict cannot be influenced
  // by the row or log it produces.
  auto facts = read_candidate_facts(conn, candidate);
  if (!facts) return std::unexpected(facts.error());
  if (const auto* skip = std::get_if<Skip>(&*facts))
    return record_log(conn, skip->log_key, skip->experiment_id, skip->classification, candidate.created_at);
  const auto* f = std::get_if<CandidateFacts>(&*facts);
  // Neither a skip nor facts means the log held no switch evidence, so nothing is written.
  if (!f) return {};
  const Verdict verdict = judge(candidate, *f);
  return record_recovery(conn, recovery_row(candidate, *f, verdict), verdict);
}

}  // namespace

// Runs at most once per database: the version 37 row in schema_migrations is the marker, and its
// presence ends the call before any log is read. The first error stops the loop and returns before
// the marker is written.
std::expected<void, DbError> reconcile_legacy_experiment_switch_recoveries(Connection& conn) {
  auto recorded = conn.query_int("SELECT COUNT(*) FROM schema_migrations WHERE version=37");
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded > 0) return {};
  auto candidates = read_candidates(conn);
  if (!candidates) return std::unexpected(candidates.error());
  for (const Candidate& candidate : *candidates) {
    if (auto r = reconcile_candidate(conn, candidate); !r) return r;
  }
  // Must stay after the loop, since the marker blocks later runs. It is also written when there
  // were no candidates, so the search is not repeated.
  if (auto r = conn.execute_batch(
          "INSERT INTO schema_migrations(version,name) VALUES(37,'experiment_manuscript_canonical_recovery')");
      !r)
    return r;
  return {};
}

}  // namespace db::schema

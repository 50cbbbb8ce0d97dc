// A review permanent delete (prepare, planning commit, finalize) of a soft-deleted review with
// 3 bindings and 50 file references, through the dispatcher (a connection per command) beside
// the same statements and commits on one open connection. Prints the ratio.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "core/canonical_json.h"
#include "core/sha256.h"
#include "core/time.h"
#include "db/database.h"
#include "db/schema/initialize.h"
#include "dispatch_call.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

// Each review gets this many file references. With the 3 bindings that makes 53 targets in a plan,
// and most of the statements in both benchmarks repeat once per target, so changing it changes
// what is measured.
constexpr int file_ref_count = 50;
// Indexed by binding number in next_review, which makes one binding per channel. The array must
// hold at least as many names as that loop makes bindings.
constexpr const char* channels[] = {"primary", "literature_outline", "dedicated_notes"};

// std::exit runs static destructors, so a failure after store() has finished building still
// removes the temporary directory.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One review's metadata as the plan names it, and the inputs of the three commands.
struct Review {
  // For the first review these are "review-0", "pd-0" and "entry-0". The digest is the SHA-256 of
  // plan_text exactly as stored here, so the two must be replaced together.
  std::string id, action, entry, plan_text, digest;
  nlohmann::json prepare_input;
};

// Owns a temporary database and the dispatcher that works on it, and seeds one fresh review at a
// time. Seeding goes through its own open connection, while the timed work uses either the
// dispatcher or a connection from open(). Members are built in declaration order: the shell needs
// dir_, and the dispatcher needs the shell.
class Store {
 public:
  // The process id in the directory name keeps two runs at the same time apart. The schema must be
  // in place before open() is called, because seed_ and the later connections all use the path
  // that initialization returns.
  Store()
      : dir_(std::filesystem::temp_directory_path() / ("marlune-pdelete-bench-" + std::to_string(::getpid()))),
        shell_(dir_ / "local.vorlix.desktop", dir_ / "resources", stdout),
        dispatcher_(shell_, 1) {
    auto path = db::schema::initialize_database_at(shell_.app_data_dir());
    if (!path) die(path.error());
    path_ = *path;
    seed_ = open();
  }
  // This body runs before the members are destroyed, so seed_ still has the database open when its
  // files are unlinked, which POSIX allows.
  ~Store() { std::filesystem::remove_all(dir_); }

  // Gives the caller a new connection that it owns. The result is a named object, so the explicit
  // move is what takes the connection out instead of copying it.
  db::Connection open() const {
    auto conn = db::open_database_file_with_foreign_keys(path_);
    if (!conn) die(conn.error());
    return std::move(*conn);
  }

  // The commands take their arguments under a single "input" key, so callers pass only the inner
  // object.
  nlohmann::ordered_json call(const char* command, nlohmann::json input) {
    return bench::call_or_exit(dispatcher_, command, {{"input", std::move(input)}});
  }

  // A soft-deleted review: its recycle entry, 50 file references and 3 bindings on the first three.
  Review next_review() {
    // A finalized review cannot be deleted again, so each iteration needs a new one. The counter
    // gives every review its own ids, and it runs on across both benchmarks because they share one
    // store.
    Review r;
    const std::string n = std::to_string(count_++);
    r.id = "review-" + n;
    r.action = "pd-" + n;
    r.entry = "entry-" + n;
    // One transaction covers all 54 inserts, so seeding costs one commit instead of 54.
    exec("BEGIN");
    exec("INSERT INTO recycle_entries(id,entity_type,entity_id,title,module,entity_deleted_at,deleted_by,can_restore,"
         "restore_status,created_at,updated_at,created_by_lifecycle_action_id,revision) VALUES ('" + r.entry +
         "','review','" + r.id + "','T','review','d','user',1,'not_started','d','d','sd-" + n + "',0)");
    // These arrays are filled alongside the inserts, so the plan names exactly the rows that
    // exist. The inserts give no revision, so the "0" in each target holds only while the column
    // default is 0.
    nlohmann::json file_refs = nlohmann::json::array(), bindings = nlohmann::json::array();
    std::vector<std::string> ids;
    for (int i = 0; i < file_ref_count; ++i) ids.push_back(r.id + "-f" + std::to_string(i));
    // Sorted as text, the ids run f0, f1, f10, f11 and so on, not f0, f1, f2. This is the order
    // ORDER BY id ASC gives under SQLite's default collation, so the plan lists its targets in the
    // order the queries return the rows.
    std::sort(ids.begin(), ids.end());
    for (const auto& f : ids) {
      exec("INSERT INTO file_refs(id,owner_type,owner_id,manuscript_channel,file_type,path,path_identity_key,title,"
           "created_at,updated_at) VALUES ('" + f + "','review','" + r.id + "','primary','markdown','/p/" + f +
           ".md','/p/" + f + ".md','T','t','t')");
      file_refs.push_back(target(f, "PERMANENTLY_TERMINALIZE", r.id, "primary"));
    }
    // The bindings point at the first three ids in sorted order, which are f0, f1 and f10, one on
    // each channel.
    for (int i = 0; i < 3; ++i) {
      const std::string b = r.id + "-b" + std::to_string(i);
      exec("INSERT INTO manuscript_bindings(id,owner_type,owner_id,manuscript_channel,current_file_ref_id,created_at,"
           "updated_at) VALUES ('" + b + "','review','" + r.id + "','" + channels[i] + "','" + ids[i] + "','t','t')");
      bindings.push_back(target(b, "DELETE", r.id, channels[i]));
    }
    // The commit has to come before the review is used, since other connections cannot see the
    // rows, or write to the database, while this transaction is open.
    exec("COMMIT");
    nlohmann::json plan{{"impactPlanVersion", 1}, {"lifecycleActionId", r.action}, {"reviewId", r.id},
                        {"projectId", "p1"}, {"exactRecycleEntryId", r.entry}, {"sourceDeleteActionId", "sd-" + n},
                        {"expectedRecycleEntryRevision", 0}, {"expectedPlanningEpoch", "e"},
                        {"expectedPlanningRevision", "1"}, {"expectedReviewUpdatedAt", "d"},
                        {"expectedReviewDeletedAt", "d"}, {"bindingTargets", bindings}, {"fileRefTargets", file_refs},
                        {"entityLinkTargets", nlohmann::json::array()}, {"changeLogTargets", nlohmann::json::array()},
                        {"physicalFilesPreserved", true}};
    // The digest is taken over the canonical text, and the same string is sent as impactPlanJson.
    // Serializing the plan again in another key order or spacing would give text that no longer
    // matches the digest.
    r.plan_text = core::restricted_canonical_json(plan, core::CanonicalKeyOrder::utf8_bytes).value();
    r.digest = core::sha256_hex_lower(r.plan_text);
    // Effect ids all derive from the action id, as in "review-lifecycle:pd-0:planning". The raw
    // benchmark builds the same strings by hand, so a change here must be made there too.
    const std::string base = "review-lifecycle:" + r.action;
    r.prepare_input = {{"lifecycleActionId", r.action}, {"reviewId", r.id}, {"projectId", "p1"},
                       {"expectedReviewUpdatedAt", "d"}, {"expectedReviewDeletedAt", "d"},
                       {"expectedPlanningEpoch", "e"}, {"expectedPlanningRevision", "1"},
                       {"plannedCommittedPlanningRevision", "2"}, {"sourceDeleteActionId", "sd-" + n},
                       {"exactRecycleEntryId", r.entry}, {"expectedRecycleEntryRevision", 0}, {"impactPlanVersion", 1},
                       {"impactDigest", r.digest}, {"impactPlanJson", r.plan_text}, {"confirmedAt", "c"},
                       {"planningEffectId", base + ":planning"}, {"operationLogEffectId", base + ":operation-log"},
                       {"bindingCleanupEffectId", base + ":binding-cleanup"},
                       {"fileRefCleanupEffectId", base + ":file-ref-terminalize"},
                       {"recycleTerminalEffectId", base + ":recycle-terminal:" + r.entry}};
    return r;
  }

 private:
  // The revision in a target is the text "0", while the recycle entry's expected revision in the
  // plan is the number 0.
  static nlohmann::json target(const std::string& id, const char* disposition, const std::string& review,
                               const char* channel) {
    return {{"targetId", id}, {"expectedRevision", "0"}, {"ownerType", "review"}, {"ownerId", review},
            {"manuscriptChannel", channel}, {"disposition", disposition}, {"reason", "r"}};
  }
  void exec(const std::string& sql) {
    if (auto r = seed_.execute_batch(sql); !r) die(sql + ": " + r.error().message);
  }

  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
  std::filesystem::path path_;
  db::Connection seed_;
  int count_ = 0;
};

// Built on first use and shared by both benchmarks, so rows left by one are still in the database
// when the other runs.
Store& store() {
  static Store s;
  return s;
}

// Seeding is done with the timer paused, so only the three commands count. Each command names the
// revision the one before it left: the planning commit expects 0 and raises it to 1, and
// finalization expects 1.
void BM_permanent_delete_command(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    state.PauseTiming();
    Review r = s.next_review();
    state.ResumeTiming();
    auto a = s.call("prepare_review_permanent_delete_action", r.prepare_input);
    a = s.call("record_review_permanent_delete_planning_commit",
               {{"lifecycleActionId", r.action}, {"expectedRevision", 0}, {"impactDigest", r.digest},
                {"committedPlanningEpoch", "e"}, {"committedPlanningRevision", "2"}});
    benchmark::DoNotOptimize(s.call("finalize_review_permanent_delete_metadata",
                                    {{"lifecycleActionId", r.action}, {"expectedRevision", 1},
                                     {"impactDigest", r.digest}, {"terminalAt", "t9"}}));
  }
}

// Prepares, binds and runs one statement, stepping through its rows.
class Raw {
 public:
  explicit Raw(db::Connection& conn) : conn_(conn) {}
  // The statement is prepared again on every call, so preparation is part of the raw time. Column
  // values are read and kept from the optimizer, so fetching a row costs something here too. An
  // UPDATE or DELETE whose WHERE matches no row still ends normally, so the guard values passed in
  // must keep in step with what next_review seeds.
  void run(std::string_view sql, const std::vector<db::Value>& params = {}) {
    auto stmt = conn_.prepare(sql);
    if (!stmt || !stmt->bind_all(params)) die(std::string(sql));
    for (;;) {
      auto more = stmt->step();
      if (!more) die(std::string(sql) + ": " + more.error().message);
      if (!*more) break;
      for (int i = 0; i < stmt->column_count(); ++i) benchmark::DoNotOptimize(stmt->column_value(i));
    }
  }

 private:
  // Held by reference, so the connection must outlive this object.
  db::Connection& conn_;
};

// Run before the insert, when it finds nothing, and again after each change of stage to read the
// action back.
const char* action_sql =
    "SELECT lifecycle_action_id,revision,operation_type,review_id,project_id,expected_review_updated_at,"
    "expected_review_deleted_at,expected_planning_epoch,expected_planning_revision,planned_committed_planning_revision,"
    "committed_planning_epoch,committed_planning_revision,source_delete_action_id,exact_recycle_entry_id,"
    "expected_recycle_entry_revision,impact_plan_version,impact_digest,impact_plan_json,confirmed_at,"
    "planning_effect_id,operation_log_effect_id,binding_cleanup_effect_id,file_ref_cleanup_effect_id,"
    "recycle_terminal_effect_id,current_stage,terminal_result,last_error_code,last_error_retryable,created_at,"
    "updated_at,terminal_at FROM review_lifecycle_actions WHERE lifecycle_action_id=?1 AND "
    "operation_type='review_permanent_delete'";
// The CASE puts the 3 bindings ahead of the 50 file references, with ids ascending inside each
// kind.
const char* targets_sql =
    "SELECT target_kind,target_id,expected_revision,owner_type,owner_id,manuscript_channel,disposition,reason FROM "
    "review_lifecycle_action_targets WHERE lifecycle_action_id=?1 ORDER BY CASE target_kind WHEN 'binding' THEN 1 "
    "WHEN 'file_ref' THEN 2 WHEN 'entity_link' THEN 3 ELSE 4 END,target_id ASC";
// The constant NULL in the last column gives these rows the same seven-column shape as those of
// file_refs_sql, which has permanent_delete_status there.
const char* bindings_sql =
    "SELECT id,revision,owner_type,owner_id,manuscript_channel,deleted_at,NULL FROM manuscript_bindings WHERE "
    "owner_type='review' AND owner_id=?1 ORDER BY id ASC";
const char* file_refs_sql =
    "SELECT id,revision,owner_type,owner_id,manuscript_channel,deleted_at,permanent_delete_status FROM file_refs "
    "WHERE owner_type='review' AND owner_id=?1 ORDER BY id ASC";
// Looks for a live binding that uses the file reference in any of three roles. One parameter
// serves all three comparisons.
const char* active_sql =
    "SELECT id FROM manuscript_bindings WHERE deleted_at IS NULL AND (default_folder_file_ref_id=?1 OR "
    "default_manuscript_file_ref_id=?1 OR current_file_ref_id=?1)";

// The same statements and commits on one connection: prepare's transaction (reads, the action
// and its 53 targets, the read-back), the planning commit's, and the finalization's with its
// guarded writes and the terminal readback.
void BM_permanent_delete_raw(benchmark::State& state) {
  Store& s = store();
  auto conn = s.open();
  Raw raw(conn);
  for (auto _ : state) {
    state.PauseTiming();
    Review r = s.next_review();
    // Parsed with the timer paused, so the raw side is charged for its SQL and some small string
    // building, not for reading the plan.
    auto plan = nlohmann::json::parse(r.plan_text);
    state.ResumeTiming();
    const std::string base = "review-lifecycle:" + r.action;
    const db::Value id(r.action), review(r.id);
    // IMMEDIATE takes the write lock at the start, so the reads that follow and the later writes
    // see one state, with no lock upgrade halfway through.
    raw.run("BEGIN IMMEDIATE");
    raw.run("SELECT entity_type,entity_id,created_by_lifecycle_action_id,can_restore,restore_status,"
            "terminal_lifecycle_action_id,revision,deleted_at FROM recycle_entries WHERE id=?1", {r.entry});
    raw.run(bindings_sql, {review});
    raw.run(file_refs_sql, {review});
    raw.run(action_sql, {id});
    raw.run("SELECT lifecycle_action_id FROM review_lifecycle_actions WHERE review_id=?1 AND terminal_result IS NULL",
            {review});
    const std::string now = core::now_rfc3339_utc();
    // ?9 appears twice: the recycle-terminal id fills both recycle_effect_id and
    // recycle_terminal_effect_id. ?12 fills both timestamps. The row starts at revision 0 in stage
    // 'prepared', which the planning commit's guard looks for.
    raw.run("INSERT INTO review_lifecycle_actions(lifecycle_action_id,revision,operation_type,review_id,project_id,"
            "expected_review_source_state,expected_review_updated_at,expected_review_deleted_at,target_review_updated_at,"
            "target_review_deleted_at,expected_planning_epoch,expected_planning_revision,"
            "planned_committed_planning_revision,planning_effect_id,source_delete_action_id,exact_recycle_entry_id,"
            "expected_recycle_entry_revision,impact_plan_version,impact_digest,impact_plan_json,confirmed_at,"
            "operation_log_effect_id,recycle_effect_id,binding_cleanup_effect_id,file_ref_cleanup_effect_id,"
            "recycle_terminal_effect_id,current_stage,last_error_retryable,created_at,updated_at) VALUES(?1,0,"
            "'review_permanent_delete',?2,'p1','deleted','d','d','d','d','e','1','2',?3,?4,?5,0,1,?6,?7,'c',?8,?9,?10,"
            "?11,?9,'prepared',0,?12,?12)",
            {id, review, base + ":planning", plan["sourceDeleteActionId"].get<std::string>(), r.entry, r.digest,
             r.plan_text, base + ":operation-log", base + ":recycle-terminal:" + r.entry, base + ":binding-cleanup",
             base + ":file-ref-terminalize", now});
    // The first letter of the plan key picks the stored kind: 'b' gives "binding", anything else
    // "file_ref". That makes 53 inserts.
    for (const char* kind : {"bindingTargets", "fileRefTargets"})
      for (const auto& t : plan[kind])
        raw.run("INSERT INTO review_lifecycle_action_targets(lifecycle_action_id,target_kind,target_id,"
                "expected_revision,owner_type,owner_id,manuscript_channel,disposition,reason) VALUES(?1,?2,?3,?4,?5,?6,"
                "?7,?8,?9)",
                {id, std::string(kind[0] == 'b' ? "binding" : "file_ref"), t["targetId"].get<std::string>(),
                 std::string("0"), std::string("review"), r.id, t["manuscriptChannel"].get<std::string>(),
                 t["disposition"].get<std::string>(), std::string("r")});
    raw.run(action_sql, {id});
    raw.run(targets_sql, {id});
    raw.run("COMMIT");

    raw.run("BEGIN IMMEDIATE");
    raw.run(action_sql, {id});
    // The WHERE clause names the revision, stage and digest left by prepare, so the update applies
    // only to an action that has not moved on. It raises the revision from 0 to 1.
    raw.run("UPDATE review_lifecycle_actions SET revision=revision+1,current_stage='planning_committed',"
            "committed_planning_epoch=?1,committed_planning_revision=?2,updated_at=?3 WHERE lifecycle_action_id=?4 AND "
            "revision=?5 AND current_stage='prepared' AND terminal_result IS NULL AND impact_digest=?6",
            {std::string("e"), std::string("2"), core::now_rfc3339_utc(), id, std::int64_t{0}, r.digest});
    raw.run(action_sql, {id});
    raw.run("COMMIT");

    raw.run("BEGIN IMMEDIATE");
    raw.run(action_sql, {id});
    raw.run(targets_sql, {id});
    raw.run(bindings_sql, {review});
    raw.run(file_refs_sql, {review});
    raw.run("SELECT id,entity_type,entity_id,entity_deleted_at,created_by_lifecycle_action_id,can_restore,"
            "restore_status,terminal_lifecycle_action_id,revision,deleted_at FROM recycle_entries WHERE id=?1",
            {r.entry});
    // Runs while the bindings still exist, so f0, f1 and f10 each return a row and the other 47
    // return none.
    for (const auto& t : plan["fileRefTargets"]) raw.run(active_sql, {t["targetId"].get<std::string>()});
    // Bindings go before the file references are terminalized, so that the count in the next loop
    // is 0 for each file reference, including the three that were bound.
    for (const auto& t : plan["bindingTargets"])
      raw.run("DELETE FROM manuscript_bindings WHERE id=?1 AND revision=?2 AND owner_type='review' AND owner_id=?3 "
              "AND manuscript_channel=?4",
              {t["targetId"].get<std::string>(), std::int64_t{0}, review, t["manuscriptChannel"].get<std::string>()});
    for (const auto& t : plan["fileRefTargets"]) {
      raw.run("SELECT COUNT(*) FROM manuscript_bindings WHERE deleted_at IS NULL AND (default_folder_file_ref_id=?1 OR "
              "default_manuscript_file_ref_id=?1 OR current_file_ref_id=?1)",
              {t["targetId"].get<std::string>()});
      // The row is kept and marked, not deleted. COALESCE leaves an earlier deleted_at as it was,
      // and the IS NULL guard stops a second terminalization.
      raw.run("UPDATE file_refs SET deleted_at=COALESCE(deleted_at,?1),permanent_delete_status='permanently_deleted',"
              "permanent_delete_lifecycle_action_id=?2,permanently_deleted_at=?1,updated_at=?1,revision=revision+1 "
              "WHERE id=?3 AND revision=?4 AND owner_type='review' AND owner_id=?5 AND manuscript_channel=?6 AND "
              "permanent_delete_status IS NULL",
              {std::string("t9"), id, t["targetId"].get<std::string>(), std::int64_t{0}, review, std::string("primary")});
    }
    // Used three times: before the insert, where it finds nothing, straight after it, and in the
    // terminal readback.
    const char* log_sql =
        "SELECT id,operation_type,module,status,target,summary,impact_summary,confirmation,recycle_entry_id,"
        "is_recoverable,lifecycle_action_id,effect_type,deleted_at FROM operation_logs WHERE lifecycle_action_id=?1 "
        "AND effect_type='review_permanent_delete_operation_log'";
    raw.run(action_sql, {id});
    raw.run(log_sql, {id});
    raw.run("INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,"
            "related_entities,impact_summary,confirmation,warnings,errors,skipped,is_recoverable,recycle_entry_id,"
            "actor_id,actor_label,refresh_keys,schema_version,created_at,updated_at,deleted_at,lifecycle_action_id,"
            "effect_type) VALUES(?1,'permanently_delete','user','review','success','high','{}','s','[]',?2,'{}','[]',"
            "'[]','[]',0,?3,'user','Vorlix user','[]',1,'t9','t9',NULL,?4,'review_permanent_delete_operation_log')",
            {base + ":operation-log", r.plan_text, r.entry, id});
    raw.run(log_sql, {id});
    // The guard repeats the seeded state of the entry: revision 0, restorable, 'not_started' and
    // with no terminal action.
    raw.run("UPDATE recycle_entries SET can_restore=0,cannot_restore_reason='x',restore_status='permanently_deleted',"
            "terminal_lifecycle_action_id=?1,terminal_at=?2,updated_at=?2,revision=revision+1 WHERE id=?3 AND "
            "entity_type='review' AND entity_id=?4 AND revision=0 AND can_restore=1 AND restore_status='not_started' "
            "AND terminal_lifecycle_action_id IS NULL AND deleted_at IS NULL",
            {id, std::string("t9"), r.entry, review});
    // Comes after the other writes, so the action is marked completed in the same transaction as
    // the work it records. Revision 1 is the value the planning commit left.
    raw.run("UPDATE review_lifecycle_actions SET revision=revision+1,current_stage='completed',terminal_result="
            "'completed',last_error_code=NULL,last_error_retryable=0,updated_at=?1,terminal_at=?1 WHERE "
            "lifecycle_action_id=?2 AND revision=1 AND current_stage='planning_committed' AND terminal_result IS NULL "
            "AND impact_digest=?3",
            {std::string("t9"), id, r.digest});
    raw.run(action_sql, {id});
    // The readback runs before COMMIT, on the transaction's own changes. The binding counts are
    // now 0, while the file reference count is still 50 because those rows were only marked.
    for (const auto& t : plan["bindingTargets"])
      raw.run("SELECT COUNT(*) FROM manuscript_bindings WHERE id=?1", {t["targetId"].get<std::string>()});
    raw.run("SELECT COUNT(*) FROM manuscript_bindings WHERE owner_type='review' AND owner_id=?1", {review});
    for (const auto& t : plan["fileRefTargets"])
      raw.run("SELECT revision,owner_type,owner_id,manuscript_channel,permanent_delete_status,"
              "permanent_delete_lifecycle_action_id,permanently_deleted_at FROM file_refs WHERE id=?1",
              {t["targetId"].get<std::string>()});
    raw.run("SELECT COUNT(*) FROM file_refs WHERE owner_type='review' AND owner_id=?1", {review});
    raw.run(log_sql, {id});
    raw.run("SELECT entity_type,entity_id,created_by_lifecycle_action_id,can_restore,restore_status,"
            "terminal_lifecycle_action_id,terminal_at,revision FROM recycle_entries WHERE id=?1", {r.entry});
    raw.run("COMMIT");
  }
}

}  // namespace

// BENCHMARK registers the function under its own name, and main refers to it by that name as a
// string, so renaming either function means changing main as well.
BENCHMARK(BM_permanent_delete_command)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_permanent_delete_raw)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, {{"BM_permanent_delete_command", "BM_permanent_delete_raw", 2.0}});
}

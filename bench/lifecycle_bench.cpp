// The experiment metadata lifecycle through the dispatcher (a fresh connection per command, as
// the page calls it) beside the same statements on one open connection. Prints each ratio.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "db/database.h"
#include "db/experiments/lifecycle_census.h"
#include "db/experiments/lifecycle_mutation.h"
#include "db/experiments/lifecycle_token_store.h"
#include "db/schema/initialize.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

using namespace db::experiments;

// Measures an inspect command and a four-command hard-delete flow against direct calls of the same
// census, token and mutation code. A single Lab, filled on first use, holds the temporary
// database, the dispatcher and a seeding connection with relaxed checks. The inspect benchmarks
// read one fixed experiment, while each pass of a delete flow consumes a new run added under a
// second experiment with the clock paused. In both flows the state digest of a census goes into a
// token, and that token is needed to confirm the delete.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One migrated database and a dispatcher over it, with the token store registered as at start-up.
class Lab {
 public:
  Lab()
      : dir_(std::filesystem::temp_directory_path() / ("marlune-lifecycle-bench-" + std::to_string(::getpid()))),
        shell_(dir_ / "local.vorlix.desktop", dir_ / "resources", stdout),
        dispatcher_(shell_, 1) {
    // Creates the schema and yields the path that seed_ and open() connect to, so it comes first.
    auto path = db::schema::initialize_database_at(shell_.app_data_dir());
    if (!path) die(path.error());
    path_ = *path;
    // The issue and confirm commands run as separate calls, so the store that links them has to
    // live in the shell's state and be there before the first one.
    if (!shell_.state().put(new_lifecycle_token_store())) die("token store");
    // Rows carry placeholder values; the seeding connection enforces neither CHECKs nor keys.
    auto conn = db::Connection::open(path_);
    if (!conn || !conn->execute_batch("PRAGMA ignore_check_constraints = ON;")) die("seed connection");
    seed_ = std::move(*conn);
  }
  // Runs before the members are destroyed, while seed_ is still open; POSIX allows removing an
  // open file.
  ~Lab() { std::filesystem::remove_all(dir_); }

  void exec(const std::string& sql) {
    if (auto r = seed_.execute_batch(sql); !r) die(sql + ": " + r.error().message);
  }

  // The id is pasted into the SQL unescaped, so it must hold no single quote. deleted chooses
  // between a filled deleted_at and NULL, that is, a soft-deleted or a live row.
  void add_experiment(const std::string& id, bool deleted) {
    exec("INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
         "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, deleted_at, "
         "workspace_title_identity) VALUES ('" + id + "','p','n','m','f','s','d','r','2026-01-01','00:00:00','t','t'," +
         (deleted ? "'t'" : "NULL") + ",'w')");
  }
  void add_run(const std::string& id, const std::string& experiment, bool deleted) {
    exec("INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, "
         "created_local_time, created_at, updated_at, deleted_at, workspace_title_identity) VALUES ('" + id + "','" +
         experiment + "','p','t','s','2026-01-01','00:00:00','t','t'," + (deleted ? "'t'" : "NULL") + ",'w')");
  }
  // The path and its identity key are both built from the id, so different ids never share a path.
  void add_file_ref(const std::string& id, const std::string& type, const std::string& owner) {
    exec("INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, path_identity_key, title, created_at, "
         "updated_at) VALUES ('" + id + "','" + type + "','" + owner + "','md','/p/" + id + "','/p/" + id + "','t','t','t')");
  }
  // current is the id of a file reference, which callers add first.
  void add_binding(const std::string& id, const std::string& type, const std::string& owner, const std::string& current) {
    exec("INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, current_file_ref_id, "
         "created_at, updated_at) VALUES ('" + id + "','" + type + "','" + owner + "','primary','" + current + "','t','t')");
  }

  // Sends one command and returns its answer. reply writes into locals by reference, so it has to
  // run before handle() returns; if it has not, ok is still false and the run ends.
  nlohmann::json call(const char* command, nlohmann::json input) {
    app::InvokeMessage message;
    message.command = command;
    message.payload = nlohmann::json{{"input", std::move(input)}};
    nlohmann::json answer;
    bool ok = false;
    message.reply = [&](bool success, nlohmann::ordered_json value) {
      ok = success;
      // Turns the ordered answer into plain json through text; this cost counts in the command
      // timings.
      answer = nlohmann::json::parse(value.dump());
    };
    dispatcher_.handle(std::move(message));
    if (!ok) die(std::string(command) + " failed: " + answer.dump());
    return answer;
  }

  // A connection as the commands open it, kept by the caller.
  db::Connection open() const { return connected(db::open_database_file_with_foreign_keys(path_)); }

 private:
  static db::Connection connected(std::expected<db::Connection, std::string> conn) {
    if (!conn) die(conn.error());
    return std::move(*conn);
  }

  // Declaration order is construction order: shell_ needs dir_, and dispatcher_ needs shell_.
  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
  std::filesystem::path path_;
  db::Connection seed_;
};

Lab& lab() {
  // The rows are added through l, because calling lab() here would enter the static's
  // initialization again while it is still running.
  static std::unique_ptr<Lab> instance = [] {
    auto l = std::make_unique<Lab>();
    // The inspected experiment: a binding, three file references and five representative runs.
    l->add_experiment("e-inspect", false);
    for (int i = 0; i < 3; ++i) l->add_file_ref("ef" + std::to_string(i), "experiment", "e-inspect");
    l->add_binding("eb", "experiment", "e-inspect", "ef0");
    // Makes er0 to er4 with sort_order 0 to 4, each run before the link row that names it.
    for (int i = 0; i < 5; ++i) {
      const std::string run = "er" + std::to_string(i);
      l->add_run(run, "e-inspect", false);
      l->exec("INSERT INTO experiment_representative_runs (id, experiment_id, run_id, sort_order, created_at, "
              "updated_at) VALUES ('rel" + std::to_string(i) + "','e-inspect','" + run + "'," + std::to_string(i) +
              ",'t','t')");
    }
    // Parent of the runs that the delete flows use up. Keeping them away from e-inspect means its
    // census has the same rows to read however many flows have run.
    l->add_experiment("e-runs", false);
    return l;
  }();
  return *instance;
}

void BM_inspect_command(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        l.call("db_inspect_experiment_run_lifecycle", {{"ownerType", "experiment"}, {"ownerId", "e-inspect"}}));
  }
}

// The same with a connection opened for each census: most of a command's time is SQLite reading
// the schema into a new connection, which the per-command connection pays every time.
void BM_inspect_fresh_connection(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    // Opened and closed within the pass, which is the one difference from BM_inspect_raw.
    auto conn = l.open();
    auto report = build_lifecycle_preflight_report(conn, "experiment", "e-inspect");
    if (!report) state.SkipWithError(report.error().c_str());
    benchmark::DoNotOptimize(lifecycle_report_json(*report).dump());
  }
}

void BM_inspect_raw(benchmark::State& state) {
  // One connection serves all passes. The report is still turned into text in the loop, so that
  // work is on this side as well.
  auto conn = lab().open();
  for (auto _ : state) {
    auto report = build_lifecycle_preflight_report(conn, "experiment", "e-inspect");
    if (!report) state.SkipWithError(report.error().c_str());
    benchmark::DoNotOptimize(lifecycle_report_json(*report).dump());
  }
}

// A live run with a binding and two file references, ready to go through the whole flow.
std::string next_run(Lab& l) {
  // For the first run this gives hr0, file references hr0-f1 and hr0-f2, and binding hr0-b with
  // hr0-f1 as current. The counter never restarts, because a deleted run cannot be used twice.
  // Callers pause the clock, as this makes four separate commits.
  static int n = 0;
  const std::string run = "hr" + std::to_string(n++);
  l.add_run(run, "e-runs", false);
  l.add_file_ref(run + "-f1", "experimentRun", run);
  l.add_file_ref(run + "-f2", "experimentRun", run);
  l.add_binding(run + "-b", "experimentRun", run, run + "-f1");
  return run;
}

// Operation ids stay unique across the repetitions of both flows.
int next_operation() {
  // Each pass of either flow takes two numbers, one for the soft delete and one for the hard
  // delete. The first pass of the command flow uses c0 and c1 if it runs first.
  static int op = 0;
  return op++;
}

void BM_hard_delete_flow_command(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string run = next_run(l);
    state.ResumeTiming();
    const nlohmann::json owner{{"ownerType", "experimentRun"}, {"ownerId", run}};
    // The run is live when it arrives and must be soft-deleted before the hard delete; the raw
    // flow's final DELETE likewise asks for deleted_at IS NOT NULL.
    l.call("db_soft_delete_experiment_run_metadata",
           {{"ownerType", "experimentRun"}, {"ownerId", run}, {"occurredAt", "t1"}, {"operationId", "c" + std::to_string(next_operation())}});
    const auto report = l.call("db_inspect_experiment_run_lifecycle", owner);
    // Hands back the digest just inspected, so the run must not change between the two calls. The
    // answer holds the token that the confirm call sends.
    const auto issued = l.call("db_issue_experiment_run_lifecycle_preflight_token",
                               {{"ownerType", "experimentRun"}, {"ownerId", run}, {"expectedStateDigest", report["stateDigest"]},
                                {"sessionDigest", ""}, {"externalDependencyDigest", ""}});
    l.call("db_confirm_experiment_run_hard_metadata_delete",
           {{"preflightToken", issued["preflightToken"]}, {"occurredAt", "t2"}, {"operationId", "c" + std::to_string(next_operation())}});
  }
}

// The same statements and commits on one connection: the soft delete's transaction, two
// censuses, then the hard delete's transaction and its five counts.
void BM_hard_delete_flow_raw(benchmark::State& state) {
  Lab& l = lab();
  auto conn = l.open();
  // A store of this benchmark's own, apart from the one registered in the shell, so tokens of the
  // two flows do not mix.
  LifecycleTokenStore store;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string run = next_run(l);
    state.ResumeTiming();
    LifecycleMutationInput in{"experimentRun", run, "t1", "r" + std::to_string(next_operation())};
    if (!apply_lifecycle_mutation(conn, in, LifecycleMutationMode::soft_delete)) state.SkipWithError("soft delete");
    // Two censuses, since the command flow inspects once for the caller and once more when the
    // token is issued.
    auto seen = build_lifecycle_preflight_report(conn, "experimentRun", run);
    auto again = build_lifecycle_preflight_report(conn, "experimentRun", run);
    if (!seen || !again || lifecycle_blocking_code(*again)) state.SkipWithError("census");
    // The token is asked for with the digest of the first census and checked against that of the
    // second; nothing changes the run in between, so they agree.
    auto issued = store.issue_lifecycle_preflight_token({"experimentRun", run, seen->state_digest, "", ""},
                                                        again->state_digest, 1);
    auto record = store.consume_lifecycle_preflight_token(issued->preflight_token, 1);
    // The transaction begins before the third census, so the state compared with the token's
    // digest is the state the deletes work on.
    auto tx = begin_lifecycle_transaction(conn);
    auto inside = build_lifecycle_preflight_report(conn, "experimentRun", run);
    // The links, binding and file references go before the run they name, so no row is left
    // pointing at a deleted one. The binding also goes before the file reference it holds as
    // current.
    if (!record || !tx || !inside || inside->state_digest != record->state_digest) state.SkipWithError("confirm");
    (void)conn.execute("DELETE FROM experiment_representative_runs WHERE run_id=?1", {run});
    (void)conn.execute("DELETE FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2", {std::string("experimentRun"), run});
    (void)conn.execute("DELETE FROM file_refs WHERE owner_type=?1 AND owner_id=?2", {std::string("experimentRun"), run});
    (void)conn.execute("DELETE FROM experiment_runs WHERE id=?1 AND deleted_at IS NOT NULL", {run});
    // The hard delete is logged under an id of its own; in still carries the one used by the soft
    // delete.
    in.operation_id = "r" + std::to_string(next_operation());
    // 0, 1 and 2 are what the first three deletes find for a run from next_run: no representative
    // link, one binding and two file references.
    auto log = write_lifecycle_operation_log(conn, in, "hard_delete",
                                             {"deleted", "hardDeleted", 0, 1, 2, issued->preflight_token});
    if (!log || !tx->commit()) state.SkipWithError("commit");
    // These counts come after the commit and so read the stored result. The run, its links,
    // bindings and file references are counted by owner, the log row by the id just written.
    for (const char* sql : {"SELECT COUNT(*) FROM experiment_runs WHERE id=?1",
                            "SELECT COUNT(*) FROM experiment_representative_runs WHERE run_id=?1"}) {
      benchmark::DoNotOptimize(conn.query_int(sql, {run}));
    }
    benchmark::DoNotOptimize(conn.query_int("SELECT COUNT(*) FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2",
                                            {std::string("experimentRun"), run}));
    benchmark::DoNotOptimize(conn.query_int("SELECT COUNT(*) FROM file_refs WHERE owner_type=?1 AND owner_id=?2",
                                            {std::string("experimentRun"), run}));
    benchmark::DoNotOptimize(conn.query_int("SELECT COUNT(*) FROM operation_logs WHERE id=?1 AND status='success'", {*log}));
  }
}

void register_all() {
  // Five repetitions with just the aggregates reported, so one slow repetition weighs less.
  auto median_of_five = [](benchmark::internal::Benchmark* b) {
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
  };
  median_of_five(benchmark::RegisterBenchmark("inspect_command", BM_inspect_command));
  median_of_five(benchmark::RegisterBenchmark("inspect_raw", BM_inspect_raw));
  median_of_five(benchmark::RegisterBenchmark("inspect_fresh_connection", BM_inspect_fresh_connection));
  // A pass uses up a run, so the count is fixed: 5 repetitions of 200 make 1,000 runs for each
  // flow. The inspect benchmarks write nothing and need no such bound.
  median_of_five(benchmark::RegisterBenchmark("hard_delete_flow_command", BM_hard_delete_flow_command)->Iterations(200));
  median_of_five(benchmark::RegisterBenchmark("hard_delete_flow_raw", BM_hard_delete_flow_raw)->Iterations(200));
}

}  // namespace

// Targets: the inspect command and the four-call hard-delete flow each within 2x of their
// statements on an open connection.
int main(int argc, char** argv) {
  // The pairs below refer to benchmarks by the names given in register_all. The middle pair
  // carries 0, and the targets above set no limit for it; it shows how much of the command's time
  // remains once opening a connection is on both sides.
  register_all();
  return bench::run_with_ratios(argc, argv,
                                {{"inspect_command", "inspect_raw", 2.0},
                                 {"inspect_command", "inspect_fresh_connection", 0},
                                 {"hard_delete_flow_command", "hard_delete_flow_raw", 2.0}});
}

// Representative runs through the dispatcher (a fresh connection per command) beside the same
// statements on a connection opened for them, in the same run: reversing an order of 200
// relations, and the aggregate of 200 runs. Prints each ratio at the end.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/dispatch/dispatcher.h"
#include "db/database.h"
#include "db/schema/initialize.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

// Sets the seeding, both orders and the offset used by the raw reorder. The benchmark names spell
// out 200, so they have to change along with it.
constexpr int run_count = 200;
constexpr const char* at = "2026-01-01T00:00:00.000Z";

// Starting at 1000 keeps the numbers at four digits, run-1000 to run-1199, so sorting the ids as
// text gives the same order as sorting by number.
std::string run_id(int i) { return "run-" + std::to_string(1000 + i); }

// Marked as not returning, so callers can use a result straight after the check without an else
// branch.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A migrated database with one experiment whose 200 runs are all representative, in run order.
class Store {
 public:
  // Seeds through the dispatcher, in dependency order: the experiment, then for each run its
  // record followed by the relation that makes it representative. That comes to one command plus
  // two for each of the 200 runs.
  Store()
      : dir_(std::filesystem::temp_directory_path() / ("marlune-representative-bench-" + std::to_string(::getpid()))),
        shell_(dir_ / "local.vorlix.desktop", dir_ / "resources", stdout),
        dispatcher_(shell_, 1) {
    auto path = db::schema::initialize_database_at(shell_.app_data_dir());
    if (!path) fail(path.error());
    path_ = *path;
    call("db_save_record", {{"tableName", "experiments"},
                            {"record", {{"id", "e1"}, {"project_id", "p1"}, {"title", "Experiment"},
                                        {"experiment_name", "Experiment"}, {"machine_object", ""}, {"fault_type", ""},
                                        {"sensor_config", ""}, {"data_path", ""}, {"result_summary", ""},
                                        {"created_local_date", "2026-01-01"}, {"created_local_time", "0930"},
                                        {"workspace_title_identity", "experiment-e1"}, {"created_at", at},
                                        {"updated_at", at}}}});
    for (int i = 0; i < run_count; ++i) {
      const std::string id = run_id(i);
      call("db_save_record",
           {{"tableName", "experiment_runs"},
            {"record", {{"id", id}, {"experiment_id", "e1"}, {"project_id", "p1"}, {"title", "  Run " + id + "  "},
                        {"rating", " A "}, {"status", "planned"}, {"condition_summary", "Room temperature, 50 % humidity"},
                        {"method_summary", "Three passes"}, {"result_summary", " Stable "},
                        {"created_local_date", "2026-01-01"}, {"created_local_time", "1000"},
                        {"workspace_title_identity", "run-" + id}, {"created_at", at}, {"updated_at", at}}}});
      // Comes directly after its run is saved, so relations are added in the same sequence as the
      // runs. The relation id is derived from the run id and is therefore unique as well.
      call("db_add_representative_run",
           {{"input", {{"relationId", "rel-" + id}, {"experimentId", "e1"}, {"runId", id}, {"occurredAt", at}}}});
    }
  }
  ~Store() { std::filesystem::remove_all(dir_); }

  // Turns the dispatcher's callback into a return value. The callback writes to local variables
  // captured by reference, so this relies on the reply arriving before handle() returns.
  nlohmann::ordered_json call(const char* command, nlohmann::json payload) {
    app::InvokeMessage message;
    message.command = command;
    message.payload = std::move(payload);
    nlohmann::ordered_json answer;
    // Starts as false, so a command that returns without replying is treated as failed instead of
    // passing on an empty answer.
    bool ok = false;
    message.reply = [&](bool success, nlohmann::ordered_json value) {
      ok = success;
      answer = std::move(value);
    };
    dispatcher_.handle(std::move(message));
    if (!ok) fail(std::string(command) + " failed: " + answer.dump());
    return answer;
  }

  // Opened as a command opens it: foreign keys on, busy time-out set.
  db::Connection open() const {
    auto conn = db::open_database_file_with_foreign_keys(path_);
    if (!conn) fail(conn.error());
    return std::move(*conn);
  }

 private:
  // The shell is built from the folder and the dispatcher from the shell, so these members must
  // stay in this order.
  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
  std::filesystem::path path_;
};

// One store for the whole process, built on the first call. The benchmarks call this ahead of
// their timed loop, so the seeding is not measured, and changes made by one benchmark are seen by
// the next.
Store& store() {
  static Store s;
  return s;
}

std::vector<std::string> run_order(bool reversed) {
  std::vector<std::string> ids;
  // Reversed, i = 0 gives 200 - 1 - 0 = 199, which is run-1199, and the last step gives run-1000.
  for (int i = 0; i < run_count; ++i) ids.push_back(run_id(reversed ? run_count - 1 - i : i));
  return ids;
}

// Raw statements, prepared once per use; each step runs to the end, touching every column.
class Raw {
 public:
  // Owns the prepared statement until destruction, so a Raw has to go before its connection does.
  // The benchmarks declare the connection first, and C++ destroys locals in reverse order.
  Raw(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
  ~Raw() { sqlite3_finalize(stmt_); }
  Raw& bind(int i, const std::string& text) {
    // SQLite makes its own copy of the text, so the string need not outlive this call. Returning
    // the object lets the bindings and the run be chained.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Raw& bind(int i, sqlite3_int64 n) {
    sqlite3_bind_int64(stmt_, i, n);
    return *this;
  }
  // Returns the total of text bytes read, which is zero for an update.
  std::size_t run() {
    std::size_t bytes = 0;
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW)
      for (int c = 0, n = sqlite3_column_count(stmt_); c < n; ++c)
        if (sqlite3_column_type(stmt_, c) == SQLITE_TEXT) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c));
    // The loop ends on any code other than a row, so this check tells a finished statement from a
    // failed one.
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db_));
    // Makes the statement ready to run again and ends its read. Bindings survive a reset, so a
    // caller that needs other values must bind them before the next run.
    sqlite3_reset(stmt_);
    return bytes;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void BM_reverse_order_command(benchmark::State& state) {
  Store& s = store();
  bool reversed = false;
  for (auto _ : state) {
    // The order flips in each iteration, so every command has positions to change. The first
    // iteration reverses the seeded order and the second puts it back.
    reversed = !reversed;
    s.call("db_set_representative_run_order",
           {{"input", {{"experimentId", "e1"}, {"orderedRunIds", run_order(reversed)}, {"occurredAt", at}}}});
  }
  // An odd number of iterations leaves the runs reversed. Restoring them, outside the timed loop,
  // lets the next run start from run order; otherwise its first iteration would ask for the order
  // already stored.
  if (reversed) s.call("db_set_representative_run_order",
                       {{"input", {{"experimentId", "e1"}, {"orderedRunIds", run_order(false)}, {"occurredAt", at}}}});
}

// The reorder's statements: experiment check, list, the run checks, shift, writes, list, commit.
void BM_reverse_order_raw(benchmark::State& state) {
  Store& s = store();
  bool reversed = false;
  for (auto _ : state) {
    reversed = !reversed;
    const auto order = run_order(reversed);
    // Opened inside the timed loop, since the command also uses a fresh connection. The baseline
    // therefore includes the cost of opening.
    auto conn = s.open();
    sqlite3* db = conn.handle();
    // Takes the write lock before the first read, so no other connection can change the order
    // between the checks and the updates.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    Raw experiment(db, "SELECT project_id, deleted_at FROM experiments WHERE id = ?1");
    Raw list(db, "SELECT id, experiment_id, run_id, sort_order, created_at, updated_at FROM experiment_representative_runs "
                 "WHERE experiment_id = ?1 ORDER BY sort_order ASC");
    Raw run(db, "SELECT experiment_id, project_id, deleted_at FROM experiment_runs WHERE id = ?1");
    Raw shift(db, "UPDATE experiment_representative_runs SET sort_order = sort_order + ?1, updated_at = ?2 "
                  "WHERE experiment_id = ?3");
    Raw write(db, "UPDATE experiment_representative_runs SET sort_order = ?1, updated_at = ?2 "
                  "WHERE experiment_id = ?3 AND run_id = ?4");
    experiment.bind(1, "e1").run();
    benchmark::DoNotOptimize(list.bind(1, "e1").run());
    // Three checks for each run make 600 statement runs per iteration. They reuse two prepared
    // statements, so the SQL is compiled only once per iteration.
    for (const auto& id : order) {
      run.bind(1, id).run();         // the run check
      run.bind(1, id).run();         // the record store's active-run check
      experiment.bind(1, "e1").run();  // and its parent
    }
    // Moves the old positions out of the way before new ones are written: 0 to 199 become 201 to
    // 400. No write below can then meet an old position that has not yet been replaced.
    shift.bind(1, sqlite3_int64{run_count + 1}).bind(2, at).bind(3, "e1").run();
    // The index in the order becomes the position, so in a reversed pass run-1199 gets 0 and
    // run-1000 gets 199.
    for (int i = 0; i < run_count; ++i) write.bind(1, sqlite3_int64{i}).bind(2, at).bind(3, "e1").bind(4, order[i]).run();
    // Reads the new order back on the same connection, which sees its own changes before they are
    // committed.
    benchmark::DoNotOptimize(list.bind(1, "e1").run());
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
  // Undoes an odd last iteration, as in the command version, so that what runs next finds the runs
  // in their seeded order.
  if (reversed) s.call("db_set_representative_run_order",
                       {{"input", {{"experimentId", "e1"}, {"orderedRunIds", run_order(false)}, {"occurredAt", at}}}});
}

// Only reads, so it needs no restoring step and can repeat the same request.
void BM_aggregate_command(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.call("db_get_representative_run_aggregate", {{"experimentId", "e1"}}));
}

void BM_aggregate_raw(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto conn = s.open();
    sqlite3* db = conn.handle();
    // A temporary object, so the statement is finalised at the end of this line, before the
    // aggregate is prepared.
    Raw(db, "SELECT project_id, deleted_at FROM experiments WHERE id = ?1").bind(1, "e1").run();
    // One joined query yields a row per relation whose run is not deleted, sorted by position. No
    // separate lookup per run is needed.
    Raw aggregate(db,
                  "SELECT relation.id, run.id, run.title, run.rating, relation.sort_order, run.condition_summary, "
                  "run.variable_parameter_summary, run.method_summary, run.result_summary, run.conclusion, "
                  "run.summary_other FROM experiment_representative_runs AS relation JOIN experiment_runs AS run "
                  "ON run.id = relation.run_id WHERE relation.experiment_id = ?1 AND run.deleted_at IS NULL "
                  "ORDER BY relation.sort_order ASC");
    benchmark::DoNotOptimize(aggregate.bind(1, "e1").run());
  }
}

void register_all() {
  auto median_of_five = [](benchmark::internal::Benchmark* b) {
    // Repeats each benchmark five times and reports only the aggregates, such as the median, which
    // a single slow repetition moves little.
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  };
  // The reorders are registered ahead of the aggregates, and each restores the run order when it
  // finishes, so the aggregates read the order that was seeded.
  median_of_five(benchmark::RegisterBenchmark("reverse_order_200_command", BM_reverse_order_command));
  median_of_five(benchmark::RegisterBenchmark("reverse_order_200_raw", BM_reverse_order_raw));
  median_of_five(benchmark::RegisterBenchmark("aggregate_200_command", BM_aggregate_command));
  median_of_five(benchmark::RegisterBenchmark("aggregate_200_raw", BM_aggregate_raw));
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  // The names must equal the registered strings. At 1.5, a command of 15 milliseconds beside raw
  // statements of 10 sits exactly on the figure.
  return bench::run_with_ratios(argc, argv,
                                {{"reverse_order_200_command", "reverse_order_200_raw", 1.5},
                                 {"aggregate_200_command", "aggregate_200_raw", 1.5}});
}

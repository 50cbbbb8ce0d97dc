// Record commands through the dispatcher, as the page calls them, beside the same statement on an
// already-open connection, and lists of record writes beside the same writes one by one. Prints
// each ratio at the end.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/dispatch/dispatcher.h"
#include "dispatch_call.h"
#include "ratio_reporter.h"
#include "db/database.h"
#include "db/schema/initialize.h"
#include "shell/headless/headless_shell.h"

namespace {

// Both the row count of the shared store and the modulus by which the single-record benchmarks
// pick ids, so task-0 to task-999 are exactly the ids that exist. Seeding fewer rows than this
// would make some lookups miss.
constexpr int sample_rows = 1000;

// Depends on i alone, so the same number gives the same id and a later save of it lands on the
// seeded row instead of adding one. The fields are strings throughout, which the
// get<std::string>() calls on them need.
nlohmann::json task_row(int i) {
  const std::string id = "task-" + std::to_string(i);
  // The seconds run from 10 to 59, so they keep two digits and the timestamp stays well formed: i
  // = 73 gives 10 + 23 = 33. With 1,000 rows, 20 of them share each value, so the list's sort by
  // updated_at meets many ties.
  const std::string at = "2026-01-01T00:00:" + std::to_string(10 + i % 50) + ".000Z";
  return {{"id", id},           {"project_id", "p1"},       {"title", "Task " + std::to_string(i)},
          {"description", "A task used to measure the record store."},
          {"task_type", "task"}, {"priority", "medium"},     {"status", "todo"},
          {"acceptance_criteria", ""}, {"created_at", at},   {"updated_at", at}};
}

// Values are bound in this order, so it must match the column list and the ten placeholders in
// upsert_sql. A new column has to be added in task_row, here, and in the insert, placeholder and
// update parts of the SQL.
constexpr const char* columns[] = {"id", "project_id", "title", "description", "task_type", "priority", "status",
                                   "acceptance_criteria", "created_at", "updated_at"};
// Inserts while the store is being seeded. In the save benchmarks the id is already present, so
// the conflict branch runs and overwrites the other nine columns with the values offered.
constexpr const char* upsert_sql =
    "INSERT INTO tasks (id, project_id, title, description, task_type, priority, status, acceptance_criteria, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET project_id = "
    "excluded.project_id, title = excluded.title, description = excluded.description, task_type = "
    "excluded.task_type, priority = excluded.priority, status = excluded.status, acceptance_criteria = "
    "excluded.acceptance_criteria, created_at = excluded.created_at, updated_at = excluded.updated_at";

// One app-data folder with a migrated database holding `rows` tasks, and a dispatcher over it.
class Store {
 public:
  // The process id and row count in the folder name keep stores of different sizes, and concurrent
  // runs of the program, apart. The schema is set up before anything opens the database or sends a
  // command.
  explicit Store(int rows)
      : dir_(std::filesystem::temp_directory_path() /
             ("marlune-records-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rows))),
        shell_(dir_ / "local.vorlix.desktop", dir_ / "resources", stdout),
        dispatcher_(shell_, 1) {
    auto path = db::schema::initialize_database_at(shell_.app_data_dir());
    if (!path) {
      std::fprintf(stderr, "%s\n", path.error().c_str());
      std::exit(1);
    }
    path_ = *path;
    // Seeded in one transaction: a commit per row would take minutes at 10,000 rows.
    auto conn = open();
    // Takes the write lock before the first insert. The inserts run on this same connection and so
    // belong to the transaction until the commit below.
    auto tx = db::Transaction::begin_immediate(conn);
    for (int i = 0; i < rows; ++i) {
      const auto row = task_row(i);
      std::vector<db::Value> params;
      for (const char* key : columns) params.emplace_back(row[key].get<std::string>());
      if (auto r = conn.execute(upsert_sql, params); !r) std::exit(1);
    }
    // A failed begin and a failed commit both end the process here, so no benchmark runs on a
    // store that was not committed.
    if (!tx || !tx->commit()) std::exit(1);
  }
  // The stores are held in function-local statics, so the folder is removed at normal process end
  // and serves all benchmarks until then.
  ~Store() { std::filesystem::remove_all(dir_); }

  nlohmann::ordered_json call(const char* command, nlohmann::json payload) {
    return bench::call_or_exit(dispatcher_, command, std::move(payload));
  }

  // Gives the caller a new connection of its own on each call. The result is a wrapper around the
  // connection, so the connection has to be moved out of it explicitly.
  db::Connection open() const {
    auto conn = db::open_database_file_with_foreign_keys(path_);
    if (!conn) std::exit(1);
    return std::move(*conn);
  }

  // A fresh id for every record the multi-write benchmarks create.
  std::string next_id(const char* kind) { return std::string(kind) + "-" + std::to_string(++ids_); }

 private:
  // The declaration order matters: shell_ is built from dir_ and dispatcher_ from shell_, and
  // members are initialised in the order they are declared.
  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
  std::filesystem::path path_;
  // One counter serves every kind, so a deposition on a new store gets cand-1, link-2 and rel-3.
  // It is not reset between runs of a benchmark function, which the library may call several
  // times, so later runs do not reuse earlier ids.
  long ids_ = 0;
};

// Builds the store for a row count on first request and returns the same one afterwards. The
// benchmarks ask for it before their timed loop, so seeding is not measured. Those with the same
// count share its data, but the task saves reuse seeded ids, so the tasks table keeps its size.
Store& store(int rows) {
  static std::map<int, std::unique_ptr<Store>> stores;
  // Indexing adds an empty pointer for a new count, and the reference lets the next line fill that
  // very entry.
  auto& slot = stores[rows];
  if (!slot) slot = std::make_unique<Store>(rows);
  return *slot;
}

// Steps a prepared statement to the end, touching every column as the command's mapping does.
std::size_t drain(sqlite3_stmt* stmt) {
  // The total gives the caller a result to pass to DoNotOptimize, so the column reads count for
  // something.
  std::size_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
      sqlite3_column_name(stmt, i);
      // Asking SQLite for the byte length of a number would first convert it to text. The type
      // check spares numeric columns that work.
      if (sqlite3_column_type(stmt, i) == SQLITE_TEXT) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
    }
  }
  return bytes;
}

// The id wraps after the last row: iteration 999 asks for task-999 and iteration 1000 for task-0
// again. Building the id string is inside the timed part here and in the raw version, so it weighs
// on both.
void BM_get_record_command(benchmark::State& state) {
  Store& s = store(sample_rows);
  int i = 0;
  for (auto _ : state) {
    auto row = s.call("db_get_record", {{"tableName", "tasks"}, {"id", "task-" + std::to_string(i++ % sample_rows)}});
    benchmark::DoNotOptimize(row);
  }
}

// The connection is opened before the loop, but the statement is prepared anew in each iteration.
// The cost of compiling the SQL therefore stays in the baseline, while opening the database does
// not.
void BM_get_record_raw(benchmark::State& state) {
  auto conn = store(sample_rows).open();
  int i = 0;
  for (auto _ : state) {
    auto stmt = conn.prepare("SELECT * FROM tasks WHERE id = ?1 AND deleted_at IS NULL LIMIT 1");
    (void)stmt->bind(1, "task-" + std::to_string(i++ % sample_rows));
    while (*stmt->step()) benchmark::DoNotOptimize(stmt->column_text(0));
  }
}

void BM_save_record_command(benchmark::State& state) {
  Store& s = store(sample_rows);
  int i = 0;
  for (auto _ : state) {
    auto row = task_row(i++ % sample_rows);
    // i has already moved on, so the first iteration saves task-0 with the title "Saved 1". When
    // the ids wrap, task-0 gets "Saved 1001", so each pass over the rows writes titles that differ
    // from the last pass.
    row["title"] = "Saved " + std::to_string(i);
    s.call("db_save_record", {{"tableName", "tasks"}, {"record", row}});
  }
}

// The save's statement and its commit, in autocommit, on an open connection.
void save_rows_raw(benchmark::State& state, db::Connection& conn) {
  // Builds the row and its title as the command version does, so the JSON work is on both sides.
  // No transaction is opened, which makes each execute commit by itself.
  int i = 0;
  for (auto _ : state) {
    auto row = task_row(i++ % sample_rows);
    row["title"] = "Saved " + std::to_string(i);
    std::vector<db::Value> params;
    for (const char* key : columns) params.emplace_back(row[key].get<std::string>());
    auto r = conn.execute(upsert_sql, params);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}

void BM_save_record_raw(benchmark::State& state) {
  auto conn = store(sample_rows).open();
  save_rows_raw(state, conn);
}

// The same save on a copy of the store in write-ahead-log mode with full sync, for comparison
// with the rollback journal the application keeps.
void BM_save_record_raw_wal(benchmark::State& state) {
  // The odd count gives this store a folder of its own, ending in -1001. The journal mode is
  // recorded in the database file, so setting it on the shared store would change the mode for the
  // other benchmarks too. Being static, it is seeded once even when the function is called again.
  static Store wal_store(sample_rows + 1);
  auto conn = wal_store.open();
  // The journal mode stays with the file, but synchronous belongs to the connection, so it has to
  // be set after each open. An error reported here, before the loop starts, means that no
  // iteration runs.
  if (!conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;")) state.SkipWithError("no WAL");
  save_rows_raw(state, conn);
}

// The 1,000-row version shares its store with the single-record benchmarks. The 10,000-row version
// makes store() build a second database.
template <int Rows>
void BM_list_records_command(benchmark::State& state) {
  Store& s = store(Rows);
  for (auto _ : state) benchmark::DoNotOptimize(s.call("db_list_records", {{"tableName", "tasks"}}));
}

// Prepares, reads and finalises in each iteration, leaving only the open outside. The rows are
// counted rather than collected, so the cost of building an answer shows up in the command's share
// of the ratio.
template <int Rows>
void BM_list_records_raw(benchmark::State& state) {
  auto conn = store(Rows).open();
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn.handle(), "SELECT * FROM tasks WHERE deleted_at IS NULL ORDER BY updated_at DESC", -1, &stmt,
                       nullptr);
    benchmark::DoNotOptimize(drain(stmt));
    sqlite3_finalize(stmt);
  }
}

// Three actions that write several records, each as one db_apply_record_writes against the same
// writes sent one by one as their single commands: a deposition (candidate, source link,
// relation), a path change (new file reference, the old one to the bin) and a delete with its
// operation log and recycle entry.
using nlohmann::json;
// Used for every timestamp in the multi-write records, including the deletion time, so from one
// iteration to the next only the ids and the values made from them change.
constexpr const char* created = "2026-01-01T00:00:00.000Z";

// An entry is the payload of the single command plus an "op" key. send() relies on this to use the
// same entry both ways.
json save_w(const char* table, json record) {
  return {{"op", "save"}, {"tableName", table}, {"record", std::move(record)}};
}
// Carries the id and both times at the top level, with no record object, because a soft delete
// names an existing row instead of supplying one.
json soft_delete_w(const char* table, const std::string& id) {
  return {{"op", "soft_delete"}, {"tableName", table}, {"id", id}, {"updatedAt", created}, {"deletedAt", created}};
}

json candidate(const std::string& id) {
  return {{"id", id}, {"project_id", "p1"}, {"title", "Candidate " + id}, {"description", "Deposited from a finding."},
          {"candidate_type", "paper"}, {"status", "draft"}, {"created_at", created}, {"updated_at", created}};
}

// A deposition: a new candidate, its source link and its relation to the finding.
json deposition(Store& s) {
  // Made first because the source link names it as owner_id and the relation as target_id. The
  // candidate is also the first write, ahead of the two rows that refer to it.
  const std::string c = s.next_id("cand");
  return json::array(
      {save_w("output_candidates", candidate(c)),
       save_w("output_source_links",
              {{"id", s.next_id("link")}, {"project_id", "p1"}, {"owner_type", "outputCandidate"}, {"owner_id", c},
               {"source_type", "finding"}, {"source_id", "fin-1"}, {"source_title_snapshot", "Finding"},
               {"source_note", "The finding this candidate came from."}, {"relation_type", "supports"},
               {"created_at", created}, {"updated_at", created}}),
       save_w("output_conversion_relations",
              {{"id", s.next_id("rel")}, {"project_id", "p1"}, {"source_type", "finding"}, {"source_id", "fin-1"},
               {"target_type", "outputCandidate"}, {"target_id", c}, {"relation_type", "supports"},
               {"note", "The finding this candidate came from."}, {"created_at", created}, {"updated_at", created}})});
}

// The path and its identity key both come from the id, so two references with different ids never
// share a path.
json file_ref(const std::string& id) {
  return {{"id", id}, {"owner_type", "experiment"}, {"owner_id", "e1"}, {"file_type", "markdown"},
          {"path", "/tmp/" + id + ".md"}, {"path_identity_key", "/tmp/" + id + ".md"}, {"title", id},
          {"created_at", created}, {"updated_at", created}};
}

// A path change: the new file reference stored, the old one to the bin. `old` becomes the new one.
json path_change(Store& s, std::string& old) {
  const std::string next = s.next_id("file");
  json writes = json::array({save_w("file_refs", file_ref(next)), soft_delete_w("file_refs", old)});
  // Must come after the list is built, or the list would bin the reference it has just stored.
  // With old at file-4 and next at file-5, the list saves file-5 and deletes file-4, and the
  // following call deletes file-5.
  old = next;
  return writes;
}

// A delete with its log and bin entry: the candidate to the bin, its operation log, its recycle entry.
json delete_with_log(Store& s, const std::string& target) {
  // Kept in a variable because the log row uses it as its id and the recycle entry as its
  // operation_log_id.
  const std::string log = s.next_id("log");
  return json::array(
      {soft_delete_w("output_candidates", target),
       save_w("operation_logs",
              {{"id", log}, {"operation_type", "delete"}, {"source", "user"}, {"module", "outputs"}, {"status", "success"},
               {"risk_level", "low"}, {"target", "outputCandidate"}, {"summary", "Candidate moved to the bin"},
               {"actor_id", "local"}, {"actor_label", "Local user"}, {"created_at", created}, {"updated_at", created}}),
       save_w("recycle_entries",
              {{"id", s.next_id("bin")}, {"entity_type", "outputCandidate"}, {"entity_id", target}, {"title", target},
               {"module", "outputs"}, {"entity_deleted_at", created}, {"deleted_by", "local"}, {"operation_log_id", log},
               {"can_restore", 1}, {"restore_status", "not_started"}, {"created_at", created}, {"updated_at", created}})});
}

// Sends the writes of one action as one list, or as their single commands one after another.
void send(Store& s, const json& writes, bool as_list) {
  // The list form makes one call whatever the number of writes. The other form makes one call per
  // write, in list order, so a deposition costs three.
  if (as_list) {
    benchmark::DoNotOptimize(s.call("db_apply_record_writes", {{"writes", writes}}));
    return;
  }
  for (const auto& w : writes) {
    json args = w;
    const std::string op = args["op"];
    // The operation selects the command and is then taken out, leaving the payload that the single
    // command receives.
    args.erase("op");
    // Anything other than "save" is sent as a soft delete, so a further kind of write would need
    // its own branch here.
    benchmark::DoNotOptimize(s.call(op == "save" ? "db_save_record" : "db_soft_delete_record", std::move(args)));
  }
}

// Both registered variants come from this body and differ only in the flag, so they send the same
// kinds of records. The list is built while the clock is stopped; what send() does to wrap or copy
// it is timed.
template <bool AsList>
void BM_deposition(benchmark::State& state) {
  Store& s = store(sample_rows);
  for (auto _ : state) {
    state.PauseTiming();
    json writes = deposition(s);
    state.ResumeTiming();
    send(s, writes, AsList);
  }
}

template <bool AsList>
void BM_path_change(benchmark::State& state) {
  Store& s = store(sample_rows);
  std::string old = s.next_id("file");
  // The first iteration needs an old reference to bin, so one is stored before the loop. After
  // that each iteration deletes the reference saved by the one before.
  s.call("db_save_record", {{"tableName", "file_refs"}, {"record", file_ref(old)}});
  for (auto _ : state) {
    state.PauseTiming();
    json writes = path_change(s, old);
    state.ResumeTiming();
    send(s, writes, AsList);
  }
}

template <bool AsList>
void BM_delete_with_log(benchmark::State& state) {
  Store& s = store(sample_rows);
  // A connection apart from the dispatcher, used only to store the candidates to delete.
  auto conn = s.open();
  for (auto _ : state) {
    // The candidate to delete is stored outside the measured time.
    state.PauseTiming();
    const std::string target = s.next_id("doomed");
    const json row = candidate(target);
    // Runs outside a transaction, so the row is committed and the write lock released before
    // send() starts. The third parameter fills both created_at and updated_at.
    if (!conn.execute("INSERT INTO output_candidates (id, project_id, title, candidate_type, status, created_at, "
                      "updated_at) VALUES (?1, 'p1', ?2, 'paper', 'draft', ?3, ?3)",
                      {target, row["title"].get<std::string>(), std::string(created)}))
      state.SkipWithError("cannot store the candidate to delete");
    json writes = delete_with_log(s, target);
    state.ResumeTiming();
    send(s, writes, AsList);
  }
}

// The name strings are repeated in the ratio table in main, so a rename has to be made in both
// places.
void register_all() {
  // Sets only the unit in which times are reported: microseconds for the record writes and
  // lookups, milliseconds for the lists.
  auto in_unit = [](benchmark::internal::Benchmark* b, benchmark::TimeUnit unit) { b->Unit(unit); };
  in_unit(benchmark::RegisterBenchmark("get_record_command", BM_get_record_command), benchmark::kMicrosecond);
  in_unit(benchmark::RegisterBenchmark("get_record_raw", BM_get_record_raw), benchmark::kMicrosecond);
  in_unit(benchmark::RegisterBenchmark("save_record_command", BM_save_record_command), benchmark::kMicrosecond);
  in_unit(benchmark::RegisterBenchmark("save_record_raw", BM_save_record_raw), benchmark::kMicrosecond);
  in_unit(benchmark::RegisterBenchmark("save_record_raw_wal", BM_save_record_raw_wal), benchmark::kMicrosecond);
  in_unit(benchmark::RegisterBenchmark("list_records_1000_command", BM_list_records_command<1000>), benchmark::kMillisecond);
  in_unit(benchmark::RegisterBenchmark("list_records_1000_raw", BM_list_records_raw<1000>), benchmark::kMillisecond);
  in_unit(benchmark::RegisterBenchmark("list_records_10000_command", BM_list_records_command<10000>), benchmark::kMillisecond);
  in_unit(benchmark::RegisterBenchmark("list_records_10000_raw", BM_list_records_raw<10000>), benchmark::kMillisecond);
  in_unit(benchmark::RegisterBenchmark("deposition_list", BM_deposition<true>), benchmark::kMicrosecond);
  in_unit(benchmark::RegisterBenchmark("deposition_one_by_one", BM_deposition<false>), benchmark::kMicrosecond);
  in_unit(benchmark::RegisterBenchmark("path_change_list", BM_path_change<true>), benchmark::kMicrosecond);
  in_unit(benchmark::RegisterBenchmark("path_change_one_by_one", BM_path_change<false>), benchmark::kMicrosecond);
  in_unit(benchmark::RegisterBenchmark("delete_with_log_list", BM_delete_with_log<true>), benchmark::kMicrosecond);
  in_unit(benchmark::RegisterBenchmark("delete_with_log_one_by_one", BM_delete_with_log<false>), benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  // Each entry gives the benchmark to judge, the one it is set against, and a number for their
  // ratio. At 3.0, a command taking 60 microseconds beside a raw statement of 20 sits exactly on
  // the figure. Registration has to come first, so that the named benchmarks exist.
  return bench::run_with_ratios(argc, argv,
                                {{"get_record_command", "get_record_raw", 3.0},
                                 {"save_record_command", "save_record_raw", 1.5},
                                 {"save_record_raw_wal", "save_record_raw", 0},
                                 {"list_records_1000_command", "list_records_1000_raw", 2.0},
                                 {"list_records_10000_command", "list_records_10000_raw", 2.0},
                                 // One transaction instead of one per write: no slower than the writes one by one.
                                 {"deposition_list", "deposition_one_by_one", 1.0},
                                 {"path_change_list", "path_change_one_by_one", 1.0},
                                 {"delete_with_log_list", "delete_with_log_one_by_one", 1.0}});
}

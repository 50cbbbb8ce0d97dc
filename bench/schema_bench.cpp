// Creating a new database through the migration run, and the start-up check of an existing one
// holding 100,000 rows, each against the finished schema's DDL applied by sqlite3 as one batch.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "db/database.h"
#include "db/schema/runner.h"
#include "ratio_reporter.h"

namespace {

// The process id keeps two runs at the same time out of each other's files. The directory is
// removed at the end of main.
const std::filesystem::path bench_dir =
    std::filesystem::temp_directory_path() / ("marlune-schema-bench-" + std::to_string(::getpid()));

// Also removes a left-over rollback journal: SQLite could take it for the journal of an
// interrupted write and try to roll it back into the new database. Files that are already gone are
// no error.
std::filesystem::path fresh_file(const char* name) {
  std::filesystem::create_directories(bench_dir);
  auto path = bench_dir / name;
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-journal");
  return path;
}

// SQLite keeps foreign key enforcement per connection and not in the file, so it has to be
// switched on after each open.
db::Connection open_with_foreign_keys(const std::filesystem::path& path) {
  auto conn = db::Connection::open(path);
  if (!conn || !conn->execute_batch("PRAGMA foreign_keys = ON;")) std::abort();
  return std::move(*conn);
}

void migrate_or_abort(db::Connection& conn) {
  auto r = db::schema::run_migrations(conn);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::abort();
  }
}

// Every stored statement of a finished database, in creation order, plus its ledger rows and
// stamp: what a hand-written creation script would run.
const std::string& raw_batch() {
  // Built once from a real migration run, so the batch follows the migrations' schema without a
  // second copy of it. raw_ddl_batch asks for it before its loop, which leaves the building
  // untimed.
  static const std::string batch = [] {
    auto path = fresh_file("template.sqlite3");
    auto conn = open_with_foreign_keys(path);
    migrate_or_abort(conn);
    std::string sql = "BEGIN IMMEDIATE;\n";
    // Rows without SQL are the indexes SQLite makes by itself for constraints, and they come back
    // with their tables. Going by rowid puts a table before the indexes and triggers that need it.
    auto stmt = conn.prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
    while (stmt && stmt->step().value_or(false)) sql += stmt->column_text(0) + ";\n";
    auto rows = conn.prepare("SELECT version, name FROM schema_migrations ORDER BY version");
    while (rows && rows->step().value_or(false)) {
      sql += "INSERT INTO schema_migrations (version, name) VALUES (" + std::to_string(rows->column_int(0)) + ", '" +
             rows->column_text(1) + "');\n";
    }
    // The stamp lives in the database header and not in sqlite_master, so the query above cannot
    // pick it up.
    sql += "PRAGMA user_version = 59;\nCOMMIT;\n";
    return sql;
  }();
  return batch;
}

void raw_ddl_batch(benchmark::State& state) {
  const auto& sql = raw_batch();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs an empty file, since the CREATE statements would fail on tables that
    // already exist. Deleting the old one is not timed.
    auto path = fresh_file("raw.sqlite3");
    state.ResumeTiming();
    sqlite3* db = nullptr;
    // Opening and closing are timed here as they are in create_database, whose connection goes out
    // of scope within the iteration.
    sqlite3_open(path.c_str(), &db);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }
}
BENCHMARK(raw_ddl_batch)->Unit(benchmark::kMillisecond);

void create_database(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto path = fresh_file("created.sqlite3");
    state.ResumeTiming();
    auto conn = open_with_foreign_keys(path);
    migrate_or_abort(conn);
  }
}
BENCHMARK(create_database)->Unit(benchmark::kMillisecond);

// A finished database with 100,000 rows over the planning and literature-link tables.
const std::filesystem::path& populated_file() {
  static const std::filesystem::path path = [] {
    auto p = fresh_file("populated.sqlite3");
    auto conn = open_with_foreign_keys(p);
    migrate_or_abort(conn);
    // One literature, 20,000 milestones, 40,000 tasks and 39,999 links make 100,000 rows.
    // Referenced rows go in first. 1 + i % 20000 stays within 1 to 20000, so each task names an
    // existing milestone: task 19999 gets m20000 and task 20000 gets m1.
    std::string sql =
        "BEGIN;"
        "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) VALUES ('lit','t','unread','c','u');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO milestones (id, project_id, title, description, time_scale, start_date, end_date, "
        "expected_output, status, created_at, updated_at) "
        "SELECT 'm' || i, 'p' || (i % 50), 'title', 'd', 'week', 's', 'e', 'o', 'open', 'c', 'u' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
        "INSERT INTO tasks (id, project_id, milestone_id, title, description, task_type, priority, status, "
        "acceptance_criteria, created_at, updated_at) "
        "SELECT 't' || i, 'p' || (i % 50), 'm' || (1 + i % 20000), 'title', 'd', 'x', 'p', 's', 'a', 'c', 'u' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 39999) "
        "INSERT INTO literature_links (id, literature_id, target_type, target_id, relation_type, created_at, "
        "updated_at) SELECT 'l' || i, 'lit', 'task', 't' || i, 'cites', 'c', 'u' FROM n;"
        "COMMIT;";
    if (!conn.execute_batch(sql)) std::abort();
    return p;
  }();
  return path;
}

void startup_check(benchmark::State& state) {
  const auto& path = populated_file();
  for (auto _ : state) {
    // The file is already migrated and is not replaced between iterations, so the time is that of
    // opening it and finding nothing to apply.
    auto conn = open_with_foreign_keys(path);
    migrate_or_abort(conn);
  }
}
BENCHMARK(startup_check)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The exit code is held back so that the directory can be removed before returning.
  int rc = bench::run_with_ratios(argc, argv,
                                  {{"create_database", "raw_ddl_batch", 2.0}, {"startup_check", "raw_ddl_batch"}});
  std::filesystem::remove_all(bench_dir);
  return rc;
}

// The runtime's start-up scan over 10,000 unfinished attempts and 100 undelivered audits, from the
// main window's readiness to a completed scan through the dispatcher, beside the same listing
// statements and 32 delivery transactions on one already-open connection (the floor).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "app/process_start.h"
#include "db/database.h"
#include "db/provisioning/audit_delivery.h"
#include "db/provisioning/initialization.h"
#include "db/provisioning/runtime_queries.h"
#include "db/provisioning/terminal.h"
#include "db/schema/initialize.h"
#include "dispatch_call.h"
#include "provisioning/identity/mainline_identity.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

namespace fs = std::filesystem;
namespace pid = provisioning::identity;
namespace dbp = db::provisioning;

// Counts all attempts in the template, including the ended ones: 1 active original plus 9,899
// copies, and 1 ended original plus 99 copies, make 10,000.
constexpr int unfinished_attempts = 10000;
constexpr int audit_rows = 100;
constexpr const char* app_id = "local.vorlix.desktop";

// Returns one constant and never fails, so a time taken from it is the same in every run.
class FixedClock : public core::WallClock {
 public:
  std::expected<std::int64_t, int> now_unix_ms() const override { return 1765700000123; }
};

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Copies every row of `table` belonging to `operation_id` `count` times, with the row number
// worked into each id column so the copies are distinct attempts of distinct owners.
void clone_rows(db::Connection& conn, const std::string& table, const std::string& operation_id, int count,
                const std::string& suffix_tag) {
  // The column list is read from the live schema, so a column added to a table later is copied
  // without a change here. The table name is joined into the text because SQL cannot bind
  // identifiers.
  auto info = conn.prepare("SELECT name FROM pragma_table_info('" + table + "')");
  if (!info) fail("table info");
  std::string columns, values;
  while (info->step().value_or(false)) {
    std::string name = info->column_text(0);
    // These columns get a suffix: with tag "a" and row 7, owner "scan-active" becomes
    // "scan-active-a7". The tag keeps the copies of the two originals apart.
    bool id = name == "operation_id" || name == "owner_id" || name == "claim_id";
    // The length stays at 64: 56 characters are kept and 8 hex digits are added, so row 255 ends
    // in 000000ff. A given id and row number yield the same result in every table, so copied steps
    // still point at their copied plan.
    bool hex_id = name == "plan_id" || name == "step_id";  // 64 hex characters: the tail is replaced
    columns += (columns.empty() ? "" : ",") + name;
    values += (values.empty() ? "" : ",") +
              (id ? name + " || '-" + suffix_tag + "' || n.i"
                  : hex_id ? "substr(" + name + ", 1, 56) || printf('%08x', n.i)" : name);
  }
  // The recursive part counts from 1 to count and is joined with the source rows, so an attempt
  // with k rows in the table gains k times count. The count must be at least 1, as the first
  // number is produced regardless. The filter on the operation id selects just the original's
  // rows.
  std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(count) + ") INSERT INTO " + table + " (" + columns + ") SELECT " + values +
                    " FROM " + table + ", n WHERE operation_id = ?1";
  if (auto r = conn.execute(sql, {operation_id}); !r) fail(table + ": " + r.error().message);
}

// A template database: one active attempt of an earlier process and one ended attempt with its
// pending audit row, each cloned to the wanted numbers.
fs::path make_template(const fs::path& home) {
  // The database sits in a folder named after the application id, the same layout that fresh()
  // recreates for each run.
  auto app_dir = home / app_id;
  fs::create_directories(app_dir);
  auto path = db::schema::initialize_database_at(app_dir);
  if (!path) fail(path.error());
  auto conn = std::move(*db::open_database_file_with_foreign_keys(*path));
  // The process name differs from the "this-process" that the floor passes to its listing, so
  // these attempts count as left by another process.
  dbp::RuntimeContext context{"earlier-process", std::make_shared<FixedClock>()};
  // Inserts the owning experiment and then initialises its attempt. The result carries both the
  // attempt and its claim, which the terminal request below needs.
  auto attempt = [&](const std::string& owner) {
    if (!conn.execute("INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, "
                      "sensor_config, data_path, result_summary, created_local_date, created_local_time, created_at, "
                      "updated_at, workspace_title_identity) VALUES (?1, 'p1', 'n', 'm', 'f', 's', 'd', 'r', "
                      "'2024-02-29', '0959', 't0', 't0', 'experiment')",
                      {owner}))
      fail("experiment");
    pid::ProvisioningScope scope{owner, pid::ScopeKind::channel, pid::ManuscriptChannel::primary,
                                 pid::OwnerType::experiment};
    auto resource = *pid::compute_canonical_resource_identity_hash(scope);
    auto made = dbp::initialize_provisioning_mainline_attempt(
        conn, context,
        {pid::root_operation_id(scope, resource), scope, "managed-primary-v1", resource, std::string(64, 'b'),
         std::nullopt, "2026-12-14T10:00:00.000Z"});
    if (!made) fail(made.error());
    return *made;
  };
  auto active = attempt("scan-active");
  auto ended = attempt("scan-ended");
  // The claim id, owner token and expected phase are taken from the initialisation result, so that
  // the request describes the attempt as it currently stands.
  dbp::ProvisioningTerminalRequest r;
  r.operation_id = ended.attempt.operation_id;
  r.claim_id = ended.claim.claim_id;
  r.claim_owner_token = ended.claim.claim_owner_token;
  r.expected_phase = ended.attempt.phase;
  r.phase = "failed";
  r.operation_status = "terminal-failed";
  r.result_classification = "retryable";
  r.next_action = "retry";
  r.terminal_at = "2026-12-14T10:01:00.000Z";
  if (auto done = dbp::record_provisioning_attempt_terminal(conn, r); !done) fail(done.error().code);

  // A single transaction spares a commit for each of the eight bulk inserts. Attempts are copied
  // before the tables that carry their operation id, because the connection enforces foreign keys.
  if (!conn.execute_batch("BEGIN")) fail("begin");
  for (auto table : {"manuscript_provisioning_operation_attempts", "manuscript_provisioning_active_claims",
                     "manuscript_provisioning_step_plans", "manuscript_provisioning_step_progress"})
    clone_rows(conn, table, active.attempt.operation_id, unfinished_attempts - audit_rows - 1, "a");
  // The ended group copies the audit outbox and no claims, while the active group above does the
  // reverse.
  for (auto table : {"manuscript_provisioning_operation_attempts", "manuscript_provisioning_step_plans",
                     "manuscript_provisioning_step_progress", "manuscript_provisioning_audit_outbox"})
    clone_rows(conn, table, ended.attempt.operation_id, audit_rows - 1, "e");
  if (!conn.execute_batch("COMMIT")) fail("commit");
  // The connection closes on return, before fresh() copies the database file by itself. With a
  // connection still open in WAL mode, recent changes could sit in a side file that the copy would
  // miss.
  return *path;
}

// Builds the expensive template once and hands out file copies, so each run starts from the same
// undelivered state. The directory must be initialised before the constructor body uses it.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("marlune-scan-bench-" + std::to_string(::getpid()));
  fs::path template_db;
  Fixture() { template_db = make_template(dir / "template"); }
  ~Fixture() { fs::remove_all(dir); }
  // A fresh copy of the template under `home` for one measured run.
  fs::path fresh(const std::string& name) {
    auto home = dir / name;
    // Each benchmark reuses one name, so the previous run's copy, with its audits already
    // delivered, has to go first.
    fs::remove_all(home);
    fs::create_directories(home / app_id);
    // The template's own file name is kept, so the application finds the copy where it looks for
    // its database.
    fs::copy_file(template_db, home / app_id / template_db.filename());
    return home;
  }
};

// The first call builds the whole template. Both benchmarks make that call while the timer is
// paused.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_startup_scan_through_dispatcher(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto home = fixture().fresh("run");
    {
      // The inner block makes the dispatcher and shell go out of scope before the timer resumes,
      // so their teardown is not measured.
      headless::HeadlessShell shell(home / app_id, home / "resources", stdout);
      app::Dispatcher dispatcher(shell, 1);
      auto context = app::make_process_context();
      if (!context || !app::register_shared_state(shell, *context) || !app::setup_application(shell, *context))
        fail("setup");
      // Set-up is excluded; the time starts with the command that reports the window ready.
      state.ResumeTiming();
      bench::call_or_exit(dispatcher, "provisioning_runtime_mark_main_window_ready", nlohmann::json::object());
      // The scan and the audit delivery finish separately, so both must read "completed". A
      // completed scan with audits still pending is why "completed" is also accepted by the second
      // check; any other unexpected scan status ends the program.
      while (true) {
        auto snapshot = bench::call_or_exit(dispatcher, "provisioning_runtime_get_snapshot", nlohmann::json::object());
        if (snapshot["startupScanStatus"] == "completed" && snapshot["auditStatus"] == "completed") break;
        if (snapshot["startupScanStatus"] != "running" && snapshot["startupScanStatus"] != "not-started" &&
            snapshot["startupScanStatus"] != "completed")
          fail(snapshot.dump());
        // The polling is part of the measured time. Completion can be noticed about one sleep plus
        // one snapshot call late, so a longer sleep would inflate the result.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      state.PauseTiming();
      // The exit hooks run in this order while the shell and dispatcher still exist.
      app::on_exit_requested(shell);
      app::on_exit(shell);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_startup_scan_through_dispatcher)->Unit(benchmark::kMillisecond);

// Works on a fresh copy as well, because its deliveries change the rows it lists. Copying the file
// and opening the connection are not timed.
void BM_listing_and_deliveries_on_open_connection(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto home = fixture().fresh("floor");
    auto conn = std::move(*db::open_database_file_with_foreign_keys(home / app_id / fixture().template_db.filename()));
    state.ResumeTiming();
    auto listed = dbp::list_provisioning_startup_scan_attempts(conn, "this-process", "2026-12-14T10:30:00.000Z");
    auto audit = dbp::list_provisioning_audit_candidates(conn);
    // The limit of 32 means that 32 of the 100 pending audits are delivered per iteration.
    auto batch = dbp::query_provisioning_audit_candidates(conn, 32);
    auto count = dbp::count_provisioning_audit_candidates(conn);
    if (!listed || !audit || !batch || !count) fail("listing");
    // Each delivery passes the status and revision just read from its row, so it refers to the row
    // exactly as listed.
    for (const auto& row : *batch)
      if (!dbp::deliver_provisioning_audit_outbox(
              conn, {row.operation_id, row.delivery_status, row.revision, "2026-12-14T10:30:00.000Z"},
              row.delivery_status))
        fail("delivery");
    benchmark::DoNotOptimize(listed->size());
  }
}
// The display unit does not affect the ratio, since the reporter converts every time to seconds
// first.
BENCHMARK(BM_listing_and_deliveries_on_open_connection)->Unit(benchmark::kMillisecond);

}  // namespace

// The target allows the dispatcher path, including its polling, twice the time of the bare
// statements.
int main(int argc, char** argv) {
  return bench::run_with_ratios(
      argc, argv, {{"BM_startup_scan_through_dispatcher", "BM_listing_and_deliveries_on_open_connection", 2.0}});
}

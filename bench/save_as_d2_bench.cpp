// The save-as D2 commit through the dispatcher beside its floor (the same file reference insert,
// operation update and event insert in one transaction on an open connection), and the visible
// containment listing of 1,000 rows beside its raw query. Prints both ratios.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "authorities/manuscript_save_as_target_guard.h"
#include "db/database.h"
#include "db/schema/initialize.h"
#include "db/schema/tables_save_as.h"
#include "dispatch_call.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

// Being noreturn, it lets callers use a result straight after the check without an else branch.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The guard authority, the operation rows, the expectation and the floor's audit event all use
// this one string, so that they agree on the process generation.
const std::string producer = "11111111-1111-4111-8111-111111111111";
// 64 characters, the length of a SHA-256 in hex. The rows use it for both physical identity
// hashes, and the expectation repeats it for the parent's.
const std::string hash(64, 'a');
const std::string digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";  // of no bytes

// A database with the full schema, a dispatcher working over it and a separate connection for
// seeding rows. Rows are written straight by SQL, so a benchmark can begin at the stage it needs
// without running the earlier commands.
class Lab {
 public:
  Lab()
      : dir_(std::filesystem::temp_directory_path() / ("marlune-d2-bench-" + std::to_string(::getpid()))),
        shell_(dir_ / "local.vorlix.desktop", dir_ / "resources", stdout),
        dispatcher_(shell_, 1) {
    // The database is created in the shell's data directory and the guard authority is put into
    // the shell's state here, both before any command is dispatched.
    auto path = db::schema::initialize_database_at(shell_.app_data_dir());
    if (!path) die(path.error());
    path_ = *path;
    if (!shell_.state().put(std::make_shared<authorities::ManuscriptSaveAsTargetGuardAuthority>(producer)))
      die("authority");
    // Kept open for the life of the object, so adding an operation does not open the file again.
    auto conn = db::open_database_file_with_foreign_keys(path_);
    if (!conn) die(conn.error());
    seed_ = std::move(*conn);
  }
  ~Lab() { std::filesystem::remove_all(dir_); }

  // A failing statement ends the run with its SQL and the error, so no benchmark goes on over a
  // half-seeded table.
  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    if (auto r = seed_.execute(sql, params); !r) die(sql + ": " + r.error().message);
  }

  // A d1_confirmed operation over an empty target (the commit reads no file) in `stage`.
  void add_operation(const std::string& id, const std::string& stage = "d1_confirmed",
                     const std::string& updated_at = "2026-01-01T09:00:00.000Z") {
    // The stage decides four other columns. A contained row gets a fence token, a result code, the
    // D2 state unknown and the reconciliation state pending; any other stage gets two NULLs,
    // not_started and resolved.
    const bool contained = stage == "d2_reconciliation_contained";
    // Numbered parameters are reused where columns must agree: ?3 is both the snapshot and the
    // read-back digest, ?4 both the shown path and its identity key, ?5 both physical identity
    // hashes and ?11 both timestamps. The byte lengths are 0, in keeping with the digest of no
    // bytes.
    exec("INSERT INTO manuscript_save_as_operations (operation_id, revision, commit_fence_revision, "
         "operation_generation, producer_process_generation, owner_type, owner_id, channel, source_window_role, "
         "source_path_identity_key, source_revision, source_runtime_generation, snapshot_sha256, "
         "snapshot_byte_length, encoding_contract_version, newline_contract_version, target_display_path, "
         "target_path_identity_key, target_location_mode, target_parent_path_identity_key, "
         "target_parent_physical_identity_hash, d1_physical_identity_hash, d1_readback_sha256, d1_readback_revision, "
         "d1_byte_length, d1_proof_generation, containment_fence_token, reconciliation_result_code, stage, "
         "d1_commit_state, d2_commit_state, reconciliation_state, created_at, updated_at) VALUES (?1,1,1,1,?2,"
         "'experiment','e1','primary','current','/src.md','r',0,?3,0,'utf8','lf',?4,?4,'external','/t',?5,?5,?3,'r',"
         "0,1,?6,?7,?8,'confirmed',?9,?10,?11,?11)",
         {id, producer, digest, "/t/" + id + ".md", hash, contained ? db::Value("fence") : db::Value(nullptr),
          contained ? db::Value("D2_UNKNOWN_CONTAINED") : db::Value(nullptr), stage,
          std::string(contained ? "unknown" : "not_started"), std::string(contained ? "pending" : "resolved"),
          updated_at});
  }

  // Mirrors field by field what add_operation writes by default, so the two have to be changed
  // together. It fits only a d1_confirmed row: a contained one differs in stage, D2 state and
  // reconciliation state.
  nlohmann::json expectation(const std::string& id) {
    return {{"revision", 1},
            {"commitFenceRevision", 1},
            {"stage", "d1_confirmed"},
            {"d1CommitState", "confirmed"},
            {"d2CommitState", "not_started"},
            {"reconciliationState", "resolved"},
            {"identity",
             {{"operationGeneration", 1},
              {"producerProcessGeneration", producer},
              {"ownerType", "experiment"},
              {"ownerId", "e1"},
              {"channel", "primary"},
              {"sourceWindowRole", "current"},
              {"sourcePathIdentityKey", "/src.md"},
              {"sourceRevision", "r"},
              {"sourceRuntimeGeneration", 0},
              {"snapshotSha256", digest},
              {"snapshotByteLength", 0},
              {"encodingContractVersion", "utf8"},
              {"newlineContractVersion", "lf"},
              {"targetDisplayPath", "/t/" + id + ".md"},
              {"targetPathIdentityKey", "/t/" + id + ".md"},
              {"targetLocationMode", "external"},
              {"targetParentPathIdentityKey", "/t"},
              {"targetParentPhysicalIdentityHash", hash}}}};
  }

  nlohmann::ordered_json call(const char* command, nlohmann::json payload) {
    return bench::call_or_exit(dispatcher_, command, std::move(payload));
  }
  // Returns a new connection that the caller owns, apart from the one used for seeding. The raw
  // benchmarks call it once, before their loops.
  db::Connection open() const {
    auto conn = db::open_database_file_with_foreign_keys(path_);
    if (!conn) die(conn.error());
    return std::move(*conn);
  }

 private:
  // The order of declaration is the order of construction: the shell needs the directory, and the
  // dispatcher needs the shell.
  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
  std::filesystem::path path_;
  db::Connection seed_;
};

// Created on first use with 1,000 contained rows already in the table. The commit benchmarks
// therefore run against the same filled table as the listings, whichever is run first.
Lab& lab() {
  static std::unique_ptr<Lab> instance = [] {
    auto l = std::make_unique<Lab>();
    for (int i = 0; i < 1000; ++i) {
      char at[32];
      // Gives each row its own second, so sorting by updated_at leaves no ties: row 75 is stamped
      // 09:01:15 and the last, row 999, 09:16:39.
      std::snprintf(at, sizeof at, "2026-01-01T09:%02d:%02d.000Z", i / 60 % 60, i % 60);
      l->add_operation("visible-" + std::to_string(i), "d2_reconciliation_contained", at);
    }
    return l;
  }();
  return *instance;
}

// Both commit benchmarks draw from this one counter, and it runs on across repeated calls. The id
// also forms the target path and the file reference id, so a repeated number would collide with
// rows already written.
std::string next_operation() {
  static int n = 0;
  return "commit-" + std::to_string(n++);
}

void BM_d2_commit_command(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = next_operation();
    // The row is written on the seeding connection outside any open transaction, so it is
    // committed before the command looks for it. Building the expectation is kept off the clock
    // too.
    l.add_operation(id);
    nlohmann::json input{{"operationId", id}, {"expected", l.expectation(id)}};
    state.ResumeTiming();
    benchmark::DoNotOptimize(l.call("atomic_commit_save_as_d2", {{"input", std::move(input)}}));
  }
}

// The writes of a commit and nothing else, on one open connection.
void BM_d2_commit_floor(benchmark::State& state) {
  Lab& l = lab();
  // Opened once, outside the loop: the floor measures the writes and not the opening of a
  // database.
  auto conn = l.open();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = next_operation();
    l.add_operation(id);
    state.ResumeTiming();
    const std::string now = "2026-01-01T10:00:00.000Z", ref = "save-as-d2-" + id;
    // Takes the write lock before the first insert, so the three statements and the commit run
    // without a later lock upgrade.
    auto tx = db::Transaction::begin_immediate(conn);
    // From here on ok carries the first failure forward. Each && skips the remaining statements,
    // the commit included, and the run is then reported as an error instead of a time.
    bool ok = tx.has_value();
    ok = ok && conn.execute("INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, "
                            "file_role, location_mode, file_type, path, path_identity_key, title, description, "
                            "candidate_request_id, candidate_occurred_at, schema_version, source, custom_fields, "
                            "created_at, updated_at, deleted_at) VALUES (?1,'experiment','e1','primary','file',"
                            "'manuscript','external','markdown',?2,?2,?2,NULL,?3,?4,2,'system','[]',?4,?4,NULL)",
                            {ref, "/t/" + id + ".md", id + ":1", now})
                   .has_value();
    // Exactly one row has to change; a count of 0 would mean that the operation was not found.
    // Both revisions go from the seeded 1 to 2.
    ok = ok && conn.execute("UPDATE manuscript_save_as_operations SET revision=revision+1,"
                            "commit_fence_revision=commit_fence_revision+1,target_file_ref_id=?1,"
                            "d2_readback_revision=?2,stage='d2_confirmed',d2_commit_state='confirmed',"
                            "reconciliation_state='resolved',blocking_code=NULL,updated_at=?2 WHERE operation_id=?3",
                            {ref, now, id}) == 1;
    // The 2 in the event id and in resulting_fence_revision is the fence revision after the update
    // above. For commit-4 the id reads save-as:commit-4:2:d2_atomic_commit_confirmed.
    ok = ok && conn.execute("INSERT OR IGNORE INTO save_as_reconciliation_audit_events (event_id, operation_id, "
                            "event_type, action_type, action_id, resulting_fence_revision, actor_process_generation, "
                            "created_at) VALUES (?1,?2,'d2_atomic_commit_confirmed',NULL,NULL,2,?3,?4)",
                            {"save-as:" + id + ":2:d2_atomic_commit_confirmed", id, producer, now})
                   .has_value();
    ok = ok && tx->commit().has_value();
    if (!ok) state.SkipWithError("floor commit");
  }
}

void BM_visible_listing_command(benchmark::State& state) {
  Lab& l = lab();
  // The limit equals the number of contained rows that lab() adds, so the listing can return all
  // of them.
  for (auto _ : state) benchmark::DoNotOptimize(l.call("list_visible_save_as_d2_containment", {{"limit", 1000}}));
}

// The listing's statement on an open connection, every column of every row read.
void BM_visible_listing_raw(benchmark::State& state) {
  Lab& l = lab();
  auto conn = l.open();
  // The stage filter leaves out the rows of the commit benchmarks, which are d1_confirmed or
  // d2_confirmed, so the result stays at 1,000 rows however many commits ran before. The operation
  // id settles the order between equal timestamps.
  const std::string sql = "SELECT " + db::schema::save_as_tables::operation_columns() +
                          " FROM manuscript_save_as_operations AS operation"
                          " WHERE operation.stage IN ('d2_reconciliation_contained','d2_reconciliation_conflict')"
                          " AND NOT EXISTS (SELECT 1 FROM save_as_reconciliation_action_receipts AS receipt"
                          " WHERE receipt.operation_id=operation.operation_id"
                          " AND receipt.action_type='dismiss_notice')"
                          " ORDER BY operation.updated_at, operation.operation_id COLLATE BINARY LIMIT ?1";
  for (auto _ : state) {
    // Prepared anew in each iteration, so compiling the statement counts towards the raw time.
    auto st = conn.prepare(sql);
    if (!st || !st->bind(1, std::int64_t{1000})) state.SkipWithError("prepare");
    std::size_t rows = 0;
    while (*st->step()) {
      // SQLite decodes a column only when it is asked for. Reading each one makes the raw query
      // pay for fetching the values as well as for finding the rows.
      for (int i = 0; i < st->column_count(); ++i) benchmark::DoNotOptimize(st->column_value(i));
      ++rows;
    }
    // Guards the comparison: with another row count the raw time would stand for a different
    // amount of work.
    if (rows != 1000) state.SkipWithError("row count");
  }
}

BENCHMARK(BM_d2_commit_command);
BENCHMARK(BM_d2_commit_floor);
BENCHMARK(BM_visible_listing_command);
BENCHMARK(BM_visible_listing_raw);

}  // namespace

int main(int argc, char** argv) {
  // Each entry names a command first and its baseline second, spelled as the functions registered
  // above.
  return bench::run_with_ratios(argc, argv,
                                {{"BM_d2_commit_command", "BM_d2_commit_floor", 1.5},
                                 {"BM_visible_listing_command", "BM_visible_listing_raw", 2.0}});
}

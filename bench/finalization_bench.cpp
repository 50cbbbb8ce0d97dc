// The save-as finalization from P4 to finalize through the dispatcher (six commands, each with
// its own transaction) beside the same six transactions on one open connection, and the pending
// list of 1,000 rows beside its raw query. Prints both ratios.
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
#include "db/save_as/finalization/record/record.h"
#include "db/schema/initialize.h"
#include "dispatch_call.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

// Drives one save-as operation at a time through six dispatcher commands, then through
// hand-written transactions, and times a list command against its SELECT. One Lab, built on first
// use, owns a temporary database, the dispatcher over it and a seeding connection; the raw
// benchmarks open a further connection to the same file. Finalizing uses an operation up, so the
// untimed part of a pass seeds a new one, and the row answered by one command supplies the
// revision and tokens for the next. A checked step that fails ends the process with status 1,
// before any ratio is printed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Stored as the producer of the seeded operation and as the process generation of its custody row,
// then sent as processGeneration by the first command, so the three agree.
constexpr const char* producer = "22222222-2222-4222-8222-222222222222";
constexpr const char* at = "2026-01-01T00:00:00.000Z";

// Member order matters: shell_ is built from dir_ and dispatcher_ from shell_, so they must stay
// declared in that order.
class Lab {
 public:
  Lab()
      : dir_(std::filesystem::temp_directory_path() / ("marlune-finalization-bench-" + std::to_string(::getpid()))),
        shell_(dir_ / "local.vorlix.desktop", dir_ / "resources", stdout),
        dispatcher_(shell_, 1) {
    // The schema has to exist before anything connects: path_ comes from this call, and both seed_
    // and open() use it.
    auto path = db::schema::initialize_database_at(shell_.app_data_dir());
    if (!path) die(path.error());
    path_ = *path;
    if (!shell_.state().put(std::make_shared<authorities::ManuscriptSaveAsTargetGuardAuthority>(
            "11111111-1111-4111-8111-111111111111")))
      die("authority");
    auto conn = db::open_database_file_with_foreign_keys(path_);
    if (!conn) die(conn.error());
    seed_ = std::move(*conn);
  }
  // This body runs before the members are destroyed, so seed_ still has the database open while
  // the directory goes; POSIX lets an open file be unlinked.
  ~Lab() { std::filesystem::remove_all(dir_); }

  // Outside an explicit BEGIN, SQLite commits each statement of the batch by itself.
  void exec(const std::string& sql) {
    if (auto r = seed_.execute_batch(sql); !r) die(sql + ": " + r.error().message);
  }

  // An operation waiting for presentation with its custody under the owner lifecycle.
  void add_operation(const std::string& id) {
    // These values are tied to the code below: revision 6 is the expectedOperationRevision of the
    // first command and the revision=6 of the last raw transaction, generation 3 is sent as
    // operationGeneration, and the callers rebuild 'receipt-' and 'target-' plus the id. The id is
    // pasted in unescaped, so it must hold no single quote.
    const std::string hash(64, 'a');
    exec("INSERT INTO manuscript_save_as_operations (operation_id, revision, commit_fence_revision,"
         " operation_generation, producer_process_generation, owner_type, owner_id, channel, source_window_role,"
         " source_file_ref_id, source_path_identity_key, source_revision, source_runtime_generation, snapshot_sha256,"
         " snapshot_byte_length, encoding_contract_version, newline_contract_version, target_display_path,"
         " target_path_identity_key, target_location_mode, target_parent_path_identity_key,"
         " target_parent_physical_identity_hash, target_file_ref_id, stage, d1_commit_state, d2_commit_state,"
         " reconciliation_state, created_at, updated_at) VALUES ('" + id + "', 6, 6, 3, '" + producer +
         "', 'experiment', 'owner-1', 'primary', 'current', 'source', 'key:source', 'rev', 1, '" + hash +
         "', 5, 'u', 'l', '/t', 'key:" + id + "', 'external', 'key:/t', '" + hash + "', 'target-" + id +
         "', 'p4_presentation_pending', 'confirmed', 'confirmed', 'resolved', '" + at + "', '" + at + "');"
         "INSERT INTO manuscript_save_as_candidate_custody (operation_id, revision, receipt_version, receipt_id,"
         " operation_generation, process_generation, owner_type, owner_id, channel, candidate_file_ref_id,"
         " candidate_role, runtime_handle, runtime_consumer_id, runtime_generation, activation_authority,"
         " current_custody_authority, custody_state, created_at, updated_at) VALUES ('" + id + "', 2, 1, 'receipt-" +
         id + "', 3, '" + producer + "', 'experiment', 'owner-1', 'primary', 'target-" + id +
         "', 'save_as_target', 'h', 'c', 4, 'r3_authority', 'outputs_lifecycle', 'transferred', '" + at + "', '" + at +
         "');");
  }

  // Wraps the arguments in an input field. The dump and parse turn the ordered answer into plain
  // json that later calls can take fields from; their cost counts on the command side.
  nlohmann::json call(const char* command, nlohmann::json input) {
    return nlohmann::json::parse(bench::call_or_exit(dispatcher_, command, {{"input", std::move(input)}}).dump());
  }

  // A separate connection owned by the caller. It sees just what seed_ has committed.
  db::Connection open() const {
    auto conn = db::open_database_file_with_foreign_keys(path_);
    if (!conn) die(conn.error());
    return std::move(*conn);
  }
  app::Dispatcher& dispatcher() { return dispatcher_; }

 private:
  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
  std::filesystem::path path_;
  db::Connection seed_;
};

Lab& lab() {
  static std::unique_ptr<Lab> instance = std::make_unique<Lab>();
  return *instance;
}

// The counter never restarts, so repetitions and both finalization benchmarks get different ids:
// with 5 repetitions of 40 passes, the first takes op0 to op199 and the second op200 to op399.
std::string next_operation() {
  static int n = 0;
  const std::string id = "op" + std::to_string(n++);
  lab().add_operation(id);
  return id;
}

// Echoes the identity and token fields of the last answered row. The decision and install ids come
// from the operation id alone, so the prepared and installed receipts of op7 both carry
// decision-op7 and install-op7.
nlohmann::json receipt(const nlohmann::json& row, const char* decision) {
  return {{"decisionVersion", 1},
          {"lifecycleDecisionId", "decision-" + row["operationId"].get<std::string>()},
          {"finalizationRequestId", row["finalizationRequestId"]},
          {"acknowledgementNonce", row["acknowledgementNonce"]},
          {"operationId", row["operationId"]},
          {"receiptId", row["receiptId"]},
          {"ownerType", row["ownerType"]},
          {"ownerId", row["ownerId"]},
          {"channel", row["channel"]},
          {"candidateFileRefId", row["candidateFileRefId"]},
          {"ownerInstanceToken", row["ownerInstanceToken"]},
          {"mountToken", row["mountToken"]},
          {"leaseToken", row["leaseToken"]},
          {"mountGeneration", row["mountGeneration"]},
          {"replacementGeneration", row["replacementGeneration"]},
          {"provisionalInstallId", "install-" + row["operationId"].get<std::string>()},
          {"decision", decision},
          {"decisionCreatedAt", at}};
}

void BM_finalization_commands(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = next_operation();
    state.ResumeTiming();
    // No finalization row exists yet, so this call names the operation's revision; the later ones
    // name the finalization's, taken from the answer before.
    auto row = l.call("record_save_as_presentation_completed",
                      {{"operationId", id}, {"expectedOperationRevision", 6}, {"receiptId", "receipt-" + id},
                       {"permitId", "permit-" + id}, {"operationGeneration", 3}, {"processGeneration", producer},
                       {"terminalOutcomeId", "outcome-" + id}, {"terminalOutcomeCode", "TERMINAL_SUCCESS"},
                       {"terminalOutcomeRevision", 1}});
    row = l.call("issue_save_as_finalization_request",
                 {{"operationId", id}, {"expectedFinalizationRevision", row["revision"]}, {"receiptId", row["receiptId"]},
                  {"ownerInstanceToken", "i"}, {"mountToken", "m"}, {"leaseToken", "l"}, {"mountGeneration", 1},
                  {"replacementGeneration", 0}});
    // The answer brings the claimToken that the remaining three calls must send.
    row = l.call("claim_save_as_finalization", {{"operationId", id},
                                                {"expectedFinalizationRevision", row["revision"]},
                                                {"finalizationRequestId", row["finalizationRequestId"]},
                                                {"claimGeneration", 1}});
    // row is replaced on each pass, so the installed decision goes out with the revision answered
    // to the prepared one.
    for (const char* decision : {"prepared", "installed"})
      row = l.call("record_save_as_lifecycle_decision", {{"expectedFinalizationRevision", row["revision"]},
                                                         {"claimToken", row["claimToken"]},
                                                         {"receipt", receipt(row, decision)}});
    benchmark::DoNotOptimize(l.call("finalize_save_as_operation",
                                    {{"operationId", id},
                                     {"expectedFinalizationRevision", row["revision"]},
                                     {"claimToken", row["claimToken"]},
                                     {"lifecycleDecisionId", row["lifecycleDecisionId"]},
                                     {"provisionalInstallId", row["provisionalInstallId"]}}));
  }
}

// One transaction as the commands shape it: BEGIN IMMEDIATE, the rows read, the writes, the row
// read back, COMMIT.
void transaction(db::Connection& conn, const std::string& id, std::initializer_list<const char*> reads,
                 std::initializer_list<std::pair<const char*, std::vector<db::Value>>> writes) {
  // Built on the first call and kept, so later transactions do not pay for joining the text.
  static const std::string read_back = "SELECT " + std::string(db::save_as::save_as_finalization_columns()) +
                                       " FROM manuscript_save_as_finalizations WHERE operation_id=?1";
  // Takes the write lock before the reads, so no other connection can write between them and the
  // update.
  auto tx = db::Transaction::begin_immediate(conn);
  if (!tx) die("begin");
  for (const char* sql : reads) benchmark::DoNotOptimize(conn.query_value(sql, {id}));
  // An UPDATE whose revision or token does not match changes no row and is still no SQL error;
  // without the count of one, the floor could time empty work.
  for (const auto& [sql, params] : writes)
    if (auto r = conn.execute(sql, params); !r || *r != 1) die(sql);
  benchmark::DoNotOptimize(conn.query_value(read_back, {id}));
  if (!tx->commit()) die("commit");
}

void BM_finalization_raw(benchmark::State& state) {
  // Opened once outside the loop, so the floor holds no connection cost. seed_ has committed its
  // rows before each pass begins, so the two connections do not wait for each other's lock.
  auto conn = lab().open();
  const char* finalization = "SELECT * FROM manuscript_save_as_finalizations WHERE operation_id=?1";
  const char* operation = "SELECT * FROM manuscript_save_as_operations WHERE operation_id=?1";
  const char* custody = "SELECT * FROM manuscript_save_as_candidate_custody WHERE operation_id=?1";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = next_operation();
    state.ResumeTiming();
    // Creates the row at revision 0. The updates below add one each: 1 after the request, 2 after
    // the claim, 3 and 4 after the two decisions, 5 when finalized.
    transaction(conn, id, {finalization, operation, custody},
                {{"INSERT INTO manuscript_save_as_finalizations (operation_id,revision,finalization_state,receipt_id,"
                  "owner_type,owner_id,channel,candidate_file_ref_id,p4_permit_id,p4_operation_generation,"
                  "p4_process_generation,terminal_outcome_id,terminal_outcome_code,terminal_outcome_revision,"
                  "created_at,updated_at) VALUES (?1,0,'presentation_completed',?2,'experiment','owner-1','primary',"
                  "?3,?4,3,?5,?6,'TERMINAL_SUCCESS',1,?7,?7)",
                  {id, "receipt-" + id, "target-" + id, "permit-" + id, std::string(producer), "outcome-" + id,
                   std::string(at)}}});
    transaction(conn, id, {finalization},
                {{"UPDATE manuscript_save_as_finalizations SET revision=revision+1,"
                  "finalization_state='lifecycle_install_pending',finalization_request_id=?2,"
                  "acknowledgement_nonce=?3,owner_instance_token='i',mount_token='m',lease_token='l',"
                  "mount_generation=1,replacement_generation=0,updated_at=?4 WHERE operation_id=?1 AND revision=0",
                  {id, "request-" + id, "nonce-" + id, std::string(at)}}});
    // SQLite evaluates the right-hand sides against the old row, so from revision 1 both revision
    // and claim_revision become 2.
    transaction(conn, id, {finalization},
                {{"UPDATE manuscript_save_as_finalizations SET revision=revision+1,claim_token=?2,"
                  "claim_revision=revision+1,claim_process_generation='g',claim_generation=1,"
                  "claim_namespace='save_as_finalization',updated_at=?3 WHERE operation_id=?1 AND revision=1",
                  {id, "claim-" + id, std::string(at)}}});
    // The claim left the row at 2. The first pass matches 2 and writes prepared, leaving 3; the
    // second matches 3 and writes installed, leaving the 4 that the last transaction asks for.
    int revision = 2;
    for (const char* state_after : {"lifecycle_prepared", "lifecycle_installed"}) {
      transaction(conn, id, {finalization},
                  {{"UPDATE manuscript_save_as_finalizations SET revision=revision+1,finalization_state=?2,"
                    "provisional_install_id=?3,lifecycle_decision_id=?4,lifecycle_decision=?5,"
                    "lifecycle_decision_created_at=?6,updated_at=?6 WHERE operation_id=?1 AND revision=?7 AND claim_token=?8",
                    {id, std::string(state_after), "install-" + id, "decision-" + id,
                     std::string(revision == 2 ? "prepared" : "installed"), std::string(at), std::int64_t{revision},
                     "claim-" + id}}});
      ++revision;
    }
    // Two writes that commit together: the operation goes from revision 6 to 7 and the
    // finalization from 4 to 5, so no reader sees one finished without the other.
    transaction(conn, id, {finalization, operation, custody},
                {{"UPDATE manuscript_save_as_operations SET revision=revision+1,stage='completed',updated_at=?2,"
                  "terminal_at=?2 WHERE operation_id=?1 AND revision=6 AND stage='p4_presentation_pending'",
                  {id, std::string(at)}},
                 {"UPDATE manuscript_save_as_finalizations SET revision=revision+1,finalization_state='finalized',"
                  "custody_at_finalization='outputs_lifecycle',updated_at=?2,terminal_at=?2 WHERE operation_id=?1"
                  " AND revision=4 AND claim_token=?3 AND finalization_state='lifecycle_installed'",
                  {id, std::string(at), "claim-" + id}}});
  }
}

// 1,000 pending rows for the two list benchmarks, made once.
void seed_pending_rows() {
  // The benchmark functions are entered again for each repetition; without this flag the same ids
  // would be inserted again.
  static bool done = false;
  if (done) return;
  done = true;
  Lab& l = lab();
  // One transaction for all 3,000 inserts instead of a commit for each. Other connections see the
  // rows after the COMMIT below.
  l.exec("BEGIN");
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "pending" + std::to_string(i);
    l.add_operation(id);
    // The state is one the list query takes, and the stage set by add_operation is not one it
    // shuts out, so all 1,000 rows are listed.
    l.exec("INSERT INTO manuscript_save_as_finalizations (operation_id,revision,finalization_state,receipt_id,"
           "owner_type,owner_id,channel,candidate_file_ref_id,p4_permit_id,p4_operation_generation,"
           "p4_process_generation,terminal_outcome_id,terminal_outcome_code,terminal_outcome_revision,created_at,"
           "updated_at) VALUES ('" + id + "',0,'presentation_completed','receipt-" + id +
           "','experiment','owner-1','primary','target-" + id + "','permit-" + id + "',3,'" + producer + "','o-" + id +
           "','TERMINAL_SUCCESS',1,'" + at + "','" + at + "')");
  }
  l.exec("COMMIT");
}

// Goes to the dispatcher without call(): limit stands at the top of the payload, and the answer is
// not parsed a second time.
void BM_pending_list_command(benchmark::State& state) {
  seed_pending_rows();
  for (auto _ : state)
    benchmark::DoNotOptimize(bench::call_or_exit(lab().dispatcher(), "list_pending_save_as_finalizations", {{"limit", 1000}}));
}

// The list's query on an open connection, every column of every row read.
void BM_pending_list_raw(benchmark::State& state) {
  seed_pending_rows();
  auto conn = lab().open();
  // The seeded rows share one updated_at, so operation_id decides their order, compared by bytes:
  // pending0, pending1, pending10, pending100.
  const std::string sql = "SELECT " + std::string(db::save_as::save_as_finalization_columns()) +
                          " FROM manuscript_save_as_finalizations WHERE finalization_state IN ("
                          "'presentation_completed','lifecycle_install_pending','lifecycle_prepared',"
                          "'lifecycle_installed','finalization_pending','lifecycle_rejected','revoke_pending','revoked',"
                          "'compensation_pending') AND NOT EXISTS (SELECT 1 FROM manuscript_save_as_operations AS operation"
                          " WHERE operation.operation_id=manuscript_save_as_finalizations.operation_id AND operation.stage"
                          " IN ('reconciliation_blocked','finalization_compensated'))"
                          " ORDER BY updated_at ASC, operation_id COLLATE BINARY ASC LIMIT ?1";
  for (auto _ : state) {
    // Prepared inside the loop, so compiling the SQL counts in the floor.
    auto st = conn.prepare(sql);
    if (!st || !st->bind(1, std::int64_t{1000})) die("list");
    std::size_t rows = 0;
    // An error ends this loop just as the last row does; the row count below tells them apart,
    // since a list cut short has fewer than 1,000.
    while (st->step().value_or(false)) {
      for (int c = 0; c < 36; ++c) benchmark::DoNotOptimize(st->column_value(c));
      ++rows;
    }
    if (rows != 1000) die("list rows");
  }
}

void register_all() {
  auto medians = [](benchmark::internal::Benchmark* b) {
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
  };
  // A fixed 40 passes bounds the number of operations seeded and gives both sides the same amount
  // of work. The list benchmarks change no rows, so their count is left to the library.
  medians(benchmark::RegisterBenchmark("finalization_commands", BM_finalization_commands)->Iterations(40));
  medians(benchmark::RegisterBenchmark("finalization_raw", BM_finalization_raw)->Iterations(40));
  medians(benchmark::RegisterBenchmark("pending_list_command", BM_pending_list_command));
  medians(benchmark::RegisterBenchmark("pending_list_raw", BM_pending_list_raw));
}

}  // namespace

// Targets: the six finalization commands within 1.5x of their transactions on an open connection;
// the pending list of 1,000 rows within 3x of its raw query.
int main(int argc, char** argv) {
  // Registration has to come before the run, and the names in the pairs must be spelled as in
  // register_all.
  register_all();
  return bench::run_with_ratios(argc, argv,
                                {{"finalization_commands", "finalization_raw", 1.5},
                                 {"pending_list_command", "pending_list_raw", 3.0}});
}

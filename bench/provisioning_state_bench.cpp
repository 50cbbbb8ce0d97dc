// The root provisioning initialisation against its INSERTs as bare statements in one transaction
// on the same file, and the canonical snapshot bytes plus SHA-256 against a plain JSON dump plus
// SHA-256. Prints each ratio at the end.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/sha256.h"
#include "db/database.h"
#include "db/provisioning/initialization.h"
#include "db/schema/initialize.h"
#include "provisioning/identity/mainline_identity.h"
#include "ratio_reporter.h"

namespace {

namespace pid = provisioning::identity;
namespace dbp = db::provisioning;

// Attempts are deleted last, after the rows that carry their operation id, because the connection
// enforces foreign keys. Both database benchmarks run this after each iteration, so the next one
// can insert the same ids again.
constexpr const char* clear_sql =
    "DELETE FROM manuscript_provisioning_literature_child_states; DELETE FROM manuscript_provisioning_step_progress; "
    "DELETE FROM manuscript_provisioning_step_plans; DELETE FROM manuscript_provisioning_active_claims; "
    "DELETE FROM manuscript_provisioning_operation_attempts;";

// The constant equals the heartbeat text in the bare claim INSERT below, so the two should be
// changed together.
class FixedClock : public core::WallClock {
 public:
  std::expected<std::int64_t, int> now_unix_ms() const override { return 1765700000123; }
};

// A migrated database holding the experiment exp-1.
class Store {
 public:
  // The schema is created first and the experiment added once. Clearing between iterations does
  // not touch the experiments table, so the owner row lasts for the whole program.
  Store() : dir_(std::filesystem::temp_directory_path() / ("marlune-provisioning-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    auto path = db::schema::initialize_database_at(dir_);
    if (!path) {
      std::fprintf(stderr, "%s\n", path.error().c_str());
      std::exit(1);
    }
    conn_ = std::move(*db::open_database_file_with_foreign_keys(*path));
    (void)conn_.execute_batch(
        "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
        "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, "
        "workspace_title_identity) VALUES ('exp-1', 'p1', 'n', 'm', 'f', 's', 'd', 'r', '2024-02-29', '0959', 't0', "
        "'t0', 'experiment')");
  }
  ~Store() {
    // Drops the connection before its database file is deleted, since members are destroyed only
    // after this body has run.
    conn_ = db::Connection();
    std::filesystem::remove_all(dir_);
  }
  db::Connection& conn() { return conn_; }

 private:
  std::filesystem::path dir_;
  db::Connection conn_;
};

// Shared by the two database benchmarks, so they write to the same file. The two hashing
// benchmarks never call it.
Store& store() {
  static Store s;
  return s;
}

pid::ProvisioningScope scope() {
  return {"exp-1", pid::ScopeKind::channel, pid::ManuscriptChannel::primary, pid::OwnerType::experiment};
}

// The operation id is derived from the scope and its resource hash, so every call yields the same
// request. Repeated inserts therefore collide unless the tables are cleared in between.
dbp::MainlineRootInitializationRequest request() {
  auto resource = *pid::compute_canonical_resource_identity_hash(scope());
  return {pid::root_operation_id(scope(), resource), scope(), "managed-primary-v1", resource, std::string(64, 'b'),
          std::nullopt, "2026-12-14T10:00:00.000Z"};
}

// The context and request are built once before the loop, so only the initialisation itself is
// timed.
void BM_RootInitialization(benchmark::State& state) {
  auto& conn = store().conn();
  dbp::RuntimeContext context{"0c6f3c52-4f8e-4d5a-9a3b-2f1e7d6c5b4a", std::make_shared<FixedClock>()};
  auto req = request();
  for (auto _ : state) {
    auto made = dbp::initialize_provisioning_mainline_attempt(conn, context, req);
    if (!made) state.SkipWithError(made.error().c_str());
    // The clearing is needed for the next iteration but is not part of the operation, so it runs
    // with the timer stopped.
    state.PauseTiming();
    (void)conn.execute_batch(clear_sql);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RootInitialization)->Unit(benchmark::kMicrosecond);

// The same rows as bare INSERTs in one immediate transaction.
void BM_BareInserts(benchmark::State& state) {
  auto& conn = store().conn();
  auto req = request();
  // The descriptor, plan and step identities are computed before the loop. The floor thus contains
  // only the database work, and deriving these ids counts as overhead of the measured function.
  auto descriptor = *pid::provisioning_contract_descriptor(req.scope, req.descriptor_key);
  pid::PlanIdentityBase base{req.operation_id, req.scope, req.descriptor_key, req.canonical_resource_identity_hash,
                             req.canonical_placement_identity_hash, std::nullopt, descriptor.plan_template_kind,
                             descriptor.steps};
  // Supplies the plan id, the fingerprint and one id per step, which the INSERTs below bind so
  // that steps refer to their plan.
  auto ids = pid::derive_plan_identities(req.operation_id, *pid::root_plan_identity_text(base), descriptor.steps);
  const std::string& op = req.operation_id;
  for (auto _ : state) {
    // All inserts share one transaction, so an iteration pays for a single commit however many
    // step rows it writes.
    auto tx = db::Transaction::begin_immediate(conn);
    (void)conn.execute(
        "INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, owner_type, owner_id, "
        "manuscript_channel, intent, trigger_kind, phase, operation_status, started_at, updated_at) VALUES (?1, "
        "'channel', 'experiment', 'exp-1', 'primary', 'create-default', 'owner-create', 'preflight', 'active', ?2, ?2)",
        {op, req.created_at});
    (void)conn.execute(
        "INSERT INTO manuscript_provisioning_active_claims (claim_id, scope_kind, owner_type, owner_id, "
        "manuscript_channel, operation_id, claim_owner_token, claimed_at, last_heartbeat_at, last_progress_at) "
        "VALUES ('claim-1', 'channel', 'experiment', 'exp-1', 'primary', ?1, 'tok', ?2, '1765700000123', ?2)",
        {op, req.created_at});
    (void)conn.execute(
        "INSERT INTO manuscript_provisioning_step_plans (plan_id, operation_id, plan_version, plan_template_kind, "
        "plan_identity_fingerprint, precondition_snapshot_hash, fingerprint_profile, owner_type, owner_id, scope_kind, "
        "manuscript_channel, intent, canonical_resource_identity_hash, canonical_placement_identity_hash, step_count, "
        "planner_version, created_at) VALUES (?1, ?2, 1, 'experiment-primary', ?3, ?3, 'restricted-jcs-sha256-v1', "
        "'experiment', 'exp-1', 'channel', 'primary', 'create-default', ?4, ?5, 7, 'vx12-a3-mainline-v1', ?6)",
        {ids.plan_id, op, ids.plan_identity_fingerprint, req.canonical_resource_identity_hash,
         req.canonical_placement_identity_hash, req.created_at});
    // Writes one progress row per step of the descriptor, so the floor follows the plan if its
    // number of steps changes.
    for (const auto& s : ids.steps)
      (void)conn.execute(
          "INSERT INTO manuscript_provisioning_step_progress (step_id, plan_id, operation_id, step_ordinal, step_kind, "
          "step_scope, step_version, is_required, boundary, effect_outcome, readback_outcome, "
          "effect_facts_schema_version, progress_revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, "
          "1, 'intended', 'unobserved', 'not-run', 1, 0, ?7, ?7)",
          {s.step_id, ids.plan_id, op, s.step_ordinal, std::string(pid::word(s.step_kind)),
           std::string(pid::word(s.step_scope)), req.created_at});
    // The commit belongs to the timed part, because writing the transaction out is a cost the
    // initialisation bears too.
    if (!tx->commit()) state.SkipWithError("commit failed");
    state.PauseTiming();
    (void)conn.execute_batch(clear_sql);
    // The timer must be running again before the next iteration begins.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareInserts)->Unit(benchmark::kMicrosecond);

// The exp-1 snapshot object of the precondition capture.
nlohmann::json snapshot_object() {
  // The text is parsed into nlohmann::json, which keeps object keys sorted by default. Parsing
  // throws if the literal is malformed.
  return nlohmann::json::parse(
      R"({"binding":null,"currentLeaf":null,"domain":"vorlix.provisioning-durable-precondition","durableOwner":{"identityParts":["p1",""],"lifecycle":"active","ownerId":"exp-1","ownerType":"experiment"},"fileRefs":[],"intent":"create-default","managedRoot":null,"predecessor":null,"priorSteps":[],"scope":{"manuscriptChannel":"primary","ownerId":"exp-1","ownerType":"experiment","scopeKind":"channel"},"version":1})");
}

// The object is built once, so parsing is left out and each iteration covers only the canonical
// text and its hash.
void BM_CanonicalSnapshotHash(benchmark::State& state) {
  auto object = snapshot_object();
  for (auto _ : state) benchmark::DoNotOptimize(core::sha256_hex_lower(*core::restricted_canonical_json(object)));
}
BENCHMARK(BM_CanonicalSnapshotHash);

// Hashes the same object. Its keys are already stored in sorted order, so the dump does not sort
// either, and the ratio shows what the canonical writer costs beyond plain serialisation.
void BM_DumpSnapshotHash(benchmark::State& state) {
  auto object = snapshot_object();
  for (auto _ : state) benchmark::DoNotOptimize(core::sha256_hex_lower(object.dump()));
}
BENCHMARK(BM_DumpSnapshotHash);

}  // namespace

// The first pair is timed in microseconds and the second in the default nanoseconds. The reporter
// converts both to seconds, so units need only be sensible for display. A ratio equal to its
// target still passes.
int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv,
                                {{"BM_RootInitialization", "BM_BareInserts", 2.0},
                                 {"BM_CanonicalSnapshotHash", "BM_DumpSnapshotHash", 1.5}});
}

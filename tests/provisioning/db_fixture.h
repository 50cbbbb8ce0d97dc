// A migrated database in a temporary folder with one experiment and one literature owner.
#pragma once
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/database.h"
#include "db/provisioning/initialization.h"
#include "db/provisioning/terminal.h"
#include "db/schema/initialize.h"
#include "provisioning/identity/mainline_identity.h"

namespace provtest {

namespace pid = ::provisioning::identity;
namespace dbp = ::db::provisioning;

// Gives each test its own migrated database in a new temporary directory, seeded with experiment
// exp-1 and literature lit-7, and a runtime context whose clock and process id are constant.
// GoogleTest constructs a fresh fixture per test, so rows written by one test are not seen by
// another. The constructor works in a fixed order: directory, schema, connection, seed rows,
// context. Tests then build scopes and requests with the static helpers, run them on the shared
// connection and inspect the tables through the counting helpers.
class FixedClock : public core::WallClock {
 public:
  std::expected<std::int64_t, int> now_unix_ms() const override { return 1765700000123; }
};

class ProvisioningDb : public ::testing::Test {
 protected:
  ProvisioningDb() {
    // The random suffix keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("provstate-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    auto path = db::schema::initialize_database_at(dir_);
    EXPECT_TRUE(path) << (path ? "" : path.error());
    path_ = *path;
    conn_ = connect();
    exec(R"sql(
INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, data_path,
  result_summary, created_local_date, created_local_time, created_at, updated_at, workspace_title_identity)
VALUES ('exp-1', 'p1', 'n', 'm', 'f', 's', 'd', 'r', '2024-02-29', '0959', 't0', 't0', 'experiment');
INSERT INTO literatures (id, title, reading_status, created_at, updated_at) VALUES ('lit-7', 'Paper', 'unread', 't0', 't0');
)sql");
    context_.process_instance_id = "0c6f3c52-4f8e-4d5a-9a3b-2f1e7d6c5b4a";
    context_.wall_clock = std::make_shared<FixedClock>();
  }
  ~ProvisioningDb() override {
    // Drops the connection before the directory goes. Members are destroyed only after this body
    // ends, so without this line the database would still be open while its files are removed.
    conn_ = db::Connection();
    std::filesystem::remove_all(dir_);
  }
  db::Connection connect() {
    auto conn = db::open_database_file_with_foreign_keys(path_);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error());
    return std::move(*conn);
  }
  void exec(const std::string& sql) {
    auto r = conn_.execute_batch(sql);
    // A failed ASSERT returns from this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(r) << r.error().message;
  }
  std::int64_t count(const std::string& table) {
    // A failed query gives -1, which no real row count equals, so it cannot pass for an empty
    // table.
    return conn_.query_int("SELECT COUNT(*) FROM " + table).value_or(-1);
  }
  std::int64_t provisioning_rows() {
    return count("manuscript_provisioning_operation_attempts") + count("manuscript_provisioning_active_claims") +
           count("manuscript_provisioning_step_plans") + count("manuscript_provisioning_step_progress") +
           count("manuscript_provisioning_literature_child_states") + count("manuscript_provisioning_audit_outbox");
  }

  static dbp::MainlineRootInitializationRequest request_for(const pid::ProvisioningScope& scope,
                                                            std::string key = "managed-primary-v1") {
    auto resource = *pid::compute_canonical_resource_identity_hash(scope);
    // The operation id is derived from the scope and its resource hash, so two requests for one
    // scope carry the same id. The scope must be hashable, since the hash is dereferenced directly
    // above.
    return {pid::root_operation_id(scope, resource), scope, std::move(key), resource, std::string(64, 'b'),
            std::nullopt, "2026-12-14T10:00:00.000Z"};
  }
  // A terminal request by the holder of `a`'s claim, for an attempt still in its first phase.
  static dbp::ProvisioningTerminalRequest terminal_request(const dbp::AtomicDurableAttempt& a, std::string phase,
                                                           std::string status, std::string classification,
                                                           std::string action) {
    dbp::ProvisioningTerminalRequest r;
    r.operation_id = a.attempt.operation_id;
    r.claim_id = a.claim.claim_id;
    r.claim_owner_token = a.claim.claim_owner_token;
    // Phase and revisions are copied from `a` as passed in. After a later change to the attempt or
    // claim they are the old values, so pass a newly read attempt when current ones are wanted.
    r.expected_phase = a.attempt.phase;
    r.expected_revision = a.attempt.revision;
    r.expected_claim_revision = a.claim.claim_revision;
    r.phase = std::move(phase);
    r.operation_status = std::move(status);
    r.result_classification = std::move(classification);
    r.next_action = std::move(action);
    r.terminal_at = "2026-12-14T10:01:00Z";
    return r;
  }
  static pid::ProvisioningScope experiment_scope() {
    return {"exp-1", pid::ScopeKind::channel, pid::ManuscriptChannel::primary, pid::OwnerType::experiment};
  }
  static pid::ProvisioningScope aggregate_scope() {
    // The aggregate spans the literature's channels, so it names none.
    return {"lit-7", pid::ScopeKind::literature_aggregate, std::nullopt, pid::OwnerType::literature};
  }

  std::filesystem::path dir_, path_;
  db::Connection conn_;
  dbp::RuntimeContext context_;
};

}  // namespace provtest

namespace provtest {
// The error of a failed result, or `fallback` on success.
template <typename T, typename E>
E error_or(const std::expected<T, E>& result, E fallback) {
  // Choose a fallback other than the error under test, or a success would compare equal to it.
  return result ? fallback : result.error();
}
}  // namespace provtest

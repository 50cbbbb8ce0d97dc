// A process killed at random moments while it creates root attempts leaves whole attempts or none,
// and nothing that blocks a later run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "db_fixture.h"

namespace provtest {
namespace {

constexpr int owners = 40;

class KillLoop : public ProvisioningDb {
 protected:
  void SetUp() override {
    std::string sql = "BEGIN;";
    for (int i = 0; i < owners; ++i)
      sql += "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
             "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, "
             "workspace_title_identity) VALUES ('k-" + std::to_string(i) +
             "', 'p1', 'n', 'm', 'f', 's', 'd', 'r', '2024-02-29', '0959', 't0', 't0', 'experiment');";
    exec(sql + "COMMIT;");
  }
  // The child: initialise every owner that has no attempt yet, then exit.
  [[noreturn]] void initialise_all() {
    conn_ = db::Connection();  // the parent's connection is never used across the fork
    auto conn = db::open_database_file_with_foreign_keys(path_);
    if (!conn) _exit(2);
    for (int i = 0; i < owners; ++i) {
      pid::ProvisioningScope scope{"k-" + std::to_string(i), pid::ScopeKind::channel, pid::ManuscriptChannel::primary,
                                   pid::OwnerType::experiment};
      (void)dbp::initialize_provisioning_mainline_attempt(*conn, context_, request_for(scope));
    }
    _exit(0);
  }
};

TEST_F(KillLoop, AttemptsAreWholeOrAbsent) {
  std::mt19937 random(7);
  for (int round = 0; round < 8; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) initialise_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 200));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
  }
  // Whatever the kills left, a run to the end completes every owner: nothing half-made blocks it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) initialise_all();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto attempts = count("manuscript_provisioning_operation_attempts");
  EXPECT_EQ(attempts, owners);
  EXPECT_EQ(count("manuscript_provisioning_active_claims"), attempts);
  EXPECT_EQ(count("manuscript_provisioning_step_plans"), attempts);
  EXPECT_EQ(count("manuscript_provisioning_step_progress"), attempts * 7);
  // Every attempt has its own claim, plan and seven steps.
  auto broken = conn_.query_int(
      "SELECT COUNT(*) FROM manuscript_provisioning_operation_attempts a WHERE "
      "(SELECT COUNT(*) FROM manuscript_provisioning_active_claims c WHERE c.operation_id=a.operation_id) <> 1 OR "
      "(SELECT COUNT(*) FROM manuscript_provisioning_step_plans p WHERE p.operation_id=a.operation_id) <> 1 OR "
      "(SELECT COUNT(*) FROM manuscript_provisioning_step_progress s WHERE s.operation_id=a.operation_id) <> 7");
  EXPECT_EQ(broken.value_or(-1), 0);
  auto integrity = conn_.query_value("PRAGMA integrity_check");
  ASSERT_TRUE(integrity && *integrity);
  EXPECT_EQ(std::get<std::string>(**integrity), "ok");
}

}  // namespace
}  // namespace provtest

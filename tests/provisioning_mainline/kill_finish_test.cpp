// A process killed at random moments inside finish, between its progress transitions or in its
// terminal transaction: the next process's begin takes the scope up again and its finish completes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "mainline_fixture.h"

namespace provtest {
namespace {

// Each round forks one child and uses one experiment row of its own, kf-0 to kf-11.
constexpr int rounds = 12;

class KillFinish : public Mainline {
 protected:
  void SetUp() override {
    std::string sql = "BEGIN;";
    for (int i = 0; i < rounds; ++i)
      sql += "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
             "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, "
             "workspace_title_identity) VALUES ('kf-" + std::to_string(i) +
             "', 'p1', 'n', 'm', 'f', 's', 'd', 'r', '2024-02-29', '0959', 't0', 't0', 'experiment');";
    exec(sql + "COMMIT;");
  }
  // One owner per round, so the attempts and claims of a round cannot affect a later one.
  static pid::ProvisioningScope scope(int i) {
    return {"kf-" + std::to_string(i), pid::ScopeKind::channel, pid::ManuscriptChannel::primary,
            pid::OwnerType::experiment};
  }

  // The child: begin and make everything, tell the parent, then finish (where it is killed).
  [[noreturn]] void child(const pid::ProvisioningScope& s, int ready_fd) {
    conn_ = db::Connection();  // nothing opened before the fork is used in the child
    // This connection serves make_entries only; begin and finish open their own through the
    // environment.
    auto conn = db::open_database_file_with_foreign_keys(path_);
    // _exit skips destructors and exit handlers. The child holds a copy of the whole fixture, and
    // a normal exit could run clean-up on files the parent still uses. An exit before the byte is
    // written shows up in the parent as a failed read.
    if (!conn) _exit(2);
    auto authority = lease(s);
    auto e = env("killed-process");
    auto begun = pm::provisioning_mainline_begin(e, begin_input(s, authority));
    if (!begun) _exit(3);
    make_entries(*conn, directory_of(s), manuscripts_of(s), s);
    auto reports = reports_for(*begun, s, directory_of(s), manuscripts_of(s));
    char byte = 1;
    // Sent only after begin, the entries and the reports are done, so the kill falls inside finish
    // or after it, and the parent can count on the entries being there.
    if (::write(ready_fd, &byte, 1) != 1) _exit(4);
    (void)pm::provisioning_mainline_finish(e, finish_input(s, (*begun)["operationId"], reports, authority));
    _exit(0);
  }
};

TEST_F(KillFinish, NextProcessContinuesAndCompletes) {
  // The fixed seed gives the same delays on each run; where in finish a delay lands still depends
  // on the speed of the machine.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  auto authority_of = [&](int i) { return lease(scope(i)); };
  int killed_mid_way = 0;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(i);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      child(scope(i), pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    char byte = 0;
    // The parent has closed its copy of the write end, so if the child dies early the read returns
    // 0 and the assertion fails instead of waiting for ever.
    ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
    ::close(pipe_fds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    // Until it is waited for, a child that has already exited keeps its pid, so the signal cannot
    // hit another process. After the wait the child is gone, along with any file locks it held.
    int status = 0;
    ::waitpid(pid, &status, 0);

    // This process (another instance id) takes the scope up.
    auto s = scope(i);
    // The child took its lease in its own copy of the registry after the fork, so the parent's
    // registry knows nothing of it and can grant the same scope.
    auto authority = authority_of(i);
    auto begun = pm::provisioning_mainline_begin(env(), begin_input(s, authority));
    ASSERT_TRUE(begun) << begun.error();
    // If finish got through before the kill, begin answers the completed attempt and there is
    // nothing left to do. Otherwise the scope is continued as a repair.
    if ((*begun)["operationStatus"] != "terminal-completed") {
      ++killed_mid_way;
      EXPECT_EQ((*begun)["intent"], "repair");
      // The child made all entries before it was killed, so they are reported as "reused" and
      // make_entries is not run again.
      auto reports = reports_for(*begun, s, directory_of(s), manuscripts_of(s), "reused");
      auto done = pm::provisioning_mainline_finish(env(), finish_input(s, (*begun)["operationId"], reports, authority));
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ((*done)["operationStatus"], "terminal-completed");
    }
    // Holds on both paths: neither the killed process nor this one may leave a claim on the owner.
    EXPECT_EQ(conn_.query_int("SELECT COUNT(*) FROM manuscript_provisioning_active_claims WHERE owner_id=?1",
                              {s.owner_id})
                  .value_or(-1),
              0);
    (void)au::release_authority_lease(*registry_, "main", authority.token);
  }
  // Guards the test itself: if each kill came after finish was done, the repair path would never
  // have run.
  EXPECT_GT(killed_mid_way, 0);
}

}  // namespace
}  // namespace provtest

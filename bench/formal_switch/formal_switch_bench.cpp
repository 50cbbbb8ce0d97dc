// Continue of a recorded experiment switch with a 1 MiB old manuscript (target check, settlement
// write, the database transaction and the hand-off, on one open connection as the command runs
// it), beside its floor: the atomic write of the same bytes plus one SQLite transaction of the same
// UPDATEs and INSERT. Setting up each operation is not timed. Prints the ratio.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "db/formal_switch/drive.h"
#include "ratio_reporter.h"
#include "switch_scenario.h"

namespace {

using formal_switch_test::SwitchScenario;

// Times the continue step of a switch against plain file and SQLite work of the same size. Both
// benchmarks build a fresh scenario and connection for each pass with the clock paused, run one
// switch or its floor, then release the connection before the scenario it came from. main also
// pairs two benchmarks that begin_bench.cpp registers, so both sources must be linked into one
// program.
constexpr std::size_t manuscript_bytes = 1024 * 1024 - 64;
constexpr const char* archive = "\n<!-- archive -->\n";

// The text handed over is 1,048,512 letters and a newline, 1,048,513 bytes; the archive adds 18.
// prepared() runs here so that recording the operation stays out of the timing.
std::unique_ptr<SwitchScenario> recorded_switch() {
  auto s = std::make_unique<SwitchScenario>(std::string(manuscript_bytes, 'a') + "\n", archive);
  s->prepared();
  return s;
}

void formal_switch_continue(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = recorded_switch();
    auto conn = s->connect();
    state.ResumeTiming();
    // The two times are the same instant, once as text and once in milliseconds since 1970; change
    // them together.
    auto r = db::formal_switch::drive_formal_switch_operation(conn, "experiment-formal-switch-1",
                                                              "2026-01-02T10:00:00.000Z", 1767348000000);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    conn = db::Connection();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(formal_switch_continue)->Unit(benchmark::kMillisecond);

// ::write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
void write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void floor_write_and_transaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = recorded_switch();
    auto conn = s->connect();
    const std::string bytes = s->old_text() + archive;
    const std::string dir = std::filesystem::path(s->old_path()).parent_path().string();
    // The temporary file lies beside its target because rename replaces a file atomically only
    // within one filesystem.
    const std::string temp = dir + "/.floor.tmp";
    state.ResumeTiming();
    // The order makes the replacement durable: the contents are synced before the rename, so the
    // new name cannot point to unwritten data after a crash.
    int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    write_all(fd, bytes);
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), s->old_path().c_str());
    // Syncing the directory makes the rename itself last.
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
    // The chain stops at the first statement that fails, so COMMIT is reached only after all three
    // writes ran.
    bool ok = conn.execute_batch("BEGIN IMMEDIATE").has_value() &&
              conn.execute("UPDATE experiments SET purpose_and_question=?1,condition_summary=?2,method_summary=?3,"
                           "result_summary=?4,conclusion_and_next_steps=?5,other=?6,updated_at=?7 WHERE id=?8 AND "
                           "deleted_at IS NULL",
                           {"p", "c", "m", "r", nullptr, "o", "2026-01-01T10:00:00.000Z", "exp-1"})
                  .has_value() &&
              conn.execute("UPDATE manuscript_bindings SET current_file_ref_id=?1,updated_at=?2 WHERE id=?3 AND "
                           "deleted_at IS NULL",
                           {"fr-target", "2026-01-02T10:00:00.000Z", "b1"})
                  .has_value() &&
              conn.execute("INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,"
                           "confirmation,actor_id,actor_label,created_at,updated_at,formal_switch_operation_id) "
                           "VALUES(?1,'formal_switch','user','manuscript','success','high',?2,'s',?3,'local_user',"
                           "'Local user',?4,?4,?5)",
                           {"log-floor", "exp-1", "{}", "2026-01-02T10:00:00.000Z", "op-floor"})
                  .has_value() &&
              conn.execute_batch("COMMIT").has_value();
    if (!ok) state.SkipWithError("floor transaction failed");
    state.PauseTiming();
    conn = db::Connection();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(floor_write_and_transaction)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, {{"formal_switch_continue", "floor_write_and_transaction", 4.0},
                                             {"formal_switch_begin", "floor_read_hash_and_insert", 3.0}});
}

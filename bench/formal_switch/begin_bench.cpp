// Begin of an experiment switch whose old manuscript is 1 MiB (every re-read, the digests, the
// envelope and prepare's insert, on one open connection), beside its floor: reading and hashing
// both files and inserting one row of the same size. Setting up each owner is not timed.
#include <fstream>
#include <memory>

#include <benchmark/benchmark.h>

#include "begin_scenario.h"
#include "core/sha256.h"
#include "db/formal_switch/bridge/begin.h"

namespace {

using formal_switch_test::BeginScenario;

std::unique_ptr<BeginScenario> owners() {
  std::string old(1024 * 1024 - 256, 'a');
  old.back() = '\n';
  return std::make_unique<BeginScenario>(std::move(old));
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void formal_switch_begin(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = owners();
    auto input = BeginScenario::decode(s->begin_input(formal_switch_test::experiment_owner(), "experiment-op"));
    auto conn = s->connect();
    state.ResumeTiming();
    auto r = db::formal_switch::begin_reference_owner_formal_switch(conn, input);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    conn = db::Connection();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(formal_switch_begin)->Unit(benchmark::kMillisecond);

void floor_read_hash_and_insert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = owners();
    auto input = BeginScenario::decode(s->begin_input(formal_switch_test::experiment_owner(), "experiment-op"));
    auto conn = s->connect();
    bool ok = conn.execute_batch("CREATE TABLE floor_rows(id TEXT PRIMARY KEY, payload BLOB, hash BLOB)").has_value();
    state.ResumeTiming();
    const std::string old = read_whole(s->old_path());
    const std::string target = read_whole(s->target_path());
    auto old_hash = core::sha256(old);
    auto target_hash = core::sha256(target);
    // The stored payload carries the whole post text.
    const std::string& payload = input.expected_old_current_post_text;
    auto payload_hash = core::sha256(payload);
    ok = ok && conn.execute_batch("BEGIN IMMEDIATE").has_value() &&
         conn.execute("INSERT INTO floor_rows(id,payload,hash) VALUES(?1,?2,?3)",
                      {"experiment-op", db::Blob{payload},
                       db::Blob{std::string(payload_hash.begin(), payload_hash.end())}})
             .has_value() &&
         conn.execute_batch("COMMIT").has_value() && old_hash != target_hash;
    if (!ok) state.SkipWithError("floor failed");
    state.PauseTiming();
    conn = db::Connection();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(floor_read_hash_and_insert)->Unit(benchmark::kMillisecond);

}  // namespace

// A save-as's creation and create-new phase of 1 MiB through the dispatcher, beside the floor
// measured in the same run: exclusive create, write, fsync, read-back, folder fsync and the three
// immediate write transactions the phase needs on an open connection (the row created, marked in
// doubt before the file is touched, confirmed after the read-back).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "app/process_start.h"
#include "core/sha256.h"
#include "db/database.h"
#include "dispatch_call.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

using nlohmann::json;
// Both benchmarks write this many bytes, 1024 * 1024. The record carries the same constant as
// snapshotByteLength, so the text and its declared length agree.
constexpr std::size_t size = 1048576;

// One application instance in a temporary directory named after the process id, plus a second
// connection used by the floor alone. Both benchmarks share it, so they write to the same folder
// on the same file system.
class Store {
 public:
  Store()
      : dir_(std::filesystem::temp_directory_path() / ("marlune-save-as-bench-" + std::to_string(::getpid()))),
        shell_(dir_ / "data", dir_ / "resources", stdout),
        dispatcher_(shell_, 1),
        text_(size, 'x') {
    // The steps run in this order: the context, then the shared state, then the application set-up
    // that is given both. A failure in one of them ends the process, since there would be nothing
    // to measure.
    auto context = app::make_process_context();
    if (!context || !app::register_shared_state(shell_, *context) || !app::setup_application(shell_, *context))
      std::exit(1);
    folder_ = dir_ / "out";
    std::filesystem::create_directories(folder_);
    // Looked up only after the set-up above, in the shell's own data directory. The floor's
    // connection stays open from here on, so opening it is not part of a measured iteration.
    auto path = db::resolve_database_path_in(shell_.app_data_dir());
    if (!path) std::exit(1);
    conn_ = std::move(*db::open_database_file_with_foreign_keys(*path));
    (void)conn_.execute_batch("CREATE TABLE IF NOT EXISTS bench_floor (id INTEGER PRIMARY KEY, v TEXT)");
    // Hashed once, because the text stays the same for the whole run. Each record and each input
    // carries this digest.
    digest_ = core::sha256_hex_lower(text_);
    // The generation comes from the running application and is repeated in the record, the source
    // and the claim identity, so it has to be known before the first prepare.
    generation_ = call("observe_save_as_process_generation", json::object())["processGeneration"];
  }
  ~Store() {
    // Members are destroyed only after this body has run. Assigning an empty connection lets go of
    // the database before its directory is removed.
    conn_ = db::Connection();
    std::filesystem::remove_all(dir_);
  }
  // The payload is taken by value so that a caller can move the 1 MiB input in instead of copying
  // it.
  nlohmann::ordered_json call(const char* command, json payload) {
    return bench::call_or_exit(dispatcher_, command, std::move(payload));
  }

  // The guard and the target of a fresh operation (not measured), and its record.
  std::pair<json, json> prepare(int n) {
    // For n = 7 the operation is op-7 and its target is out/op-7.md. A number must not come back,
    // since the measured phase creates the target as a new file.
    const std::string id = "op-" + std::to_string(n);
    const std::string path = (folder_ / (id + ".md")).string();
    // The answers depend on each other: the observation supplies the target's identity fields, the
    // guard is acquired for that target, and the guard's proof goes into the input.
    auto o = call("observe_save_as_target_candidate", {{"targetPath", path}});
    json target = {{"displayPath", path},
                   {"normalizedPath", o["normalizedTargetPath"]},
                   {"pathIdentityKey", o["proposedTargetPathIdentity"]},
                   {"parentPathIdentityKey", o["canonicalParentPathIdentity"]},
                   {"parentPhysicalIdentityHash", o["parentPhysicalIdentityHash"]},
                   {"normalizedFinalFilename", o["normalizedFinalFilename"]},
                   {"locationMode", "external"}};
    auto grant = call("acquire_save_as_target_guard", {{"operationId", id}, {"operationGeneration", 1}, {"target", target}});
    // The record starts at revision 0 with neither commit begun. Its target keys are copied from
    // the guarded target, and its claim token is t- followed by the id.
    json record = {{"operationId", id}, {"revision", 0}, {"commitFenceRevision", 0}, {"operationGeneration", 1},
                   {"producerProcessGeneration", generation_}, {"ownerType", "experiment"}, {"ownerId", "e1"},
                   {"channel", "primary"}, {"sourceWindowRole", "current"}, {"sourceFileRefId", "f-" + id},
                   {"sourcePathIdentityKey", "/source.md"}, {"sourceRevision", "r"}, {"sourceRuntimeGeneration", 0},
                   {"snapshotSha256", digest_}, {"snapshotByteLength", size}, {"encodingContractVersion", "utf-8-v1"},
                   {"newlineContractVersion", "none-v1"}, {"targetDisplayPath", path},
                   {"targetPathIdentityKey", target["pathIdentityKey"]}, {"targetLocationMode", "external"},
                   {"targetParentPathIdentityKey", target["parentPathIdentityKey"]},
                   {"targetParentPhysicalIdentityHash", target["parentPhysicalIdentityHash"]}, {"stage", "pre_d1_claimed"},
                   {"d1CommitState", "not_started"}, {"d2CommitState", "not_started"},
                   {"reconciliationState", "not_required"}, {"claimToken", "t-" + id}, {"claimRevision", 0},
                   {"claimProcessGeneration", generation_}, {"observationGeneration", 0}, {"observationRevision", 0},
                   {"createdAt", ""}, {"updatedAt", ""}};
    // This repeats what the record says about source, snapshot and claim, so a value changed in
    // one has to change in the other. Only here does the text itself travel, as frozenRawText.
    json input = {{"source", {{"operationId", id}, {"operationGeneration", 1}, {"processGeneration", generation_},
                              {"sourcePathIdentityKey", "/source.md"}, {"sourceRevision", "r"},
                              {"sourceRuntimeGeneration", 0}, {"snapshotSha256", digest_}, {"snapshotByteLength", size},
                              {"encodingContractVersion", "utf-8-v1"}, {"newlineContractVersion", "none-v1"}}},
                  {"target", target},
                  {"j0Revision", 0},
                  {"claimIdentity", {{"claimToken", "t-" + id}, {"claimRevision", 0},
                                     {"claimProcessGeneration", generation_}, {"observationGeneration", 0},
                                     {"observationRevision", 0}}},
                  {"guardProof", grant["proof"]},
                  {"frozenRawText", text_}};
    return {record, input};
  }

  // These three are public because the floor works on them directly, without the dispatcher.
  std::filesystem::path folder_;
  db::Connection conn_;
  std::string text_;

 private:
  // The declaration order matters: the shell is built from the directory and the dispatcher from
  // the shell, and destruction runs the other way round.
  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
  std::string digest_;
  std::string generation_;
};

// Built on the first call, which both benchmarks make ahead of their loops, so the application's
// set-up is not timed.
Store& store() {
  static Store s;
  return s;
}

void create_and_d1(benchmark::State& state) {
  auto& s = store();
  // Static because the library may call this function several times while it settles the iteration
  // count. A local counter would start again at op-0, whose target already exists.
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [record, input] = s.prepare(n++);
    state.ResumeTiming();
    // The row comes first, since the second command's input names the same operation. Both calls
    // are timed together as one phase.
    s.call("create_save_as_operation", {{"record", std::move(record)}});
    auto result = s.call("save_as_create_new_with_readback", {{"input", std::move(input)}});
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(create_and_d1)->Unit(benchmark::kMillisecond);

void floor_create_and_d1(benchmark::State& state) {
  auto& s = store();
  // The floor- prefix keeps these files apart from the op- targets in the same folder, and the
  // static counter keeps the names new across repeated calls.
  static int n = 0;
  // BEGIN IMMEDIATE takes the write lock at the start instead of at the first write. The row
  // always has id 1, so the table does not grow with the iterations.
  auto transaction = [&s](const std::string& v) {
    (void)s.conn_.execute_batch("BEGIN IMMEDIATE");
    (void)s.conn_.execute("INSERT OR REPLACE INTO bench_floor (id, v) VALUES (1, ?1)", {v});
    (void)s.conn_.execute_batch("COMMIT");
  };
  for (auto _ : state) {
    const std::string path = (s.folder_ / ("floor-" + std::to_string(n++) + ".md")).string();
    // Two commits come before the file is touched and one after the read-back, the same sequence
    // as the phase being compared.
    transaction("claimed");
    transaction("unknown");
    // O_CREAT with O_EXCL makes the open fail if the name already exists, which is the condition
    // of a create-new.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    for (std::size_t done = 0; done < s.text_.size();) done += static_cast<std::size_t>(::write(fd, s.text_.data() + done, s.text_.size() - done));
    ::fsync(fd);
    ::close(fd);
    // An fsync of the file does not promise that its directory entry is on disk, so the folder is
    // opened and synced as well.
    int dir = ::open(s.folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    // One byte more than expected, so that a file longer than 1 MiB would show up as a different
    // length instead of being cut to a match.
    std::string back(size + 1, '\0');
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    // A read may return less than asked for, so each one continues at offset got until the end of
    // the file gives 0.
    for (ssize_t r; (r = ::read(fd, back.data() + got, back.size() - got)) > 0;) got += static_cast<std::size_t>(r);
    ::close(fd);
    // Drops the unused tail. For a full read-back got is 1048576 and the spare zero byte goes;
    // left in, it would change the digest.
    back.resize(got);
    // Both strings are hashed in each iteration, so the floor includes the cost of two digests
    // over 1 MiB.
    benchmark::DoNotOptimize(core::sha256_hex_lower(back) == core::sha256_hex_lower(s.text_));
    transaction("confirmed");
  }
}
BENCHMARK(floor_create_and_d1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The strings are the names under which BENCHMARK registers the functions, so renaming a
  // function means changing it here too.
  return bench::run_with_ratios(argc, argv, {{"create_and_d1", "floor_create_and_d1", 1.5}});
}

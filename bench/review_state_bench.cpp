// Review structured states and lifecycle stages through the dispatcher (a fresh connection per
// command) beside the same statements or bare write transactions on an already-open connection.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "dispatch_call.h"
#include "db/database.h"
#include "db/schema/initialize.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

// The number of reviews provisioned and also the number read in one iteration. The benchmark names
// contain 1000, so they have to follow a change here.
constexpr int review_count = 1000;

// Builds seven sections, each with a key and a short text ending in that key. The text includes
// Chinese characters, so the stored JSON holds multi-byte UTF-8.
nlohmann::json stage_outline() {
  nlohmann::json out = nlohmann::json::array();
  for (auto key : {"stage_summary", "key_progress", "completed_items", "major_problems", "cause_analysis", "next_plan", "other"})
    out.push_back({{"key", key}, {"content", std::string("复盘内容 ") + key}});
  return out;
}

// A migrated database with 1,000 provisioned reviews, and a dispatcher over it.
class ReviewStore {
 public:
  // Initialises the schema, then provisions every review with a single command whose input list
  // holds all 1,000 entries. The ids are collected in the same loop, so ids() names exactly the
  // reviews that were sent.
  ReviewStore()
      : dir_(std::filesystem::temp_directory_path() / ("marlune-review-bench-" + std::to_string(::getpid()))),
        shell_(dir_ / "local.vorlix.desktop", dir_ / "resources", stdout),
        dispatcher_(shell_, 1) {
    auto path = db::schema::initialize_database_at(shell_.app_data_dir());
    if (!path) std::exit(1);
    path_ = *path;
    nlohmann::json inputs = nlohmann::json::array();
    for (int i = 0; i < review_count; ++i) {
      ids_.push_back("review-" + std::to_string(i));
      inputs.push_back({{"reviewId", ids_.back()}, {"reviewType", "stage"}, {"outlineSections", stage_outline()}});
    }
    // Has to come after the schema is set up and before the constructor ends, because the read
    // benchmarks expect the states to exist already.
    call("migrate_review_structured_states", {{"inputs", inputs}});
  }
  ~ReviewStore() { std::filesystem::remove_all(dir_); }

  nlohmann::ordered_json call(const char* command, nlohmann::json payload) {
    return bench::call_or_exit(dispatcher_, command, std::move(payload));
  }

  // Each call opens another connection, owned by the caller and separate from whatever the
  // dispatcher uses.
  db::Connection open() const {
    auto conn = db::open_database_file_with_foreign_keys(path_);
    if (!conn) std::exit(1);
    return std::move(*conn);
  }

  const std::vector<std::string>& ids() const { return ids_; }

 private:
  // Later members are built from earlier ones, the shell from the folder and the dispatcher from
  // the shell, so the order has to stay.
  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
  std::filesystem::path path_;
  std::vector<std::string> ids_;
};

// Built on first use and shared by all four benchmarks. Each of them calls it before its loop, so
// provisioning is not timed.
ReviewStore& store() {
  static ReviewStore s;
  return s;
}

void BM_read_states_command(benchmark::State& state) {
  ReviewStore& s = store();
  // Converted to JSON before the loop. Each iteration then sends all 1,000 ids in one command, so
  // the reported time is for the whole set and not for one review.
  nlohmann::json ids = s.ids();
  for (auto _ : state) benchmark::DoNotOptimize(s.call("read_review_structured_states", {{"reviewIds", ids}}));
}

// The row and the two lifecycle queries per review, without decoding or checks.
void BM_read_states_raw(benchmark::State& state) {
  auto conn = store().open();
  // The first query fetches the state itself. The second picks the newest action without a
  // terminal result, and the third the newest with a committed planning revision; newest means the
  // highest rowid.
  const char* queries[] = {
      "SELECT review_type,descriptor_identity,outline_sections_json,structured_revision,created_at,updated_at\n"
      "FROM review_structured_states WHERE review_id=?1",
      "SELECT lifecycle_action_id,revision,operation_type,current_stage,committed_planning_revision FROM "
      "review_lifecycle_actions WHERE review_id=?1 AND terminal_result IS NULL ORDER BY rowid DESC LIMIT 1",
      "SELECT lifecycle_action_id,revision,operation_type,committed_planning_revision FROM review_lifecycle_actions "
      "WHERE review_id=?1 AND committed_planning_revision IS NOT NULL ORDER BY rowid DESC LIMIT 1"};
  for (auto _ : state) {
    for (const auto& id : store().ids()) {
      // Prepares each query again for each review, so one iteration compiles and runs 3 x 1,000 =
      // 3,000 statements on the one open connection.
      for (const char* sql : queries) {
        auto stmt = conn.prepare(sql);
        (void)stmt->bind(1, id);
        while (*stmt->step()) benchmark::DoNotOptimize(stmt->column_text(0));
      }
    }
  }
}

// Takes one review through the whole soft delete: prepare, planning commit, operation log, recycle
// entry, complete. The steps depend on each other, as each one sends the revision and stage
// returned by the step before. Building the JSON is part of the measured time.
void BM_soft_delete_five_stages_command(benchmark::State& state) {
  ReviewStore& s = store();
  int n = 0;
  for (auto _ : state) {
    const std::string id = "bench-action-" + std::to_string(n++);
    // Prefix for the four effect and entry ids, so they can be traced to their action:
    // bench-action-0 gives review-lifecycle:bench-action-0:planning.
    const std::string base = "review-lifecycle:" + id;
    // The review id is made from the action id, as in bench-bench-action-0, so these actions do
    // not touch the provisioned reviews that the read benchmarks use.
    nlohmann::json in{{"lifecycleActionId", id}, {"operationType", "review_soft_delete"}, {"reviewId", "bench-" + id},
                      {"projectId", "p1"}, {"expectedReviewSourceState", "active"},
                      {"expectedReviewUpdatedAt", "2026-01-01T00:00:00.000Z"}, {"targetReviewUpdatedAt", "2026-02-01T00:00:00.000Z"},
                      {"targetReviewDeletedAt", "2026-02-01T00:00:00.000Z"}, {"expectedPlanningEpoch", "e"},
                      {"expectedPlanningRevision", "1"}, {"plannedCommittedPlanningRevision", "2"},
                      {"planningEffectId", base + ":planning"}, {"exactRecycleEntryId", base + ":recycle-entry"},
                      {"operationLogEffectId", base + ":operation-log"}, {"recycleEffectId", base + ":recycle-create"}};
    auto a = s.call("prepare_review_lifecycle_action", {{"input", in}});
    // Captures the latest answer by reference, so it picks up the new revision and stage after
    // each assignment to a. The argument is evaluated before that assignment, so a step always
    // sends the values from the previous answer. Calling these steps out of order would send a
    // stage that does not fit.
    auto expect = [&](nlohmann::json extra) {
      extra["lifecycleActionId"] = id;
      extra["expectedRevision"] = a["revision"];
      extra["expectedStage"] = a["currentStage"];
      return nlohmann::json{{"input", extra}};
    };
    // The epoch and revision repeat what was announced in the prepare step, where "e" was expected
    // and "2" planned. The two places have to be changed together.
    a = s.call("record_review_lifecycle_planning_commit", expect({{"committedPlanningEpoch", "e"}, {"committedPlanningRevision", "2"}}));
    a = s.call("record_review_lifecycle_operation_log",
               expect({{"targetTitle", "T"}, {"summary", "T moved to Review recycle area."}, {"createdAt", "2026-02-01T00:00:00.000Z"}}));
    a = s.call("record_review_lifecycle_recycle_create", expect({{"title", "T"}, {"deletedAt", "2026-02-01T00:00:00.000Z"}}));
    a = s.call("complete_review_lifecycle_action", expect(nlohmann::json::object()));
  }
}

// Five write transactions of one small row each, the floor that fsync sets.
void BM_five_bare_write_transactions(benchmark::State& state) {
  // Opened once before the loop, so only the transactions are timed and not the cost of
  // connecting.
  auto conn = store().open();
  (void)conn.execute_batch("CREATE TABLE IF NOT EXISTS bench_writes (id INTEGER PRIMARY KEY, v TEXT)");
  int n = 0;
  for (auto _ : state) {
    // Matches the five commands of the soft delete, which the ratio in main compares with this
    // loop. If the number of stages changes, this count has to change too.
    for (int i = 0; i < 5; ++i) {
      // A new transaction for each row, so every row pays for its own commit. Putting the five
      // rows in one transaction would leave a single commit and a much lower baseline.
      auto tx = db::Transaction::begin_immediate(conn);
      (void)conn.execute("INSERT INTO bench_writes (v) VALUES (?1)", {std::string("row ") + std::to_string(n++)});
      (void)tx->commit();
    }
  }
}

void register_all() {
  auto median_of_five = [](benchmark::internal::Benchmark* b) {
    // Five repetitions, with only the aggregates reported, keep one slow disk write from deciding
    // the result.
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  };
  median_of_five(benchmark::RegisterBenchmark("read_review_structured_states_1000_command", BM_read_states_command));
  median_of_five(benchmark::RegisterBenchmark("read_review_structured_states_1000_raw", BM_read_states_raw));
  median_of_five(benchmark::RegisterBenchmark("soft_delete_five_stages_command", BM_soft_delete_five_stages_command));
  median_of_five(benchmark::RegisterBenchmark("five_bare_write_transactions", BM_five_bare_write_transactions));
}

}  // namespace

// Reading 1,000 states within 3x of their bare statements; one soft delete's five stage commands
// within 1.5x of five bare write transactions.
int main(int argc, char** argv) {
  register_all();
  // Refers to the benchmarks by the strings used in register_all, so both lists must agree. With
  // five bare transactions at 10 milliseconds, the five stage commands reach 1.5 at 15
  // milliseconds.
  return bench::run_with_ratios(argc, argv,
                                {{"read_review_structured_states_1000_command", "read_review_structured_states_1000_raw", 3.0},
                                 {"soft_delete_five_stages_command", "five_bare_write_transactions", 1.5}});
}

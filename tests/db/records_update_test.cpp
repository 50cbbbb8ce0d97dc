// db_update_record: partial updates of active rows, the updated_at compare-and-set, and the
// experiment, run and channel guards.
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records_test_fixture.h"

namespace {

using namespace records_test;
using nlohmann::json;
namespace r = db::records;

// Checks that db_update_record refuses bad patches without touching data, applies good ones, and
// lets a single writer win per token. RecordUpdate seeds the rows the guards look at on top of the
// base fixture. Most tests go through update(), but the concurrent one builds its calls by hand so
// that two threads enter the command together. The full timestamps share one width and UTC, so
// their text order is their time order; t0 is the updated_at that the row builders set.
constexpr const char* t0 = "2026-01-01T00:00:00.000Z";
// Stored on l1 only, so expecting t0 is stale for that literature but current for run r1.
constexpr const char* t1 = "2026-01-01T10:00:00.000Z";

class RecordUpdate : public RecordStoreTest {
 protected:
  // The base SetUp comes first because the rest needs its database, and seed_run precedes the
  // metric and file reference that point at r1.
  void SetUp() override {
    RecordStoreTest::SetUp();
    seed_run();
    // Written by SQL so that the run starts out soft-deleted. The single parameter ?1 fills
    // created_at, updated_at and deleted_at.
    exec("INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, "
         "created_local_time, workspace_title_identity, created_at, updated_at, deleted_at) VALUES ('r-gone', 'e1', "
         "'p1', 'Gone', 'planned', '2026-01-01', '1000', 'run-gone', ?1, ?1, ?1)",
         {std::string(t0)});
    ASSERT_TRUE(save("tasks", task("t1", "First")).ok);
    auto lit = literature("l1");
    lit["updated_at"] = t1;
    ASSERT_TRUE(save("literatures", lit).ok);
    // m1 and f1 start on the active run r1, which lets the refusal cases try to move them to the
    // deleted r-gone or the absent r-none.
    ASSERT_TRUE(save("result_metrics", metric("m1", "r1")).ok);
    ASSERT_TRUE(save("file_refs", file_ref("f1", "experimentRun", "r1")).ok);
    // This outline belongs to a literature. A later case patches only its channel to "primary",
    // and the expected error still names "literature", so the check has to combine the stored
    // owner with the patched channel.
    json outline = file_ref("f2", "literature", "l1");
    outline["file_role"] = "manuscript";
    outline["manuscript_channel"] = "literature_outline";
    ASSERT_TRUE(save("file_refs", outline).ok);
  }
};

// Each case is one refused update with its exact error text. Since none may write, all cases can
// share the same seeded rows.
TEST_F(RecordUpdate, RefusesEveryMalformedOrGuardedPatchAndChangesNothing) {
  struct Case {
    const char* label;
    const char* table;
    const char* id;
    json patch;
    // nullopt means an update without compare-and-set; a value is sent as expectedUpdatedAt.
    std::optional<std::string> expected;
    const char* error;
  };
  const char* lifecycle = "ordinary update cannot change Experiment lifecycle state; use experimentRunLifecycleService";
  const char* no_token = "an atomic updatedAt write must provide one exact next updatedAt token";
  // Several patches repeat the stored value, such as experiment_id "e1" on r1: naming a guarded
  // column is refused even when nothing would change. The older token lies one millisecond before
  // t1, and the equal one shows that the comparison is strict. The blank ones include U+2003, an
  // em space, so blank covers more than ASCII whitespace. In "nothing to set", id and an unknown
  // column do not count as mutable, which leaves the patch empty.
  const Case cases[] = {
      {"array patch", "tasks", "t1", json::array(), std::nullopt, "SQLite update payload must be an object"},
      {"table off the list", "task", "t1", {{"title", "x"}}, std::nullopt, "unsupported SQLite table: task"},
      {"token on tasks", "tasks", "t1", {{"updated_at", "2027"}}, t0,
       "atomic updatedAt guards are bounded to ExperimentRun and Literature updates"},
      {"blank token", "literatures", "l1", {{"updated_at", "2027"}}, " \t", "expectedUpdatedAt must be one exact non-empty instant"},
      {"no next token", "literatures", "l1", {{"title", "x"}}, t1, no_token},
      {"numeric next token", "literatures", "l1", {{"updated_at", 5}}, t1, no_token},
      {"blank next token", "literatures", "l1", {{"updated_at", "\u2003"}}, t1, no_token},
      {"equal next token", "literatures", "l1", {{"updated_at", t1}}, t1, "the atomic next updatedAt token must be strictly newer"},
      {"older next token", "literatures", "l1", {{"updated_at", "2026-01-01T09:59:59.999Z"}}, t1,
       "the atomic next updatedAt token must be strictly newer"},
      {"experiment deletion mark", "experiments", "e1", {{"deleted_at", nullptr}}, std::nullopt, lifecycle},
      {"run deletion mark", "experiment_runs", "r1", {{"deleted_at", "x"}}, std::nullopt, lifecycle},
      {"experiment creation date", "experiments", "e1", {{"created_local_date", "2026-01-01"}}, std::nullopt,
       "immutable creation-local-time column cannot be changed by ordinary update: created_local_date"},
      {"run creation time", "experiment_runs", "r1", {{"created_local_time", "1000"}}, std::nullopt,
       "immutable creation-local-time column cannot be changed by ordinary update: created_local_time"},
      {"experiment identity", "experiments", "e1", {{"workspace_title_identity", "experiment-e1"}}, std::nullopt,
       "immutable workspace-title identity cannot be changed by ordinary update"},
      {"run parent", "experiment_runs", "r1", {{"experiment_id", "e1"}}, std::nullopt,
       "immutable ExperimentRun column cannot be changed by ordinary update: experiment_id"},
      {"run project", "experiment_runs", "r1", {{"project_id", "p1"}}, std::nullopt,
       "immutable ExperimentRun column cannot be changed by ordinary update: project_id"},
      {"missing run", "experiment_runs", "r-none", {{"title", "x"}}, std::nullopt, "EXPERIMENT_RUN_NOT_FOUND"},
      {"deleted run", "experiment_runs", "r-gone", {{"title", "x"}}, std::nullopt, "EXPERIMENT_RUN_DELETED"},
      {"metric moved to a deleted run", "result_metrics", "m1", {{"run_id", "r-gone"}}, std::nullopt, "EXPERIMENT_RUN_DELETED"},
      {"file ref moved to a missing run", "file_refs", "f1", {{"owner_id", "r-none"}, {"owner_type", "experimentRun"}},
       std::nullopt, "EXPERIMENT_RUN_NOT_FOUND"},
      {"nothing to set", "tasks", "t1", {{"id", "t9"}, {"no_such_column", 1}}, std::nullopt,
       "SQLite update payload must include at least one mutable column"},
      {"literature manuscript to primary", "file_refs", "f2", {{"manuscript_channel", "primary"}}, std::nullopt,
       "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/primary"},
      {"constraint", "tasks", "t1", {{"title", nullptr}}, std::nullopt,
       "failed to update SQLite record: NOT NULL constraint failed: tasks.title"},
  };
  // One snapshot around the whole loop covers all cases. It proves that nothing was written, but
  // not which case did it if the comparison fails.
  const json before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = update(c.table, c.id, c.patch, c.expected);
    // Stops at the first accepted patch, because later cases assume untouched rows.
    ASSERT_FALSE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RecordUpdate, ChangesOnlyTheNamedColumnsOfAnActiveRow) {
  // The id in the patch is dropped, not applied: the row is still found as t1 below.
  EXPECT_EQ(update("tasks", "t1", {{"title", "Second"}, {"id", "ignored"}}).value, true);
  auto row = get("tasks", "t1").value;
  EXPECT_EQ(row["title"], "Second");
  EXPECT_EQ(row["updated_at"], t0) << "no column is set automatically";
  // A missing task is an ok reply with value false, whereas a missing run is the error
  // EXPERIMENT_RUN_NOT_FOUND.
  EXPECT_EQ(update("tasks", "t-none", {{"title", "x"}}).value, false);
  EXPECT_EQ(update("experiments", "e1", {{"title", "Renamed"}}).value, true);

  // On ordinary tables deleted_at is a column like any other.
  EXPECT_EQ(update("tasks", "t1", {{"deleted_at", "2026-01-02T00:00:00.000Z"}}).value, true);
  EXPECT_TRUE(get("tasks", "t1").value.is_null());
  EXPECT_EQ(update("tasks", "t1", {{"title", "Third"}}).value, false) << "a soft-deleted row is not touched";
  // The title is still "Second", so the refused "Third" was not written to the deleted row either.
  EXPECT_EQ(get_deleted("tasks", "t1").value["title"], "Second");
}

TEST_F(RecordUpdate, ComparesAndSetsOnTheUpdatedAtToken) {
  const std::string next = "2026-01-01T10:00:00.001Z";
  // l1 holds t1, so expecting t0 fails the match although the next token is newer. A lost
  // comparison is value false, not an error.
  EXPECT_EQ(update("literatures", "l1", {{"title", "Stale"}, {"updated_at", "2027-01-01T00:00:00.000Z"}}, t0).value, false);
  // next is one millisecond after t1, the smallest step at this precision, and counts as strictly
  // newer.
  EXPECT_EQ(update("literatures", "l1", {{"title", "Fresh"}, {"updated_at", next}}, t1).value, true);
  // The same expected token no longer matches, since the previous update moved the row on to next.
  EXPECT_EQ(update("literatures", "l1", {{"title", "Again"}, {"updated_at", "2027-01-01T00:00:00.000Z"}}, t1).value, false);
  auto row = get("literatures", "l1").value;
  EXPECT_EQ(row["title"], "Fresh");
  EXPECT_EQ(row["updated_at"], next);
  EXPECT_EQ(update("experiment_runs", "r1", {{"status", "done"}, {"updated_at", "2027-01-01T00:00:00.000Z"}}, t0).value, true);
}

// Both writers expect the same token, so whichever commits first makes it stale for the other. Ten
// rounds give the threads more chances to overlap.
TEST_F(RecordUpdate, OfTwoConcurrentUpdatesWithOneTokenExactlyOneWins) {
  std::string token = t1;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // 100 + round has three digits in each round, from .100Z to .109Z, so each next token is newer
    // than the one before.
    const std::string next = "2026-02-01T00:00:00." + std::to_string(100 + round) + "Z";
    std::latch start(2);
    Answer answers[2];
    // Each thread has its own CommandCall and its own slot in answers, so no lock is needed. The
    // captured references stay valid because both threads are joined within the round.
    auto writer = [&](int i) {
      shell::CommandCall call(shell_, "db_update_record", "main");
      call.set_value("tableName", "literatures");
      call.set_value("id", "l1");
      call.set_value("record", json{{"title", "writer " + std::to_string(i)}, {"updated_at", next}});
      call.set_value("expectedUpdatedAt", token);
      // Comes after the arguments are set, so that both threads leave the latch with only the
      // command left to run.
      start.arrive_and_wait();
      auto reply = r::db_update_record(call);
      answers[i] = {reply.has_value(), reply ? json(*reply) : json(reply.error())};
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    // The loser has to get a normal false; an error such as a busy database would fail here.
    ASSERT_TRUE(answers[0].ok && answers[1].ok) << answers[0].value << " " << answers[1].value;
    EXPECT_NE(answers[0].value, answers[1].value) << "exactly one true";
    EXPECT_EQ(get("literatures", "l1").value["updated_at"], next);
    // The next round has to expect what the winner just stored, or both writers would lose.
    token = next;
  }
}

}  // namespace

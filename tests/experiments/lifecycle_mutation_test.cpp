// Soft delete and restore through their commands: round trips with the exact log rows, the
// no-op second delete, refusals that leave everything as it was, input reading, a locked database.
#include <chrono>

#include "lifecycle_fixture.h"

namespace {

using db::experiments::db_restore_experiment_run_metadata;
using db::experiments::db_soft_delete_experiment_run_metadata;
using lifecycle_test::LifecycleTest;

// Runs lifecycle commands against a database and then reads the tables back with SQL, so each test
// checks both the answer and what was stored. The two helpers here flatten a row into one text,
// which lets a single comparison cover all the columns they read. Inside a test the calls build on
// each other: a restore needs an earlier delete, and each change that is to succeed needs an
// operation id of its own.
class Mutation : public LifecycleTest {
 public:
  // Gives `deleted_at` and `updated_at` joined by a bar, with `-` for a null `deleted_at`: an
  // untouched row reads `-|2026-01-01T00:00:00.000Z`, one deleted at `x` reads `x|x`. The table
  // name is pasted into the SQL because SQLite cannot bind an identifier; the id is bound.
  std::string owner_state(const std::string& table, const std::string& id) {
    return text("SELECT coalesce(deleted_at,'-') || '|' || updated_at FROM " + table + " WHERE id=?1", {id});
  }
  // `json_array` keeps null apart from empty text. Columns that hold JSON come out as quoted
  // strings with escaped inner quotes. The column order here must match the expected texts in the
  // tests.
  std::string log_row(const std::string& id) {
    return text(
        "SELECT json_array(operation_type,source,module,status,risk_level,target,summary,related_entities,"
        "feedback,warnings,errors,skipped,is_recoverable,actor_id,actor_label,refresh_keys,schema_version,"
        "created_at,updated_at,deleted_at,impact_summary,confirmation,recycle_entry_id) FROM operation_logs "
        "WHERE id=?1",
        {id});
  }
};

TEST_F(Mutation, SoftDeleteAndRestoreRoundTripWithTheirLogRows) {
  add_experiment("e1", false);
  add_run("r1", "e1", false);
  // The time `x` is not a date. It is stored as given, so it can be followed into the owner row
  // and the log row.
  auto deleted = mutate(db_soft_delete_experiment_run_metadata, "experimentRun", "r1", "x", "op-1");
  ASSERT_TRUE(deleted.ok) << deleted.value;
  // Comparing the raw text also fixes the key order of the reply, which a comparison of parsed
  // values would not. The log id is `operation-log-` followed by the operation id.
  EXPECT_EQ(deleted.raw,
            R"({"status":"success","ownerType":"experimentRun","ownerId":"r1","changed":true,)"
            R"("operationLogId":"operation-log-op-1","physicalFileActionCount":0})");
  EXPECT_EQ(owner_state("experiment_runs", "r1"), "x|x");
  // The keys inside the stored JSON texts are in alphabetical order, so `ownerId` comes before
  // `ownerType`; another order would fail here even with equal content.
  EXPECT_EQ(log_row("operation-log-op-1"),
            R"(["delete","user","experiment","success","high","{\"entityId\":\"r1\",\"entityType\":\"experimentRun\"}",)"
            R"("experimentRun metadata lifecycle committed.","[]",)"
            R"("{\"lifecycle\":{\"bindingCleanupCount\":0,\"blockingDependencyCode\":null,\"correlationId\":\"op-1\",)"
            R"(\"fileRefCleanupCount\":0,\"newLifecycleState\":\"deleted\",\"ownerId\":\"r1\",)"
            R"(\"ownerType\":\"experimentRun\",\"physicalFileActionCount\":0,\"preflightCorrelationId\":null,)"
            R"(\"previousLifecycleState\":\"active\",\"representativeCleanupCount\":0},\"status\":\"success\"}",)"
            R"("[]","[]","[]",0,"local-user","Local user",)"
            R"("[\"experiment.changed\",\"experimentRun.changed\",\"fileRef.changed\",\"operationLog.changed\"]",)"
            R"(1,"x","x",null,null,null,null])");

  // A second soft delete changes and logs nothing, whatever it carries.
  auto again = mutate(db_soft_delete_experiment_run_metadata, "experimentRun", "r1", "y", "op-2");
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["changed"], false);
  EXPECT_TRUE(again.value["operationLogId"].is_null());
  // Still `x|x`: the time `y` of the second call reached neither column.
  EXPECT_EQ(owner_state("experiment_runs", "r1"), "x|x");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id='operation-log-op-2'"), 0);

  auto restored = mutate(db_restore_experiment_run_metadata, "experimentRun", "r1", "2026-03-01T00:00:00.000Z", "op-3");
  ASSERT_TRUE(restored.ok) << restored.value;
  EXPECT_EQ(restored.value["changed"], true);
  // Restoring clears `deleted_at` and puts its own time in `updated_at`, so the earlier `x` is
  // gone from both columns.
  EXPECT_EQ(owner_state("experiment_runs", "r1"), "-|2026-03-01T00:00:00.000Z");
  EXPECT_EQ(text("SELECT operation_type || '|' || summary || '|' || json_extract(feedback,'$.lifecycle.newLifecycleState')"
                 " FROM operation_logs WHERE id='operation-log-op-3'"),
            "restore|experimentRun metadata lifecycle committed.|active");

  // The run is active again by now, so this also pins that an active run does not stop its
  // experiment from being deleted.
  auto experiment = mutate(db_soft_delete_experiment_run_metadata, "experiment", "e1", "z", "op-4");
  ASSERT_TRUE(experiment.ok) << experiment.value;
  EXPECT_EQ(text("SELECT target FROM operation_logs WHERE id='operation-log-op-4'"),
            R"({"entityId":"e1","entityType":"experiment"})");
}

TEST_F(Mutation, RefusalsChangeNothing) {
  add_experiment("e1", false);
  add_run("r1", "e1", false);
  // This gives the cases below a deleted experiment and an operation id that is already taken.
  ASSERT_TRUE(mutate(db_soft_delete_experiment_run_metadata, "experiment", "e1", "t1", "used").ok);
  // Read after the delete, so the state to be kept is `t1|t1`, not the one the fixture created.
  const std::string before_e1 = owner_state("experiments", "e1");
  struct Case {
    const char* name;
    lifecycle_test::Fn fn;
    const char* type;
    const char* id;
    const char* op;
    const char* error;
  };
  // Each case has a single fault. `e1` is deleted, so restoring it under `experiment` would be
  // valid and only the plural word is refused. The last case uses an id that exists, but among the
  // experiments.
  const Case cases[] = {
      {"restore of an active owner", db_restore_experiment_run_metadata, "experimentRun", "r1", "op-a",
       "LIFECYCLE_OWNER_NOT_DELETED"},
      {"owner word in another case", db_soft_delete_experiment_run_metadata, "ExperimentRun", "r1", "op-b",
       "LIFECYCLE_OWNER_NOT_FOUND"},
      {"plural owner word", db_restore_experiment_run_metadata, "experiments", "e1", "op-c", "LIFECYCLE_OWNER_NOT_FOUND"},
      {"no such row", db_soft_delete_experiment_run_metadata, "experimentRun", "e1", "op-d",
       "LIFECYCLE_OWNER_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = mutate(c.fn, c.type, c.id, "t2", c.op);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  // A reused operation id fails the log insert and the owner's change with it.
  auto reused = mutate(db_soft_delete_experiment_run_metadata, "experimentRun", "r1", "t3", "used");
  ASSERT_FALSE(reused.ok);
  // Only the start is compared, because SQLite goes on to name the table and column.
  EXPECT_TRUE(reused.value.get<std::string>().starts_with("LIFECYCLE_TRANSACTION_FAILED: UNIQUE constraint failed"))
      << reused.value;
  EXPECT_EQ(owner_state("experiment_runs", "r1"), "-|2026-01-01T00:00:00.000Z");
  EXPECT_EQ(owner_state("experiments", "e1"), before_e1);
  // The one row is from the delete at the top of the test; no refused call added another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 1);
}

TEST_F(Mutation, ReadsTheInputRecordStrictly) {
  add_experiment("e1", false);
  struct Case {
    const char* name;
    nlohmann::json input;
    std::string expected;
  };
  // The message names the command, so this prefix must match the name handed to `run` below.
  const std::string prefix = "invalid args `input` for command `db_soft_delete_experiment_run_metadata`: ";
  const Case cases[] = {
      {"missing field", {{"ownerType", "experiment"}, {"ownerId", "e1"}, {"occurredAt", "t"}},
       prefix + "missing field `operationId`"},
      {"number for a text", {{"ownerType", "experiment"}, {"ownerId", 7}, {"occurredAt", "t"}, {"operationId", "o"}},
       prefix + "invalid type: number, expected a string"},
      {"array of three", nlohmann::json::array({"experiment", "e1", "t"}),
       prefix + "invalid length 3, expected struct LifecycleMutationInput with 4 elements"},
      {"a text", "experiment", prefix + "invalid type: string \"experiment\", expected struct LifecycleMutationInput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = run(db_soft_delete_experiment_run_metadata, c.input, "db_soft_delete_experiment_run_metadata");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.expected);
  }
  // Checked before the valid calls below, which do change this row.
  EXPECT_EQ(owner_state("experiments", "e1"), "-|2026-01-01T00:00:00.000Z");
  // The array form in field order, and unknown keys ignored.
  EXPECT_TRUE(run(db_soft_delete_experiment_run_metadata, nlohmann::json::array({"experiment", "e1", "t", "o1"})).ok);
  // This restore works only because the call before it deleted `e1`, and it needs a different
  // operation id for its own log row.
  EXPECT_TRUE(run(db_restore_experiment_run_metadata,
                  {{"ownerType", "experiment"}, {"ownerId", "e1"}, {"occurredAt", "u"}, {"operationId", "o2"}, {"x", 1}})
                  .ok);
  // The inspect command reads a record of two elements, so the same kind of mistake reports
  // another struct name and length.
  auto owner = run(db::experiments::db_inspect_experiment_run_lifecycle, nlohmann::json::array({"experiment"}),
                   "db_inspect_experiment_run_lifecycle");
  EXPECT_EQ(owner.value, "invalid args `input` for command `db_inspect_experiment_run_lifecycle`: invalid length 1, "
                         "expected struct LifecycleOwnerInput with 2 elements");
}

TEST_F(Mutation, AWriterHoldingTheLockMakesAMutationFailAfterTheBusyTimeout) {
  add_experiment("e1", false);
  auto holder = db::Connection::open(db_path_);
  ASSERT_TRUE(holder.has_value());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would wait for the
  // first write. The holder therefore blocks other writers without changing anything.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE;"));
  const auto start = std::chrono::steady_clock::now();
  // Runs on the same thread as the holder, so nothing can release the lock during the call and the
  // wait has to run out.
  auto a = mutate(db_soft_delete_experiment_run_metadata, "experiment", "e1", "t", "op");
  // Taken before the rollback, so only the mutation is timed. The steady clock is not affected by
  // changes to the system time.
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(holder->execute_batch("ROLLBACK;"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "LIFECYCLE_TRANSACTION_FAILED: database is locked");
  // It gave up (no hang) after waiting for the lock, not at once.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_EQ(owner_state("experiments", "e1"), "-|2026-01-01T00:00:00.000Z");
}

}  // namespace

// The hard metadata delete: the issue refusals, removal of a run and of an experiment with what
// goes and what stays, a failure at each step rolled back with the token spent, two presentations
// of one token, the verification after the commit, and files on disk left alone.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <thread>

#include "lifecycle_fixture.h"

namespace {

using lifecycle_test::LifecycleTest;

class HardDelete : public LifecycleTest {
 public:
  // A soft-deleted run with a binding, two file references and a representative relation at
  // position 0 of an experiment that has another relation behind it.
  void seed_run(const std::string& run = "r1", const std::string& experiment = "e1") {
    // The experiment and the second run stay live, so the delete has neighbours that it must leave
    // in place.
    add_experiment(experiment, false);
    add_run(run, experiment);
    add_run(run + "-other", experiment, false);
    // One reference points at a file and the other at the test's own folder. Anything that acted
    // on these paths would do visible damage.
    add_file_ref(run + "-f1", "experimentRun", run, {{"path", (root_ / "m.md").string()}});
    add_file_ref(run + "-f2", "experimentRun", run, {{"path", root_.string()}});
    add_binding(run + "-b", "experimentRun", run, {{"current_file_ref_id", run + "-f1"}});
    add_relation(run + "-rel", experiment, run, 0);
    add_relation(run + "-rel-other", experiment, run + "-other", 1);
  }
  // What a hard delete of the owner would touch, as one text.
  std::string footprint(const std::string& table, const std::string& owner) {
    // json_array turns the counts into one text that can be compared in a single step. A freshly
    // seeded run gives [1,1,1,2,0,0,0] and a seeded experiment [1,0,1,1,1,1,0]. The last count
    // covers the entire operation_logs table, so a log row left by a failed delete shows up
    // whoever it belongs to.
    return text("SELECT json_array((SELECT COUNT(*) FROM " + table +
                    " WHERE id=?1), (SELECT COUNT(*) FROM experiment_representative_runs WHERE run_id=?1 OR "
                    "experiment_id=?1), (SELECT COUNT(*) FROM manuscript_bindings WHERE owner_id=?1), (SELECT COUNT(*) "
                    "FROM file_refs WHERE owner_id=?1), (SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries "
                    "WHERE experiment_id=?1), (SELECT COUNT(*) FROM manuscript_save_as_operations WHERE owner_id=?1), "
                    "(SELECT COUNT(*) FROM operation_logs))",
                {owner});
  }
  // A soft-deleted experiment with a binding, a file reference, a settled switch recovery and a
  // finished save-as operation.
  void seed_experiment(const std::string& experiment) {
    // The recovery and the save-as operation are both in settled states, so they don't block the
    // token, yet they give the delete's two experiment-specific steps a row to work on.
    add_experiment(experiment);
    add_file_ref(experiment + "-f", "experiment", experiment);
    add_binding(experiment + "-b", "experiment", experiment, {{"current_file_ref_id", experiment + "-f"}});
    seed("experiment_manuscript_switch_recoveries",
         {{"operation_id", experiment + "-sw"}, {"experiment_id", experiment}, {"phase", "resolved"}});
    seed("manuscript_save_as_operations", {{"operation_id", experiment + "-sa"},
                                           {"owner_type", "experiment"},
                                           {"owner_id", experiment},
                                           {"channel", "primary"},
                                           {"target_path_identity_key", "/" + experiment},
                                           {"stage", "completed"}});
  }
};

// The refusals come in turn from one run: first blocked, then with a digest that doesn't match,
// then from its live experiment. Each starts from an otherwise valid request, so the code can be
// tied to one cause.
TEST_F(HardDelete, IssueRefusesBlockedChangedAndLiveOwners) {
  seed_run();
  seed("result_metrics", {{"id", "m"}, {"run_id", "r1"}});
  auto report = inspect("experimentRun", "r1");
  // The digest is current, so the metric is what stops this request. It is removed afterwards to
  // let the digest checks come into play.
  auto blocked = issue("experimentRun", "r1", report.value["stateDigest"]);
  EXPECT_EQ(blocked.value, "LIFECYCLE_METRICS_EXIST");
  ASSERT_EQ(exec("DELETE FROM result_metrics"), "");

  const std::string digest = inspect("experimentRun", "r1").value["stateDigest"];
  // The same hash in capital letters is refused: digests are compared as text, not as numbers.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(issue("experimentRun", "r1", upper).value, "LIFECYCLE_OWNER_CHANGED");
  // The new reference would be cleanable and does not block, but it changes what a delete would
  // remove, so the digest taken earlier no longer counts.
  add_file_ref("late", "experimentRun", "r1");
  EXPECT_EQ(issue("experimentRun", "r1", digest).value, "LIFECYCLE_OWNER_CHANGED");
  EXPECT_EQ(issue("experiment", "e1", inspect("experiment", "e1").value["stateDigest"]).value,
            "LIFECYCLE_OWNER_NOT_DELETED");
  // A refused request must not leave a token behind in the store.
  EXPECT_EQ(store_->size_for_testing(), 0u);

  auto issued = issue("experimentRun", "r1", inspect("experimentRun", "r1").value["stateDigest"]);
  ASSERT_TRUE(issued.ok) << issued.value;
  // The token text is taken from the reply because it can't be predicted; the expiry can, since
  // the clock is fixed: 300000 ms after issue_ms.
  EXPECT_EQ(issued.raw, R"({"preflightToken":")" + issued.value["preflightToken"].get<std::string>() +
                            R"(","expiresAtUnixMs":)" + std::to_string(lifecycle_test::issue_ms + 300000) + "}");
}

TEST_F(HardDelete, RemovesARunsMetadataAndLeavesItsFilesAndOtherRowsAlone) {
  seed_run();
  { std::ofstream(root_ / "m.md") << "# manuscript"; }
  // Size and modification time are kept from before the delete, so that a rewrite with the same
  // content would be noticed too.
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "m.md").c_str(), &before), 0);
  // The settled recovery and the finished save-as of a run do not block, and they also survive the
  // delete: both tables still hold one row afterwards. For an experiment the matching rows are
  // removed.
  seed("experiment_run_manuscript_switch_recoveries",
       {{"operation_id", "sw"}, {"run_id", "r1"}, {"experiment_id", "e1"}, {"phase", "resolved"}});
  seed("manuscript_save_as_operations", {{"operation_id", "sa"},
                                         {"owner_type", "experimentRun"},
                                         {"owner_id", "r1"},
                                         {"channel", "primary"},
                                         {"stage", "completed"}});
  const std::string token = token_for("experimentRun", "r1");
  auto a = confirm(token, "op-1");
  ASSERT_TRUE(a.ok) << a.value;
  // The log id is the operation id with the prefix operation-log-. The reply always counts
  // physical file actions as 0 here, because the delete works on metadata alone.
  EXPECT_EQ(a.raw, R"({"status":"success","ownerType":"experimentRun","ownerId":"r1","changed":true,)"
                   R"("operationLogId":"operation-log-op-1","physicalFileActionCount":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_runs WHERE id='r1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs WHERE owner_id='r1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_bindings WHERE owner_id='r1'"), 0);
  // The relation behind the removed one moved up: the compaction trigger ran.
  EXPECT_EQ(text("SELECT id || ':' || sort_order FROM experiment_representative_runs"), "r1-rel-other:0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_save_as_operations"), 1);
  // The log entry takes its time from the caller's occurredAt and not from the fake clock. Its
  // counts match what seed_run made: one binding, two file references and one relation. The spent
  // token is recorded as the correlation with the preflight.
  EXPECT_EQ(text("SELECT operation_type || '|' || created_at || '|' || json_extract(feedback,'$.lifecycle') FROM "
                 "operation_logs WHERE id='operation-log-op-1'"),
            R"(hard_delete|2026-02-01T00:00:00.000Z|{"bindingCleanupCount":1,"blockingDependencyCode":null,)"
            R"("correlationId":"op-1","fileRefCleanupCount":2,"newLifecycleState":"hardDeleted","ownerId":"r1",)"
            R"("ownerType":"experimentRun","physicalFileActionCount":0,"preflightCorrelationId":")" +
                token + R"(","previousLifecycleState":"deleted","representativeCleanupCount":1})");
  struct stat after {};
  ASSERT_EQ(::stat((root_ / "m.md").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // This folder is the path of the run's second file reference; it has to outlive the row that
  // named it.
  EXPECT_TRUE(std::filesystem::is_directory(root_));
  // Spent: a second presentation changes nothing.
  EXPECT_EQ(confirm(token, "op-2").value, "LIFECYCLE_PREFLIGHT_CONSUMED");
}

TEST_F(HardDelete, RemovesAnExperimentWithItsSettledRecoveriesAndFinishedSaveAs) {
  add_experiment("e1");
  add_file_ref("ef", "experiment", "e1");
  add_binding("eb", "experiment", "e1", {{"current_file_ref_id", "ef"}});
  // This recovery names the binding and the file reference that go in the same delete, so the
  // command has to get through with those pointers in place; es2 names neither.
  seed("experiment_manuscript_switch_recoveries",
       {{"operation_id", "es1"}, {"experiment_id", "e1"}, {"binding_id", "eb"}, {"target_file_ref_id", "ef"},
        {"phase", "resolved"}});
  seed("experiment_manuscript_switch_recoveries",
       {{"operation_id", "es2"}, {"experiment_id", "e1"}, {"phase", "cancelled_safe"}});
  int i = 0;
  // The four stages that count as finished, used for sa1 to sa4. Each would stop the token if the
  // census took it for unfinished.
  for (const char* stage : {"completed", "pre_d1_closed", "finalization_compensated", "d2_reconciled_terminal"}) {
    const std::string op = "sa" + std::to_string(++i);
    seed("manuscript_save_as_operations", {{"operation_id", op},
                                           {"owner_type", "experiment"},
                                           {"owner_id", "e1"},
                                           {"channel", "primary"},
                                           {"target_path_identity_key", "/t" + op},
                                           {"stage", stage}});
    // Each operation gets a custody row under the same id. The empty custody table at the end
    // shows that these rows go together with their operation.
    seed("manuscript_save_as_candidate_custody", {{"operation_id", op}, {"receipt_id", "rc-" + op}});
  }
  // Same owner and a finished stage, but on the notes channel. The delete is limited to the
  // primary channel, so this is the one operation left.
  seed("manuscript_save_as_operations", {{"operation_id", "sa-notes"},
                                         {"owner_type", "experiment"},
                                         {"owner_id", "e1"},
                                         {"channel", "dedicated_notes"},
                                         {"stage", "completed"}});
  auto a = confirm(token_for("experiment", "e1"));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiments WHERE id='e1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries"), 0);
  // group_concat lists every remaining id, so the comparison shows both that sa-notes stayed and
  // that nothing else did.
  EXPECT_EQ(text("SELECT group_concat(operation_id) FROM manuscript_save_as_operations"), "sa-notes");
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_save_as_candidate_custody"), 0);
}

// Spending the token and deleting the rows are separate matters: a rollback restores the rows but
// not the token, so the caller has to inspect again and ask for a new one.
TEST_F(HardDelete, RefusalsAfterTheTokenWasFoundRollBackAndSpendIt) {
  struct Case {
    const char* name;
    const char* owner_type;
    // Runs between issue and confirm, which is the gap these cases are about.
    std::function<void(HardDelete&, const std::string&)> inject;  // after the token was issued
    const char* error;
  };
  // Makes an injector that puts a trigger named x on one step of the delete. The inner lambda
  // copies the text because it outlives this call. A trigger belongs to the schema, so it also
  // fires on the connection the command uses.
  const auto fail_on = [](std::string when) {
    return [when](HardDelete& t, const std::string&) {
      ASSERT_EQ(t.exec("CREATE TRIGGER x " + when + " BEGIN SELECT RAISE(ABORT,'injected'); END;"), "");
    };
  };
  // RAISE(ABORT) hands its message to the command, which puts its own code in front.
  const char* injected = "LIFECYCLE_TRANSACTION_FAILED: injected";
  // The first seven cases fail one statement of the transaction each. The last four change the
  // data after the token was issued, and their codes show that confirm takes the census again
  // instead of relying on what the token was issued for.
  const Case cases[] = {
      {"relations delete", "experimentRun", fail_on("BEFORE DELETE ON experiment_representative_runs"), injected},
      {"bindings delete", "experimentRun", fail_on("BEFORE DELETE ON manuscript_bindings"), injected},
      {"file references delete", "experimentRun", fail_on("BEFORE DELETE ON file_refs"), injected},
      {"owner row delete", "experimentRun", fail_on("BEFORE DELETE ON experiment_runs"), injected},
      {"log insert", "experimentRun", fail_on("BEFORE INSERT ON operation_logs"), injected},
      {"switch recoveries delete", "experiment", fail_on("BEFORE DELETE ON experiment_manuscript_switch_recoveries"),
       injected},
      {"save-as delete", "experiment", fail_on("BEFORE DELETE ON manuscript_save_as_operations"), injected},
      {"owner restored meanwhile", "experimentRun",
       [](HardDelete& t, const std::string& id) {
         ASSERT_EQ(t.exec("UPDATE experiment_runs SET deleted_at=NULL WHERE id='" + id + "'"), "");
       },
       "LIFECYCLE_OWNER_NOT_DELETED"},
      {"blocking row added meanwhile", "experimentRun",
       [](HardDelete& t, const std::string& id) {
         t.seed("literature_links", {{"id", id + "-ll"}, {"target_type", "experimentRun"}, {"target_id", id}});
       },
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"file reference added meanwhile", "experimentRun",
       [](HardDelete& t, const std::string& id) { t.add_file_ref(id + "-late", "experimentRun", id); },
       "LIFECYCLE_OWNER_CHANGED"},
      {"owner revision moved meanwhile", "experiment",
       [](HardDelete& t, const std::string& id) {
         ASSERT_EQ(t.exec("UPDATE experiments SET updated_at='moved' WHERE id='" + id + "'"), "");
       },
       "LIFECYCLE_OWNER_CHANGED"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case works on run r1 of experiment e1, the sixth on experiment e6. New owners per
    // case are needed because the rows survive each rollback.
    const std::string suffix = std::to_string(++n);
    const bool run = std::string_view(c.owner_type) == "experimentRun";
    const std::string owner = run ? "r" + suffix : "e" + suffix;
    const std::string table = run ? "experiment_runs" : "experiments";
    if (run) seed_run(owner, "e" + suffix);
    else seed_experiment(owner);
    // The token has to come first: with the change already made, the last four cases would be
    // refused at issue or get a token that fits the new state.
    const std::string token = token_for(c.owner_type, owner);
    c.inject(*this, owner);
    // Taken after the injection, because some injections add a row themselves; just what confirm
    // does should lie between the two footprints.
    const std::string before = footprint(table, owner);
    auto a = confirm(token, "op-" + suffix);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
    // The trigger must go before the next case creates another one under the same name. IF EXISTS
    // covers the cases that made none.
    ASSERT_EQ(exec("DROP TRIGGER IF EXISTS x"), "");
    EXPECT_EQ(footprint(table, owner), before);
    // The cause of the failure is gone for the trigger cases, and the token is still refused: one
    // attempt uses it up.
    EXPECT_EQ(confirm(token).value, "LIFECYCLE_PREFLIGHT_CONSUMED");
  }
}

TEST_F(HardDelete, ExpiredTokensAndReusedOperationIds) {
  seed_run();
  const std::string token = token_for("experimentRun", "r1");
  *clock_ = at_ms(lifecycle_test::issue_ms + 300001);
  // The clock stands one millisecond past the expiry. The expired token is reported as such once
  // and is spent by that, so the second try gets the other code.
  EXPECT_EQ(confirm(token).value, "LIFECYCLE_PREFLIGHT_EXPIRED");
  EXPECT_EQ(confirm(token).value, "LIFECYCLE_PREFLIGHT_CONSUMED");
  // A token that was never issued gets the same answer as a spent one.
  EXPECT_EQ(confirm("0123456789abcdef").value, "LIFECYCLE_PREFLIGHT_CONSUMED");

  // This uses up the operation id "taken". The restore then brings e1 back to life under an id of
  // its own.
  ASSERT_TRUE(mutate(db::experiments::db_soft_delete_experiment_run_metadata, "experiment", "e1", "t", "taken").ok);
  ASSERT_TRUE(mutate(db::experiments::db_restore_experiment_run_metadata, "experiment", "e1", "t", "taken-2").ok);
  // Issued at the advanced time, so it is still valid and the reused operation id is what makes
  // confirm fail.
  const std::string second = token_for("experimentRun", "r1");
  auto reused = confirm(second, "taken");
  ASSERT_FALSE(reused.ok);
  // Just the start is compared, as SQLite adds the table and column to its message.
  EXPECT_TRUE(reused.value.get<std::string>().starts_with("LIFECYCLE_TRANSACTION_FAILED: UNIQUE constraint failed"))
      << reused.value;
  // The run is still there although its removal was valid in itself: the log row belongs to the
  // same transaction, and no delete goes through without it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_runs WHERE id='r1'"), 1);
  EXPECT_EQ(confirm(second).value, "LIFECYCLE_PREFLIGHT_CONSUMED");

  // A clock before 1970 stops the command before the token is touched.
  const std::string third = token_for("experimentRun", "r1");
  *clock_ = at_ms(-1);
  auto early = confirm(third);
  EXPECT_TRUE(early.value.get<std::string>().starts_with("LIFECYCLE_TRANSACTION_FAILED: system clock: ")) << early.value;
  *clock_ = at_ms(lifecycle_test::issue_ms + 300001);
  // The clock is back at the time when this token was issued, so it has not expired, and success
  // proves that the refused attempt did not spend it.
  EXPECT_TRUE(confirm(third, "op-third").ok);
}

// Looking a token up and spending it must be one indivisible step in the store; otherwise both
// threads could find it and go on to delete.
TEST_F(HardDelete, TwoThreadsPresentingOneTokenLetExactlyOneProceed) {
  seed_run();
  const std::string token = token_for("experimentRun", "r1");
  std::atomic<int> ok{0};
  std::atomic<int> consumed{0};
  // Runs on both threads, so it records results in atomics and leaves the expectations to the main
  // thread. It captures locals by reference, which holds because both threads are joined before
  // the test ends.
  auto present = [&](const char* op) {
    auto a = confirm(token, op);
    if (a.ok) ++ok;
    else if (a.value == "LIFECYCLE_PREFLIGHT_CONSUMED") ++consumed;
  };
  std::thread first(present, "op-a");
  std::thread second(present, "op-b");
  first.join();
  second.join();
  EXPECT_EQ(ok.load(), 1);
  // Checked separately from the success, so that a loser failing for another reason, such as a
  // locked database, is not taken for the right refusal.
  EXPECT_EQ(consumed.load(), 1);
  // Different operation ids would have allowed two log rows, so a single row shows that the loser
  // wrote nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 1);
}

TEST_F(HardDelete, AFailedVerificationAfterTheCommitIsReportedAndTheRemovalStays) {
  seed_run();
  // The token is issued before the trigger is created, and the trigger changes no row until the
  // delete fires it. The census at confirm therefore still matches and the command gets as far as
  // its commit.
  const std::string token = token_for("experimentRun", "r1");
  // A row of the owner that reappears with the commit: the counts after it cannot come out right.
  ASSERT_EQ(exec("CREATE TRIGGER x AFTER DELETE ON experiment_runs BEGIN INSERT INTO file_refs (id, owner_type, "
                 "owner_id, file_type, path, title, created_at, updated_at) VALUES ('ghost', 'experimentRun', OLD.id, "
                 "'md', 'p', 't', 't', 't'); END;"),
            "");
  auto a = confirm(token, "op-v");
  // This code is unlike the transaction failures: the delete has been committed, and a caller must
  // not take it to mean that the rows are still there.
  EXPECT_EQ(a.value, "LIFECYCLE_POST_COMMIT_VERIFY_FAILED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_runs WHERE id='r1'"), 0);
  // The log row was committed with the removal, so there is a record of the delete even though the
  // command answered with an error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id='operation-log-op-v'"), 1);
}

}  // namespace

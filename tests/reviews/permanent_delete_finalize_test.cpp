// The finalization of a permanent delete: the full path with its exact rows, replays, the
// conflicts that leave every table as it was, faults at each write, races and a held lock.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "db/reviews/permanent_delete_terminal.h"
#include "reviews/permanent_delete_fixture.h"
#include "support/headless_process.h"

namespace reviews_test {
namespace {

// Drives the finalization command against a database and compares its answer with the rows it
// leaves behind. Most tests plant a review's rows, take an action through prepare and the planning
// commit with committed_action, then call pd_finalize. The plan is read from the rows present when
// the action is made, so a row planted or changed after that is something the plan does not know.
// Refusals and faults are checked by comparing snapshots of the tables taken before and after the
// call.
class PermanentFinalizeTest : public PermanentDeleteTest {
 protected:
  // Review r1 with two bindings and two file references, one of them already soft-deleted.
  void plant_review_metadata() {
    // Call this before committed_action: the plan takes its targets and their revisions from these
    // rows. The soft-deleted f2 and b2 are part of that inventory as much as the live f1 and b1.
    soft_delete_review();
    plant_file_ref("f1");
    plant_file_ref("f2", "r1", "2026-02-01T00:00:00+00:00", "literature_outline");
    plant_binding("b1", "r1", "primary", "f1");
    plant_binding("b2", "r1", "literature_outline", "f2", "2026-02-01T00:00:00+00:00");
  }
  // Equal to the default time of pd_finalize, so rows written by a call that names no time can be
  // compared with it.
  static constexpr const char* terminal = "2026-04-01T00:00:00+00:00";
};

// Follows one deletion through every table it writes, then through a replay, and last through
// changes made after completion. The parts share one action, so their order matters.
TEST_F(PermanentFinalizeTest, RemovesTheMetadataAndKeepsTheFiles) {
  plant_review_metadata();
  // Real files at the references' paths: the deletion must not touch them.
  const auto files = root_ / "papers";
  std::filesystem::create_directories(files);
  for (const char* id : {"f1", "f2"}) {
    std::ofstream(files / (std::string(id) + ".md")) << "# " << id << "\n";
    // Setting the path raises the revision of f1 from 0 to 1. It has to happen before
    // committed_action, or the revision in the plan would be out of date and the finalization
    // would refuse it.
    exec("UPDATE file_refs SET path=?1 WHERE id=?2", {(files / (std::string(id) + ".md")).string(), std::string(id)});
  }
  struct stat before_f1 {};
  ASSERT_EQ(stat((files / "f1.md").c_str(), &before_f1), 0);
  plant_binding("x1", "other", "primary");  // another owner's binding stays
  auto action = committed_action();
  // The two leading spaces show that the time is stored as it was sent. A time of nothing but
  // white space is refused, as the input cases further down show.
  auto a = pd_finalize(action, "  " + std::string(terminal));
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string t = "  " + std::string(terminal);  // written untrimmed
  // The soft-deleted b2 and f2 are answered along with the live rows, since an earlier deletion
  // time does not take a row out of the plan.
  EXPECT_EQ(a.value["deletedBindingIds"], nlohmann::json({"b1", "b2"}));
  EXPECT_EQ(a.value["terminalFileRefIds"], nlohmann::json({"f1", "f2"}));
  EXPECT_EQ(a.value["operationLogId"], "review-lifecycle:pd1:operation-log");
  EXPECT_EQ(a.value["recycleEntryId"], entry_of("sd1"));
  EXPECT_EQ(a.value["priorSuccess"], false);
  const auto& done = a.value["action"];
  // Prepare stores revision 0, the planning commit raises it to 1 and the finalization to 2.
  EXPECT_EQ(done["revision"], 2);
  EXPECT_EQ(done["currentStage"], "completed");
  EXPECT_EQ(done["terminalResult"], "completed");
  EXPECT_EQ(done["terminalAt"], t);
  EXPECT_EQ(done["updatedAt"], t);

  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_bindings WHERE owner_id='r1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_bindings WHERE id='x1'"), 1);
  // The row helper gives column values as text, so numbers are compared as strings here and below.
  auto f1 = row("file_refs", "id='f1'", {});
  // f1 was live, so the terminal time also becomes its deletion time. f2 had a deletion time
  // already, which the last check of this group compares.
  EXPECT_EQ(f1["deleted_at"], t);
  EXPECT_EQ(f1["revision"], "2");  // 1 after its path was set above
  EXPECT_EQ(f1["permanent_delete_status"], "permanently_deleted");
  EXPECT_EQ(f1["permanent_delete_lifecycle_action_id"], "pd1");
  EXPECT_EQ(f1["permanently_deleted_at"], t);
  EXPECT_EQ(f1["updated_at"], t);
  EXPECT_EQ(row("file_refs", "id='f2'", {})["deleted_at"], "2026-02-01T00:00:00+00:00");  // kept

  auto entry = row("recycle_entries", "id=?1", {entry_of("sd1")});
  EXPECT_EQ(entry["can_restore"], "0");
  EXPECT_EQ(entry["restore_status"], "permanently_deleted");
  EXPECT_EQ(entry["cannot_restore_reason"],
            "Review metadata was permanently deleted from Vorlix; physical files were preserved.");
  EXPECT_EQ(entry["terminal_lifecycle_action_id"], "pd1");
  EXPECT_EQ(entry["terminal_at"], t);
  // The plan expected the entry at revision 0; the one terminal update raises it to 1.
  EXPECT_EQ(entry["revision"], "1");

  auto log = row("operation_logs", "lifecycle_action_id='pd1'", {});
  EXPECT_EQ(log["id"], "review-lifecycle:pd1:operation-log");
  EXPECT_EQ(log["operation_type"], "permanently_delete");
  EXPECT_EQ(log["risk_level"], "high");
  // A fixed text stands where the review's title would be, so the log row identifies the review by
  // its id alone. The comparison is on the exact text, so key order and spacing count as well.
  EXPECT_EQ(log["target"], R"({"entityId":"r1","entityType":"review","title":"[permanently deleted Review]"})");
  // The confirmation time comes from prepare_input, not from the terminal time, and the digest is
  // the one stored with the action.
  EXPECT_EQ(log["confirmation"], R"({"confirmedAt":"2026-03-01T08:00:00+00:00","impactDigest":")" +
                                     action["impactDigest"].get<std::string>() +
                                     R"(","impactPlanVersion":1,"lifecycleActionId":"pd1"})");
  // The summary is the plan's canonical text byte for byte, so the digest in the confirmation can
  // be recomputed from the same row.
  EXPECT_EQ(log["impact_summary"], action["impactPlanJson"]);
  EXPECT_EQ(log["recycle_entry_id"], entry_of("sd1"));
  EXPECT_EQ(log["actor_label"], "Vorlix user");
  EXPECT_EQ(log["refresh_keys"],
            R"(["review.changed","reviewContext.changed","operationLog.changed","recycleBin.changed"])");
  EXPECT_EQ(log["created_at"], t);
  EXPECT_EQ(log["effect_type"], "review_permanent_delete_operation_log");

  struct stat after_f1 {};
  ASSERT_EQ(stat((files / "f1.md").c_str(), &after_f1), 0);
  // Seconds and nanoseconds are both compared: a rewrite within the same second would show up in
  // the nanoseconds alone.
  EXPECT_EQ(after_f1.st_mtim.tv_nsec, before_f1.st_mtim.tv_nsec);
  EXPECT_EQ(after_f1.st_mtim.tv_sec, before_f1.st_mtim.tv_sec);
  std::ifstream in(files / "f2.md");
  // The empty braces make the end-of-stream iterator, so the whole file is read and compared.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# f2\n");

  // A repeat, with another time and revision, answers the stored outcome and writes nothing.
  const auto settled = snapshot();
  auto again = action;
  // The stored revision is 2 and the first call named 1, so 17 matches neither. A completed action
  // is answered without comparing the revision.
  again["revision"] = 17;
  auto replay = pd_finalize(again, "2030-01-01T00:00:00+00:00");
  ASSERT_TRUE(replay.ok) << replay.value.dump();
  auto expected = a.value;
  // The flag is the one difference between the first answer and a replay; the stored terminal time
  // is answered, not the 2030 one.
  expected["priorSuccess"] = true;
  EXPECT_EQ(replay.value, expected);
  EXPECT_EQ(snapshot(), settled);
  // A replay still has to name the right digest. Upper-case hex passes the check of the form but
  // differs from the stored lower-case text, so it ends as a conflict.
  auto upper = action;
  upper["impactDigest"] = core::sha256_hex_upper(action["impactPlanJson"].get<std::string>());
  expect_error(pd_finalize(upper), "review_permanent_delete_impact_digest_conflict");
  // Prepare's replay meets the terminal entry before it looks for the stored action.
  expect_error(pd_prepare(prepare_input(plan_for("pd1"))), "recycle_entry_conflict");
  // The planning commit of a completed action is a conflict.
  expect_error(pd_commit(done), "review_permanent_delete_planning_cas_conflict");

  // Later changes to the review's rows break the terminal readback, each at its own step.
  plant_file_ref("f3");
  // None of the changes from here on is undone, and yet the error changes each time. That shows
  // the order of the readback: unplanned bindings first, then the planned file references, then
  // unplanned file references. Changing the order of these three steps would make one change hide
  // the next.
  expect_error(pd_finalize(action), "review_permanent_delete_unplanned_file_ref_conflict");
  exec("UPDATE file_refs SET title='Renamed' WHERE id='f1'");  // allowed, and raises its revision
  expect_error(pd_finalize(action), "review_permanent_delete_file_ref_terminal_readback_conflict");
  plant_binding("b3", "r1", "dedicated_notes");
  expect_error(pd_finalize(action), "review_permanent_delete_unplanned_binding_conflict");
}

// Empty target lists are a valid plan: the answer carries empty arrays, not null, and the log row
// is written all the same.
TEST_F(PermanentFinalizeTest, ReviewWithoutMetadataCompletes) {
  soft_delete_review();
  auto action = committed_action();
  auto a = pd_finalize(action);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["deletedBindingIds"], nlohmann::json::array());
  EXPECT_EQ(a.value["terminalFileRefIds"], nlohmann::json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE effect_type='review_permanent_delete_operation_log'"), 1);
}

// A starting state planted as rows: a recycle entry that has moved on to revision 2 before the
// plan was made, and a review with one file reference and no binding.
TEST_F(PermanentFinalizeTest, PlantedRecycleEntryAtALaterRevision) {
  // The entry's deletion time has to equal the one plan_for puts in the plan, because finalization
  // refuses an entry with another time.
  exec("INSERT INTO recycle_entries(id,entity_type,entity_id,title,module,entity_deleted_at,deleted_by,can_restore,"
       "restore_status,created_at,updated_at,created_by_lifecycle_action_id,revision) VALUES ('entry-9','review','r9',"
       "'T','review',?1,'user',1,'not_started','t','t','del-9',2)",
       {std::string(deleted_at)});
  plant_file_ref("f9", "r9");
  auto plan = plan_for("pd9", "r9", "del-9");
  // plan_for derives the entry id from the delete id and assumes revision 0. Both are replaced
  // before prepare_input runs, since that copies them into the input and builds the recycle effect
  // id from the entry id.
  plan["exactRecycleEntryId"] = "entry-9";
  plan["expectedRecycleEntryRevision"] = 2;
  auto input = prepare_input(plan);
  auto prepared = ok(pd_prepare(input));
  EXPECT_EQ(prepared["expectedRecycleEntryRevision"], 2);
  EXPECT_EQ(prepared["recycleTerminalEffectId"], "review-lifecycle:pd9:recycle-terminal:entry-9");
  auto done = pd_finalize(ok(pd_commit(prepared)));
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value["terminalFileRefIds"], nlohmann::json({"f9"}));
  // The revision goes up by one from the planned 2 to 3; it is not set to a fixed value.
  EXPECT_EQ(row("recycle_entries", "id='entry-9'", {})["revision"], "3");
  EXPECT_EQ(row("file_refs", "id='f9'", {})["deleted_at"], terminal);
}

// Sends requests that differ from a well-formed one in a single member, first against an action
// that is merely prepared and then against a committed one with an old revision.
TEST_F(PermanentFinalizeTest, InputAndStageRefusals) {
  plant_review_metadata();
  auto prepared = ok(pd_prepare(prepare_input(plan_for("pd1"))));
  const char* invalid = "review_permanent_delete_finalization_input_invalid";
  const std::string upper = core::sha256_hex_upper(prepared["impactPlanJson"].get<std::string>());
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* error;
  };
  // The action is still prepared, so a request that got through the earlier checks would end in
  // the stage conflict. The other errors therefore show what is checked before the stage: the form
  // of the input, the existence of the action, and the digest. The digest cases cover a wrong
  // length (63 characters), a character that is not hex (64 times g) and a well-formed text that
  // does not match.
  const std::vector<Case> cases = {
      {"lifecycleActionId", std::string(241, 'a'), invalid},
      {"expectedRevision", -1, invalid},
      {"terminalAt", " \t", invalid},
      {"impactDigest", std::string(63, 'a'), invalid},
      {"impactDigest", std::string(64, 'g'), invalid},
      {"lifecycleActionId", "nope", "review_lifecycle_action_not_found"},
      {"impactDigest", upper, "review_permanent_delete_impact_digest_conflict"},
      {"expectedRevision", 0, "review_permanent_delete_finalization_stage_conflict"},  // not committed yet
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    nlohmann::json in{{"lifecycleActionId", "pd1"}, {"expectedRevision", 0}, {"impactDigest", prepared["impactDigest"]},
                      {"terminalAt", terminal}};
    // Replaces one member of the request. For the last case the value 0 is already there, so the
    // request goes out unaltered.
    in[c.key] = c.value;
    expect_error(call(db::reviews::finalize_review_permanent_delete_metadata_command, in), c.error,
                 std::string(c.key) + "=" + c.value.dump());
  }
  auto committed = ok(pd_commit(prepared));
  auto stale = committed;
  // The commit raised the revision to 1, so 0 is out of date. A wrong revision and a wrong stage
  // give the same error.
  stale["revision"] = 0;
  expect_error(pd_finalize(stale), "review_permanent_delete_finalization_stage_conflict");
  auto after_commit = snapshot();
  // Compared with the snapshot from before the commit: recording the planning commit leaves the
  // bindings and file references alone.
  EXPECT_EQ(after_commit["manuscript_bindings"], before["manuscript_bindings"]);
  EXPECT_EQ(after_commit["file_refs"], before["file_refs"]);
}

// Each conflict is found inside the transaction; the tables stay byte-identical and the action
// can still be finalized once the live state is put back.
TEST_F(PermanentFinalizeTest, ConflictsChangeNothing) {
  plant_review_metadata();
  auto action = committed_action();
  struct Case {
    const char* name;
    const char* change;
    // Null for the last case, whose change stays in place. A case added after it would start from
    // a conflicting row.
    const char* undo;
    const char* error;
  };
  // The cases share one error text, so a change that was not fully undone would make the next case
  // pass for the wrong reason. That is why the undo of b1 also sets its revision back to 0, and
  // why the entry's deletion time is restored to exactly the fixture's deleted_at.
  const std::vector<Case> cases = {
      {"an unplanned binding", "INSERT INTO manuscript_bindings(id,owner_type,owner_id,manuscript_channel,created_at,"
                               "updated_at) VALUES ('b3','review','r1','dedicated_notes','t','t')",
       "DELETE FROM manuscript_bindings WHERE id='b3'", "metadata_plan_conflict"},
      {"a planned binding moved on", "UPDATE manuscript_bindings SET updated_at='t1' WHERE id='b1'",
       "UPDATE manuscript_bindings SET updated_at='t0',revision=0 WHERE id='b1'", "metadata_plan_conflict"},
      {"another owner's active binding on a planned file reference",
       "INSERT INTO manuscript_bindings(id,owner_type,owner_id,manuscript_channel,current_file_ref_id,created_at,"
       "updated_at) VALUES ('x1','literature','l1','primary','f2','t','t')",
       "DELETE FROM manuscript_bindings WHERE id='x1'", "metadata_plan_conflict"},
      {"recycle entry moved on", "UPDATE recycle_entries SET revision=1", "UPDATE recycle_entries SET revision=0",
       "metadata_plan_conflict"},
      {"recycle entry no longer restorable", "UPDATE recycle_entries SET can_restore=0",
       "UPDATE recycle_entries SET can_restore=1", "metadata_plan_conflict"},
      {"recycle entry with another deletion time", "UPDATE recycle_entries SET entity_deleted_at='x'",
       "UPDATE recycle_entries SET entity_deleted_at='2026-02-01T00:00:00.000Z'", "metadata_plan_conflict"},
      {"a planned file reference gone terminal elsewhere",
       "UPDATE file_refs SET deleted_at='t',permanent_delete_status='permanently_deleted',"
       "permanent_delete_lifecycle_action_id='zz',permanently_deleted_at='t' WHERE id='f2'",
       nullptr, "metadata_plan_conflict"},
  };
  for (const auto& c : cases) {
    exec(c.change);
    // Taken after the change, so the comparison covers what the refused call did and not the
    // change itself.
    const auto before = snapshot();
    expect_error(pd_finalize(action), c.error, c.name);
    EXPECT_EQ(snapshot(), before) << c.name;
    if (c.undo) exec(c.undo);
  }
}

// Makes the writes of the finalization fail one after another, each through a trigger, and checks
// that the writes before the fault are gone too.
TEST_F(PermanentFinalizeTest, AFaultAtEachWriteRollsEverythingBack) {
  plant_review_metadata();
  auto action = committed_action();
  struct Case {
    // The part of a CREATE TRIGGER statement between the name and the body: the timing, the table
    // and an optional condition.
    const char* trigger;
    const char* error;
  };
  // b2 and f2 stand second in their target lists. With the targets handled in list order, b1 or f1
  // has already been changed when the fault comes, so the rollback has something to undo.
  const std::vector<Case> cases = {
      {"BEFORE DELETE ON manuscript_bindings WHEN OLD.id='b2'", "review_permanent_delete_binding_delete_failed: INJECTED"},
      {"BEFORE UPDATE ON file_refs WHEN NEW.id='f2' AND NEW.permanent_delete_status IS NOT NULL",
       "review_permanent_delete_file_ref_terminalization_failed: INJECTED"},
      {"BEFORE INSERT ON operation_logs", "review_permanent_delete_operation_log_insert_failed: INJECTED"},
      {"BEFORE UPDATE ON recycle_entries", "review_permanent_delete_recycle_terminal_failed: INJECTED"},
      {"BEFORE UPDATE ON review_lifecycle_actions", "review_permanent_delete_action_completion_failed: INJECTED"},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    // In SQLite, ABORT takes back the failing statement and leaves the transaction open with its
    // earlier writes. The unchanged snapshot therefore depends on the command rolling back the
    // whole transaction.
    exec(std::string("CREATE TRIGGER injected_fault ") + c.trigger + " BEGIN SELECT RAISE(ABORT,'INJECTED'); END");
    expect_error(pd_finalize(action), c.error, c.trigger);
    // Dropped in every round, because the next one creates a trigger of the same name.
    exec("DROP TRIGGER injected_fault");
    EXPECT_EQ(snapshot(), before) << c.trigger;
  }
  // A guard of the schema reaches the caller the same way.
  exec("CREATE TRIGGER injected_fault BEFORE UPDATE ON file_refs WHEN NEW.id='f1' AND NEW.permanent_delete_status IS "
       "NOT NULL BEGIN SELECT RAISE(ABORT,'FILE_REF_ACTIVE_BINDING_CONFLICT'); END");
  // The caller gets the prefix of the failed write followed by the text the trigger raised.
  expect_error(pd_finalize(action),
               "review_permanent_delete_file_ref_terminalization_failed: FILE_REF_ACTIVE_BINDING_CONFLICT");
  exec("DROP TRIGGER injected_fault");
  EXPECT_EQ(snapshot(), before);
  // After six failed attempts the same action, with the same revision, still completes.
  ASSERT_TRUE(pd_finalize(action).ok);
}

// The planted row has the id that the finalization derives from the action id. The answer is an
// identity conflict and not a failed insert, so the row is found and compared before anything is
// inserted.
TEST_F(PermanentFinalizeTest, OperationLogIsRecordedOnceAndMustBeIdentical) {
  plant_review_metadata();
  auto action = committed_action();
  // A planted row for the action with another summary is a conflict, not a second row.
  exec("INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,actor_id,"
       "actor_label,created_at,updated_at,lifecycle_action_id,effect_type) VALUES ('review-lifecycle:pd1:operation-log',"
       "'permanently_delete','user','review','success','high','{}','Other','user','Vorlix user','t','t','pd1',"
       "'review_permanent_delete_operation_log')");
  const auto before = snapshot();
  expect_error(pd_finalize(action), "review_permanent_delete_operation_log_identity_conflict");
  EXPECT_EQ(snapshot(), before);
}

// Checks the number parser alone, without a database. It is looser than the plan check: 007 parses
// to 7 here, while prepare refuses a target revision written as 00.
TEST(PermanentDeleteTargetRevision, ParsesSignedDecimalsNotBelowZero) {
  struct Case {
    const char* text;
    // Empty where the text has to be refused.
    std::optional<std::int64_t> value;
  };
  // The limits are on both sides: -0 is accepted because its value is 0 while -1 is not, and the
  // largest 64-bit value passes while the next one up is refused instead of wrapping.
  const std::vector<Case> cases = {
      {"5", 5}, {"+5", 5}, {"-0", 0}, {"007", 7}, {"9223372036854775807", INT64_MAX},
      {"-1", {}}, {"", {}}, {" 5", {}}, {"5.0", {}}, {"+", {}}, {"-", {}}, {"+-5", {}}, {"9223372036854775808", {}},
  };
  for (const auto& c : cases) {
    auto r = db::reviews::parse_permanent_delete_target_revision(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      EXPECT_EQ(r, std::unexpected(std::string("review_permanent_delete_target_revision_invalid"))) << c.text;
    }
  }
}

// Two finalizations at once: the write lock makes one complete and the other answer the
// completed state. A writer holding the lock makes each writer fail at its begin, not hang.
TEST_F(PermanentFinalizeTest, ConcurrentCallsAndAHeldLock) {
  plant_review_metadata();
  auto action = committed_action();
  auto finalize = [&] { return pd_finalize(action); };
  auto one = std::async(std::launch::async, finalize);
  auto two = std::async(std::launch::async, finalize);
  auto a = one.get(), b = two.get();
  ASSERT_TRUE(a.ok && b.ok) << a.value.dump() << b.value.dump();
  // Which call wins is left open; exactly one of them may report an earlier success.
  EXPECT_NE(a.value["priorSuccess"], b.value["priorSuccess"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE lifecycle_action_id='pd1'"), 1);

  soft_delete_review("r2", "sd2");
  // Prepared before the lock is taken, because preparing writes to the database as well.
  auto prepared = ok(pd_prepare(prepare_input(plan_for("pd2", "r2", "sd2"))));
  auto holder = connect();
  // An immediate transaction takes SQLite's write lock at once and still lets other connections
  // read. That is why plan_for can read the inventory for pd3 while the lock is held.
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE;").has_value());
  // r3 was not soft-deleted in this test. That does not matter, since the call fails at its begin,
  // before it looks at any row.
  auto p = std::async(std::launch::async, [&] { return pd_prepare(prepare_input(plan_for("pd3", "r3", "sd3"))); });
  auto c = std::async(std::launch::async, [&] { return pd_commit(prepared); });
  auto f = std::async(std::launch::async, [&] { return pd_finalize(action); });
  auto locked = [](const Answer& x, const std::string& prefix) {
    EXPECT_FALSE(x.ok);
    EXPECT_EQ(x.value, prefix + "database is locked") << x.value;
  };
  locked(p.get(), "permanent_action_prepare_begin_failed: ");
  // The planning commit passes on the database's message without a prefix, unlike the other two.
  locked(c.get(), "");
  locked(f.get(), "review_permanent_delete_finalization_begin_failed: ");
  // Released after the three answers are in; an earlier rollback could let a waiting call through.
  ASSERT_TRUE(holder.execute_batch("ROLLBACK;").has_value());
}

// A process killed at any moment of a finalization leaves either nothing changed or the whole
// deletion, and a later call answers accordingly.
TEST_F(PermanentFinalizeTest, KilledDuringFinalizationLandsWholeOrNotAtAll) {
  // Delays from at once to past the end of the command, with some jitter.
  std::mt19937 random(4242);
  // The delay of a round is 40000 times its number plus up to 20000: round 0 gets 0 to 20000 and
  // round 5 gets 200000 to 220000. The ranges do not overlap, so the kills are spread over the
  // run.
  std::uniform_int_distribution<int> jitter(0, 20000);
  int applied = 0, not_applied = 0;
  for (int round = 0; round < 6; ++round) {
    // Every round has its own review, delete and action ids, so the completed rows of earlier
    // rounds do not get in its way.
    const std::string n = std::to_string(round), review = "r" + n;
    SCOPED_TRACE(review);
    soft_delete_review(review, "sd" + n);
    plant_file_ref(review + "-f1", review);
    plant_file_ref(review + "-f2", review);
    plant_binding(review + "-b1", review, "primary", (review + "-f1").c_str());
    auto action = committed_action("pd" + n, review, "sd" + n);
    const auto before = snapshot();
    // The same members that pd_finalize sends, so the call after the kill repeats the killed
    // request.
    const nlohmann::json input{{"lifecycleActionId", action["lifecycleActionId"]},
                               {"expectedRevision", action["revision"]},
                               {"impactDigest", action["impactDigest"]},
                               {"terminalAt", terminal}};
    // The request goes to a separate process working on the same root directory, so that it can be
    // killed while the test lives on.
    test_support::send_and_kill_headless(
        root_, nlohmann::json{{"id", 1}, {"cmd", "finalize_review_permanent_delete_metadata"}, {"payload", {{"input", input}}}}.dump(),
        round * 40000 + jitter(random));
    auto stored = ok(run(db::reviews::readback_review_permanent_delete_action_command,
                         {{"lifecycleActionId", action["lifecycleActionId"]}}));
    const bool landed = stored["action"]["currentStage"] == "completed";
    // Unchanged tables are the proof for a kill before the commit. For a deletion that landed, the
    // replay below does the checking, because it refuses when the stored rows do not match the
    // completed state.
    if (!landed) {
      const auto now = snapshot();
      for (const char* table : {"manuscript_bindings", "file_refs", "recycle_entries", "operation_logs",
                                "review_lifecycle_actions"})
        EXPECT_EQ(now[table], before[table]) << table;
    }
    auto after = pd_finalize(action);
    ASSERT_TRUE(after.ok) << after.value.dump();
    // A finalization that landed makes this call a replay; otherwise this call does the work
    // itself.
    EXPECT_EQ(after.value["priorSuccess"], landed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_bindings WHERE owner_id='" + review + "'"), 0);
    // The conditional picks one of the two counters, and that one is incremented.
    ++(landed ? applied : not_applied);
  }
  // The counts go into the test report and are not asserted, since how many kills come too late
  // depends on the speed of the machine.
  RecordProperty("killed_finalizations_applied", applied);
  RecordProperty("killed_finalizations_not_applied", not_applied);
}

}  // namespace
}  // namespace reviews_test

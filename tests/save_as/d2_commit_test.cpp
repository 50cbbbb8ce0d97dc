// The producer's atomic D2 commit: outcomes, replay, fences and the one audit event.
#include "save_as/d2_fixture.h"

#include "db/save_as/save_as.h"

namespace d2_test {
namespace {

namespace sa = db::save_as;

// Drives the atomic commit command against a real database and checks both the answer and the
// stored rows. A test inserts one operation row, reads it back as the caller's expectation, sends
// the commit, then compares the JSON answer with the tables. Refusals and replays are checked by
// comparing a snapshot taken just before the call with one taken after it, so a stray write shows
// up in either case. The expectation has to match the stored revision, so tests either reread it
// before sending or keep an old one on purpose.
class D2CommitTest : public D2Test {
 protected:
  // Takes the expectation from the caller, so that a test can send an outdated or altered one.
  Answer commit(records_test::TestShell& process, const std::string& id, nlohmann::json expected) {
    return in_process(process, sa::atomic_commit_save_as_d2_command,
                      {{"input", {{"operationId", id}, {"expected", expected}}}});
  }
  // Rereads the row on each call, so the expectation is current even after an earlier commit
  // changed the row.
  Answer commit(const std::string& id) { return commit(producer_shell_, id, expectation(id)); }
  std::int64_t events(const std::string& id) {
    return count("SELECT COUNT(*) FROM save_as_reconciliation_audit_events WHERE operation_id=?1", {id});
  }
};

TEST_F(D2CommitTest, FirstCommitRegistersTheTargetAndReplayWritesNothing) {
  insert_operation(operation_row("op1"));
  // Kept from before the commit, at revision 3, to serve as the outdated expectation further down.
  const nlohmann::json before = expectation("op1");
  auto first = commit("op1");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["state"], "created");
  const auto& op = first.value["operation"];
  EXPECT_EQ(op["stage"], "d2_confirmed");
  EXPECT_EQ(op["d2CommitState"], "confirmed");
  EXPECT_EQ(op["reconciliationState"], "resolved");
  // The row starts at revision 3 and fence 2; one commit raises both by one, giving 4 here and 3
  // for the fence.
  EXPECT_EQ(op["revision"], 4);
  EXPECT_EQ(op["commitFenceRevision"], 3);
  EXPECT_EQ(op["targetFileRefId"], "save-as-d2-op1");
  const auto& ref = first.value["fileRef"];
  // The readback revision is the file reference's own updatedAt, which ties the operation to the
  // exact version of the row it registered.
  EXPECT_EQ(op["d2ReadbackRevision"], ref["updatedAt"]);
  EXPECT_EQ(ref["title"], ref["path"]);
  EXPECT_EQ(ref["fileType"], "markdown");
  EXPECT_EQ(ref["source"], "system");
  EXPECT_EQ(ref["schemaVersion"], 2);
  EXPECT_EQ(ref["customFields"], nlohmann::json::array());
  EXPECT_EQ(ref["candidateRequestId"], "op1:1");
  EXPECT_EQ(ref["createdAt"], ref["updatedAt"]);
  EXPECT_EQ(ref["candidateOccurredAt"], ref["updatedAt"]);
  EXPECT_EQ(events("op1"), 1);
  // The number in the event id is the new fence revision 3, not the operation revision 4.
  EXPECT_EQ(column("save_as_reconciliation_audit_events", "event_id", "operation_id", "op1"),
            "save-as:op1:3:d2_atomic_commit_confirmed");

  // The stored row is now at revision 4, so the expectation at revision 3 is refused, even though
  // the same producer already committed this operation.
  auto stale = commit(producer_shell_, "op1", before);
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["code"], "SAVE_AS_OPERATION_REVISION_CONFLICT");
  // Taken after the refusal and before the replay, so the comparison below covers the replay
  // alone.
  const auto snap = snapshot();
  auto replay = commit("op1");
  ASSERT_TRUE(replay.ok) << replay.value.dump();
  EXPECT_EQ(replay.value["state"], "reconciled");
  EXPECT_EQ(replay.value["operation"], op);
  EXPECT_EQ(snapshot(), snap);
}

// The earlier row has its own id and the title "Earlier", where a created one uses its path as
// title, so neither has to match for reuse. The readback revision is that row's 08:30 timestamp,
// which shows that the reused row was not touched.
TEST_F(D2CommitTest, AnExactEarlierRowIsReused) {
  insert_operation(operation_row("op1"));
  insert_row("file_refs", target_file_ref_row("fr-earlier", "op1"));
  auto r = commit("op1");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["state"], "reused");
  EXPECT_EQ(r.value["operation"]["targetFileRefId"], "fr-earlier");
  EXPECT_EQ(r.value["operation"]["d2ReadbackRevision"], "2026-01-01T08:30:00.000Z");
}

// Every case starts from the same fresh operation and spoils one thing, so the code and reason can
// be put down to that one change.
TEST_F(D2CommitTest, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(D2CommitTest&)> arrange;
    std::string code, reason;
  };
  const std::vector<Case> cases = {
      {"soft-deleted target row",
       [](D2CommitTest& t) {
         auto row = t.target_file_ref_row("fr-old", "op1");
         row["deleted_at"] = "2026-01-01T08:45:00.000Z";
         t.insert_row("file_refs", row);
       },
       "D2_UNKNOWN_FILE_REF_CONFLICT", "target FileRef identity exists with a non-exact contract"},
      {"other location mode",
       [](D2CommitTest& t) {
         auto row = t.target_file_ref_row("fr-old", "op1");
         row["location_mode"] = "managed";
         t.insert_row("file_refs", row);
       },
       "D2_UNKNOWN_FILE_REF_CONFLICT", "target FileRef identity exists with a non-exact contract"},
      {"id taken elsewhere",
       [](D2CommitTest& t) {
         // This row holds the id that the commit gives to a new reference, but under another path
         // identity. The conflict therefore belongs to the registration and not to the target's
         // identity, hence the different reason.
         auto row = t.target_file_ref_row("save-as-d2-op1", "op1");
         row["path_identity_key"] = "/elsewhere.md";
         t.insert_row("file_refs", row);
       },
       "D2_UNKNOWN_FILE_REF_CONFLICT", "target FileRef registration conflicted with durable identity"},
      {"upper-case identity hash",
       [](D2CommitTest& t) {
         // Only a writer that bypasses the table's CHECK could store it; D2 still refuses it.
         auto conn = t.connect();
         ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints=1; UPDATE manuscript_save_as_operations "
                                        "SET d1_physical_identity_hash=upper(d1_physical_identity_hash);"));
       },
       "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH", "normal D2 commit requires exact confirmed D1 proof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM file_refs");
    exec("DELETE FROM manuscript_save_as_operations");
    insert_operation(operation_row("op1"));
    c.arrange(*this);
    // Taken after the arrangement, so that the arranged rows don't count as changes made by the
    // commit.
    const auto snap = snapshot();
    auto r = commit("op1");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], c.code);
    EXPECT_EQ(r.value["reason"], c.reason);
    EXPECT_EQ(r.value["mustReread"], true);
    EXPECT_EQ(snapshot(), snap);
  }
}

// The two operations fail for different causes, op1 by its proof and op2 by its stage, yet both
// get the same code and expected state.
TEST_F(D2CommitTest, ProofAndStageRefusalsNameTheExpectedStage) {
  auto zero_generation = operation_row("op1");
  // Stored as NULL: op1 is in the right stage, but its proof is incomplete.
  zero_generation["d1_proof_generation"] = nullptr;
  auto unknown = operation_row("op2", "d2_commit_unknown");
  insert_operation(zero_generation);
  insert_operation(unknown);
  for (const std::string id : {"op1", "op2"}) {
    SCOPED_TRACE(id);
    auto r = commit(id);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH");
    EXPECT_EQ(r.value["category"], "validation");
    EXPECT_EQ(r.value["expectedState"], "d1_confirmed");
  }
  EXPECT_EQ(column("manuscript_save_as_operations", "stage", "operation_id", "op2"), "d2_commit_unknown");
}

TEST_F(D2CommitTest, OnlyTheProducerCommitsAndAContainedProducerIsFenced) {
  insert_operation(operation_row("op1"));
  // The expectation is current, so the process generation is the one thing wrong with this call.
  auto other = commit(successor_shell_, "op1", expectation("op1"));
  ASSERT_FALSE(other.ok);
  EXPECT_EQ(other.value["code"], "D2_UNKNOWN_STALE_PERMIT");
  EXPECT_EQ(other.value["expectedState"], producer);
  EXPECT_EQ(other.value["actualState"], successor);

  insert_operation(operation_row("op2", "d2_reconciliation_contained"));
  nlohmann::json stale = expectation("op2");
  // Revision 0 is outdated as well. The late-writer code in the answer shows that containment is
  // reported ahead of a revision conflict.
  stale["revision"] = 0;
  auto late = commit(producer_shell_, "op2", stale);
  ASSERT_FALSE(late.ok);
  EXPECT_EQ(late.value["code"], "D2_UNKNOWN_LATE_WRITER_REJECTED");
  // The state text reads stage/D1 state/D2 state/reconciliation state@revision. It shows the
  // stored revision 3, not the 0 that was sent.
  EXPECT_EQ(late.value["actualState"], "d2_reconciliation_contained/confirmed/unknown/pending@3");
}

// A replay checks the registered reference again instead of trusting the confirmed stage, and
// names its id when it no longer fits.
TEST_F(D2CommitTest, ReplayOfAFileRefThatMovedIsRefused) {
  insert_operation(operation_row("op1"));
  ASSERT_TRUE(commit("op1").ok);
  exec("UPDATE file_refs SET deleted_at='2026-01-02T00:00:00.000Z' WHERE id='save-as-d2-op1'");
  auto r = commit("op1");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "D2_UNKNOWN_FILE_REF_CONFLICT");
  EXPECT_EQ(r.value["actualState"], "save-as-d2-op1");
}

TEST_F(D2CommitTest, AnExistingEventIdKeepsTheOlderEvent) {
  insert_operation(operation_row("op1"));
  // The id is the one the commit will build: the fence goes from 2 to 3. The actor "older" marks
  // this row, so an overwrite would be noticed.
  exec("INSERT INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type, resulting_fence_revision, "
       "actor_process_generation, created_at) VALUES ('save-as:op1:3:d2_atomic_commit_confirmed','op1',"
       "'d2_atomic_commit_confirmed',3,'older','2026-01-01T00:00:00.000Z')");
  auto r = commit("op1");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(events("op1"), 1);
  EXPECT_EQ(column("save_as_reconciliation_audit_events", "actor_process_generation", "operation_id", "op1"), "older");
}

}  // namespace
}  // namespace d2_test

// Containment of an interrupted finalization, its listing and its reconciliation.
#include "save_as/finalization_fixture.h"

namespace save_as_test {
namespace {

using Containment = FinalizationTest;

// Checks how a finalization left by a dead process is contained, listed and finally reconciled
// while its target is kept. The tests seed an operation, bring it to presentation, then send the
// inputs built here, whose default revisions 6, 0 and 2 are those of a freshly presented
// operation. Containment moves the operation and its custody but leaves the finalization row as it
// was; reconciliation then settles that row. Operations with the running process's generation
// answer null, whereas broken guards answer a code and change nothing.
nlohmann::json contain_input(const std::string& id, std::int64_t op_rev = 6, std::int64_t fin_rev = 0,
                             std::int64_t custody_rev = 2) {
  return {{"operationId", id}, {"expectedOperationRevision", op_rev}, {"expectedFinalizationRevision", fin_rev},
          {"expectedCustodyRevision", custody_rev}, {"receiptId", "receipt-" + id}};
}

// The defaults are the revisions after containment: it raises the operation from 6 to 7 and the
// custody from 2 to 3, while the finalization stays at 0. The remaining fields repeat the identity
// that seed_operation wrote, so a test can spoil one of them at a time.
nlohmann::json reconcile_input(const std::string& id, std::int64_t op_rev = 7, std::int64_t custody_rev = 3) {
  return {{"operationId", id},
          {"expectedOperationRevision", op_rev},
          {"expectedFinalizationRevision", 0},
          {"expectedCustodyRevision", custody_rev},
          {"receiptId", "receipt-" + id},
          {"ownerType", "experiment"},
          {"ownerId", "owner-1"},
          {"channel", "primary"},
          {"sourceFileRefId", "source-ref"},
          {"targetFileRefId", "target-ref-" + id},
          {"targetPathIdentityKey", "key:target:" + id}};
}

TEST_F(Containment, ContainsOnlyAnotherProcessesOperationAndReplays) {
  seed_operation("own", running_generation);
  presented_by("own", running_generation);
  // An operation of the running process is no error: the call succeeds with null and the stage
  // stays.
  EXPECT_TRUE(ok(call(cmd::contain_interrupted_save_as_finalization_command, contain_input("own"))).is_null());
  EXPECT_EQ(stage("own"), "p4_presentation_pending");

  seed_operation("op1");
  auto row = presented("op1");
  auto contained = ok(call(cmd::contain_interrupted_save_as_finalization_command, contain_input("op1")));
  EXPECT_EQ(contained, row);  // the finalization row is not written
  EXPECT_EQ(text("SELECT stage || '/' || reconciliation_state || '/' || blocking_code FROM"
                 " manuscript_save_as_operations WHERE operation_id='op1'"),
            "reconciliation_blocked/blocked/SAVE_AS_OPERATION_STALE");
  // The ifnull matters: joining a NULL with || gives NULL in SQLite, and the cleared runtime
  // handle would blank the whole text.
  EXPECT_EQ(text("SELECT current_custody_authority || '/' || custody_state || '/' || ifnull(runtime_handle, 'none')"
                 " || '/' || final_close_result || '/' || revision FROM manuscript_save_as_candidate_custody"
                 " WHERE operation_id='op1'"),
            "resolved/process_generation_retired/none/process_generation_retired/3");
  // The columns are compared crosswise between the two tables, so the times of the operation and
  // of the custody must come from one clock reading.
  EXPECT_EQ(number("SELECT o.updated_at = c.resolved_at AND o.terminal_at = c.updated_at FROM"
                   " manuscript_save_as_operations o JOIN manuscript_save_as_candidate_custody c USING (operation_id)"
                   " WHERE operation_id='op1'"),
            1);
  // Revisions 0, 9 and 9 match no row; a containment already done is answered from the stored row
  // before they could count.
  EXPECT_EQ(ok(call(cmd::contain_interrupted_save_as_finalization_command, contain_input("op1", 0, 9, 9))), row);

  // Listed as interrupted until reconciled, and no longer pending.
  EXPECT_EQ(ok(run(cmd::list_interrupted_save_as_finalizations_command, {{"limit", 10}})).size(), 1u);
  EXPECT_EQ(ok(run(cmd::list_pending_save_as_finalizations_command, {{"limit", 10}})).size(), 1u);  // "own" only
  auto wrong_key = reconcile_input("op1");
  // One differing identity field is enough to refuse, and the operation must remain blocked so the
  // correct input can still settle it.
  wrong_key["targetPathIdentityKey"] = "key:elsewhere";
  EXPECT_EQ(call(cmd::reconcile_interrupted_save_as_preserving_target_command, wrong_key).value,
            "SAVE_AS_INTERRUPTED_RECONCILIATION_IDENTITY_CONFLICT");
  EXPECT_EQ(stage("op1"), "reconciliation_blocked");
  auto settled = ok(call(cmd::reconcile_interrupted_save_as_preserving_target_command, reconcile_input("op1")));
  EXPECT_EQ(settled["finalizationState"], "presentation_completed");
  EXPECT_EQ(stage("op1"), "finalization_compensated");
  // Once settled, the outdated revisions 0 and 0 no longer matter and the same row comes back.
  EXPECT_EQ(ok(call(cmd::reconcile_interrupted_save_as_preserving_target_command, reconcile_input("op1", 0, 0))), settled);
  EXPECT_TRUE(ok(run(cmd::list_interrupted_save_as_finalizations_command, {{"limit", 10}})).empty());
}

TEST_F(Containment, GuardsAnswerTheirCodesAndWriteNothing) {
  // The setup holds an UPDATE without its WHERE, which the loop adds for the row of that case. The
  // id x stands for that row too. Note that an outdated operation revision answers the revision
  // code, but an outdated custody revision answers the identity code.
  struct Case {
    const char* name;
    std::string setup;
    nlohmann::json input;
    const char* code;
  } cases[] = {
      {"stale operation revision", "", contain_input("x", 5), "SAVE_AS_INTERRUPTED_CONTAINMENT_REVISION_CONFLICT"},
      {"stale custody revision", "", contain_input("x", 6, 0, 1), "SAVE_AS_INTERRUPTED_CONTAINMENT_IDENTITY_CONFLICT"},
      {"no source reference", "UPDATE manuscript_save_as_operations SET source_file_ref_id=NULL",
       contain_input("x"), "SAVE_AS_INTERRUPTED_CONTAINMENT_IDENTITY_CONFLICT"},
      {"custody of another process",
       "UPDATE manuscript_save_as_candidate_custody SET process_generation='" + std::string(running_generation) + "'",
       contain_input("x"), "SAVE_AS_INTERRUPTED_CONTAINMENT_IDENTITY_CONFLICT"},
      {"custody already cleaned up",
       "UPDATE manuscript_save_as_candidate_custody SET current_custody_authority='resolved',"
       " custody_state='cleanup_resolved', runtime_handle=NULL, resolved_at='" + std::string(seeded_at) +
           "', final_close_result='closed'",
       contain_input("x"), "SAVE_AS_INTERRUPTED_CONTAINMENT_REVISION_CONFLICT"},
      {"unknown operation", "", contain_input("ghost"), "SAVE_AS_OPERATION_NOT_FOUND"},
  };
  int n = 0;
  // Copied by value because the loop writes the real id into the input.
  for (auto c : cases) {
    const std::string id = "op" + std::to_string(n++);
    seed_operation(id);
    presented(id);
    if (!c.setup.empty()) sql(c.setup + " WHERE operation_id='" + id + "'");
    // The ghost input keeps its own id and so names no row; the operation seeded beside it must
    // still come through unchanged.
    if (c.input["operationId"] == "x") {
      c.input["operationId"] = id;
      c.input["receiptId"] = receipt_of(id);
    }
    // Read after the setup, since one case has already moved the custody to cleanup_resolved.
    const std::string custody_before = custody_state(id);
    EXPECT_EQ(call(cmd::contain_interrupted_save_as_finalization_command, c.input).value, c.code) << c.name;
    EXPECT_EQ(stage(id), "p4_presentation_pending") << c.name;
    EXPECT_EQ(custody_state(id), custody_before) << c.name;
  }
  // A P4 outcome recorded by the running process keeps the operation out of reach.
  seed_operation("p4-here");
  // Producer and custody both carry the old generation here; the outcome alone names the running
  // process, and that is enough to answer null.
  presented_by("p4-here", old_generation, running_generation);
  EXPECT_TRUE(ok(call(cmd::contain_interrupted_save_as_finalization_command, contain_input("p4-here"))).is_null());
}

TEST_F(Containment, ReconciliationRefusesABlockedFinalization) {
  seed_operation("op1");
  // A rejected decision followed by a block also ends in reconciliation_blocked, the stage
  // containment leaves. Reconciliation must tell the two apart, and the custody revision sent is 2
  // because no containment raised it to 3.
  auto row = decided(claimed("op1"), "rejected");
  ok(call(cmd::block_save_as_finalization_command, settle_input(row)));
  EXPECT_EQ(call(cmd::reconcile_interrupted_save_as_preserving_target_command, reconcile_input("op1", 7, 2)).value,
            "SAVE_AS_INTERRUPTED_RECONCILIATION_IDENTITY_CONFLICT");
}

}  // namespace
}  // namespace save_as_test

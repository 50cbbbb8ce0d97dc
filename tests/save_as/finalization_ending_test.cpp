// Finalize, block and compensate: code precedence, replays and both rows ending together.
#include "save_as/finalization_fixture.h"

namespace save_as_test {
namespace {

using Ending = FinalizationTest;

// Drives the three commands that end a finalization and checks which of them applies in which
// state. Finalize needs an installed decision and custody with outputs_lifecycle, block needs
// custody that is still open, and compensation needs custody that is closed. A success ends the
// finalization row and the operation together, and repeating finalize or block returns the stored
// row. The guards compare revision, claim and custody, and nearly all refusals share one conflict
// code, so the tests also look at the rows.
TEST_F(Ending, FinalizeCompletesBothRowsWithOneTimeAndReplays) {
  seed_operation("op1", old_generation, "transferred", "outputs_lifecycle");
  auto row = installed("op1");
  EXPECT_EQ(call(cmd::finalize_save_as_operation_command, {{"operationId", "ghost"}, {"expectedFinalizationRevision", 0},
                                                           {"claimToken", "t"}, {"lifecycleDecisionId", "d"},
                                                           {"provisionalInstallId", "i"}}).value,
            "SAVE_AS_FINALIZATION_NOT_FOUND");
  auto done = ok(call(cmd::finalize_save_as_operation_command, finalize_input(row)));
  EXPECT_EQ(done["finalizationState"], "finalized");
  EXPECT_EQ(done["custodyAtFinalization"], "outputs_lifecycle");
  // Presentation leaves revision 0; request, claim, prepared and installed bring it to 4, and
  // finalize makes it 5.
  EXPECT_EQ(done["revision"], 5);
  EXPECT_EQ(stage("op1"), "completed");
  // The operation must carry the very times of the finalization row, as both rows end at one
  // moment.
  EXPECT_EQ(text("SELECT terminal_at FROM manuscript_save_as_operations WHERE operation_id='op1'"), done["terminalAt"]);
  EXPECT_EQ(text("SELECT updated_at FROM manuscript_save_as_operations WHERE operation_id='op1'"), done["updatedAt"]);
  // The operation was seeded at 6 and is written once by the ending.
  EXPECT_EQ(number("SELECT revision FROM manuscript_save_as_operations WHERE operation_id='op1'"), 7);
  // Besides the foreign claim token, this input still names revision 4 while the row is at 5. A
  // finalized row is answered as it stands, before either is compared.
  auto stale = finalize_input(row);
  stale["claimToken"] = "someone else";
  EXPECT_EQ(ok(call(cmd::finalize_save_as_operation_command, stale)), done);
  // The other two ending commands find the operation ended.
  EXPECT_EQ(call(cmd::block_save_as_finalization_command, settle_input(done)).value, "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
}

TEST_F(Ending, FinalizeGuardAnswersOneCodeAndChangesNothing) {
  // A case breaks exactly one condition, either in the input through change or in the database
  // through setup, so no other guard can explain the refusal.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string setup;
  } cases[] = {
      {"stale revision", [](auto& in) { in["expectedFinalizationRevision"] = 3; }, ""},
      {"wrong install id", [](auto& in) { in["provisionalInstallId"] = "install-2"; }, ""},
      {"wrong claim", [](auto& in) { in["claimToken"] = "x"; }, ""},
      {"custody still r3", [](auto&) {},
       "UPDATE manuscript_save_as_candidate_custody SET current_custody_authority='r3_authority'"},
      {"operation contained", [](auto&) {},
       "UPDATE manuscript_save_as_operations SET stage='reconciliation_blocked', reconciliation_state='blocked',"
       " blocking_code='SAVE_AS_OPERATION_STALE'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "op" + std::to_string(n++);
    seed_operation(id, old_generation, "transferred", "outputs_lifecycle");
    // Kept as the expected readback: the setups touch the custody or the operation, not the
    // finalization row.
    auto row = installed(id);
    if (!c.setup.empty()) sql(c.setup + " WHERE operation_id='" + id + "'");
    auto in = finalize_input(row);
    c.change(in);
    // Taken after the setup, because the contained case has already moved the stage and must be
    // left there.
    const std::string before = stage(id);
    EXPECT_EQ(call(cmd::finalize_save_as_operation_command, in).value, "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT") << c.name;
    EXPECT_EQ(readback(id), row) << c.name;
    EXPECT_EQ(stage(id), before) << c.name;
  }
  seed_operation("prepared-only", old_generation, "transferred", "outputs_lifecycle");
  // The prepared row already has its decision and install ids, so the input is complete; what is
  // lacking is the installed decision.
  auto prepared = decided(claimed("prepared-only"), "prepared");
  EXPECT_EQ(call(cmd::finalize_save_as_operation_command, finalize_input(prepared)).value,
            "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
}

TEST_F(Ending, BlockAndCompensationDependOnTheCustodyBeingClosed) {
  seed_operation("open");
  auto row = decided(claimed("open"), "rejected");
  // Custody still held: compensation is refused, block succeeds and replays.
  EXPECT_EQ(call(cmd::complete_save_as_finalization_compensation_command, settle_input(row)).value,
            "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  // A rejected decision with custody still held can be blocked but not compensated, since the
  // candidate has not been released.
  auto blocked = ok(call(cmd::block_save_as_finalization_command, settle_input(row)));
  EXPECT_EQ(blocked["finalizationState"], "finalization_blocked");
  EXPECT_EQ(stage("open"), "reconciliation_blocked");
  EXPECT_EQ(text("SELECT reconciliation_state || '/' || blocking_code || '/' || terminal_at FROM"
                 " manuscript_save_as_operations WHERE operation_id='open'"),
            "blocked/SAVE_AS_OPERATION_STALE/" + blocked["terminalAt"].get<std::string>());
  // The row from before the block is sent again, so its revision is outdated and only the replay
  // path can answer.
  EXPECT_EQ(ok(call(cmd::block_save_as_finalization_command, settle_input(row))), blocked);
  // Built from the blocked row with its current revision, so the refusal comes from the state and
  // not from a stale input.
  EXPECT_EQ(call(cmd::complete_save_as_finalization_compensation_command, settle_input(blocked)).value,
            "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");

  seed_operation("closed");
  row = decided(decided(claimed("closed"), "prepared"), "installed");
  // The revocation gets a decision id of its own, whereas the install id stays the default and so
  // names the same install that is being revoked.
  row = ok(call(cmd::record_save_as_revoked_decision_command, decision_input(row, receipt(row, "revoked", "revoke-c"))));
  // Closing the custody reverses the first half of the test: block is now refused and compensation
  // allowed.
  set_custody("closed", "resolved", "cleanup_resolved");
  EXPECT_EQ(call(cmd::block_save_as_finalization_command, settle_input(row)).value, "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  auto stale = settle_input(row);
  // The row stands at 5 by now, so 1 is stale; closed custody alone does not let compensation
  // through.
  stale["expectedFinalizationRevision"] = 1;
  EXPECT_EQ(call(cmd::complete_save_as_finalization_compensation_command, stale).value,
            "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  auto compensated = ok(call(cmd::complete_save_as_finalization_compensation_command, settle_input(row)));
  EXPECT_EQ(compensated["finalizationState"], "compensated");
  EXPECT_EQ(stage("closed"), "finalization_compensated");
  // A compensated operation counts as resolved and has no blocking code, unlike a blocked one.
  EXPECT_EQ(text("SELECT reconciliation_state || '/' || ifnull(blocking_code, 'none') FROM"
                 " manuscript_save_as_operations WHERE operation_id='closed'"),
            "resolved/none");
  // Even a much higher claim generation, 9 against the 1 used before, cannot reopen an ended
  // finalization.
  EXPECT_EQ(call(cmd::claim_save_as_finalization_command, claim_input(compensated, 9)).value,
            "SAVE_AS_FINALIZATION_CLAIM_CONFLICT");
}

TEST_F(Ending, AMissingOperationRowAnswersItsOwnCode) {
  seed_operation("op1");
  auto row = claimed("op1");
  // Without the foreign key the finalization row can outlive its operation.
  sql("PRAGMA foreign_keys=OFF; DELETE FROM manuscript_save_as_operations WHERE operation_id='op1'");
  EXPECT_EQ(call(cmd::block_save_as_finalization_command, settle_input(row)).value, "SAVE_AS_OPERATION_NOT_FOUND");
}

}  // namespace
}  // namespace save_as_test

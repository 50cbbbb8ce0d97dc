// Custody planning and recovery activation: the two custody writes that check the operation row
// inside one immediate transaction, with their replays.
#include "save_as/d2_fixture.h"

#include "db/save_as/custody/custody.h"
#include "db/save_as/save_as.h"

namespace d2_test {
namespace {

namespace sa = db::save_as;

// Checks which requests the two custody writes accept, which they refuse and with what code, and
// what they leave in the database. SetUp stores one operation in the stage both writes accept, and
// plan() by default sends a request that matches it. recovery() turns a receipt into the state a
// takeover expects to find, and recover() sends it. Tests change one part of a matching request or
// row and compare the code, then count rows or read the revision to show whether anything was
// written. A receipt must be planned before it can be activated or recovered.
class CustodyPlanningTest : public D2Test {
 protected:
  void SetUp() override {
    D2Test::SetUp();
    insert_operation(operation_row("op1", "r3_activation_pending"));
  }
  // The defaults match the row from SetUp, so a test that changes one argument knows which
  // mismatch caused the refusal.
  sa::CustodyResult plan(std::string consumer = "consumer-1", std::int64_t revision = 3,
                         std::string ref = "save-as-d2-op1", std::string op = "op1") {
    return sa::plan_save_as_candidate_custody(shell_, {op, revision, ref, consumer}, clock_);
  }
  // The receipt passed in decides what the request expects: built from the planned receipt it
  // expects revision 0, built from a recovered one it expects revision 1 and the recovered handle.
  sa::RecordCandidateRecoveryActivationInput recovery(const sa::SaveAsCandidateCustodyReceipt& r,
                                                      std::string handle = "recovered-1") {
    return {r.operation_id,
            r.receipt_id,
            r.revision,
            {r.owner_type, r.owner_id, r.channel},
            r.candidate_file_ref_id,
            r.runtime_handle,
            r.runtime_consumer_id,
            r.runtime_generation,
            {handle, "recovery-consumer", 9}};
  }
  sa::CustodyResult recover(const sa::RecordCandidateRecoveryActivationInput& in) {
    return sa::record_save_as_candidate_recovery_activation(shell_, in, clock_);
  }
};

TEST_F(CustodyPlanningTest, PlanningWritesOneReceiptAndReplays) {
  auto first = plan();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->revision, 0);
  EXPECT_EQ(first->receipt_version, 1);
  EXPECT_EQ(first->receipt_id.size(), 36u);
  EXPECT_EQ(first->candidate_role, "save_as_target");
  EXPECT_EQ(first->activation_authority, "r3_authority");
  EXPECT_EQ(first->current_custody_authority, "r3_authority");
  EXPECT_EQ(first->custody_state, "activation_planned");
  EXPECT_EQ(first->process_generation, producer);
  EXPECT_EQ(first->created_at, "2026-01-01T10:00:00.000Z");
  EXPECT_EQ(first->created_at, first->updated_at);
  auto again = plan();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->receipt_id, first->receipt_id);
  // Activation raises the stored receipt from revision 0 to 1, so the next plan() meets a receipt
  // that has moved on.
  ASSERT_TRUE(sa::record_save_as_candidate_activation(shell_, {{"op1", 0, first->receipt_id}, "h", 2}, clock_));
  // A replayed plan answers with the receipt as it stands now, not as it was first written, and
  // does not reset the activation.
  auto after_activation = plan();
  ASSERT_TRUE(after_activation);
  EXPECT_EQ(after_activation->custody_state, "activated_held");
  EXPECT_EQ(after_activation->revision, 1);
  // The leading space makes this another consumer, since the id is compared untrimmed, so it is
  // refused and not treated as a replay.
  EXPECT_EQ(plan(" consumer-1").error(), "SAVE_AS_CUSTODY_ALREADY_EXISTS");
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_save_as_candidate_custody"), 1);
}

TEST_F(CustodyPlanningTest, PlanningRefusals) {
  // The second operation is in another stage. Its case uses its own matching file reference, so
  // the stage is what gets refused.
  insert_operation(operation_row("op2", "p4_presentation_pending"));
  struct Case {
    std::string name;
    sa::CustodyResult result;
    std::string code;
  };
  // The plans run while this list is built, before the loop starts. The row count below therefore
  // covers all five refusals together.
  const std::vector<Case> cases = {
      {"revision one off", plan("consumer-1", 4), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH"},
      {"other file reference", plan("consumer-1", 3, "fr-other"), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH"},
      {"blank consumer", plan(" \t"), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH"},
      {"presentation stage", plan("consumer-1", 3, "save-as-d2-op2", "op2"), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH"},
      {"no operation", plan("consumer-1", 3, "x", "none"), "SAVE_AS_OPERATION_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), c.code);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_save_as_candidate_custody"), 0);
  // Only a wholly blank consumer is refused; spaces around real text are stored as given.
  auto spaced = plan(" consumer ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->runtime_consumer_id, " consumer ");
}

TEST_F(CustodyPlanningTest, RecoveryTakesCustodyOverOnceAndReplays) {
  auto planned = plan();
  ASSERT_TRUE(planned);
  auto in = recovery(*planned);
  auto taken = recover(in);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->custody_state, "transferred");
  EXPECT_EQ(taken->current_custody_authority, "shared_recovery");
  EXPECT_EQ(taken->runtime_handle, "recovered-1");
  EXPECT_EQ(taken->runtime_consumer_id, "recovery-consumer");
  EXPECT_EQ(taken->revision, 1);
  EXPECT_EQ(taken->process_generation, producer);
  // The same input still expects revision 0 although the receipt is now at 1. It passes because
  // the stored result already matches it, and the revision is not raised again.
  auto replay = recover(in);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->revision, 1);
  // The same stale expectation with another handle is not a replay, so the revision check refuses
  // it.
  EXPECT_EQ(recover(recovery(*planned, "other-handle")).error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  // Built from the receipt just taken over, this expects revision 1, so a second recovery may
  // follow the first and raise it to 2.
  auto later = recover(recovery(*taken, "recovered-2"));
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->revision, 2);
  exec("UPDATE manuscript_save_as_operations SET stage='p4_presentation_pending'");
  // This input also expects revision 0 while the receipt is at 2, yet the identity code comes
  // back: the operation row is judged before the receipt.
  EXPECT_EQ(recover(in).error(), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH");
}

TEST_F(CustodyPlanningTest, RecoveryRefusals) {
  auto planned = plan();
  ASSERT_TRUE(planned);
  auto blank = recovery(*planned, " \t");
  EXPECT_EQ(recover(blank).error(), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH");
  auto zero = recovery(*planned);
  zero.runtime.generation = 0;
  EXPECT_EQ(recover(zero).error(), "SAVE_AS_CUSTODY_STORAGE_FAILED");
  auto handle_expected = recovery(*planned);
  handle_expected.expected_runtime_handle = "h";
  EXPECT_EQ(recover(handle_expected).error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  // Only the state and authority change here. The revision stays 0 and still matches, so the
  // refusal comes from the custody state.
  exec("UPDATE manuscript_save_as_candidate_custody SET custody_state='cleanup_blocked',"
       "current_custody_authority='durable_cleanup'");
  EXPECT_EQ(recover(recovery(*planned)).error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  // The receipt is still blocked, which gave a revision conflict above. Without its file reference
  // the operation fails first, and the code changes.
  exec("UPDATE manuscript_save_as_operations SET target_file_ref_id=NULL, stage='r3_activation_pending'");
  EXPECT_EQ(recover(recovery(*planned)).error(), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH");
  // Revision 0 shows that none of the refused calls moved the receipt.
  EXPECT_EQ(column("manuscript_save_as_candidate_custody", "revision", "operation_id", "op1"), 0);
}

TEST_F(CustodyPlanningTest, CommandsAnswerJsonAndBareCodes) {
  // The input is a positional array, in the order operation id, revision, file reference,
  // consumer.
  auto planned = run(sa::plan_save_as_candidate_custody_command,
                     {{"input", nlohmann::json::array({"op1", 3, "save-as-d2-op1", "consumer-1"})}});
  ASSERT_TRUE(planned.ok) << planned.value.dump();
  EXPECT_EQ(planned.value.size(), 28u);
  // An unknown operation is a successful read with a null answer, not an error.
  auto read = run(sa::readback_save_as_candidate_custody_command, {{"operationId", "none"}});
  ASSERT_TRUE(read.ok);
  EXPECT_TRUE(read.value.is_null());
  // The receipt id is wrong as well, but the authority code is what the caller gets.
  auto refused = run(sa::transfer_save_as_candidate_custody_command,
                     {{"input", {{"operationId", "op1"}, {"expectedCustodyRevision", 0}, {"receiptId", "x"},
                                 {"nextAuthority", "resolved"}}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "SAVE_AS_CUSTODY_AUTHORITY_INVALID");
  auto malformed = run(sa::claim_save_as_candidate_cleanup_command, {{"input", {{"operationId", "op1"}}}});
  ASSERT_FALSE(malformed.ok);
  // A malformed input answers with the parser's message and not a bare code, so the test looks for
  // the part naming the field.
  EXPECT_NE(malformed.value.get<std::string>().find("missing field `expectedCustodyRevision`"), std::string::npos);
}

}  // namespace
}  // namespace d2_test

// Containment, confirmation and dismissal of an unknown D2 across three processes.
#include "save_as/d2_fixture.h"

#include <sys/stat.h>

#include <thread>

#include "db/save_as/save_as.h"

namespace d2_test {
namespace {

namespace sa = db::save_as;

// Follows an operation with an unknown D2 outcome through containment, confirmation and dismissal,
// each sent from a chosen process. Containment inspects the target file and the related rows, then
// either fences the operation with a token or settles it as a conflict. Confirmation needs that
// token and the containing process, and inspects the target again before it registers a file
// reference. Dismissal leaves the operation row alone and adds a receipt that hides the notice.
// The action id links a retry to its stored receipt, so tests reuse an id to replay and change it
// to make a new request.
class D2ContainmentTest : public D2Test {
 protected:
  // The target file matches the recorded proof, so containment succeeds unless a test spoils
  // something first.
  void SetUp() override {
    D2Test::SetUp();
    insert_operation(operation_row("op1", "d2_commit_unknown"));
    write_target("op1");
  }
  // The default action id is fixed while the expectation is reread on each call, so calling this
  // twice repeats the same action. Pass another id to make a new request.
  Answer contain(records_test::TestShell& process, const std::string& action = "contain:op1:3:2",
                 const std::string& id = "op1") {
    return in_process(process, sa::contain_unknown_save_as_d2_command,
                      {{"input", {{"operationId", id}, {"expected", expectation(id)}, {"actionId", action}}}});
  }
  // The token is a separate argument, so a test can combine a current expectation with a wrong or
  // empty token.
  Answer confirm(records_test::TestShell& process, const std::string& token, const std::string& action = "confirm:1") {
    return in_process(process, sa::confirm_contained_save_as_d2_command,
                      {{"input",
                        {{"operationId", "op1"},
                         {"expected", expectation("op1")},
                         {"containmentFenceToken", token},
                         {"actionId", action}}}});
  }
  // Takes revision, fence and token from the row it is given and rereads nothing, so a test can go
  // on using an old read. The offset shifts the expected revision alone.
  Answer dismiss(const nlohmann::json& row, const std::string& action, std::int64_t revision_offset = 0) {
    return as_third(sa::dismiss_contained_save_as_d2_notice_command,
                    {{"operationId", "op1"},
                     {"expectedOperationRevision", row["revision"].get<std::int64_t>() + revision_offset},
                     {"expectedFenceRevision", row["commitFenceRevision"]},
                     {"containmentFenceToken", row["containmentFenceToken"]},
                     {"actionId", action}});
  }
  std::int64_t receipts(const std::string& type) {
    return count("SELECT COUNT(*) FROM save_as_reconciliation_action_receipts WHERE action_type=?1", {type});
  }
  std::int64_t events() { return count("SELECT COUNT(*) FROM save_as_reconciliation_audit_events"); }
};

TEST_F(D2ContainmentTest, OnlyASuccessorContainsAndARetryIsIdempotent) {
  auto self = contain(producer_shell_);
  ASSERT_FALSE(self.ok);
  EXPECT_EQ(self.value["code"], "D2_UNKNOWN_STALE_PERMIT");
  EXPECT_EQ(self.value["actualState"], producer);

  auto contained = contain(successor_shell_);
  ASSERT_TRUE(contained.ok) << contained.value.dump();
  EXPECT_EQ(contained.value["state"], "containment");
  const auto op = contained.value["operation"];
  EXPECT_EQ(op["stage"], "d2_reconciliation_contained");
  EXPECT_EQ(op["reconciliationResultCode"], "D2_UNKNOWN_CONTAINED");
  // Containment is not an end state: no blocking code and no terminal time are set, which leaves
  // the operation open for confirmation.
  EXPECT_EQ(op["blockingCode"], nullptr);
  EXPECT_EQ(op["terminalAt"], nullptr);
  // Containment raises both counters by one, from revision 3 and fence 2.
  EXPECT_EQ(op["revision"], 4);
  EXPECT_EQ(op["commitFenceRevision"], 3);
  EXPECT_EQ(op["containmentFenceToken"].get<std::string>().size(), 36u);
  EXPECT_EQ(contained.value["fileRef"], nullptr);

  // The same action again, though the caller's expectation is now stale: the receipt answers.
  auto retry = contain(successor_shell_);
  ASSERT_TRUE(retry.ok);
  EXPECT_EQ(retry.value["state"], "idempotent");
  EXPECT_EQ(retry.value["operation"]["containmentFenceToken"], op["containmentFenceToken"]);
  // With a new action id no receipt answers, so the request is judged by the stage, which has
  // already left d2_commit_unknown.
  auto fresh = contain(successor_shell_, "contain:other");
  ASSERT_FALSE(fresh.ok);
  EXPECT_EQ(fresh.value["code"], "D2_UNKNOWN_TERMINAL_STATE_CONFLICT");
  EXPECT_EQ(fresh.value["expectedState"], "d2_commit_unknown");
  // Four calls were made, but the refused ones and the retry added neither a receipt nor an event.
  EXPECT_EQ(receipts("containment"), 1);
  EXPECT_EQ(events(), 1);
}

// A bad finding is not a failed command: the answer is ok with state "conflict", and the code is
// stored in the operation and in its receipt.
TEST_F(D2ContainmentTest, WhatTheInspectionFindsBecomesTheConflictCode) {
  struct Case {
    std::string name;
    std::function<void(D2ContainmentTest&)> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"target deleted", [](D2ContainmentTest& t) { std::filesystem::remove(t.target_path("op1")); },
       "D2_UNKNOWN_PHYSICAL_TARGET_MISSING"},
      {"same length, other bytes",
       [](D2ContainmentTest& t) { t.write_target("op1", std::string(text_body.size(), 'x')); },
       "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH"},
      {"one byte longer", [](D2ContainmentTest& t) { t.write_target("op1", text_body + "!"); },
       "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH"},
      {"symbolic link to the right bytes",
       [](D2ContainmentTest& t) {
         // Reading through the link would give exactly the recorded bytes, so the mismatch shows
         // that the link itself is refused.
         std::filesystem::rename(t.target_path("op1"), t.target_path("real"));
         std::filesystem::create_symlink(t.target_path("real"), t.target_path("op1"));
       },
       "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH"},
      {"FIFO",
       [](D2ContainmentTest& t) {
         // A plain open for reading would wait for a writer that never comes, so an inspection
         // that blocks would hang this case instead of failing it.
         std::filesystem::remove(t.target_path("op1"));
         ASSERT_EQ(::mkfifo(t.target_path("op1").c_str(), 0600), 0);
       },
       "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH"},
      {"no byte length recorded",
       [](D2ContainmentTest& t) { t.exec("UPDATE manuscript_save_as_operations SET d1_byte_length=NULL"); },
       "D2_UNKNOWN_IDENTITY_INCOMPLETE"},
      {"deleted file reference at the target",
       [](D2ContainmentTest& t) {
         auto row = t.target_file_ref_row("fr-old", "op1");
         row["deleted_at"] = "2026-01-01T08:45:00.000Z";
         t.insert_row("file_refs", row);
       },
       "D2_UNKNOWN_FILE_REF_CONFLICT"},
      {"missing target wins over a file reference",
       [](D2ContainmentTest& t) {
         // Two findings hold at once here; the missing file is the one reported.
         t.insert_row("file_refs", t.target_file_ref_row("fr-old", "op1"));
         std::filesystem::remove(t.target_path("op1"));
       },
       "D2_UNKNOWN_PHYSICAL_TARGET_MISSING"},
      {"custody receipt",
       [](D2ContainmentTest& t) { t.insert_row("manuscript_save_as_candidate_custody", t.receipt_row("op1")); },
       "D2_UNKNOWN_UNEXPECTED_CUSTODY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sends the same action id, so this relies on the old receipts going away with the
    // operation. A receipt left behind would turn the next answer into "idempotent".
    exec("DELETE FROM manuscript_save_as_operations");
    exec("DELETE FROM file_refs");
    // The folder is rebuilt because earlier cases leave a link or a FIFO at the target path.
    // Writing the next target there would go through the link, or block on the FIFO.
    std::filesystem::remove_all(files_);
    std::filesystem::create_directories(files_);
    insert_operation(operation_row("op1", "d2_commit_unknown"));
    write_target("op1");
    c.arrange(*this);
    auto r = contain(successor_shell_);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["state"], "conflict");
    EXPECT_EQ(r.value["operation"]["stage"], "d2_reconciliation_conflict");
    EXPECT_EQ(r.value["operation"]["blockingCode"], c.code);
    EXPECT_EQ(r.value["operation"]["reconciliationResultCode"], c.code);
    // Unlike a successful containment, a conflict is terminal and gets its time at once.
    EXPECT_NE(r.value["operation"]["terminalAt"], nullptr);
    EXPECT_EQ(column("save_as_reconciliation_action_receipts", "result_code", "operation_id", "op1"), c.code);
  }
}

// A missing table counts as having no finding, so containment still goes through without either of
// them.
TEST_F(D2ContainmentTest, AMissingFinalizationOrCustodyTableIsSkipped) {
  exec("DROP TABLE manuscript_save_as_finalizations");
  exec("DROP TABLE manuscript_save_as_candidate_custody");
  auto r = contain(successor_shell_);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["state"], "containment");
}

TEST_F(D2ContainmentTest, InputAndStateRefusals) {
  auto empty = contain(successor_shell_, "");
  ASSERT_FALSE(empty.ok);
  EXPECT_EQ(empty.value["code"], "SAVE_AS_J0_INPUT_INVALID");
  // Rereading the row cannot repair an empty action id, so the caller is not told to do so.
  EXPECT_EQ(empty.value["mustReread"], false);
  // An empty operation id is not an input error: it is looked up like any other and not found.
  auto unknown = in_process(successor_shell_, sa::contain_unknown_save_as_d2_command,
                            {{"input", {{"operationId", ""}, {"expected", expectation("op1")}, {"actionId", "a"}}}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["code"], "SAVE_AS_OPERATION_NOT_FOUND");
  // This operation is in d1_confirmed, where there is no unknown outcome to contain.
  insert_operation(operation_row("op2"));
  auto confirmed = contain(successor_shell_, "a", "op2");
  ASSERT_FALSE(confirmed.ok);
  EXPECT_EQ(confirmed.value["code"], "D2_UNKNOWN_TERMINAL_STATE_CONFLICT");
  EXPECT_EQ(confirmed.value["actualState"], "d1_confirmed/confirmed/not_started/resolved@3");
}

// The refusals come first and must leave the containment intact, since the valid confirmation
// afterwards uses the same token.
TEST_F(D2ContainmentTest, TheContainmentActorConfirmsTerminally) {
  auto contained = contain(successor_shell_);
  ASSERT_TRUE(contained.ok);
  const std::string token = contained.value["operation"]["containmentFenceToken"];

  // The token is right but the process is not, so holding the token does not make a caller the
  // owner.
  auto stranger = confirm(third_shell_, token);
  ASSERT_FALSE(stranger.ok);
  EXPECT_EQ(stranger.value["reason"], "confirm actor is not the durable containment owner");
  EXPECT_EQ(stranger.value["expectedState"], successor);
  EXPECT_EQ(stranger.value["actualState"], third);
  auto wrong_token = confirm(successor_shell_, "not-the-token");
  ASSERT_FALSE(wrong_token.ok);
  EXPECT_EQ(wrong_token.value["fieldClass"], "token");
  auto empty = confirm(successor_shell_, "");
  EXPECT_EQ(empty.value["mustReread"], false);

  auto settled = confirm(successor_shell_, token);
  ASSERT_TRUE(settled.ok) << settled.value.dump();
  EXPECT_EQ(settled.value["state"], "reconciled");
  const auto op = settled.value["operation"];
  EXPECT_EQ(op["stage"], "d2_reconciled_terminal");
  // The reference is registered and linked to the operation, yet the result code still records
  // this as something other than a normal success.
  EXPECT_EQ(op["reconciliationResultCode"], "file_ref_reconciled_non_success");
  EXPECT_EQ(op["blockingCode"], nullptr);
  EXPECT_EQ(op["targetFileRefId"], settled.value["fileRef"]["id"]);
  EXPECT_EQ(op["d2ReadbackRevision"], settled.value["fileRef"]["updatedAt"]);

  // Another process with a wrong token still gets the stored result, so the receipt for this
  // action id is consulted before owner and token.
  auto replay = confirm(third_shell_, "stale", "confirm:1");
  ASSERT_TRUE(replay.ok);
  EXPECT_EQ(replay.value["state"], "idempotent");
  // Under a new action id, the token that worked a moment ago is refused, because the operation
  // has already been settled.
  auto again = confirm(successor_shell_, token, "confirm:2");
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value["code"], "D2_UNKNOWN_STALE_PERMIT");
  EXPECT_EQ(again.value["fieldClass"], "token");
  EXPECT_EQ(receipts("confirm"), 1);
}

TEST_F(D2ContainmentTest, AConfirmationFindingTheTargetGoneSettlesInConflict) {
  auto contained = contain(successor_shell_);
  ASSERT_TRUE(contained.ok);
  // Removed between the two steps: containment saw the file, so only a second inspection during
  // confirmation can notice the loss.
  std::filesystem::remove(target_path("op1"));
  auto r = confirm(successor_shell_, contained.value["operation"]["containmentFenceToken"]);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["state"], "conflict");
  EXPECT_EQ(r.value["operation"]["blockingCode"], "D2_UNKNOWN_PHYSICAL_TARGET_MISSING");
  EXPECT_EQ(r.value["fileRef"], nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs"), 0);
  // The event is filed under the action type "conflict", although the request was a confirmation.
  EXPECT_EQ(column("save_as_reconciliation_audit_events", "event_type", "action_type", "conflict"),
            "d2_confirm_physical_conflict_recorded");
  auto unknown = in_process(successor_shell_, sa::confirm_contained_save_as_d2_command,
                            {{"input",
                              {{"operationId", "nope"},
                               {"expected", expectation("op1")},
                               {"containmentFenceToken", "t"},
                               {"actionId", "a"}}}});
  // An unknown operation is reported here as a retryable readback failure, whereas containment
  // answers SAVE_AS_OPERATION_NOT_FOUND.
  EXPECT_EQ(unknown.value["reason"], "D2 confirm operation readback returned no row");
  EXPECT_EQ(unknown.value["retryable"], true);
}

TEST_F(D2ContainmentTest, DismissalWritesOnlyItsReceiptAndHidesTheNotice) {
  write_target("op1", "changed");
  ASSERT_TRUE(contain(successor_shell_).ok);  // conflict: the target changed
  // One read serves all the dismissals below, which works because a dismissal does not change the
  // operation's revision.
  const nlohmann::json row = row_json("op1");
  // Containment left the row at revision 4, so this sends 5 and is refused.
  auto off_by_one = dismiss(row, "dismiss:1", 1);
  ASSERT_FALSE(off_by_one.ok);
  EXPECT_EQ(off_by_one.value["code"], "D2_UNKNOWN_STALE_PERMIT");
  EXPECT_EQ(off_by_one.value["actualState"], "d2_reconciliation_conflict/confirmed/blocked/blocked@4");
  auto listed = run(sa::list_visible_save_as_d2_containment_command, {{"limit", 10}});
  ASSERT_EQ(listed.value.size(), 1u);

  auto first = dismiss(row, "dismiss:1");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["state"], "dismissed");
  EXPECT_EQ(first.value["fileRef"], nullptr);
  EXPECT_EQ(row_json("op1"), row);
  // The timestamps share one fixed-width format, so comparing them as text compares them in time.
  // The receipt must be strictly later than the row's last update.
  EXPECT_GT(column("save_as_reconciliation_action_receipts", "created_at", "action_type", "dismiss_notice")
                .get<std::string>(),
            row["updatedAt"].get<std::string>());
  EXPECT_EQ(run(sa::list_visible_save_as_d2_containment_command, {{"limit", 10}}).value.size(), 0u);
  // This sends revision 11 against a stored 4 and is still accepted, because the action id is
  // already on record.
  auto replay = dismiss(row, "dismiss:1", 7);
  ASSERT_TRUE(replay.ok);
  EXPECT_EQ(replay.value["state"], "idempotent");
  // Dismissing under a new id succeeds although the notice is already hidden, and it adds a second
  // receipt and a second event.
  ASSERT_TRUE(dismiss(row, "dismiss:2").ok);
  EXPECT_EQ(receipts("dismiss_notice"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM save_as_reconciliation_audit_events WHERE event_type="
                  "'d2_containment_notice_dismissed'"),
            2);
}

TEST_F(D2ContainmentTest, DismissalOfAnUnknownOrUncontainedOperationIsRefused) {
  auto unknown = as_third(sa::dismiss_contained_save_as_d2_notice_command,
                          {{"operationId", ""},
                           {"expectedOperationRevision", 0},
                           {"expectedFenceRevision", 0},
                           {"containmentFenceToken", "t"},
                           {"actionId", "a"}});
  EXPECT_EQ(unknown.value["reason"], "dismiss operation readback returned no row");
  auto bare = row_json("op1");
  // The operation was never contained, so its stored token is null. A made-up one is filled in,
  // while revision and fence still match the row.
  bare["containmentFenceToken"] = "t";
  auto refused = dismiss(bare, "a");
  EXPECT_EQ(refused.value["code"], "D2_UNKNOWN_STALE_PERMIT");
}

// Two successor processes contain the same operation at once: one wins, the other is refused by
// its now stale expectation, and one receipt exists.
TEST_F(D2ContainmentTest, RacingContainmentsHaveOneWinner) {
  // Read once before the threads start, so both send the same revision and the slower one is bound
  // to be outdated.
  const nlohmann::json input{{"operationId", "op1"}, {"expected", expectation("op1")}};
  // Sized in advance: each thread writes its own element and the vector never grows, so no lock is
  // needed.
  std::vector<Answer> answers(2);
  std::thread a([&] {
    auto in = input;
    in["actionId"] = "contain:a";
    answers[0] = in_process(successor_shell_, sa::contain_unknown_save_as_d2_command, {{"input", in}});
  });
  std::thread b([&] {
    auto in = input;
    // The action ids must differ, or the loser could be answered from the winner's receipt as a
    // retry.
    in["actionId"] = "contain:b";
    answers[1] = in_process(third_shell_, sa::contain_unknown_save_as_d2_command, {{"input", in}});
  });
  // Both joins have to come before the answers are read.
  a.join();
  b.join();
  EXPECT_NE(answers[0].ok, answers[1].ok);
  for (const auto& answer : answers) {
    // The loser gets a revision conflict and not a terminal state conflict, so the outdated
    // revision is reported ahead of the changed stage.
    if (!answer.ok) { EXPECT_EQ(answer.value["code"], "SAVE_AS_OPERATION_REVISION_CONFLICT"); }
  }
  EXPECT_EQ(receipts("containment"), 1);
}

}  // namespace
}  // namespace d2_test

// P4 acceptance, the finalization request, the claim and the lifecycle and revoke decisions:
// their replays, conflicts and stored values.
#include "save_as/finalization_fixture.h"

namespace save_as_test {
namespace {

using Presentation = FinalizationTest;

TEST_F(Presentation, P4CreatesTheRowFromTheCustodyAndReplaysOnlyTheSameOutcome) {
  seed_operation("op1");
  // The date must lie ahead of the running clock. Otherwise the new row would take the current
  // time, and createdAt could not be compared with a fixed text.
  sql("UPDATE manuscript_save_as_operations SET updated_at='2030-01-01T00:00:00.000Z' WHERE operation_id='op1'");
  auto row = presented("op1");
  EXPECT_EQ(row["finalizationState"], "presentation_completed");
  // A new row starts at revision 0 and each recorded step adds one: request 1, claim 2, prepared
  // 3, installed 4.
  EXPECT_EQ(row["revision"], 0);
  EXPECT_EQ(row["ownerType"], "experiment");
  EXPECT_EQ(row["candidateFileRefId"], target_ref_of("op1"));
  // The operation's time lies ahead of the clock, so the row follows it by one millisecond.
  EXPECT_EQ(row["createdAt"], "2030-01-01T00:00:00.001Z");
  EXPECT_EQ(row["updatedAt"], row["createdAt"]);
  // Recording the outcome creates the finalization row but leaves the operation in its stage.
  EXPECT_EQ(stage("op1"), "p4_presentation_pending");

  // A replay answers the stored row even with a stale revision and after the row moved on.
  auto in = p4_input("op1");
  in["expectedOperationRevision"] = 99;
  ok(call(cmd::issue_save_as_finalization_request_command, request_input(row)));
  auto replay = ok(call(cmd::record_save_as_presentation_completed_command, in));
  // The answer is the row as it stands now, at revision 1 after the request, and not a copy of the
  // first answer.
  EXPECT_EQ(replay["revision"], 1);
  EXPECT_EQ(replay["createdAt"], row["createdAt"]);
  // The input still carries operation revision 99, yet the code names the outcome and not the
  // revision. For an operation that already has a row, the comparison with the stored outcome
  // decides.
  in["terminalOutcomeRevision"] = 2;
  EXPECT_EQ(call(cmd::record_save_as_presentation_completed_command, in).value, "SAVE_AS_P4_OUTCOME_ACCEPTANCE_CONFLICT");
}

// Each case changes one field of an otherwise acceptable input, so the code can be traced to that
// field. Blank means more than ASCII spaces: the outcome id made of an ideographic space and a tab
// is refused too.
TEST_F(Presentation, P4RefusalsCreateNoRow) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* code;
  } cases[] = {
      {"outcome code the table admits", [](auto& in) { in["terminalOutcomeCode"] = "TERMINAL_CANCEL"; },
       "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"blank permit", [](auto& in) { in["permitId"] = "   "; }, "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"blank outcome id", [](auto& in) { in["terminalOutcomeId"] = "\u3000\t"; }, "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"outcome revision 0", [](auto& in) { in["terminalOutcomeRevision"] = 0; }, "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"stale operation revision", [](auto& in) { in["expectedOperationRevision"] = 5; }, "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"other producer", [](auto& in) { in["processGeneration"] = running_generation; }, "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"other receipt", [](auto& in) { in["receiptId"] = "receipt-x"; }, "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"unknown operation", [](auto& in) { in["operationId"] = "ghost"; }, "SAVE_AS_OPERATION_NOT_FOUND"},
  };
  seed_operation("op1");
  // The cases share op1, which works because none of them may leave a row. If one did, the cases
  // after it would be judged as replays against that row.
  for (const auto& c : cases) {
    auto in = p4_input("op1");
    c.change(in);
    EXPECT_EQ(call(cmd::record_save_as_presentation_completed_command, in).value, c.code) << c.name;
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM manuscript_save_as_finalizations"), 0);

  // A permit with a leading blank is accepted and stored as sent.
  auto in = p4_input("op1");
  // Only a wholly blank permit is refused; nothing is trimmed before storing.
  in["permitId"] = " permit";
  EXPECT_EQ(ok(call(cmd::record_save_as_presentation_completed_command, in))["p4PermitId"], " permit");
}

TEST_F(Presentation, P4NeedsMatchingCustodyAndTargetAndOnePermitPerProcess) {
  seed_operation("op1");
  seed_operation("op2");
  seed_operation("op3");
  // Only the stage of op3 is set back, so its refusal comes from the stage alone.
  sql("UPDATE manuscript_save_as_operations SET stage='r3_activation_pending' WHERE operation_id='op3'");
  EXPECT_EQ(call(cmd::record_save_as_presentation_completed_command, p4_input("op3")).value,
            "SAVE_AS_FINALIZATION_REVISION_CONFLICT");
  // The order on op2 matters: first its custody names a candidate that is not the operation's
  // target, then the row is deleted. A mismatching custody and an absent one give different codes.
  sql("UPDATE manuscript_save_as_candidate_custody SET candidate_file_ref_id='elsewhere' WHERE operation_id='op2'");
  EXPECT_EQ(call(cmd::record_save_as_presentation_completed_command, p4_input("op2")).value,
            "SAVE_AS_FINALIZATION_REVISION_CONFLICT");
  sql("DELETE FROM manuscript_save_as_candidate_custody WHERE operation_id='op2'");
  EXPECT_EQ(call(cmd::record_save_as_presentation_completed_command, p4_input("op2")).value,
            "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  // This row must exist before op2 tries the same permit.
  presented("op1");
  // Gives op2 a custody again by copying the one of op1 with its own operation id, receipt and
  // candidate. The copy keeps the process generation, so both operations belong to the same
  // producer. The insert names no columns, so the selected values must stay in the column order of
  // the table.
  sql("INSERT INTO manuscript_save_as_candidate_custody SELECT 'op2', revision, receipt_version, 'receipt-op2',"
      " operation_generation, process_generation, owner_type, owner_id, channel, 'target-ref-op2', candidate_role,"
      " runtime_handle, runtime_consumer_id, runtime_generation, activation_authority, current_custody_authority,"
      " custody_state, cleanup_claim_token, initial_automatic_attempt_count, explicit_cleanup_cycle_count,"
      " total_close_attempt_count, last_attempt_at, last_error_code, final_close_result, resolved_reason, created_at,"
      " updated_at, resolved_at FROM manuscript_save_as_candidate_custody WHERE operation_id='op1'");
  // Everything but the permit now fits op2, so the refusal comes from the permit that op1 already
  // used with this process generation.
  auto reused = p4_input("op2");
  reused["permitId"] = "permit-op1";
  EXPECT_EQ(call(cmd::record_save_as_presentation_completed_command, reused).value,
            "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN");
  EXPECT_TRUE(readback("op2").is_null());
}

TEST_F(Presentation, RequestIssuesTokensOnceAndRefusesAnotherLease) {
  seed_operation("op1");
  auto row = presented("op1");
  EXPECT_EQ(call(cmd::issue_save_as_finalization_request_command, request_input(nlohmann::json{{"operationId", "ghost"}, {"revision", 0}, {"receiptId", "r"}})).value,
            "SAVE_AS_FINALIZATION_NOT_FOUND");
  // The lower bounds differ: 0 is refused for mountGeneration but is a valid
  // replacementGeneration, as the accepted request below shows, and only a negative one is refused
  // there.
  for (auto [field, value] : {std::pair{"mountGeneration", 0}, std::pair{"replacementGeneration", -1}}) {
    auto in = request_input(row);
    in[field] = value;
    EXPECT_EQ(call(cmd::issue_save_as_finalization_request_command, in).value, "SAVE_AS_FINALIZATION_REVISION_CONFLICT")
        << field;
  }
  auto requested_row = ok(call(cmd::issue_save_as_finalization_request_command, request_input(row)));
  EXPECT_EQ(requested_row["finalizationState"], "lifecycle_install_pending");
  EXPECT_EQ(requested_row["revision"], 1);
  EXPECT_EQ(requested_row["finalizationRequestId"].get<std::string>().size(), 36u);
  EXPECT_NE(requested_row["finalizationRequestId"], requested_row["acknowledgementNonce"]);
  EXPECT_EQ(requested_row["replacementGeneration"], 0);
  // The same request with the old revision 0 answers the stored row, so the request id and nonce
  // are not drawn again. A different lease is no replay and conflicts.
  auto again = ok(call(cmd::issue_save_as_finalization_request_command, request_input(row)));
  EXPECT_EQ(again, requested_row);
  EXPECT_EQ(call(cmd::issue_save_as_finalization_request_command, request_input(row, "lease-2")).value,
            "SAVE_AS_FINALIZATION_REQUEST_CONFLICT");
}

TEST_F(Presentation, ClaimReplaysInItsGenerationAndIsTakenOverByANewProcess) {
  seed_operation("op1");
  auto row = presented("op1");
  auto unrequested = claim_input(row);
  // No request has been issued yet, so a text is put in for the id. The input then decodes and is
  // refused by the claim check itself.
  unrequested["finalizationRequestId"] = "request";
  EXPECT_EQ(call(cmd::claim_save_as_finalization_command, unrequested).value, "SAVE_AS_FINALIZATION_CLAIM_CONFLICT");
  row = ok(call(cmd::issue_save_as_finalization_request_command, request_input(row)));
  EXPECT_EQ(call(cmd::claim_save_as_finalization_command, claim_input(row, 0)).value, "SAVE_AS_FINALIZATION_CLAIM_CONFLICT");
  auto claimed_row = ok(call(cmd::claim_save_as_finalization_command, claim_input(row)));
  // claimRevision records the revision that the claim itself wrote.
  EXPECT_EQ(claimed_row["claimRevision"], claimed_row["revision"]);
  EXPECT_EQ(claimed_row["claimNamespace"], "save_as_finalization");
  EXPECT_EQ(claimed_row["claimProcessGeneration"], running_generation);
  EXPECT_EQ(claimed_row["claimGeneration"], 1);
  // Same process, same generation, stale revision: the stored claim.
  EXPECT_EQ(ok(call(cmd::claim_save_as_finalization_command, claim_input(row))), claimed_row);
  // Within the same process a held claim cannot be replaced by asking for a higher generation.
  EXPECT_EQ(call(cmd::claim_save_as_finalization_command, claim_input(claimed_row, 2)).value,
            "SAVE_AS_FINALIZATION_CLAIM_CONFLICT");

  // After a restart the new process takes the claim over, and the old token no longer decides.
  sql("UPDATE manuscript_save_as_finalizations SET claim_process_generation='" + std::string(old_generation) + "'");
  // With the stored process generation changed to an old one, the claim looks like that of an
  // earlier process. Generation 1 is accepted again, although it equals the stored one, and this
  // time a new token is drawn and the revision rises by one instead of the old claim being
  // replayed.
  auto taken = ok(call(cmd::claim_save_as_finalization_command, claim_input(claimed_row, 1)));
  EXPECT_NE(taken["claimToken"], claimed_row["claimToken"]);
  EXPECT_EQ(taken["revision"], claimed_row["revision"].get<int>() + 1);
  // Revision and receipt come from the new claim and only the token is old, so the token alone
  // causes the conflict.
  auto stale = decision_input(taken, receipt(taken, "prepared"));
  stale["claimToken"] = claimed_row["claimToken"];
  EXPECT_EQ(call(cmd::record_save_as_lifecycle_decision_command, stale).value, "SAVE_AS_LIFECYCLE_DECISION_CONFLICT");
  EXPECT_EQ(readback("op1"), taken);
}

// Each case spoils one field of a valid prepared receipt. Decision words are compared exactly:
// "Prepared" and "prepared " with a trailing blank both fail. The mismatch code differs from the
// conflict code that a well-formed receipt gets when it comes in the wrong state.
TEST_F(Presentation, ReceiptCheckRefusesEveryForeignReceipt) {
  seed_operation("op1");
  auto row = claimed("op1");
  struct Case {
    const char* field;
    nlohmann::json value;
  } cases[] = {{"decisionVersion", 2},      {"decisionVersion", 0},        {"decision", "Prepared"},
               {"decision", "prepared "},   {"lifecycleDecisionId", ""},   {"provisionalInstallId", ""},
               {"mountGeneration", 2},      {"acknowledgementNonce", "x"}, {"leaseToken", "lease-2"},
               {"candidateFileRefId", "x"}, {"channel", "dedicated_notes"}};
  for (const auto& c : cases) {
    auto r = receipt(row, "prepared");
    r[c.field] = c.value;
    EXPECT_EQ(call(cmd::record_save_as_lifecycle_decision_command, decision_input(row, r)).value,
              "SAVE_AS_LIFECYCLE_DECISION_IDENTITY_MISMATCH")
        << c.field << " " << c.value;
  }
  // The whole row is compared, so a refusal may not change even its revision or update time.
  EXPECT_EQ(readback("op1"), row);
}

TEST_F(Presentation, DecisionsFollowTheirStateTableAndReplay) {
  seed_operation("op1");
  auto row = claimed("op1");
  // The revision and claim token come from the first argument and the receipt from the second.
  auto decide = [&](const nlohmann::json& at, const nlohmann::json& r) {
    return call(cmd::record_save_as_lifecycle_decision_command, decision_input(at, r));
  };
  // A claimed row takes neither installed nor revoked as its first decision; installed has to
  // follow prepared.
  EXPECT_EQ(decide(row, receipt(row, "installed")).value, "SAVE_AS_LIFECYCLE_DECISION_CONFLICT");
  EXPECT_EQ(decide(row, receipt(row, "revoked")).value, "SAVE_AS_LIFECYCLE_DECISION_CONFLICT");
  auto prepared = ok(decide(row, receipt(row, "prepared")));
  EXPECT_EQ(prepared["finalizationState"], "lifecycle_prepared");
  EXPECT_EQ(prepared["lifecycleDecisionCreatedAt"], "2026-02-01T00:00:00.000Z");
  // A replay needs neither the claim token nor the revision.
  auto replay = decision_input(row, receipt(row, "prepared"));
  replay["claimToken"] = "other";
  EXPECT_EQ(ok(call(cmd::record_save_as_lifecycle_decision_command, replay)), prepared);
  // The installed decision must name the same provisional install that was prepared. Here
  // install-2 stands against the prepared one, and the correct receipt is accepted right after.
  EXPECT_EQ(decide(prepared, receipt(prepared, "installed", "", "install-2")).value,
            "SAVE_AS_LIFECYCLE_DECISION_CONFLICT");
  auto installed_row = ok(decide(prepared, receipt(prepared, "installed")));
  EXPECT_EQ(installed_row["finalizationState"], "lifecycle_installed");
  EXPECT_EQ(installed_row["revision"], 4);

  // A revoke keeps the installed decision and replays.
  auto revoke = receipt(installed_row, "revoked", "revoke-1");
  // The revoke command refuses a rejected decision even though the row is in a state that can be
  // revoked.
  EXPECT_EQ(call(cmd::record_save_as_revoked_decision_command, decision_input(installed_row, receipt(installed_row, "rejected", "revoke-1"))).value,
            "SAVE_AS_LIFECYCLE_DECISION_CONFLICT");
  // The revoke is stored under its own id beside the installed decision, so both remain readable
  // on the row.
  auto revoked = ok(call(cmd::record_save_as_revoked_decision_command, decision_input(installed_row, revoke)));
  EXPECT_EQ(revoked["finalizationState"], "revoked");
  EXPECT_EQ(revoked["lifecycleDecision"], "installed");
  EXPECT_EQ(revoked["revokeDecisionId"], "revoke-1");
  // The repeat still carries the revision of the installed row and is answered with the revoked
  // one.
  EXPECT_EQ(ok(call(cmd::record_save_as_revoked_decision_command, decision_input(installed_row, revoke))), revoked);
}

TEST_F(Presentation, RejectionsRevokesAndUniqueIds) {
  seed_operation("op1");
  seed_operation("op2");
  auto row = claimed("op1");
  EXPECT_EQ(call(cmd::record_save_as_revoked_decision_command, decision_input(row, receipt(row, "revoked", "revoke-1"))).value,
            "SAVE_AS_LIFECYCLE_DECISION_CONFLICT");  // nothing provisional yet
  // A claimed row can be rejected directly, without a prepared decision before it.
  auto rejected = ok(call(cmd::record_save_as_lifecycle_decision_command, decision_input(row, receipt(row, "rejected"))));
  EXPECT_EQ(rejected["finalizationState"], "lifecycle_rejected");
  EXPECT_EQ(rejected["lifecycleDecisionId"], "decision-op1");
  // The same word under another decision id is a new decision and not a replay, and a rejected row
  // takes no further one.
  EXPECT_EQ(call(cmd::record_save_as_lifecycle_decision_command, decision_input(rejected, receipt(rejected, "rejected", "decision-2"))).value,
            "SAVE_AS_LIFECYCLE_DECISION_CONFLICT");

  // Ids are unique across rows: another operation reusing them changes nothing.
  auto other = claimed("op2");
  EXPECT_EQ(call(cmd::record_save_as_lifecycle_decision_command,
                 decision_input(other, receipt(other, "prepared", "decision-op1", "install-op1"))).value,
            "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN");
  EXPECT_EQ(readback("op2"), other);
}

}  // namespace
}  // namespace save_as_test

// Custody activation, transfer and cleanup: the single compare-and-set writes of the receipt.
#include "save_as/d2_fixture.h"

#include <thread>

#include "db/save_as/custody/custody.h"

namespace d2_test {
namespace {

namespace sa = db::save_as;

// Each test starts with operation op1 and its receipt at revision 0 in activation_planned. The
// helpers fill in the values that match this receipt, so a test overrides only the guard it wants
// to fail.
class CustodyTest : public D2Test {
 protected:
  void SetUp() override {
    D2Test::SetUp();
    insert_operation(operation_row("op1", "r3_activation_pending"));
    insert_row("manuscript_save_as_candidate_custody", receipt_row("op1"));
  }
  // Needs a readable receipt for op1: the check does not stop the test, and the value is
  // dereferenced after it.
  sa::SaveAsCandidateCustodyReceipt receipt() {
    auto r = sa::readback_save_as_candidate_custody(shell_, "op1");
    EXPECT_TRUE(r && *r);
    return **r;
  }
  // The defaults fit the fresh receipt. A different revision or receipt id makes the
  // compare-and-set miss.
  sa::CustodyResult activate(std::int64_t rev = 0, std::int64_t generation = 4, std::string receipt = "receipt-op1") {
    return sa::record_save_as_candidate_activation(shell_, {"op1", rev, receipt, "handle-1", generation}, clock_);
  }
  sa::CustodyResult transfer(const std::string& to, std::int64_t rev, std::string receipt = "receipt-op1") {
    return sa::transfer_save_as_candidate_custody(shell_, {"op1", rev, receipt, to}, clock_);
  }
  // Token and error are absent unless given. An absent token is itself compared: it fits a receipt
  // without a token, but not an explicit record on a claimed one.
  sa::CustodyResult record(std::string cycle, std::string result, std::int64_t rev,
                           std::optional<std::string> token = std::nullopt,
                           std::optional<std::string> error = std::nullopt) {
    return sa::record_save_as_candidate_cleanup(shell_, {"op1", rev, "receipt-op1", token, cycle, result, error},
                                                clock_);
  }
  // Writes columns directly, past the transitions and their checks. The revision stays as it was
  // unless the assignments set it.
  void set(const std::string& assignments) {
    exec("UPDATE manuscript_save_as_candidate_custody SET " + assignments + " WHERE operation_id='op1'");
  }
};

TEST_F(CustodyTest, ReceiptReadsAsStoredAndAbsentReadsAsNone) {
  auto json = sa::custody_receipt_json(receipt());
  // Pins the number and order of the keys. operationId comes first although custodyState sorts
  // before it, so the JSON type must keep insertion order; a plain nlohmann::json would sort the
  // keys.
  ASSERT_EQ(json.size(), 28u);
  EXPECT_EQ(json.begin().key(), "operationId");
  EXPECT_EQ((--json.end()).key(), "resolvedAt");
  // A missing value is written as null and the key stays.
  EXPECT_EQ(json["runtimeHandle"], nullptr);
  EXPECT_EQ(json["custodyState"], "activation_planned");
  // An absent receipt is a successful read with an empty inner value, so callers have to test both
  // levels.
  auto none = sa::readback_save_as_candidate_custody(shell_, "op-none");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A value of another storage class is a read failure, never absence.
  set("revision='x'");
  EXPECT_EQ(sa::readback_save_as_candidate_custody(shell_, "op1").error(), "SAVE_AS_CUSTODY_READBACK_FAILED");
}

TEST_F(CustodyTest, ActivationIsOneCompareAndSetWithoutReplay) {
  // Revision and receipt id match, so the write reaches the table and its constraint refuses it.
  // That gives a storage error instead of a revision conflict.
  EXPECT_EQ(activate(0, 0).error(), "SAVE_AS_CUSTODY_STORAGE_FAILED");  // the table refuses generation 0
  EXPECT_EQ(activate(1).error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  EXPECT_EQ(activate(0, 4, "other").error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  EXPECT_EQ(receipt().custody_state, "activation_planned");
  // The clock counts milliseconds: five of them turn 10:00:00.000 into the 10:00:00.005 expected
  // below.
  clock_.advance(5);
  auto held = activate();
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->revision, 1);
  EXPECT_EQ(held->custody_state, "activated_held");
  EXPECT_EQ(held->runtime_handle, "handle-1");
  EXPECT_EQ(held->updated_at, "2026-01-01T10:00:00.005Z");
  // Repeating the same activation is a conflict, whereas a repeated transfer is answered from the
  // stored receipt.
  EXPECT_EQ(activate().error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  EXPECT_EQ(receipt().revision, 1);
}

TEST_F(CustodyTest, TransferTable) {
  const std::vector<std::string> holders = {"r3_authority",      "shared_recovery", "outputs_adapter", "outputs_lifecycle",
                                            "installed_session", "durable_cleanup", "resolved"};
  int allowed = 0;
  for (const auto& from : holders)
    for (const auto& to : holders) allowed += sa::custody_transfer_allowed(from, to) ? 1 : 0;
  // Of the 49 ordered pairs, nine are allowed. The count catches a pair added by mistake that the
  // single examples below would not notice.
  EXPECT_EQ(allowed, 9);
  EXPECT_TRUE(sa::custody_transfer_allowed("outputs_adapter", "durable_cleanup"));
  // Custody moves on from the adapter to the lifecycle but not back.
  EXPECT_FALSE(sa::custody_transfer_allowed("outputs_lifecycle", "outputs_adapter"));
  // These two can hold custody but cannot be the target of a transfer, whoever holds it now.
  EXPECT_FALSE(sa::custody_transfer_target_valid("r3_authority"));
  EXPECT_FALSE(sa::custody_transfer_target_valid("resolved"));
}

TEST_F(CustodyTest, TransferChainReplayAndRefusals) {
  // Authority check comes before any read: no receipt needed.
  EXPECT_EQ(sa::transfer_save_as_candidate_custody(shell_, {"none", 0, "x", "resolved"}, clock_).error(),
            "SAVE_AS_CUSTODY_AUTHORITY_INVALID");
  // With a valid target the call goes on to read, and only then finds that there is no receipt.
  EXPECT_EQ(sa::transfer_save_as_candidate_custody(shell_, {"none", 0, "x", "outputs_adapter"}, clock_).error(),
            "SAVE_AS_CUSTODY_NOT_FOUND");
  // Planned: no runtime handle, the update changes nothing.
  EXPECT_EQ(transfer("outputs_adapter", 0).error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  ASSERT_TRUE(activate());
  // The revision is current and the handle is set, so the transfer table is what refuses these two
  // direct steps.
  EXPECT_EQ(transfer("durable_cleanup", 1).error(), "SAVE_AS_CUSTODY_TRANSFER_INVALID");
  EXPECT_EQ(transfer("installed_session", 1).error(), "SAVE_AS_CUSTODY_TRANSFER_INVALID");
  auto a = transfer("outputs_adapter", 1);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->custody_state, "transferred");
  EXPECT_EQ(a->runtime_handle, "handle-1");
  // The target already holds custody, so the stored receipt is returned and the revision stays at
  // 2. A caller that lost the first answer can repeat the call.
  auto replay = transfer("outputs_adapter", 1);  // old revision: answered as stored
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->revision, 2);
  // A replay ignores an old revision but not a wrong receipt id.
  EXPECT_EQ(transfer("outputs_adapter", 2, "other").error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  ASSERT_TRUE(transfer("outputs_lifecycle", 2));
  // With the current revision the forbidden step is named as such. The next call asks for an
  // allowed step with an old revision and gets a revision conflict.
  EXPECT_EQ(transfer("outputs_adapter", 3).error(), "SAVE_AS_CUSTODY_TRANSFER_INVALID");
  EXPECT_EQ(transfer("installed_session", 2).error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  auto last = transfer("installed_session", 3);
  ASSERT_TRUE(last);
  // One activation and three transfers make 4; the replay added nothing.
  EXPECT_EQ(last->revision, 4);
  EXPECT_EQ(last->current_custody_authority, "installed_session");
}

TEST_F(CustodyTest, TransferOfACleanupStateOnlyReplays) {
  set("runtime_handle='h',runtime_generation=1,custody_state='cleanup_blocked',"
      "current_custody_authority='durable_cleanup',revision=5");
  // Revision 0 is far from the stored 5, but the holder is already the requested one, so this is a
  // replay.
  auto same = transfer("durable_cleanup", 0);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 5);
  // A real move out of the cleanup state is invalid at the current revision, while the next call,
  // one revision behind, reports the conflict instead. The revision is thus judged before the
  // transition.
  EXPECT_EQ(transfer("outputs_lifecycle", 5).error(), "SAVE_AS_CUSTODY_TRANSFER_INVALID");
  EXPECT_EQ(transfer("outputs_lifecycle", 4).error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
}

TEST_F(CustodyTest, ExplicitCyclesClaimRecordAndClaimAgain) {
  // A receipt that is only planned cannot be claimed, although the revision matches.
  EXPECT_EQ(sa::claim_save_as_candidate_cleanup(shell_, {"op1", 0}, clock_).error(), "SAVE_AS_CLEANUP_CLAIM_CONFLICT");
  set("runtime_handle='h',runtime_generation=1,custody_state='cleanup_retryable',"
      "current_custody_authority='durable_cleanup'");
  // A wrong revision and a missing receipt give the same code, so a caller cannot tell them apart
  // from the error.
  EXPECT_EQ(sa::claim_save_as_candidate_cleanup(shell_, {"op1", 1}, clock_).error(), "SAVE_AS_CLEANUP_CLAIM_CONFLICT");
  EXPECT_EQ(sa::claim_save_as_candidate_cleanup(shell_, {"op-none", 0}, clock_).error(),
            "SAVE_AS_CLEANUP_CLAIM_CONFLICT");
  auto claimed = sa::claim_save_as_candidate_cleanup(shell_, {"op1", 0}, clock_);
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_TRUE(claimed->cleanup_claim_token);
  EXPECT_EQ(claimed->cleanup_claim_token->size(), 36u);
  EXPECT_EQ(claimed->custody_state, "cleanup_claimed");
  // The cycle is counted when it is claimed, not when its result is recorded.
  EXPECT_EQ(claimed->explicit_cleanup_cycle_count, 1);
  // The revision is the current one, so it is the existing claim that refuses a second.
  EXPECT_EQ(sa::claim_save_as_candidate_cleanup(shell_, {"op1", 1}, clock_).error(), "SAVE_AS_CLEANUP_CLAIM_CONFLICT");

  // The revision is right in both calls; a wrong token and a missing one are refused alike, so
  // only the holder of the claim can record its result.
  EXPECT_EQ(record("explicit", "retryable_failure", 1, "wrong").error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  EXPECT_EQ(record("explicit", "retryable_failure", 1).error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  // A retryable failure gives the claim up: the token is cleared, and the next attempt needs a new
  // claim. It adds to the total attempts but not to the automatic ones.
  auto retry = record("explicit", "retryable_failure", 1, claimed->cleanup_claim_token, "E_BUSY");
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(retry->custody_state, "cleanup_retryable");
  EXPECT_FALSE(retry->cleanup_claim_token);
  EXPECT_EQ(retry->total_close_attempt_count, 1);
  EXPECT_EQ(retry->initial_automatic_attempt_count, 0);
  EXPECT_EQ(retry->last_error_code, "E_BUSY");
  EXPECT_EQ(record("explicit", "retryable_failure", 1, claimed->cleanup_claim_token).error(),
            "SAVE_AS_CUSTODY_REVISION_CONFLICT");  // the same record twice
  // The revision is 2 after one claim and one record, and this claim raises it to 3.
  auto second = sa::claim_save_as_candidate_cleanup(shell_, {"op1", 2}, clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->explicit_cleanup_cycle_count, 2);
  // Closing ends custody altogether: the handle, the token's cycle and the earlier E_BUSY are
  // over, and resolved_at takes the time of this same write.
  auto closed = record("explicit", "closed", 3, second->cleanup_claim_token);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->custody_state, "cleanup_resolved");
  EXPECT_EQ(closed->current_custody_authority, "resolved");
  EXPECT_FALSE(closed->runtime_handle);
  EXPECT_EQ(closed->final_close_result, "closed");
  EXPECT_EQ(closed->resolved_reason, "closed");
  EXPECT_EQ(closed->resolved_at, closed->updated_at);
  EXPECT_FALSE(closed->last_error_code);
}

TEST_F(CustodyTest, AutomaticCycleCountsTwoAttemptsAtMost) {
  // The automatic cycle needs neither a claim nor an activated receipt, and a failure moves
  // custody to durable_cleanup.
  auto first = record("automatic", "retryable_failure", 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->current_custody_authority, "durable_cleanup");
  auto second = record("automatic", "retryable_failure", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->initial_automatic_attempt_count, 2);
  // Two attempts are used up, so the automatic cycle is refused at the current revision 2, even
  // for a result that would not count as an attempt.
  EXPECT_EQ(record("automatic", "not_activated", 2).error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  EXPECT_EQ(record("automatic", "closed", 2, "token").error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
}

TEST_F(CustodyTest, RecordOutcomesByResult) {
  struct Case {
    std::string result, state, authority;
    std::int64_t automatic_count, total;
  };
  // The last two numbers are the automatic and the total attempts. not_activated and
  // process_generation_retired resolve the receipt without counting an attempt; cleanup_blocked
  // counts one but leaves it unresolved.
  for (const Case& c : {Case{"closed", "cleanup_resolved", "resolved", 1, 1},
                        Case{"already_absent", "cleanup_resolved", "resolved", 1, 1},
                        Case{"not_activated", "cleanup_resolved", "resolved", 0, 0},
                        Case{"process_generation_retired", "process_generation_retired", "resolved", 0, 0},
                        Case{"cleanup_blocked", "cleanup_blocked", "durable_cleanup", 1, 1}}) {
    SCOPED_TRACE(c.result);
    // A fresh receipt for each result, so every record starts from revision 0 and zero attempts.
    exec("DELETE FROM manuscript_save_as_candidate_custody");
    insert_row("manuscript_save_as_candidate_custody", receipt_row("op1"));
    auto r = record("automatic", c.result, 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->custody_state, c.state);
    EXPECT_EQ(r->current_custody_authority, c.authority);
    EXPECT_EQ(r->initial_automatic_attempt_count, c.automatic_count);
    EXPECT_EQ(r->total_close_attempt_count, c.total);
    // resolved_at is set exactly when the authority is resolved.
    EXPECT_EQ(r->resolved_at.has_value(), c.authority == "resolved");
  }
}

TEST_F(CustodyTest, RecordRefusesBadWordsBeforeReadingAndReopensAResolvedReceipt) {
  // The words must match exactly: a capital letter or a hyphen in place of the underscore is
  // refused. No receipt exists for this id, so getting the word error shows that the check comes
  // before the read.
  EXPECT_EQ(sa::record_save_as_candidate_cleanup(shell_, {"none", 0, "x", {}, "Explicit", "closed", {}}, clock_).error(),
            "SAVE_AS_CLEANUP_CYCLE_INVALID");
  EXPECT_EQ(
      sa::record_save_as_candidate_cleanup(shell_, {"none", 0, "x", {}, "explicit", "already-absent", {}}, clock_).error(),
      "SAVE_AS_CLEANUP_RESULT_INVALID");
  EXPECT_EQ(sa::record_save_as_candidate_cleanup(shell_, {"none", 0, "x", {}, "explicit", "closed", {}}, clock_).error(),
            "SAVE_AS_CUSTODY_NOT_FOUND");
  // No claim was made, and the absent token fits the receipt's empty one, so this explicit record
  // is accepted.
  ASSERT_TRUE(record("explicit", "closed", 0));
  // A resolved receipt is not final. A later blocked result at the right revision hands it back to
  // durable_cleanup and clears the closing result, the reason and the time together.
  auto reopened = record("explicit", "cleanup_blocked", 1, std::nullopt, "E_LOCKED");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->custody_state, "cleanup_blocked");
  EXPECT_EQ(reopened->current_custody_authority, "durable_cleanup");
  EXPECT_FALSE(reopened->final_close_result);
  EXPECT_FALSE(reopened->resolved_reason);
  EXPECT_FALSE(reopened->resolved_at);
}

TEST_F(CustodyTest, AutomaticRecordKeepsAHeldToken) {
  set("runtime_handle='h',runtime_generation=1,custody_state='cleanup_claimed',"
      "current_custody_authority='durable_cleanup',cleanup_claim_token='tok'");
  // No token is passed although the receipt holds one. The automatic cycle accepts this where the
  // explicit one refuses it, and it leaves both token and handle in place.
  auto blocked = record("automatic", "cleanup_blocked", 0);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(blocked->cleanup_claim_token, "tok");
  EXPECT_EQ(blocked->runtime_handle, "h");
  // The revision is current, but a blocked receipt cannot be claimed; only a retryable one was
  // claimable above.
  EXPECT_EQ(sa::claim_save_as_candidate_cleanup(shell_, {"op1", 1}, clock_).error(), "SAVE_AS_CLEANUP_CLAIM_CONFLICT");
}

// Two windows hand the same receipt over from the same revision at once: one update wins, the
// other finds the revision moved.
TEST_F(CustodyTest, RacingTransfersHaveOneWinner) {
  ASSERT_TRUE(activate());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Read once per round and given to both threads, so they compete from the same revision.
    const std::int64_t rev = receipt().revision;
    // The reset of the holder below keeps the revision but makes both moves real ones again.
    // Otherwise the last winner could be this round's target and be answered as a replay.
    const std::string to = round % 2 == 0 ? "outputs_adapter" : "outputs_lifecycle";
    set("current_custody_authority='r3_authority'");
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates.
    std::vector<sa::CustodyResult> results(2);
    std::vector<std::thread> windows;
    // The two targets must differ: with the same one, the loser could be answered as a replay and
    // both would succeed.
    for (int w = 0; w < 2; ++w)
      windows.emplace_back([&, w] { results[w] = transfer(w == 0 ? to : "shared_recovery", rev); });
    // Both threads must have finished before their results are read.
    for (auto& t : windows) t.join();
    const int won = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    EXPECT_EQ(won, 1);
    for (const auto& r : results) {
      if (!r) { EXPECT_EQ(r.error(), "SAVE_AS_CUSTODY_REVISION_CONFLICT"); }
    }
    // One step up, not two, so the losing transfer wrote nothing.
    EXPECT_EQ(receipt().revision, rev + 1);
  }
}

}  // namespace
}  // namespace d2_test

// Standard results through the headless binary: a parse answer's batch is edited, claimed and
// settled as CONFIRMED; another result is dismissed, a third failed.
#include <gtest/gtest.h>

#include "db_ai_fixture.h"

namespace {

using nlohmann::json;

// Drives one conversation through a list of commands run by the headless binary, using the
// database fixture it inherits from. A chat call is prepared and settled, then a parse call whose
// answer brings three standard results. The first is edited, claimed and confirmed, the second
// dismissed and the third failed. Only the last reply is inspected, and it has to show the outcome
// of all three, so earlier changes must have been kept.
class StandardResultHeadless : public ai_test::AiStoreTest {};

TEST_F(StandardResultHeadless, ParseBatchToConfirmedDismissedAndFailed) {
  // Fingerprint the drafts start with. The edit of sr1 and the dismissal of sr2 both name it as
  // the expected one. After the edit, sr1 answers to vx13-a6-11111111 instead, which is why the
  // confirmation names that value.
  const std::string fp0 = "vx13-a6-00000000";
  json parse_success = success_input("p1");
  // This answer carries a batch of results in place of an assistant message, so the member from
  // the shared input is taken out first.
  parse_success.erase("assistantMessage");
  parse_success["standardResultBatch"] = ai_test::standard_result_batch(3);
  // Held in a variable because the same value is sent when sr1 is settled and compared with what
  // the last reply returns.
  json receipt = {{"module", "task"},
                  {"entityType", "task"},
                  {"entityId", "t1"},
                  {"operation", "UPDATE"},
                  {"service", "planningService.updateTask"},
                  {"canonicalReadback", {{"projectId", "p1"}}}};
  // The order matters. The results exist only after the parse call is settled, the confirmation of
  // sr1 needs the fingerprint set by its edit, and the settling names auth-1, the authorization
  // the confirmation introduced.
  const std::vector<std::pair<std::string, json>> requests = {
      {"db_create_ai_conversation", {{"id", "c1"}, {"stableKey", "global-ai-chat/c1"}, {"createdAt", "t0"}}},
      {"db_prepare_ai_call_attempt", chat_input()},
      {"db_settle_ai_call_attempt_success", success_input()},
      {"db_prepare_ai_call_attempt", parse_input("p1", "m-a1")},
      {"db_settle_ai_call_attempt_success", parse_success},
      {"db_update_ai_standard_result_draft",
       {{"conversationId", "c1"}, {"resultId", "sr1"}, {"expectedVisiblePayloadFingerprint", fp0},
        {"visiblePayload", {{"title", "Edited"}}}, {"visiblePayloadFingerprint", "vx13-a6-11111111"},
        {"validationIssues", json::array()}, {"updatedAt", "t5"}}},
      {"db_begin_ai_standard_result_confirmation",
       {{"conversationId", "c1"}, {"resultId", "sr1"}, {"parseCallAttemptId", "p1"},
        {"expectedVisiblePayloadFingerprint", "vx13-a6-11111111"}, {"authorizationId", "auth-1"},
        {"confirmedPayload", {{"title", "Edited"}}}, {"confirmedPayloadFingerprint", "vx13-a6-11111111"},
        {"startedAt", "t6"}}},
      {"db_settle_ai_standard_result_effect",
       {{"conversationId", "c1"}, {"resultId", "sr1"}, {"authorizationId", "auth-1"}, {"effectReceipt", receipt},
        {"settledAt", "t7"}}},
      {"db_dismiss_ai_standard_result",
       {{"conversationId", "c1"}, {"resultId", "sr2"}, {"expectedVisiblePayloadFingerprint", fp0}, {"decidedAt", "t8"}}},
      {"db_fail_ai_standard_result",
       {{"conversationId", "c1"}, {"resultId", "sr3"}, {"failureCode", "STANDARD_RESULT_EFFECT_FAILED"},
        {"failureMessage", "The Standard Result effect failed safely."}, {"disposition", "FAILED"}, {"failedAt", "t9"}}},
  };
  auto replies = ai_test::run_headless_inputs(root_ / "xdg", requests);
  // Failures recorded so far end the test here, before back() and the indexing below rely on
  // replies that may be missing.
  if (HasFailure()) return;
  const json& results = replies.back()["standardResults"];
  // Indexing a const json array past its end is undefined, so the size is settled before the
  // elements are read.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["disposition"], "CONFIRMED");
  EXPECT_EQ(results[0]["effectReceipt"], receipt);
  // The edited title, not the one from the parse answer, must still be there after confirmation.
  EXPECT_EQ(results[0]["visiblePayload"], json({{"title", "Edited"}}));
  EXPECT_EQ(results[1]["disposition"], "DISMISSED");
  EXPECT_EQ(results[2]["disposition"], "FAILED");
  EXPECT_EQ(results[2]["failureCode"], "STANDARD_RESULT_EFFECT_FAILED");
}

}  // namespace

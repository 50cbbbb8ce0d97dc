// A context request through the headless binary: a chat answer that asks for more material, the
// user's approval, and the follow-up attempt that approval starts.
#include <gtest/gtest.h>

#include "db_ai_fixture.h"

namespace {

using nlohmann::json;

// Sends four commands in one run of the headless binary and reads their replies by position. The
// run creates a conversation, prepares attempt a1, settles it with an answer that carries context
// request r1, then approves r1 to prepare follow-up f-1. Later commands depend on rows written by
// earlier ones, so their order matters.
class ContextRequestHeadless : public ai_test::AiStoreTest {};

TEST_F(ContextRequestHeadless, ChatAnswerWithAContextRequestThenApprovalStartsTheFollowup) {
  json candidates = {{{"refKind", "AI_RESEARCH_OBJECT"}, {"refId", "task-1"}, {"contributionKind", "IDENTITY_METADATA"},
                      {"availability", "available"}, {"label", "Task"}}};
  json context_request = ai_test::context_request("r1", 1);
  // The same candidate list is stored with the request and sent again in the approval, both as the
  // list the user reviewed and as the refs approved.
  context_request["reviewedCandidates"] = candidates;
  json answer = success_input();
  answer["contextRequest"] = context_request;
  json approval = ai_test::call_facts("c1", "prompt-f-1", "2026-01-01T00:03:00.000Z");
  approval["contextRequestId"] = "r1";
  approval["actionMessageId"] = "ai-message-context-request-action-f-1";
  approval["attemptId"] = "f-1";
  approval["requestId"] = "f-1";
  approval["purpose"] = "chat_response";
  approval["expectedReviewedCandidates"] = candidates;
  approval["approvedRefs"] = candidates;
  // The one candidate is a research object rather than a file, so the approval authorizes no file.
  approval["authorizedFileRefIds"] = json::array();
  const std::vector<std::pair<std::string, json>> requests = {
      {"db_create_ai_conversation", {{"id", "c1"}, {"stableKey", "global-ai-chat/c1"}, {"createdAt", "t0"}}},
      {"db_prepare_ai_call_attempt", chat_input()},
      {"db_settle_ai_call_attempt_success", answer},
      {"db_prepare_ai_context_request_followup", approval},
  };
  auto replies = ai_test::run_headless_inputs(root_ / "xdg", requests);
  // Stops before replies is indexed, since a failed run may not have filled it.
  if (HasFailure()) return;
  const json& settled = replies[2];
  ASSERT_EQ(settled["contextRequests"].size(), 1u) << settled.dump().substr(0, 400);
  EXPECT_EQ(settled["contextRequests"][0]["state"], "PENDING");

  const json& approved = replies[3];
  EXPECT_EQ(approved["providerInvocationAuthorized"], true);
  const json& snapshot = approved["readback"];
  // The follow-up is the newest attempt, hence back(). It must point to both the approval message
  // and a1, the attempt whose answer asked for more.
  const json& attempt = snapshot["callAttempts"].back();
  EXPECT_EQ(attempt["id"], "f-1");
  EXPECT_EQ(attempt["status"], "started");
  EXPECT_EQ(attempt["triggerMessageId"], "ai-message-context-request-action-f-1");
  EXPECT_EQ(attempt["triggerCallAttemptId"], "a1");
  EXPECT_EQ(snapshot["contextRequests"][0]["state"], "APPROVED");
  EXPECT_EQ(snapshot["contextRequests"][0]["followupCallAttemptId"], "f-1");
  EXPECT_EQ(snapshot["messages"].back()["actionType"], "APPROVE_CONTEXT_REQUEST");
}

}  // namespace

// Settling started call attempts as succeeded or failed, once, and replaying that outcome.
#include <gtest/gtest.h>

#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::AiStoreTest;
using ai_test::context_request;
using ai_test::error_text;

using ai_test::drop;
using ai_test::set;

// The one supplemental-context workflow entry that lets parse draft p1 settle without outputs.
json supplemental(int remaining) {
  // The json library turns a list of pairs that each begin with a string into one object, so this
  // is a single entry. Both ids are fixed to p1, the attempt id the parse draft tests use. The
  // number of remaining requests decides the outcome: with 1 the draft may settle empty, with 0 it
  // is refused.
  return {{"field", "parseSupplementalContextWorkflow"},
          {"parseSupplementalContextWorkflowKind", "PARSE_DRAFT"},
          {"parseSupplementalContextPhase", "PHASE_A_ELIGIBLE"},
          {"parseSupplementalContextLogicalAttemptId", "p1"},
          {"entityId", "p1"},
          {"parseSupplementalContextRequestLimit", 1},
          {"parseSupplementalContextRequestRemaining", remaining},
          {"parseSupplementalContextAutomaticContinuationCount", 0}};
}

// Each test begins with one conversation and the chat attempt a1 in the started state, so it can
// settle a1 without further preparation.
class AiSettle : public AiStoreTest {
 protected:
  void SetUp() override {
    AiStoreTest::SetUp();
    ASSERT_TRUE(create_conversation().ok);
    ASSERT_TRUE(prepare(chat_input()).ok);
  }
  // Reads the row directly, because the snapshot leaves out null columns and converts the rest.
  // Here null stays null and other values come back as text, so a stored 0 is "0". The array
  // follows the order of the SELECT list.
  json stored_attempt(const std::string& id = "a1") {
    auto conn = connect();
    auto st = conn.prepare(
        "SELECT status,result_message_id,response_truncated,usage_input_tokens,usage_output_tokens,usage_total_tokens,"
        "error_message,provider_status FROM ai_call_attempts WHERE id=?1");
    EXPECT_TRUE(st->bind(1, id).has_value());
    // The step that fetches the row runs inside this check, so the check cannot be dropped without
    // losing the fetch.
    EXPECT_TRUE(*st->step());
    json row = json::array();
    // The bound must equal the number of columns selected above.
    for (int i = 0; i < 8; ++i) row.push_back(st->column_is_null(i) ? json() : json(st->column_text(i)));
    return row;
  }
};

TEST_F(AiSettle, SuccessStoresTheAnswerAndReplaysOnlyTheSameFacts) {
  json in = success_input();
  // A count of zero is a given value and is stored as 0, while the counts left out stay null. The
  // same goes for responseTruncated: false is stored as 0 and is not the same as absent.
  in["usage"] = {{"totalTokens", 0}};
  in["responseTruncated"] = false;
  // A key that settling does not know is ignored, not refused.
  in["someOtherKey"] = 1;
  auto settled = succeed(in);
  ASSERT_TRUE(settled.ok) << settled.value;
  const json& attempt = settled.value["callAttempts"][0];
  EXPECT_EQ(attempt["status"], "succeeded");
  EXPECT_EQ(attempt["resultMessageId"], "answer-a1");
  EXPECT_EQ(attempt["responseTruncated"], false);
  EXPECT_FALSE(attempt.contains("usageInputTokens"));
  EXPECT_EQ(settled.value["conversation"]["updatedAt"], "2026-01-01T00:02:00.000Z");
  EXPECT_EQ(stored_attempt(), json::parse(R"(["succeeded","answer-a1","0",null,null,"0",null,null])"));
  EXPECT_EQ(settled.value["projectedMessages"].size(), 2u);

  auto before = ai_tables();
  // Sending the same success again is answered with an equal snapshot, not with an error.
  EXPECT_EQ(succeed(in).value, settled.value);
  json other_answer = in;
  other_answer["assistantMessage"]["content"] = "Changed";
  const std::string terminal = "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal success cannot be overwritten";
  struct Case {
    std::string label;
    json input;
    std::string error;
  };
  // Each case departs from the stored success in one respect or calls it a failure. Dropping
  // responseTruncated is a change because the stored value is false, not null. The last case shows
  // that a replay cannot add a context request that the first call did not have.
  const Case cases[] = {
      {"settledAt", set(in, "settledAt", "2026-01-01T00:09:00.000Z"), terminal},
      {"model", set(in, "model", "other"), terminal},
      {"truncation", set(in, "responseTruncated", drop), terminal},
      {"usage count", set(in, "usage", {{"totalTokens", 1}}), terminal},
      {"answer content", other_answer, "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt result Message cannot be overwritten"},
      {"as a failure", failure_input(),
       "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal outcome cannot be overwritten"},
      {"with a context request now", set(in, "contextRequest", context_request()),
       "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Context Request is missing on replay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The errorCode key picks the call: failure inputs carry it and success inputs do not.
    auto r = c.input.contains("errorCode") ? fail(c.input) : succeed(c.input);
    EXPECT_EQ(error_text(r), c.error);
    EXPECT_EQ(ai_tables(), before);
  }
}

// The interface keeps such an answer and sends the very same success again once the lock is gone.
TEST_F(AiSettle, ASuccessRefusedUnderAnotherWritersLockWritesNothingAndTheSameSuccessStoresItLater) {
  auto before = ai_tables();
  {
    auto holder = connect();
    // BEGIN IMMEDIATE takes the write lock of SQLite at once, although this connection never
    // writes a row. The write of succeed then cannot start.
    ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE;"));
    EXPECT_EQ(error_text(succeed(success_input())),
              "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=database is locked");
    // The lock has to be released before the same success is sent again below, or it would be
    // refused in the same way.
    ASSERT_TRUE(holder.execute_batch("ROLLBACK;"));
  }
  EXPECT_EQ(ai_tables(), before);
  auto saved = succeed(success_input());
  ASSERT_TRUE(saved.ok) << saved.value;
  // responseTruncated is null here because the plain success input does not mention it.
  EXPECT_EQ(stored_attempt(), json::parse(R"(["succeeded","answer-a1",null,null,null,null,null,null])"));
  EXPECT_EQ(succeed(success_input()).value, saved.value);
}

TEST_F(AiSettle, FailureStoresTheOutcomeAndReplays) {
  json in = failure_input();
  // 100 is the lowest status accepted; the refusal cases further down use 99, the first value
  // below it.
  in["providerStatus"] = 100;
  auto settled = fail(in);
  ASSERT_TRUE(settled.ok) << settled.value;
  EXPECT_EQ(stored_attempt(), json::parse(R"(["failed",null,null,null,null,null,null,"100"])"));
  EXPECT_EQ(settled.value["retryRegenerate"]["retryEligible"], true);
  EXPECT_TRUE(fail(in).ok);
  EXPECT_EQ(error_text(fail(set(in, "providerStatus", 600))),
            "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal outcome cannot be overwritten");
  // The stored failure has no message, so even adding one is a change to the outcome.
  EXPECT_EQ(error_text(fail(set(in, "errorMessage", "late"))),
            "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal outcome cannot be overwritten");
  // The wording follows the call that was made: succeed speaks of a terminal success although a1
  // is stored as failed.
  EXPECT_EQ(error_text(succeed(success_input())),
            "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal success cannot be overwritten");
}

TEST_F(AiSettle, RefusalsWriteNothing) {
  json action = action_input("d1", "answer-a1", "a1");
  // a1 must be settled first, since the action draft names its answer as the trigger. After that
  // d1, a2 and p1 stay started, which gives the cases one open attempt for each purpose.
  ASSERT_TRUE(succeed(success_input()).ok);
  ASSERT_TRUE(prepare(action).ok);
  ASSERT_TRUE(prepare(chat_input("a2")).ok);
  // With 0 requests remaining the workflow entry does not excuse an empty result, so p1 must bring
  // an output.
  json parse = parse_input("p1", "m-a1", json::array({supplemental(0)}));
  ASSERT_TRUE(prepare(parse).ok);

  // The outputs must fit the purpose. A chat response needs an answer and takes no batch, an
  // action draft takes no message, and a parse draft needs more than a message.
  const std::string mismatch =
      "code=AI_DURABLE_INPUT_INVALID message=success output children do not match the canonical CallAttempt purpose";
  json batch = {{"id", "b1"}, {"results", json::array()}, {"createdAt", "t"}};
  json request = {{"id", "r"}, {"source", json::object()}, {"reason", "x"}, {"requestedRefs", {1}},
                  {"reviewedCandidates", {1}}, {"initialState", "PENDING"}, {"createdAt", "t"}};
  // A success without its message has no outputs at all. The action draft d1 accepts that at the
  // end of this test, while p1 refuses it.
  json bare_d1 = set(success_input("d1"), "assistantMessage", drop);
  json bare_p1 = set(success_input("p1"), "assistantMessage", drop);
  const std::string empty_batch =
      "code=AI_STANDARD_RESULT_INVALID message=A Standard Result batch must contain between one and eight results";
  struct Case {
    std::string label;
    json input;
    std::string error;
  };
  // The empty batch is sent without a message, so it passes the purpose check and is refused for
  // its own content: at least one result is needed. An error message of two spaces counts as
  // empty, and 301 characters are one too many.
  const Case cases[] = {
      {"blank attempt id", set(success_input(), "attemptId", " "),
       "code=AI_DURABLE_INPUT_INVALID message=attemptId must contain 1..=200 characters"},
      {"negative usage", set(success_input("a2"), "usage", {{"inputTokens", -1}}),
       "code=AI_DURABLE_INPUT_INVALID message=usage tokens cannot be negative"},
      {"unknown attempt", success_input("nope"), "code=AI_DURABLE_READ_FAILED message=Query returned no rows"},
      {"chat without answer", set(success_input("a2"), "assistantMessage", drop), mismatch},
      {"chat with a batch", set(success_input("a2"), "standardResultBatch", batch), mismatch},
      {"action draft with a message", success_input("d1"), mismatch},
      {"parse draft with only a message", success_input("p1"), mismatch},
      {"parse draft with request and batch", set(set(success_input("p1"), "contextRequest", request), "standardResultBatch", batch),
       mismatch},
      {"parse draft with nothing and no remaining request", bare_p1, mismatch},
      {"answer id already used", [&] {
         json in = success_input("a2");
         in["assistantMessage"]["id"] = "answer-a1";
         return in;
       }(),
       "code=AI_DURABLE_WRITE_FAILED message=UNIQUE constraint failed: ai_messages.id"},
      {"context request refused after the answer was written", set(success_input("a2"), "contextRequest", request),
       "code=AI_CONTEXT_REQUEST_INVALID message=Context Request source snapshot is incomplete or incompatible"},
      {"empty batch refused", set(bare_p1, "standardResultBatch", batch), empty_batch},
      {"status 99", set(failure_input("a2"), "providerStatus", 99),
       "code=AI_DURABLE_INPUT_INVALID message=providerStatus is invalid"},
      {"error message of 301", set(failure_input("a2"), "errorMessage", std::string(301, 'e')),
       "code=AI_DURABLE_INPUT_INVALID message=errorMessage must contain 1..=300 characters"},
      {"error message of spaces", set(failure_input("a2"), "errorMessage", "  "),
       "code=AI_DURABLE_INPUT_INVALID message=errorMessage must contain 1..=300 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = ai_tables();
    auto r = c.input.contains("errorCode") ? fail(c.input) : succeed(c.input);
    EXPECT_EQ(error_text(r), c.error);
    // This carries most weight for the context request case. There the answer is written before
    // the request is refused, so the answer has to be undone with it.
    EXPECT_EQ(ai_tables(), before);
  }
  // That d1 and a2 can still be settled shows that the refusals above left both of them started.
  // The error message of 300 characters is the longest one allowed.
  auto drafted = succeed(bare_d1);
  ASSERT_TRUE(drafted.ok) << drafted.value;
  EXPECT_FALSE(drafted.value["callAttempts"][1].contains("resultMessageId"));
  EXPECT_TRUE(fail(set(failure_input("a2"), "errorMessage", std::string(300, 'e'))).ok);
}

TEST_F(AiSettle, ParseDraftWithEligibleSupplementalContextMaySettleEmpty) {
  // The same empty success that is refused for p1 in the test above, but with 1 request remaining
  // in place of 0.
  json parse = parse_input("p1", "m-a1", json::array({supplemental(1)}));
  ASSERT_TRUE(prepare(parse).ok);
  auto settled = succeed(set(success_input("p1"), "assistantMessage", drop));
  ASSERT_TRUE(settled.ok) << settled.value;
  EXPECT_EQ(settled.value["callAttempts"][1]["status"], "succeeded");
  // The one message is the question of a1, which is still unanswered. Settling p1 empty adds none.
  EXPECT_EQ(settled.value["messages"].size(), 1u);
}

}  // namespace

// Every write of prepare, settle and retry happens in one transaction: a failure planted at any
// statement leaves every table as it was; concurrent preparations of one request record it once.
#include <thread>

#include <fstream>

#include <gtest/gtest.h>

#include "db/ai/commands.h"
#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::AiStoreTest;
using ai_test::error_text;

// Plants a failing trigger on one table at a time, runs a store command and checks that the tables
// match their earlier snapshot. After the planted cases the same kind of command must succeed,
// which shows that the failures left the state usable. Two further tests run a command from two
// threads at once and check that one request or claim takes effect once. Setup calls come before
// planting, because a planted trigger would hit them as well.
class AiAtomicity : public AiStoreTest {
 protected:
  // A trigger that aborts the given statement kind on the table.
  void plant(const std::string& when, const std::string& table) {
    // RAISE(ABORT) undoes the current statement but leaves SQLite's transaction open with its
    // earlier writes. Tables therefore stay unchanged only if the command itself rolls back, which
    // is what the cases check.
    exec("CREATE TRIGGER planted_failure BEFORE " + when + " ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'planted failure'); END");
  }
  // The trigger name is fixed, so one must be dropped before the next is planted.
  void unplant() { exec("DROP TRIGGER planted_failure"); }

  struct Case {
    std::string label, when, table, error;
  };
  // Calls run once for each case and expects the given error text. The checks on the result are
  // EXPECT rather than ASSERT so that a mismatch still reaches unplant; otherwise the leftover
  // trigger would make the next CREATE TRIGGER fail and blur the remaining cases.
  template <class Run>
  void expect_each_failure_leaves_tables(const std::vector<Case>& cases, Run run) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      plant(c.when, c.table);
      auto before = snapshot();
      EXPECT_EQ(error_text(run()), c.error);
      EXPECT_EQ(snapshot(), before);
      unplant();
    }
  }
};

TEST_F(AiAtomicity, PrepareWritesAllOrNothing) {
  auto file = root_ / "a.md";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // reference is used.
  std::ofstream(file) << "x";
  add_file_ref("f1", file.string(), "file", "external", "a.md");
  ASSERT_TRUE(create_conversation().ok);
  json in = chat_input();
  // Without an authorized file there would be no authorization row to insert, and the trigger
  // planted on that table would not fire.
  in["authorizedFileRefIds"] = {"f1"};
  const std::string pre = "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=planted failure";
  // The error code tells which step failed: the message insert reports the general write code,
  // while the later steps report the pre-provider code. Both carry SQLite's own message.
  expect_each_failure_leaves_tables(
      {{"user message", "INSERT", "ai_messages", "code=AI_DURABLE_WRITE_FAILED message=planted failure"},
       {"attempt", "INSERT", "ai_call_attempts", pre},
       {"authorization", "INSERT", "ai_call_attempt_file_ref_authorizations", pre},
       {"conversation", "UPDATE", "ai_conversations", pre}},
      [&] { return prepare(in); });
  EXPECT_TRUE(prepare(in).ok);
}

TEST_F(AiAtomicity, SettlementWritesAllOrNothing) {
  ASSERT_TRUE(create_conversation().ok);
  ASSERT_TRUE(prepare(chat_input()).ok);
  const std::string post = "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=planted failure";
  expect_each_failure_leaves_tables(
      {{"answer", "INSERT", "ai_messages", "code=AI_DURABLE_WRITE_FAILED message=planted failure"},
       {"attempt", "UPDATE", "ai_call_attempts", post},
       {"conversation", "UPDATE", "ai_conversations", post}},
      [&] { return succeed(success_input()); });
  // The rolled-back success attempts leave a1 unsettled, so it can still be settled as failed.
  // This path has no case for a message insert.
  expect_each_failure_leaves_tables({{"attempt", "UPDATE", "ai_call_attempts", post},
                                     {"conversation", "UPDATE", "ai_conversations", post}},
                                    [&] { return fail(failure_input()); });
  EXPECT_TRUE(fail(failure_input()).ok);
}

TEST_F(AiAtomicity, RetryWritesAllOrNothing) {
  ASSERT_TRUE(create_conversation().ok);
  ASSERT_TRUE(prepare(chat_input()).ok);
  ASSERT_TRUE(fail(failure_input()).ok);
  // Retry hides the SQLite message behind fixed texts that name the record it could not write, so
  // the two cases are told apart by message rather than code.
  expect_each_failure_leaves_tables(
      {{"attempt", "INSERT", "ai_call_attempts",
        "code=retry_regenerate_prepare_failed message=Retry/Regenerate could not create the canonical CallAttempt."},
       {"conversation", "UPDATE", "ai_conversations",
        "code=retry_regenerate_prepare_failed message=Retry/Regenerate could not update the canonical Conversation."}},
      [&] { return retry(retry_input("r1", "m-a1", "a1")); });
  EXPECT_TRUE(retry(retry_input("r1", "m-a1", "a1")).ok);
}

TEST_F(AiAtomicity, ConcurrentPreparationsOfOneRequestRecordItOnce) {
  ASSERT_TRUE(create_conversation().ok);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Each round uses a fresh attempt id, a0 to a4, so a round's two threads compete with each
    // other and not with earlier rounds.
    json in = chat_input(std::string("a").append(std::to_string(round)));
    records_test::Answer answers[2];
    std::thread threads[2];
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes its own slot of answers and only reads in, and both are joined before these locals go
    // away.
    for (int i = 0; i < 2; ++i)
      threads[i] = std::thread([&, i] { answers[i] = run(db::ai::db_prepare_ai_call_attempt, {{"input", in}}); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(answers[0].ok) << answers[0].value;
    ASSERT_TRUE(answers[1].ok) << answers[1].value;
    // Both calls succeed, but their authorization flags must differ, so one caller may invoke the
    // provider and the other may not.
    EXPECT_NE(answers[0].value["providerInvocationAuthorized"], answers[1].value["providerInvocationAuthorized"]);
  }
  auto conn = connect();
  // Five rounds of two calls leave five attempts and five messages, not ten.
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM ai_call_attempts"), 5);
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM ai_messages"), 5);
}

TEST_F(AiAtomicity, BatchSettlementWritesAllOrNothing) {
  seed_answered_turn();
  ASSERT_TRUE(prepare(parse_input("p1", "m-a1")).ok);
  json in = success_input("p1");
  // A parse attempt is settled with a result batch in place of an assistant message, so the
  // message is removed from the default success input.
  in.erase("assistantMessage");
  in["standardResultBatch"] = ai_test::standard_result_batch(3);
  const std::string post = "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=planted failure";
  expect_each_failure_leaves_tables({{"result rows", "INSERT", "ai_standard_results", post},
                                     {"attempt", "UPDATE", "ai_call_attempts", post},
                                     {"conversation", "UPDATE", "ai_conversations", post}},
                                    [&] { return succeed(in); });
  EXPECT_TRUE(succeed(in).ok);
}

TEST_F(AiAtomicity, ClaimWritesAllOrNothing) {
  // The claim needs a pending result, so a parse attempt p1 with one result, sr1, is settled
  // first.
  ASSERT_TRUE(seed_parse_batch(ai_test::standard_result_batch(1)).ok);
  json in = {{"conversationId", "c1"}, {"resultId", "sr1"}, {"parseCallAttemptId", "p1"},
             {"expectedVisiblePayloadFingerprint", "vx13-a6-00000000"}, {"authorizationId", "auth"},
             {"confirmedPayload", json::object()}, {"confirmedPayloadFingerprint", "fp"}, {"startedAt", "t"}};
  const std::string failed = "code=AI_STANDARD_RESULT_WRITE_FAILED message=planted failure";
  expect_each_failure_leaves_tables(
      {{"claim", "UPDATE", "ai_standard_results", failed}, {"conversation", "UPDATE", "ai_conversations", failed}},
      [&] { return call_input("db_begin_ai_standard_result_confirmation", in); });
  EXPECT_TRUE(call_input("db_begin_ai_standard_result_confirmation", in).ok);
}

TEST_F(AiAtomicity, TwoThreadsClaimingOneResultGiveOneClaim) {
  // Four results give each round an unclaimed one, sr1 to sr4.
  ASSERT_TRUE(seed_parse_batch(ai_test::standard_result_batch(4)).ok);
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    std::string result = "sr" + std::to_string(round);
    records_test::Answer answers[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      // The two claims differ in authorization id, for example sr1-auth-0 and sr1-auth-1, so they
      // are rival claims rather than one claim sent twice.
      json in = {{"conversationId", "c1"}, {"resultId", result}, {"parseCallAttemptId", "p1"},
                 {"expectedVisiblePayloadFingerprint", "vx13-a6-00000000"},
                 {"authorizationId", result + "-auth-" + std::to_string(i)}, {"confirmedPayload", json::object()},
                 {"confirmedPayloadFingerprint", "fp"}, {"startedAt", "t"}};
      // The input is captured by value because it is local to the loop body and would be gone
      // while the thread still runs.
      threads[i] = std::thread(
          [&, i, in] { answers[i] = run(db::ai::db_begin_ai_standard_result_confirmation, {{"input", in}}); });
    }
    for (auto& t : threads) t.join();
    EXPECT_NE(answers[0].ok, answers[1].ok);
    // Whichever thread loses must get the conflict text; the test does not depend on which one
    // that is.
    EXPECT_EQ(error_text(answers[0].ok ? answers[1] : answers[0]),
              "code=AI_STANDARD_RESULT_CONFIRMATION_CONFLICT message=The exact executable pending Standard Result "
              "could not be claimed");
  }
  auto conn = connect();
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM ai_standard_results WHERE authorization_id IS NOT NULL"), 4);
}

TEST_F(AiAtomicity, EffectSettlementWritesAllOrNothing) {
  ASSERT_TRUE(seed_parse_batch(ai_test::standard_result_batch(1)).ok);
  // An effect can be settled on a claimed result, so the claim is made before any trigger is
  // planted. The settlement below repeats its authorization id, auth.
  ASSERT_TRUE(call_input("db_begin_ai_standard_result_confirmation",
                         {{"conversationId", "c1"}, {"resultId", "sr1"}, {"parseCallAttemptId", "p1"},
                          {"expectedVisiblePayloadFingerprint", "vx13-a6-00000000"}, {"authorizationId", "auth"},
                          {"confirmedPayload", json::object()}, {"confirmedPayloadFingerprint", "fp"}, {"startedAt", "t"}})
                  .ok);
  json in = {{"conversationId", "c1"},
             {"resultId", "sr1"},
             {"authorizationId", "auth"},
             {"effectReceipt",
              {{"module", "task"}, {"entityType", "task"}, {"entityId", "t1"}, {"operation", "UPDATE"},
               {"service", "planningService.updateTask"}, {"canonicalReadback", {{"projectId", "p1"}}}}},
             {"settledAt", "t2"}};
  const std::string failed = "code=AI_STANDARD_RESULT_WRITE_FAILED message=planted failure";
  expect_each_failure_leaves_tables(
      {{"result", "UPDATE", "ai_standard_results", failed}, {"conversation", "UPDATE", "ai_conversations", failed}},
      [&] { return call_input("db_settle_ai_standard_result_effect", in); });
  EXPECT_TRUE(call_input("db_settle_ai_standard_result_effect", in).ok);
}

TEST_F(AiAtomicity, ApprovalWritesAllOrNothing) {
  auto file = root_ / "f1.md";
  std::ofstream(file) << "notes";
  add_file_ref("f1", file.string(), "file", "external", "f1.md");
  ASSERT_TRUE(create_conversation().ok);
  ASSERT_TRUE(prepare(chat_input()).ok);
  // A file body candidate that requires authorization, together with f1 in authorizedFileRefIds
  // below, makes the approval write an authorization row, so that insert can be made to fail too.
  json candidates = {{{"refKind", "FILE_REF"}, {"refId", "f1"}, {"contributionKind", "BODY_CONTENT"},
                      {"fileBodyAuthorizationRequired", true}, {"availability", "available"}}};
  json request = ai_test::context_request("r1", 1);
  request["reviewedCandidates"] = candidates;
  ASSERT_TRUE(succeed(ai_test::set(success_input(), "contextRequest", request)).ok);
  json in = ai_test::call_facts("c1", "prompt-f", "t3");
  in["contextRequestId"] = "r1";
  in["actionMessageId"] = "action-f";
  in["attemptId"] = "f";
  in["requestId"] = "f";
  in["purpose"] = "chat_response";
  in["expectedReviewedCandidates"] = candidates;
  in["approvedRefs"] = candidates;
  in["authorizedFileRefIds"] = {"f1"};
  const std::string failed = "code=AI_CONTEXT_REQUEST_PREPARE_FAILED message=planted failure";
  // The approval touches five tables. Failures at the action message and the authorization carry
  // the pre-provider code, while the attempt, request and conversation carry the context request
  // code.
  expect_each_failure_leaves_tables(
      {{"action message", "INSERT", "ai_messages",
        "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=planted failure"},
       {"attempt", "INSERT", "ai_call_attempts", failed},
       {"authorization", "INSERT", "ai_call_attempt_file_ref_authorizations",
        "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=planted failure"},
       {"request", "UPDATE", "ai_context_requests", failed},
       {"conversation", "UPDATE", "ai_conversations", failed}},
      [&] { return call_input("db_prepare_ai_context_request_followup", in); });
  EXPECT_TRUE(call_input("db_prepare_ai_context_request_followup", in).ok);
}

}  // namespace

// Context requests recorded with a settled answer, replayed, and decided by rejection or staleness.
#include <functional>

#include <gtest/gtest.h>

#include "db/ai/context_requests.h"
#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::AiStoreTest;
using ai_test::Answer;
using ai_test::context_request;
using ai_test::drop;
using ai_test::error_text;
using ai_test::set;

// Follows a context request from decoding and validation to storage with a settled answer, replay,
// and a final rejection or stale mark. The validation tests call the decoder and validator
// directly, without a store. The store tests start from conversation c1 with attempt a1 prepared,
// settle it with a request, then decide that request through commands. Refused calls are bracketed
// by two readings of the AI tables, which must be equal. A request starts as pending or stale, and
// a decision is final.
db::ai::NewAIContextRequestInput decode(const json& v) {
  auto d = db::ai::deserialize_new_ai_context_request_struct(v);
  EXPECT_TRUE(d.has_value()) << d.error();
  // A failed decode has already been recorded as a test failure. Returning an empty input lets the
  // other cases run without reading a missing value.
  return d ? *d : db::ai::NewAIContextRequestInput{};
}

// Reduces a validation result to one string, "ok" or the error's wire text, so a table row can
// hold either outcome.
std::string validation_error(const json& v) {
  auto r = db::ai::validate_new_context_request(decode(v));
  return r ? "ok" : r.error().wire();
}

// Changes one key inside the nested source and leaves the rest of the request valid, so an error
// can be traced to that key. Passing drop leaves the key out.
json with_source(const std::string& key, const json& value) {
  json r = ai_test::context_request();
  r["source"] = set(r["source"], key, value);
  return r;
}

TEST(ContextRequestValidation, ChecksInOrderWithExactTexts) {
  const json ok = ai_test::context_request("r1", 2);
  json unavailable = ok;
  // One unavailable candidate out of two is enough to contradict a pending start.
  unavailable["reviewedCandidates"][1]["availability"] = "unavailable";
  json missing_availability = ok;
  // A candidate with no availability counts as not available, so it blocks a pending start as
  // well.
  missing_availability["reviewedCandidates"][0].erase("availability");
  const std::string incomplete =
      "code=AI_CONTEXT_REQUEST_INVALID message=Context Request source snapshot is incomplete or incompatible";
  const std::string inconsistent =
      "code=AI_CONTEXT_REQUEST_INVALID message=Context Request initial lifecycle state is inconsistent with its "
      "reviewed candidates";
  struct Case {
    std::string label;
    json input;
    std::string expected;
  };
  // Where a row has two faults, the expected text shows which check runs first: a blank reason is
  // reported before a source that is not an object. Pending demands available candidates and no
  // invalid reason, with null counting as none. Stale demands a reason of at most 600 characters.
  // APPROVED is refused because it can only follow from a decision.
  const Case cases[] = {
      {"valid", ok, "ok"},
      {"id of 200 non-Latin characters", set(ok, "id", [] {
         // Each character takes three bytes, so the id is 600 bytes long yet passes a limit of
         // 200. The limit counts characters.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xe6\x96\x87";
         return s;
       }()),
       "ok"},
      {"id of 201", set(ok, "id", std::string(201, 'x')),
       "code=AI_DURABLE_INPUT_INVALID message=contextRequest.id must contain 1..=200 characters"},
      {"blank reason before bad source", set(set(ok, "reason", " \t"), "source", 1),
       "code=AI_DURABLE_INPUT_INVALID message=contextRequest.reason must contain 1..=600 characters"},
      {"createdAt of 81", set(ok, "createdAt", std::string(81, 't')),
       "code=AI_DURABLE_INPUT_INVALID message=contextRequest.createdAt must contain 1..=80 characters"},
      {"source null", set(ok, "source", nullptr),
       "code=AI_CONTEXT_REQUEST_INVALID message=Context Request source snapshot must be an object"},
      {"empty source", set(ok, "source", json::object()), incomplete},
      {"lower-case mode", with_source("contextMode", "standard"), incomplete},
      {"project background mode", with_source("contextMode", "PROJECT_BACKGROUND"), "ok"},
      {"budget not an object", with_source("contextBudget", json::array()), incomplete},
      {"blank fingerprint", with_source("contextReviewFingerprint", " "), incomplete},
      {"no research objects", with_source("researchObjects", drop),
       "code=AI_CONTEXT_REQUEST_INVALID message=contextRequest.source.researchObjects must be a JSON array"},
      {"25 requestable refs", with_source("requestableRefs", json(std::vector<int>(25, 1))),
       "code=AI_CONTEXT_REQUEST_INVALID message=contextRequest.source.requestableRefs must contain 1..=24 entries "
       "without truncation"},
      {"no requested refs", set(ok, "requestedRefs", json::array()),
       "code=AI_CONTEXT_REQUEST_INVALID message=contextRequest.requestedRefs must contain 1..=8 entries without "
       "truncation"},
      {"candidates null", set(ok, "reviewedCandidates", nullptr),
       "code=AI_CONTEXT_REQUEST_INVALID message=contextRequest.reviewedCandidates must be a JSON array"},
      {"counts differ", set(ok, "reviewedCandidates", json::array({1, 2, 3})),
       "code=AI_CONTEXT_REQUEST_INVALID message=Every requested ref must have exactly one canonical reviewed "
       "candidate"},
      {"source over the column limit", with_source("extra", std::string(131072, 'a')),
       "code=AI_DURABLE_INPUT_INVALID message=contextRequest.source exceeds the safe trace limit"},
      {"pending with an unavailable candidate", unavailable, inconsistent},
      {"pending without availability", missing_availability, inconsistent},
      {"pending with a reason", set(ok, "invalidReason", "gone"), inconsistent},
      {"pending with a null reason", set(ok, "invalidReason", nullptr), "ok"},
      {"stale without reason", set(unavailable, "initialState", "STALE_OR_INVALID"), inconsistent},
      {"stale with reason of 601", set(set(unavailable, "initialState", "STALE_OR_INVALID"), "invalidReason",
                                       std::string(601, 'r')),
       inconsistent},
      {"stale with reason", set(set(unavailable, "initialState", "STALE_OR_INVALID"), "invalidReason", "gone"), "ok"},
      {"other state", set(ok, "initialState", "APPROVED"), inconsistent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(validation_error(c.input), c.expected);
  }
}

class AiContextRequest : public AiStoreTest {
 protected:
  // The base setup must run first, since the calls after it use the store. It leaves a1 prepared
  // but not settled, and a fatal failure here makes gtest skip the test body.
  void SetUp() override {
    AiStoreTest::SetUp();
    ASSERT_TRUE(create_conversation().ok);
    ASSERT_TRUE(prepare(chat_input()).ok);
  }
  // Settles a1 with `request`, returning the settlement's answer.
  Answer settle_with(const json& request) { return succeed(set(success_input(), "contextRequest", request)); }
  // Reads the row over a separate connection rather than from a command's reply, so it shows what
  // was committed. The result is null when the request does not exist. The expected arrays in the
  // tests follow this column order: state, four decision fields, the source message and attempt,
  // then the creation time.
  json stored_request(const std::string& id = "r1") {
    auto conn = connect();
    auto st = conn.prepare(
        "SELECT state,decision_action_message_id,decision_type,decision_at,decision_reason,source_message_id,"
        "source_call_attempt_id,created_at FROM ai_context_requests WHERE id=?1");
    EXPECT_TRUE(st->bind(1, id).has_value());
    if (!*st->step()) return nullptr;
    json row = json::array();
    // Checking for SQL NULL first keeps an absent decision field apart from an empty text.
    for (int i = 0; i < 8; ++i) row.push_back(st->column_is_null(i) ? json() : json(st->column_text(i)));
    return row;
  }
  Answer reject(const std::string& request = "r1", const std::string& message = "act-1",
                const std::string& at = "2026-01-01T00:05:00.000Z", const std::string& conversation = "c1") {
    return call_input("db_reject_ai_context_request", {{"conversationId", conversation},
                                                       {"contextRequestId", request},
                                                       {"actionMessageId", message},
                                                       {"decidedAt", at}});
  }
  Answer mark_stale(const std::string& reason = "File moved", const std::string& request = "r1",
                    const std::string& conversation = "c1") {
    return call_input("db_mark_ai_context_request_stale", {{"conversationId", conversation},
                                                           {"contextRequestId", request},
                                                           {"reason", reason},
                                                           {"decidedAt", "2026-01-01T00:06:00.000Z"}});
  }
};

TEST_F(AiContextRequest, SettlementStoresPendingAndStaleRequests) {
  auto settled = settle_with(context_request());
  ASSERT_TRUE(settled.ok) << settled.value;
  EXPECT_EQ(settled.value["contextRequests"][0]["state"], "PENDING");
  // A pending request has no decision fields, and it is tied to the answer and attempt that
  // produced it.
  EXPECT_EQ(stored_request(), json::parse(R"(["PENDING",null,null,null,null,"answer-a1","a1",
                                               "2026-01-01T00:02:00.000Z"])"));

  ASSERT_TRUE(prepare(chat_input("a2")).ok);
  // A request can arrive already stale. It is then stored with a STALE decision dated at its own
  // creation time and no action message, and the reason keeps its surrounding blanks.
  json stale = set(set(context_request("r2"), "initialState", "STALE_OR_INVALID"), "invalidReason", " gone ");
  stale["reviewedCandidates"][0]["availability"] = "unavailable";
  auto second = succeed(set(success_input("a2"), "contextRequest", stale));
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(stored_request("r2"), json::parse(R"(["STALE_OR_INVALID",null,"STALE","2026-01-01T00:02:00.000Z",
                                                    " gone ","answer-a2","a2","2026-01-01T00:02:00.000Z"])"));
}

TEST_F(AiContextRequest, RefusedRequestLeavesNoAnswerAndNoSuccess) {
  ASSERT_TRUE(succeed(success_input()).ok);
  // Prepares an action draft based on the first answer, for the case in which the attempt's
  // purpose does not allow a context request. Attempt a2 stays open for the other case.
  ASSERT_TRUE(prepare(action_input("d1", "answer-a1", "a1")).ok);
  ASSERT_TRUE(prepare(chat_input("a2")).ok);
  struct Case {
    std::string label;
    json input;
    std::string error;
  };
  // The draft row also drops the assistant message, leaving the context request as the output that
  // does not suit the purpose.
  const Case cases[] = {
      {"invalid request", set(success_input("a2"), "contextRequest", set(context_request(), "reason", "")),
       "code=AI_DURABLE_INPUT_INVALID message=contextRequest.reason must contain 1..=600 characters"},
      {"action draft with a request",
       set(set(success_input("d1"), "assistantMessage", drop), "contextRequest", context_request("r9")),
       "code=AI_DURABLE_INPUT_INVALID message=success output children do not match the canonical CallAttempt "
       "purpose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = ai_tables();
    EXPECT_EQ(error_text(succeed(c.input)), c.error);
    EXPECT_EQ(ai_tables(), before);
  }
}

TEST_F(AiContextRequest, SecondRequestWithTheSameIdRollsTheSettlementBack) {
  ASSERT_TRUE(settle_with(context_request()).ok);
  ASSERT_TRUE(prepare(chat_input("a2")).ok);
  auto before = ai_tables();
  // The request id is already taken by the first answer's request, so the insert fails on the
  // unique key. Equal tables then show that the second answer and the attempt's success were
  // undone too.
  auto r = succeed(set(success_input("a2"), "contextRequest", context_request("r1")));
  EXPECT_EQ(error_text(r),
            "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=UNIQUE constraint failed: ai_context_requests.id");
  EXPECT_EQ(ai_tables(), before);
}

TEST_F(AiContextRequest, ReplayComparesTheStoredRequest) {
  json in = set(success_input(), "contextRequest", context_request());
  ASSERT_TRUE(succeed(in).ok);
  // The request is rejected before the replay. Sending the same settlement again must still be
  // accepted, so the replay is judged by what was first recorded and not by the request's present
  // state.
  ASSERT_TRUE(reject().ok);
  json reordered = in;
  reordered["contextRequest"]["source"] = json::parse(
      R"({"requestableRefs":[{"refId":"n0","refKind":"note"}],"researchObjects":[{"objectId":"p1","objectType":"project"}],
          "contextReviewFingerprint":"fp1","contextBudget":{},"contextMode":"STANDARD","projectId":"p1"})");
  const std::string overwritten =
      "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Context Request cannot be overwritten";
  json integer_to_fraction = in;
  // nlohmann::json's == treats 1 and 1.0 as equal, so a comparison that rests on it alone cannot
  // tell such a pair apart. This row expects the change to be noticed.
  integer_to_fraction["contextRequest"]["requestedRefs"][0]["n"] = 1.0;
  struct Case {
    std::string label;
    json input;
    std::string error;
  };
  // Changing a recorded request and leaving it out are both conflicts, with separate messages. An
  // invalid request gets its validation error instead, so validation comes before the comparison.
  const Case cases[] = {
      {"same request after the rejection", in, ""},
      {"source keys reordered", reordered, ""},
      {"changed reason", set(in, "contextRequest", set(in["contextRequest"], "reason", "Other")), overwritten},
      {"changed id", set(in, "contextRequest", set(in["contextRequest"], "id", "r2")), overwritten},
      {"changed refs", integer_to_fraction, overwritten},
      {"now stale", set(in, "contextRequest",
                        set(set(in["contextRequest"], "initialState", "STALE_OR_INVALID"), "invalidReason", "x")),
       overwritten},
      {"request dropped", set(in, "contextRequest", drop),
       "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Context Request cannot be removed on replay"},
      {"invalid replayed request", set(in, "contextRequest", set(in["contextRequest"], "source", 1)),
       "code=AI_CONTEXT_REQUEST_INVALID message=Context Request source snapshot must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = ai_tables();
    auto r = succeed(c.input);
    // An empty error means the replay is accepted. The tables must stay equal in that case too, so
    // an accepted replay writes nothing.
    if (c.error.empty()) EXPECT_TRUE(r.ok) << r.value;
    else EXPECT_EQ(error_text(r), c.error);
    EXPECT_EQ(ai_tables(), before);
  }
}

TEST_F(AiContextRequest, RejectionWritesTheActionMessageAndDecision) {
  ASSERT_TRUE(settle_with(context_request()).ok);
  auto rejected = reject();
  ASSERT_TRUE(rejected.ok) << rejected.value;
  EXPECT_EQ(stored_request(), json::parse(R"(["REJECTED","act-1","REJECT","2026-01-01T00:05:00.000Z",null,
                                               "answer-a1","a1","2026-01-01T00:02:00.000Z"])"));
  const json& message = rejected.value["messages"].back();
  EXPECT_EQ(message["id"], "act-1");
  // The chat prompt and its answer hold places 1 and 2, so the rejection message comes third.
  EXPECT_EQ(message["sequence"], 3);
  EXPECT_EQ(message["role"], "user");
  EXPECT_EQ(message["content"], "REJECT_CONTEXT_REQUEST");
  EXPECT_EQ(message["messageKind"], "context_request_action");
  EXPECT_EQ(message["actionRefId"], "r1");
  EXPECT_EQ(rejected.value["conversation"]["updatedAt"], "2026-01-01T00:05:00.000Z");

  auto before = ai_tables();
  // A second rejection uses a fresh message id, so the refusal comes from the earlier decision and
  // not from a repeated id. The equal tables below show that act-2 was not left behind.
  EXPECT_EQ(error_text(reject("r1", "act-2")),
            "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=This Context Request already has a terminal decision");
  EXPECT_EQ(error_text(mark_stale()),
            "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=Context Request decision changed before stale marking "
            "could commit");
  EXPECT_EQ(ai_tables(), before);
}

TEST_F(AiContextRequest, StaleMarkingKeepsTheReasonUntrimmed) {
  ASSERT_TRUE(settle_with(context_request()).ok);
  // The refused call must leave the request pending, or the valid mark that follows could not
  // succeed.
  EXPECT_EQ(error_text(mark_stale(std::string(601, 'r'))),
            "code=AI_DURABLE_INPUT_INVALID message=reason must contain 1..=600 characters");
  // One blank, 598 letters and one blank make exactly 600 characters, the longest reason allowed.
  // The stored text must keep both blanks.
  std::string reason = " " + std::string(598, 'r') + " ";
  auto marked = mark_stale(reason);
  ASSERT_TRUE(marked.ok) << marked.value;
  EXPECT_EQ(stored_request(), json({"STALE_OR_INVALID", nullptr, "STALE", "2026-01-01T00:06:00.000Z", reason,
                                    "answer-a1", "a1", "2026-01-01T00:02:00.000Z"}));
  // Only the prompt and the answer are present: unlike a rejection, a stale mark adds no action
  // message, though it does move the conversation's updated time.
  EXPECT_EQ(marked.value["messages"].size(), 2u);
  EXPECT_EQ(marked.value["conversation"]["updatedAt"], "2026-01-01T00:06:00.000Z");
}

TEST_F(AiContextRequest, RefusedDecisionsLeaveTheRequestPending) {
  ASSERT_TRUE(settle_with(context_request()).ok);
  // A second conversation without requests lets the cases name r1 under the wrong owner. They
  // expect the same error as for an unknown id.
  ASSERT_TRUE(create_conversation("c2").ok);
  const std::string not_found =
      "code=AI_CONTEXT_REQUEST_NOT_FOUND message=The canonical Context Request is unavailable in this Conversation";
  struct Case {
    std::string label;
    // Holding the call as a function delays it until the loop has read the tables. Calling it
    // while the table is built would put its effects into the first reading.
    std::function<Answer()> run;
    std::string error;
  };
  // decidedAt meets two limits. A text of 201 characters fails the command's own limit of 200,
  // while one of 81 passes that and fails the limit of 80 on the action message's creation time.
  // Reusing m-a1 gets as far as the insert and fails on the unique message id.
  const Case cases[] = {
      {"blank conversation", [&] { return reject("r1", "act-1", "t", " "); },
       "code=AI_DURABLE_INPUT_INVALID message=conversationId must contain 1..=200 characters"},
      {"decidedAt of 201", [&] { return reject("r1", "act-1", std::string(201, 't')); },
       "code=AI_DURABLE_INPUT_INVALID message=decidedAt must contain 1..=200 characters"},
      {"decidedAt of 81 fails at the action message", [&] { return reject("r1", "act-1", std::string(81, 't')); },
       "code=AI_DURABLE_INPUT_INVALID message=action.createdAt must contain 1..=80 characters"},
      {"message id already used", [&] { return reject("r1", "m-a1"); },
       "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=UNIQUE constraint failed: ai_messages.id"},
      {"reject in another conversation", [&] { return reject("r1", "act-1", "t", "c2"); }, not_found},
      {"stale in another conversation", [&] { return mark_stale("x", "r1", "c2"); }, not_found},
      {"unknown request", [&] { return mark_stale("x", "r9"); }, not_found},
      {"undecodable input", [&] { return call_input("db_reject_ai_context_request", json::array({"c1", "r1", "a"})); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = ai_tables();
    auto r = c.run();
    EXPECT_FALSE(r.ok);
    // The undecodable case leaves its error empty, so it checks the refusal and the unchanged
    // tables but not the wording.
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(r), c.error);
    }
    EXPECT_EQ(ai_tables(), before);
  }
  EXPECT_EQ(stored_request()[0], "PENDING");
  // The input may also be an array with its four fields in order: conversation, request, action
  // message and decision time. The three-element array above was refused. Success here also shows
  // that the refused calls left r1 open to a decision.
  auto as_array = call_input("db_reject_ai_context_request",
                             json::array({"c1", "r1", "act-9", "2026-01-01T00:05:00.000Z"}));
  EXPECT_TRUE(as_array.ok) << as_array.value;
}

}  // namespace

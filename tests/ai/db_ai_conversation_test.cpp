// Creating, listing and reading conversations through the dispatcher.
#include <gtest/gtest.h>

#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::AiStoreTest;
using ai_test::error_text;

// Drives the create, list and read commands for AI conversations and compares serialized replies,
// error texts and whole table snapshots. Each test builds its own state through fixture helpers:
// create_conversation makes the row, then prepare followed by succeed takes it to one question,
// one answer and a succeeded attempt. Setup steps use ASSERT so that a failed step ends the test,
// instead of letting later checks report misleading differences.
class AiConversations : public AiStoreTest {};

TEST_F(AiConversations, CreateIsIdempotentByIdAndChecksItsFields) {
  auto first = create_conversation("c1");
  ASSERT_TRUE(first.ok) << first.value;
  // The parsed reply keeps object keys sorted, so dump gives alphabetical order whatever order the
  // reply text used. A new conversation starts with updatedAt equal to createdAt.
  EXPECT_EQ(first.value.dump(),
            R"({"createdAt":"2026-01-01T00:00:00.000Z","id":"c1","stableKey":"global-ai-chat/c1","updatedAt":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(create_conversation("c1").value, first.value);

  struct Case {
    std::string label;
    json input;
    std::string error;
  };
  // Three spaces fail although their length lies within 1..=200, so blank text counts as empty. In
  // the last case both the stable key and the time are bad, and the expected error names the
  // stable key, which fixes the order of the two checks.
  const Case cases[] = {
      {"same id, other stable key", {{"id", "c1"}, {"stableKey", "other"}, {"createdAt", "2026-01-01T00:00:00.000Z"}},
       "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=Conversation identity was replayed with different canonical facts"},
      {"new id, taken stable key", {{"id", "c2"}, {"stableKey", "global-ai-chat/c1"}, {"createdAt", "t"}},
       "code=AI_DURABLE_WRITE_FAILED message=UNIQUE constraint failed: ai_conversations.stable_key"},
      {"id of spaces", {{"id", "   "}, {"stableKey", "k"}, {"createdAt", "t"}},
       "code=AI_DURABLE_INPUT_INVALID message=conversation.id must contain 1..=200 characters"},
      {"id of 201", {{"id", std::string(201, 'c')}, {"stableKey", "k"}, {"createdAt", "t"}},
       "code=AI_DURABLE_INPUT_INVALID message=conversation.id must contain 1..=200 characters"},
      {"stable key of 241 after a bad time", {{"id", "c3"}, {"stableKey", std::string(241, 'k')}, {"createdAt", ""}},
       "code=AI_DURABLE_INPUT_INVALID message=conversation.stableKey must contain 1..=240 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The snapshot is taken for each case, so a refused create that still left a row or changed c1
    // would show up.
    auto before = ai_tables();
    EXPECT_EQ(error_text(call_input("db_create_ai_conversation", c.input)), c.error);
    EXPECT_EQ(ai_tables(), before);
  }
  // Leading spaces are kept in the id, not trimmed. The time "t" is accepted too, so createdAt
  // needs no date format here.
  auto padded = call_input("db_create_ai_conversation", {{"id", "  c4"}, {"stableKey", "k4"}, {"createdAt", "t"}});
  EXPECT_EQ(padded.value["id"], "  c4");
  EXPECT_TRUE(call_input("db_create_ai_conversation", {{"id", std::string(200, 'c')}, {"stableKey", "k5"}, {"createdAt", "t"}}).ok);
}

TEST_F(AiConversations, ListSummarisesTextMessagesNewestActivityFirst) {
  EXPECT_EQ(call("db_list_ai_conversations").value, json::array());
  // b is created before a with the same time, so the expected order a, b cannot come from
  // insertion order.
  ASSERT_TRUE(create_conversation("b", "2026-01-02T00:00:00.000Z").ok);
  ASSERT_TRUE(create_conversation("a", "2026-01-02T00:00:00.000Z").ok);
  ASSERT_TRUE(create_conversation("z", "2026-01-01T00:00:00.000Z").ok);
  // z gets activity later than the others; its first question is 1,000 Chinese characters.
  std::string long_question;
  for (int i = 0; i < 1000; ++i) long_question += "问";
  json in = chat_input("a1", "z", long_question);
  // Both activity times, January 3 and 4, lie after the January 2 of a and b, which moves z from
  // the oldest creation to the top.
  in["startedAt"] = "2026-01-03T00:00:00.000Z";
  ASSERT_TRUE(prepare(in).ok);
  ASSERT_TRUE(succeed(success_input("a1", "2026-01-04T00:00:00.000Z")).ok);
  // An approval action message takes no part in the summary.
  exec("INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at,message_kind,action_type,action_ref_id) "
       "VALUES ('act','a',1,'user','APPROVE_CONTEXT_REQUEST','t','context_request_action','APPROVE_CONTEXT_REQUEST','cr1')");

  auto list = call("db_list_ai_conversations");
  ASSERT_TRUE(list.ok) << list.value;
  ASSERT_EQ(list.value.size(), 3u);
  EXPECT_EQ(list.value[0]["id"], "z");
  EXPECT_EQ(list.value[1]["id"], "a");
  EXPECT_EQ(list.value[2]["id"], "b");
  // The limit counts characters, not bytes: 240 of these characters take 720 bytes in UTF-8, and a
  // cut at 240 bytes would leave just 80.
  std::string first240;
  for (int i = 0; i < 240; ++i) first240 += "问";
  EXPECT_EQ(list.value[0]["firstUserMessage"], first240);
  EXPECT_EQ(list.value[0]["latestMessage"], "An answer");
  EXPECT_EQ(list.value[0]["messageCount"], 2);
  // The only message of a is the inserted action row. The count therefore stays 0, and
  // firstUserMessage and latestMessage are left out, not set to null.
  EXPECT_EQ(list.value[1].dump(),
            R"({"createdAt":"2026-01-02T00:00:00.000Z","id":"a","messageCount":0,"stableKey":"global-ai-chat/a","updatedAt":"2026-01-02T00:00:00.000Z"})");
}

TEST_F(AiConversations, ReadAnswersTheSnapshot) {
  EXPECT_EQ(error_text(read("missing")), "code=AI_DURABLE_READ_FAILED message=Query returned no rows");
  ASSERT_TRUE(create_conversation().ok);
  auto empty = read();
  // A conversation without messages still gets a retryRegenerate object, with both eligibility
  // flags false and no turn or attempt ids.
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value["retryRegenerate"].dump(),
            R"({"activeConflict":false,"attachmentReauthorizationRequired":false,"regenerateEligible":false,"retryEligible":false,"safeIntegrityState":"ok"})");
  ASSERT_TRUE(prepare(chat_input()).ok);
  ASSERT_TRUE(succeed(success_input()).ok);
  auto snap = read();
  ASSERT_TRUE(snap.ok) << snap.value;
  // Keys in their fixed order, absent optional fields left out.
  EXPECT_TRUE(last_reply_text_.starts_with(
      R"({"conversation":{"id":"c1","stableKey":"global-ai-chat/c1","createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T00:02:00.000Z"},"messages":[)"))
      << last_reply_text_;
  // These searches run on the reply text, because the parsed value sorts its keys and could not
  // show their order.
  EXPECT_NE(last_reply_text_.find(R"({"id":"m-a1","conversationId":"c1","sequence":1,"role":"user","content":"What changed?","messageKind":"text","createdAt")"),
            std::string::npos);
  EXPECT_NE(last_reply_text_.find(R"("projectedMessages":)"), std::string::npos);
  // After a succeeded attempt the turn can be regenerated but not retried.
  EXPECT_NE(last_reply_text_.find(R"("retryRegenerate":{"latestTurnId":"m-a1","effectiveAssistantMessageId":"answer-a1","effectiveSourceAttemptId":"a1","latestAttemptId":"a1","latestAttemptStatus":"succeeded","retryEligible":false,"regenerateEligible":true,)"),
            std::string::npos);
  ASSERT_EQ(snap.value["messages"].size(), 2u);
  EXPECT_EQ(snap.value["messages"][0]["sequence"], 1);
  EXPECT_FALSE(snap.value["messages"][0].contains("actionType"));
  EXPECT_EQ(snap.value["callAttempts"][0]["contextSourceRefs"], json::array({ai_test::normal_qa_descriptor()}));
  EXPECT_EQ(snap.value["callAttempts"][0]["authorizedFileRefs"], json::array());
  EXPECT_EQ(snap.value["callAttempts"][0]["sequence"], 1);
  EXPECT_EQ(snap.value["conversation"]["updatedAt"], "2026-01-01T00:02:00.000Z");
}

}  // namespace

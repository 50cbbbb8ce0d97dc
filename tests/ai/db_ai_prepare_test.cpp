// Recording a call attempt before the provider is called: checks, their order, replays.
#include <fstream>

#include <gtest/gtest.h>

#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::AiStoreTest;
using ai_test::error_text;

using ai_test::drop;
using ai_test::set;

// Runs prepare against a store and pins down what it records, what it refuses and which fault it
// reports first. SetUp lays out files on disk and file references to them, which the attachment
// cases name by id. Each test builds an input, changes keys with set, and compares either the
// returned readback or the error text. A conversation has to be created, or an answered turn
// seeded, before an input can be accepted. Where a refusal or replay conflict is tested case by
// case, ai_tables is compared before and after, so a refused call must leave the stored rows as
// they were.
class AiPrepare : public AiStoreTest {
 protected:
  // The base set-up runs first because root_ is inherited and the paths below are built from it.
  void SetUp() override {
    AiStoreTest::SetUp();
    files_ = root_ / "files";
    std::filesystem::create_directories(files_);
    std::ofstream(files_ / "notes.md") << "notes";
    std::filesystem::create_directories(files_ / "folder");
    // The references cover a usable file, a directory, a path nothing was written to, and a
    // managed entry that points to the same notes.md as the first. The managed one is refused
    // below although a file exists at its path, so the path alone does not decide availability.
    add_file_ref("f-notes", (files_ / "notes.md").string(), "file", "external", "notes.md");
    add_file_ref("f-folder", (files_ / "folder").string(), "folder", "external", "folder");
    add_file_ref("f-gone", (files_ / "gone.md").string(), "file", "external", "gone.md");
    add_file_ref("f-managed", (files_ / "notes.md").string(), "file", "managed", "managed.md");
  }
  std::filesystem::path files_;
};

// Follows one request through three states: new, repeated while started, and repeated after a
// failure. Just the first reply authorizes a provider call, so a caller that sends the request
// twice is not told to call the provider twice.
TEST_F(AiPrepare, RecordsAChatTurnAndAuthorizesOneProviderCall) {
  ASSERT_TRUE(create_conversation().ok);
  // The id is given twice, yet the list expected below has one entry: duplicates collapse into a
  // single authorization.
  auto in = set(chat_input(), "authorizedFileRefIds", {"f-notes", "f-notes"});
  // A chat turn is triggered by its own new message, so this value is dropped and the attempt is
  // recorded with m-a1.
  in["triggerMessageId"] = "ignored-for-chat";
  auto first = prepare(in);
  ASSERT_TRUE(first.ok) << first.value;
  // Checked on the raw text because parsing loses the order of keys. The authorization flag has to
  // come before the readback.
  EXPECT_TRUE(last_reply_text_.starts_with(R"({"providerInvocationAuthorized":true,"readback":{"conversation")"));
  const json& attempt = first.value["readback"]["callAttempts"][0];
  EXPECT_EQ(attempt["status"], "started");
  EXPECT_EQ(attempt["triggerMessageId"], "m-a1");
  EXPECT_FALSE(attempt.contains("budgetSummary"));
  // Comparing the whole dumped list also proves that no further field, such as the path on disk,
  // is part of the readback.
  EXPECT_EQ(attempt["authorizedFileRefs"].dump(),
            R"([{"availabilityStatus":"available","displayName":"notes.md","fileRefId":"f-notes","fileType":"textmarkdown","resourceKind":"file"}])");
  // The attempt is still started, which counts as an active conflict. The attachment on this turn
  // sets the second flag, because a later retry cannot reuse the file authorization.
  EXPECT_EQ(first.value["readback"]["retryRegenerate"]["activeConflict"], true);
  EXPECT_EQ(first.value["readback"]["retryRegenerate"]["attachmentReauthorizationRequired"], true);

  // A repeat with another start time, message time, key order and id order replays.
  auto again = set(in, "startedAt", "2026-02-01T00:00:00.000Z");
  again["userMessage"]["createdAt"] = "other";
  again["contextSourceRefs"] = json::parse(json::array({ai_test::normal_qa_descriptor()}).dump());
  auto replay = prepare(again);
  ASSERT_TRUE(replay.ok) << replay.value;
  // Prepare answers false to a replay even while the attempt is started. Retry differs here: it
  // answers true until the attempt is settled.
  EXPECT_EQ(replay.value["providerInvocationAuthorized"], false);
  // The repeat gave a start in February, but the January time stays, so a replay leaves the
  // conversation row alone.
  EXPECT_EQ(replay.value["readback"]["conversation"]["updatedAt"], "2026-01-01T00:01:00.000Z");
  EXPECT_EQ(replay.value["readback"]["callAttempts"].size(), 1u);
  // Still a replay once the attempt is settled.
  ASSERT_TRUE(fail(failure_input()).ok);
  EXPECT_EQ(prepare(in).value["providerInvocationAuthorized"], false);
}

// Each case keeps the request id of the stored attempt and alters its input in one place, so a
// match on the request id has to be followed by a comparison of the facts. Conversation c2 is
// created so that the case naming it cannot fail merely because the conversation is missing.
TEST_F(AiPrepare, ReplayWithOtherFactsConflictsAndWritesNothing) {
  ASSERT_TRUE(create_conversation().ok);
  ASSERT_TRUE(create_conversation("c2").ok);
  json base = chat_input();
  // A whole number on purpose, since one case repeats it as 1.0 and must be refused. Plain json
  // equality treats 1 and 1.0 as equal, so the comparison behind this has to tell the two forms
  // apart.
  base["budgetSummary"] = {{"tokens", 1}};
  ASSERT_TRUE(prepare(base).ok);
  const std::string facts = "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=request identity was replayed with different call facts";
  json other_content = base;
  other_content["userMessage"]["content"] = "Something else";
  struct Case {
    std::string label;
    json input;
    std::string error;
  };
  // The last case shows that input checks come before the replay comparison: a provider of one
  // space is reported as too short, not as a conflict. It also shows that blank text counts as
  // empty.
  const Case cases[] = {
      {"provider", set(base, "provider", "openai"), facts},
      {"model", set(base, "model", "gpt"), facts},
      {"package", set(base, "contextPackageVersion", "v2"), facts},
      {"prompt", set(base, "promptPackageId", "p2"), facts},
      {"warnings", set(base, "warnings", {"w"}), facts},
      {"budget 1.0 is not 1", set(base, "budgetSummary", {{"tokens", 1.0}}), facts},
      {"budget absent", set(base, "budgetSummary", drop), facts},
      {"attachments", set(base, "authorizedFileRefIds", {"f-notes"}), facts},
      {"another conversation", set(base, "conversationId", "c2"), facts},
      {"another attempt id", set(base, "attemptId", "a9"), facts},
      {"user message content", other_content,
       "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=request identity was replayed with a different user message"},
      {"phase A still runs on a replay", set(base, "provider", " "),
       "code=AI_DURABLE_INPUT_INVALID message=provider must contain 1..=120 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken anew for each case, so a write is pinned to the case that caused it.
    auto before = ai_tables();
    EXPECT_EQ(error_text(prepare(c.input)), c.error);
    EXPECT_EQ(ai_tables(), before);
  }
}

// Each case expects the error of the first check it fails. Inputs with two faults prove the order:
// a blank attempt id wins over a missing conversation, and a provider of 121 characters wins over
// an empty startedAt.
TEST_F(AiPrepare, RefusalsInCheckOrder) {
  ASSERT_TRUE(create_conversation().ok);
  json chat = chat_input();
  // Names m-x and a-x, neither of which is stored. The cases that add a fault to this input
  // therefore also show that the fault is reported before the trigger is looked up. The empty
  // contextSourceRefs draws no descriptor error here, while the same list in a chat response does.
  json action = set(set(set(chat, "purpose", "action_draft_generation"), "userMessage", drop), "contextSourceRefs", json::array());
  action["triggerMessageId"] = "m-x";
  action["triggerCallAttemptId"] = "a-x";
  json parse = set(set(chat, "purpose", "parse_draft"), "userMessage", drop);
  // Holds the descriptor but no discussion source. The missing trigger m-x is reported first, so
  // this gap does not show in the expected error.
  parse["contextSourceRefs"] = json::array({ai_test::parse_draft_descriptor()});
  parse["triggerMessageId"] = "m-x";
  const std::string input = "code=AI_DURABLE_INPUT_INVALID message=";
  struct Case {
    std::string label;
    json input;
    std::string error;
  };
  // Length limits are tried one past the edge: 121 for 120, 41 for 40 and 45001 for 45000. The
  // oversized refs hold 131072 characters of text, which become 131076 once the array is written
  // out with two quotes and two brackets.
  const Case cases[] = {
      {"blank id in a missing conversation", set(set(chat, "conversationId", "nope"), "attemptId", ""),
       input + "attemptId must contain 1..=200 characters"},
      {"texts checked in order", set(set(chat, "startedAt", ""), "provider", std::string(121, 'p')),
       input + "provider must contain 1..=120 characters"},
      {"purpose of 41", set(chat, "purpose", std::string(41, 'p')), input + "purpose must contain 1..=40 characters"},
      {"unknown purpose", set(chat, "purpose", "summary"), input + "unsupported purpose"},
      {"null refs", set(chat, "contextSourceRefs", nullptr), input + "contextSourceRefs and warnings must be arrays"},
      {"object warnings", set(chat, "warnings", json::object()), input + "contextSourceRefs and warnings must be arrays"},
      {"refs too large", set(chat, "contextSourceRefs", {std::string(131072, 'x')}),
       input + "contextSourceRefs exceeds the safe trace limit"},
      {"no descriptor", set(chat, "contextSourceRefs", json::array()),
       "code=AI_CONSTRAINT_DESCRIPTOR_MISSING message=covered calls require one frozen ACTIVE constraint descriptor"},
      {"bad attachment id", set(chat, "authorizedFileRefIds", {" f"}),
       "code=AI_ATTACHMENT_ID_INVALID message=A selected attachment no longer has a valid canonical FileRef identity."},
      {"chat without message", set(chat, "userMessage", drop), input + "chat_response requires a new user message"},
      {"action draft with blank triggers", set(action, "triggerCallAttemptId", "  "),
       input + "action_draft_generation requires durable source message and attempt correlations"},
      {"action draft with attachments", set(action, "authorizedFileRefIds", {"f-notes"}),
       "code=AI_ATTACHMENT_PURPOSE_INVALID message=Action Draft generation cannot acquire a new FileRef authorization set."},
      {"parse draft with a message", set(parse, "userMessage", chat["userMessage"]),
       input + "parse_draft requires one existing durable trigger Message and no new user Message"},
      {"missing conversation", set(chat, "conversationId", "nope"),
       "code=AI_DURABLE_CONVERSATION_REQUIRED message=selected canonical Conversation must exist before provider pre-gate"},
      {"soft-deleted or unknown attachment", set(chat, "authorizedFileRefIds", {"f-unknown"}),
       "code=AI_ATTACHMENT_ID_INVALID message=A selected attachment is no longer an active canonical FileRef."},
      {"folder attachment", set(chat, "authorizedFileRefIds", {"f-folder"}),
       "code=AI_ATTACHMENT_REFERENCE_KIND_UNSUPPORTED message=Attachment \"folder\" is a directory and cannot be authorized."},
      {"missing file", set(chat, "authorizedFileRefIds", {"f-gone"}),
       "code=AI_ATTACHMENT_UNAVAILABLE message=Attachment \"gone.md\" is unavailable or no longer a file."},
      {"managed file without a root", set(chat, "authorizedFileRefIds", {"f-managed"}),
       "code=AI_ATTACHMENT_UNAVAILABLE message=Attachment \"managed.md\" is unavailable or no longer a file."},
      {"message content over 45,000", [&] {
         // The change lies inside userMessage, so a copy of chat is edited in a lambda that is
         // called on the spot.
         json c = chat;
         c["userMessage"]["content"] = std::string(45001, 'x');
         return c;
       }(),
       input + "message.content must contain 1..=45000 characters"},
      {"action draft trigger is not the effective answer", action,
       "code=AI_DURABLE_TRIGGER_INVALID message=Action Draft trigger is not the current effective durable chat response"},
      {"parse draft trigger missing", parse,
       "code=AI_PARSE_DRAFT_TRIGGER_INVALID message=Parse Draft requires an existing durable user text Message trigger"},
      {"trigger attempt that does not exist", set(chat, "triggerCallAttemptId", "a-none"),
       "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = ai_tables();
    EXPECT_EQ(error_text(prepare(c.input)), c.error);
    // This matters most for the last case. Its error comes from the foreign key, which the
    // database reports while rows are being written, so equal tables show that nothing of that
    // turn stays behind.
    EXPECT_EQ(ai_tables(), before);
  }
}

// Both draft purposes start from stored rows instead of a new message. An action draft names the
// effective answer together with the attempt that produced it; a parse draft names a user message
// and brings a discussion source that contains it.
TEST_F(AiPrepare, ActionAndParseDraftTriggers) {
  seed_answered_turn();
  json action = action_input("d1", "answer-a1", "a1");
  auto drafted = prepare(action);
  ASSERT_TRUE(drafted.ok) << drafted.value;
  // Index 1, because the seeded attempt a1 comes first.
  EXPECT_EQ(drafted.value["readback"]["callAttempts"][1]["triggerCallAttemptId"], "a1");
  // A started attempt does not block another preparation.
  ASSERT_TRUE(prepare(chat_input("a2")).ok);

  json parse = set(parse_input("p1", "m-a1"), "authorizedFileRefIds", {"f-notes"});
  // Entry 0 is the descriptor and entry 1 the discussion source. The cases below put altered
  // copies of entry 1 back in the same place.
  json source = parse["contextSourceRefs"][1];
  const std::string source_invalid =
      "code=AI_PARSE_DRAFT_SOURCE_INVALID message=Parse Draft requires one frozen relevant-effective-discussion source "
      "containing its trigger";
  struct Case {
    std::string label;
    json source_entry;
    std::string trigger, error;
  };
  // Message ids must be exact strings: the number 1 and an id with a leading space are both
  // refused, not converted or trimmed. The last case leaves the source as it was and changes the
  // trigger alone, which gives the trigger error instead.
  const Case cases[] = {
      {"id as a number", set(source, "parseDiscussionMessageIds", {1}), "m-a1", source_invalid},
      {"id with spaces", set(source, "parseDiscussionMessageIds", {" m-a1"}), "m-a1", source_invalid},
      {"blank fingerprint", set(source, "parseDiscussionFingerprint", " "), "m-a1", source_invalid},
      {"assistant trigger", source, "answer-a1",
       "code=AI_PARSE_DRAFT_TRIGGER_INVALID message=Parse Draft requires an existing durable user text Message trigger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json in = set(parse, "triggerMessageId", c.trigger);
    in["contextSourceRefs"] = {ai_test::parse_draft_descriptor(), c.source_entry};
    EXPECT_EQ(error_text(prepare(in)), c.error);
  }
  // Each of the two sources would do on its own. Together they are refused, because exactly one is
  // allowed.
  json twice = parse;
  twice["contextSourceRefs"].push_back(source);
  EXPECT_EQ(error_text(prepare(twice)), source_invalid);
  auto parsed = prepare(parse);
  ASSERT_TRUE(parsed.ok) << parsed.value;
  // Index 3 counts a1, d1, a2 and then p1, so the refused calls in between took no place. Unlike
  // an action draft, a parse draft may carry attachments.
  EXPECT_EQ(parsed.value["readback"]["callAttempts"][3]["authorizedFileRefs"][0]["fileRefId"], "f-notes");

  // The effective answer moves on: the old pair no longer triggers a draft.
  ASSERT_TRUE(succeed(success_input("a2")).ok);
  // New attempt and request ids are needed here. With those of d1 the input would match the stored
  // request and be handled as a replay, not as a new draft whose trigger is checked.
  EXPECT_EQ(error_text(prepare(set(set(action, "attemptId", "d2"), "requestId", "req-d2"))),
            "code=AI_DURABLE_TRIGGER_INVALID message=Action Draft trigger is not the current effective durable chat response");
}

TEST_F(AiPrepare, AttemptIdTakenByAnotherRequestRollsBackTheMessage) {
  seed_answered_turn();
  auto before = ai_tables();
  // With its usual request id this input would be a replay of a1. The new request id gets past
  // that, and the new message id avoids a clash on the message, which leaves the attempt id as the
  // one collision.
  json in = set(chat_input("a1"), "requestId", "req-other");
  in["userMessage"]["id"] = "m-other";
  EXPECT_EQ(error_text(prepare(in)),
            "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=UNIQUE constraint failed: ai_call_attempts.id");
  EXPECT_EQ(ai_tables(), before);
}

// The conversation is created in May and the call starts in January, and January wins. updatedAt
// takes the start time of the call as given; it is not the later of the two.
TEST_F(AiPrepare, OlderStartTimeOverwritesUpdatedAt) {
  ASSERT_TRUE(create_conversation("c1", "2026-05-01T00:00:00.000Z").ok);
  auto r = prepare(set(chat_input(), "startedAt", "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["readback"]["conversation"]["updatedAt"], "2026-01-01T00:00:00.000Z");
}

}  // namespace

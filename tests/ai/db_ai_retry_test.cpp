// Retry and regenerate of the latest turn: eligibility, check order, descriptor inheritance, replay.
#include <fstream>

#include <gtest/gtest.h>

#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::AiStoreTest;
using ai_test::error_text;

using ai_test::drop;
using ai_test::set;

// Takes retry through new, replayed, refused and accepted calls. A plain retry names the failed
// attempt it follows, and a regenerate also names the answer to be replaced, given as the fourth
// argument of retry_input. Each test first builds a history with prepare, succeed and fail,
// because eligibility depends on the latest user turn and the state of its attempts. The
// descriptor of the source attempt has to be carried over unchanged apart from the legacy marker,
// while a turn that used attachments cannot be retried.
class AiRetry : public AiStoreTest {};

TEST_F(AiRetry, RetryOfAFailedTurnRecordsOneStartedAttemptAndReplays) {
  ASSERT_TRUE(create_conversation().ok);
  ASSERT_TRUE(prepare(chat_input()).ok);
  ASSERT_TRUE(fail(failure_input()).ok);
  json in = retry_input("r1", "m-a1", "a1");
  auto first = retry(in);
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["providerInvocationAuthorized"], true);
  const json& attempt = first.value["readback"]["callAttempts"][1];
  EXPECT_EQ(attempt["purpose"], "chat_response");
  // The retry adds no user message. The new attempt answers the same m-a1 and points to a1 as the
  // attempt it follows.
  EXPECT_EQ(attempt["triggerMessageId"], "m-a1");
  EXPECT_EQ(attempt["triggerCallAttemptId"], "a1");
  EXPECT_EQ(first.value["readback"]["conversation"]["updatedAt"], "2026-01-01T00:03:00.000Z");
  const json& state = first.value["readback"]["retryRegenerate"];
  EXPECT_EQ(state["latestAttemptStatus"], "started");
  EXPECT_EQ(state["activeConflict"], true);

  // Replays answer true while started, false once settled; another start time is still a replay.
  EXPECT_EQ(retry(set(in, "startedAt", "later")).value["providerInvocationAuthorized"], true);
  ASSERT_TRUE(succeed(success_input("r1")).ok);
  auto settled_replay = retry(in);
  EXPECT_EQ(settled_replay.value["providerInvocationAuthorized"], false);
  // Still a1 and r1: the repeats added no attempt.
  EXPECT_EQ(settled_replay.value["readback"]["callAttempts"].size(), 2u);
  const std::string facts =
      "code=attempt_identity_conflict message=The proposed CallAttempt identity is already bound to different canonical facts.";
  // r1 is settled by now, and a changed fact is still refused instead of being answered as a
  // replay. An empty budgetSummary object is such a change too.
  for (const json& changed : {set(in, "provider", "openai"), set(in, "warnings", {"w"}), set(in, "budgetSummary", json::object())}) {
    SCOPED_TRACE(changed.dump());
    EXPECT_EQ(error_text(retry(changed)), facts);
  }
}

TEST_F(AiRetry, RefusalsInCheckOrder) {
  // Turn m-a1 answered; latest turn m-a2 answered by a2, whose regeneration g2 failed.
  ASSERT_TRUE(create_conversation().ok);
  ASSERT_TRUE(prepare(chat_input("a1")).ok);
  ASSERT_TRUE(succeed(success_input("a1")).ok);
  ASSERT_TRUE(prepare(chat_input("a2")).ok);
  ASSERT_TRUE(succeed(success_input("a2")).ok);
  ASSERT_TRUE(retry(retry_input("g2", "m-a2", "a2", "answer-a2")).ok);
  ASSERT_TRUE(fail(failure_input("g2")).ok);

  // g2 is the latest attempt, but it failed, so answer-a2 from a2 is still the effective answer. A
  // valid retry therefore names g2, and a valid regenerate names a2 with its answer.
  json retry_ok = retry_input("x1", "m-a2", "g2");
  json regen_ok = retry_input("x2", "m-a2", "a2", "answer-a2");
  json changed_descriptor = regen_ok;
  // Moves the version away from the one stored with a2 and leaves the rest of the valid regenerate
  // as it is, so the inheritance check is the one that fails.
  changed_descriptor["contextSourceRefs"][0]["constraintVersion"] = 2;
  const std::string not_eligible = "code=retry_regenerate_not_eligible message=";
  struct Case {
    std::string label;
    json input;
    std::string error;
  };
  // Attempt and request must share one id, so x1 with x9 is refused before the missing
  // conversation is noticed. The case with req-a1 sets both ids to it, which passes that check and
  // then meets the stored request of a1. Leaving out the answer does not turn a regenerate into a
  // retry; it is reported as missing input. x5 pairs answer-a2 with g2, although a2 produced that
  // answer.
  const Case cases[] = {
      {"attempt and request differ, conversation missing", set(set(retry_ok, "requestId", "x9"), "conversationId", "nope"),
       "code=attempt_identity_conflict message=Retry/Regenerate requires one canonical CallAttempt/request identity."},
      {"retry naming an answer", set(retry_ok, "expectedEffectiveMessageId", "answer-a2"),
       not_eligible + "Retry cannot bind an effective assistant result."},
      {"regenerate without the answer", set(regen_ok, "expectedEffectiveMessageId", drop),
       "code=AI_DURABLE_INPUT_INVALID message=expectedEffectiveMessageId must contain 1..=200 characters"},
      {"refs not an array", set(retry_ok, "contextSourceRefs", nullptr),
       "code=retry_regenerate_prepare_failed message=Retry/Regenerate context provenance is invalid."},
      {"no descriptor", set(retry_ok, "contextSourceRefs", json::array()),
       "code=AI_CONSTRAINT_DESCRIPTOR_MISSING message=covered calls require one frozen ACTIVE constraint descriptor"},
      {"request id of another attempt", set(set(retry_ok, "attemptId", "req-a1"), "requestId", "req-a1"),
       "code=attempt_identity_conflict message=The proposed request identity is already bound to another CallAttempt."},
      {"missing conversation", set(retry_ok, "conversationId", "nope"),
       "code=retry_regenerate_not_latest message=The selected canonical Conversation is unavailable."},
      {"earlier turn", retry_input("x3", "m-a1", "a1", "answer-a1"),
       "code=retry_regenerate_not_latest message=Retry/Regenerate is limited to the latest canonical user turn."},
      {"retry of a succeeded attempt", retry_input("x4", "m-a2", "a2"),
       not_eligible + "The expected failed or cancelled CallAttempt is no longer the latest attempt."},
      {"regenerate of a replaced answer", retry_input("x5", "m-a2", "g2", "answer-a2"),
       not_eligible + "The expected assistant result is no longer the canonical effective result."},
      {"changed descriptor", changed_descriptor,
       "code=AI_CONSTRAINT_RETRY_INHERITANCE_INVALID message=Retry/Regenerate cannot silently change the source constraint "
       "descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The history above is shared by all cases, so each must leave it untouched for the next one
    // to test what its label says.
    auto before = ai_tables();
    EXPECT_EQ(error_text(retry(c.input)), c.error);
    EXPECT_EQ(ai_tables(), before);
  }

  // A started attempt of any purpose blocks both, after the eligibility checks.
  json parse = parse_input("p1", "m-a1");
  // The draft is triggered by the earlier message m-a1, not by the latest turn. It blocks all the
  // same, so the conflict check looks beyond the turn being retried.
  ASSERT_TRUE(prepare(parse).ok);
  EXPECT_EQ(error_text(retry(retry_input("x4", "m-a2", "a2"))),
            not_eligible + "The expected failed or cancelled CallAttempt is no longer the latest attempt.");
  EXPECT_EQ(error_text(retry(retry_ok)),
            "code=retry_regenerate_active_conflict message=Another canonical AI invocation is already active.");
  // Without this the regenerate below would meet the same active conflict, since p1 would still be
  // started.
  ASSERT_TRUE(fail(failure_input("p1")).ok);

  // Regenerating after a newer failure is allowed; only the marker differs from the source.
  json marked = regen_ok;
  marked["contextSourceRefs"][0]["legacySourceMarker"] = "PRE_A3_ORDINARY_CHAT_SOURCE";
  auto regenerated = retry(marked);
  ASSERT_TRUE(regenerated.ok) << regenerated.value;
  // x2 is now started and has no answer yet, so the snapshot does not offer another regenerate.
  EXPECT_EQ(regenerated.value["readback"]["retryRegenerate"]["regenerateEligible"], false);
}

TEST_F(AiRetry, AttachmentsAndLegacySources) {
  auto file = root_ / "a.md";
  std::ofstream(file) << "x";
  add_file_ref("f1", file.string(), "file", "external", "a.md");
  ASSERT_TRUE(create_conversation().ok);
  ASSERT_TRUE(prepare(set(chat_input(), "authorizedFileRefIds", {"f1"})).ok);
  ASSERT_TRUE(fail(failure_input()).ok);
  // The file is still on disk and its reference still active, but neither helps. Having used local
  // material is enough to rule out a retry of the turn.
  EXPECT_EQ(error_text(retry(retry_input("r1", "m-a1", "a1"))),
            "code=retry_regenerate_attachment_reauthorization_required message=This user turn used local material. "
            "Select current materials and send a new message instead.");

  // An answer recorded before descriptors existed: the new attempt must carry the legacy marker.
  ASSERT_TRUE(create_conversation("c3").ok);
  exec("INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) VALUES ('old','c3',1,'user','q','t')");
  // Written with SQL because prepare refuses a chat response without a descriptor, and this
  // attempt has to have an empty context_source_refs_json. It is stored as failed so that a plain
  // retry may follow it.
  exec("INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,trigger_message_id,provider,model,"
       "status,context_package_id,context_package_version,context_source_refs_json,warnings_json,prompt_package_id,"
       "prompt_created_at,started_at,settled_at,error_code) VALUES ('legacy','legacy','c3',1,'chat_response','old','p',"
       "'m','failed','k','v','[]','[]','pp','t','t','t','timeout')");
  json in = set(retry_input("r3", "old", "legacy"), "conversationId", "c3");
  EXPECT_EQ(error_text(retry(in)),
            "code=AI_CONSTRAINT_LEGACY_SOURCE_MARKER_MISSING message=A retry from a legacy ordinary source must mark the "
            "new A3-native attempt");
  // The refused call did not use up the id r3, so the same input can be sent again with just the
  // marker added.
  in["contextSourceRefs"][0]["legacySourceMarker"] = "PRE_A3_ORDINARY_CHAT_SOURCE";
  EXPECT_TRUE(retry(in).ok);
}

}  // namespace

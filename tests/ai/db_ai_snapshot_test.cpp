// The effective history and the retry/regenerate state, computed from records in memory.
#include <gtest/gtest.h>

#include "db/ai/snapshot.h"

namespace {

using namespace db::ai;

// Builds a plain text message. The id doubles as the content, and created_at is the same for each
// row, so within a table the sequence numbers are what tell messages apart in order. Pass another
// conversation to place a row outside "c1".
AIMessage message(const std::string& id, std::int64_t seq, const std::string& role, const std::string& conversation = "c1") {
  AIMessage m;
  m.id = id;
  m.conversation_id = conversation;
  m.sequence = seq;
  m.role = role;
  m.content = id;
  m.message_kind = "text";
  m.created_at = std::string("t");
  return m;
}

// Starts from message() with the user role, then overrides the kind and action type. A row like
// this can therefore open a turn by its role, while its kind keeps it out of the projected list.
// The reference id is fixed.
AIMessage action(const std::string& id, std::int64_t seq, const std::string& type) {
  AIMessage m = message(id, seq, "user");
  m.message_kind = "context_request_action";
  m.action_type = type;
  m.action_ref_id = "cr";
  return m;
}

// Builds an attempt in "c1" answering the message named by trigger. Leaving out result gives an
// attempt with no result message, which is normal for "failed" or "started" but malformed for
// "succeeded". The purpose defaults to a chat response; the drafts row overrides it.
AICallAttempt attempt(const std::string& id, std::int64_t seq, const std::string& trigger, const std::string& status,
                      std::optional<std::string> result = std::nullopt, const std::string& purpose = "chat_response") {
  AICallAttempt a;
  a.id = id;
  a.conversation_id = "c1";
  a.sequence = seq;
  a.purpose = purpose;
  a.trigger_message_id = trigger;
  a.status = status;
  a.result_message_id = std::move(result);
  return a;
}

// Reduces messages to their ids, so one vector comparison checks both which messages are shown and
// in what order.
std::vector<std::string> ids(const std::vector<AIMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

// Expected projection for one row. Fields left off the end of an initializer stay nullopt or
// false, so a short row still asserts that those outputs are unset.
struct Expect {
  std::vector<std::string> projected;
  std::optional<std::string> latest_turn, effective_message, effective_attempt, latest_attempt, latest_status;
  bool malformed = false;
};

TEST(EffectiveConversation, ProjectionTable) {
  using V = std::vector<std::string>;
  struct Case {
    std::string label;
    std::vector<AIMessage> messages;
    std::vector<AICallAttempt> attempts;
    Expect expect;
  };
  // Each row is label, messages, attempts, expectation. In the user-message row, u2 becomes the
  // latest turn, so a1 (on u1) is not reported as the latest attempt, yet the malformed flag is
  // still set. In the last row a2 comes first in the list but has sequence 5 against 4, so its r1
  // wins although r2 is the later message.
  const Case cases[] = {
      {"no messages", {}, {}, {}},
      {"only attempt failed",
       {message("u1", 1, "user")},
       {attempt("a1", 1, "u1", "failed")},
       {V{"u1"}, "u1", std::nullopt, std::nullopt, "a1", "failed"}},
      {"regeneration: the newer success wins",
       {message("u1", 1, "user"), message("r1", 2, "assistant"), message("r2", 3, "assistant")},
       {attempt("a1", 1, "u1", "succeeded", "r1"), attempt("a2", 2, "u1", "succeeded", "r2")},
       {V{"u1", "r2"}, "u1", "r2", "a2", "a2", "succeeded"}},
      {"regenerate then fail keeps the older answer",
       {message("u1", 1, "user"), message("r1", 2, "assistant")},
       {attempt("a1", 1, "u1", "succeeded", "r1"), attempt("a2", 2, "u1", "failed")},
       {V{"u1", "r1"}, "u1", "r1", "a1", "a2", "failed"}},
      {"result is a user message",
       {message("u1", 1, "user"), message("u2", 2, "user")},
       {attempt("a1", 1, "u1", "succeeded", "u2")},
       {V{"u1", "u2"}, "u2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}},
      {"result in another conversation",
       {message("u1", 1, "user"), message("r1", 2, "assistant", "c2")},
       {attempt("a1", 1, "u1", "succeeded", "r1")},
       {V{"u1"}, "u1", std::nullopt, std::nullopt, "a1", "succeeded", true}},
      {"result not after the turn",
       {message("r0", 1, "assistant"), message("u1", 2, "user")},
       {attempt("a1", 1, "u1", "succeeded", "r0")},
       {V{"u1"}, "u1", std::nullopt, std::nullopt, "a1", "succeeded", true}},
      {"success without result or with an unknown one",
       {message("u1", 1, "user")},
       {attempt("a1", 1, "u1", "succeeded"), attempt("a2", 2, "u1", "succeeded", "nowhere")},
       {V{"u1"}, "u1", std::nullopt, std::nullopt, "a2", "succeeded", true}},
      {"approval action is a turn but not shown",
       {message("u1", 1, "user"), message("r1", 2, "assistant"), action("ok", 3, "APPROVE_CONTEXT_REQUEST"),
        message("r2", 4, "assistant")},
       {attempt("a1", 1, "u1", "succeeded", "r1"), attempt("f1", 2, "ok", "succeeded", "r2")},
       {V{"u1", "r1", "r2"}, "ok", "r2", "f1", "f1", "succeeded"}},
      {"rejection action is never a turn",
       {message("u1", 1, "user"), message("r1", 2, "assistant"), action("no", 3, "REJECT_CONTEXT_REQUEST")},
       {attempt("a1", 1, "u1", "succeeded", "r1")},
       {V{"u1", "r1"}, "u1", "r1", "a1", "a1", "succeeded"}},
      {"drafts neither answer nor count as latest",
       {message("u1", 1, "user"), message("r1", 2, "assistant")},
       {attempt("a1", 1, "u1", "succeeded", "r1"), attempt("p1", 2, "u1", "started", std::nullopt, "parse_draft"),
        attempt("d1", 3, "u1", "succeeded", "r1", "action_draft_generation")},
       {V{"u1", "r1"}, "u1", "r1", "a1", "a1", "succeeded"}},
      {"earlier turns keep their answers; only the latest sets ids",
       {message("u1", 1, "user"), message("r1", 2, "assistant"), message("u2", 3, "user")},
       {attempt("a1", 1, "u1", "succeeded", "r1"), attempt("a2", 2, "u2", "started")},
       {V{"u1", "r1", "u2"}, "u2", std::nullopt, std::nullopt, "a2", "started"}},
      {"attempts ordered by sequence, not by list order",
       {message("u1", 1, "user"), message("r1", 2, "assistant"), message("r2", 3, "assistant")},
       {attempt("a2", 5, "u1", "succeeded", "r1"), attempt("a1", 4, "u1", "succeeded", "r2")},
       {V{"u1", "r1"}, "u1", "r1", "a2", "a2", "succeeded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The conversation id is passed beside the records because the lists may hold messages of
    // other conversations: with r1 in "c2", only u1 is projected and the success pointing at r1 is
    // ignored.
    auto p = project_effective_conversation("c1", c.messages, c.attempts);
    EXPECT_EQ(ids(p.projected_messages), c.expect.projected);
    EXPECT_EQ(p.latest_turn_id, c.expect.latest_turn);
    EXPECT_EQ(p.effective_assistant_message_id, c.expect.effective_message);
    // The effective attempt produced the answer being shown, while the latest attempt is the
    // newest chat try on the latest turn. They part when a regeneration fails: a1 stays effective
    // and a2 is latest with status "failed".
    EXPECT_EQ(p.effective_source_attempt_id, c.expect.effective_attempt);
    EXPECT_EQ(p.latest_attempt_id, c.expect.latest_attempt);
    EXPECT_EQ(p.latest_attempt_status, c.expect.latest_status);
    EXPECT_EQ(p.malformed_success_ignored, c.expect.malformed);
  }
}

TEST(RetryRegenerateState, EligibilityTable) {
  // An answer r1 from a1, followed by a failed a2. This is the one base state in which retry and
  // regenerate are both allowed, so the rows below can switch off one condition at a time.
  AIEffectiveConversation failed_after_answer;
  failed_after_answer.latest_turn_id = "u1";
  failed_after_answer.effective_assistant_message_id = "r1";
  failed_after_answer.effective_source_attempt_id = "a1";
  failed_after_answer.latest_attempt_id = "a2";
  failed_after_answer.latest_attempt_status = "failed";
  // Differs from the state above in the status alone, so losing retry while keeping regenerate can
  // only come from that field.
  AIEffectiveConversation started = failed_after_answer;
  started.latest_attempt_status = "started";
  AIEffectiveConversation malformed;
  malformed.malformed_success_ignored = true;
  struct Case {
    // The four flags are filled by position: the two inputs first, then the two expected results.
    // Swapping a pair still compiles, so keep the order when adding rows.
    std::string label;
    AIEffectiveConversation p;
    bool attachments, active, retry, regenerate;
    std::string integrity;
  };
  const Case cases[] = {
      {"both eligible", failed_after_answer, false, false, true, true, "ok"},
      {"attachments block both", failed_after_answer, true, false, false, false, "ok"},
      {"an active attempt blocks both", failed_after_answer, false, true, false, false, "ok"},
      {"started latest is not retryable", started, false, false, false, true, "ok"},
      {"empty, malformed", malformed, false, false, false, false, "malformed_success_ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = build_retry_regenerate_state(c.p, c.attachments, c.active);
    EXPECT_EQ(s.retry_eligible, c.retry);
    EXPECT_EQ(s.regenerate_eligible, c.regenerate);
    // These two outputs must echo the inputs, which lets a caller tell which condition blocked the
    // actions.
    EXPECT_EQ(s.attachment_reauthorization_required, c.attachments);
    EXPECT_EQ(s.active_conflict, c.active);
    EXPECT_EQ(s.safe_integrity_state, c.integrity);
  }
  // Compares the serialized text, so key names, key order and the absence of extra keys are all
  // fixed. With an active attempt on the malformed state, activeConflict is the only true flag.
  EXPECT_EQ(serialize_ai_retry_regenerate_state(build_retry_regenerate_state(malformed, false, true)).dump(),
            R"({"retryEligible":false,"regenerateEligible":false,"attachmentReauthorizationRequired":false,"activeConflict":true,"safeIntegrityState":"malformed_success_ignored"})");
}

}  // namespace

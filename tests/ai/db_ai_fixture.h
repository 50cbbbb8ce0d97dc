// Shared fixture of the durable AI store tests: the record store's temporary database and shell,
// a dispatcher that runs commands by name exactly as the bridge hands them over, and builders of
// inputs that pass every check unless a test changes them.
#pragma once
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "core/json.h"
#include "db/records_test_fixture.h"
#include "support/headless_process.h"

namespace ai_test {

using records_test::Answer;
using json = nlohmann::json;

inline json normal_qa_descriptor() {
  return {{"field", "constraintDescriptor"},
          {"constraintCategory", "NORMAL_QA"},
          {"constraintLifecycle", "ACTIVE"},
          {"constraintRef", "vorlix.ai.constraint.normal_qa"},
          {"constraintVersion", 1},
          {"sharedInvariantRef", "vorlix.ai.constraint.shared_invariant"},
          {"sharedInvariantVersion", 1},
          {"boundedPolicyRefs", {"vorlix.ai.policy.context_request"}}};
}

// The recorded descriptor of a chat call that a stream start accepts.
inline json streamable_normal_qa_descriptor() {
  return {{"field", "constraintDescriptor"},
          {"constraintCategory", "NORMAL_QA"},
          {"constraintLifecycle", "ACTIVE"},
          {"constraintRef", "vorlix.ai.constraint.normal_qa"},
          {"constraintVersion", 16},
          {"sharedInvariantRef", "vorlix.ai.constraint.shared_invariant"},
          {"sharedInvariantVersion", 2},
          {"boundedPolicyRefs", {"vorlix.ai.policy.normal_qa.presentation"}}};
}

// The stream request's prompt envelope of a normal question "What changed?" with no history,
// holding the material `files` in order; it matches a chat attempt prepared with
// streamable_normal_qa_descriptor().
inline json normal_qa_envelope(const std::vector<std::string>& files = {}) {
  json refs = json::array();
  for (std::size_t i = 0; i < files.size(); ++i) refs.push_back({{"ordinal", i + 1}, {"refId", files[i]}});
  return {{"constraintDescriptor",
           {{"category", "NORMAL_QA"},
            {"lifecycle", "ACTIVE"},
            {"constraintRef", "vorlix.ai.constraint.normal_qa"},
            {"constraintVersion", 16},
            {"sharedInvariantRef", "vorlix.ai.constraint.shared_invariant"},
            {"sharedInvariantVersion", 2},
            {"boundedPolicyRefs", {"vorlix.ai.policy.normal_qa.presentation"}}}},
          {"constraintSegments",
           {{{"kind", "shared_invariant"}, {"ref", "vorlix.ai.constraint.shared_invariant"}, {"version", 2},
             {"boundedPolicyRefs", json::array()}, {"text", "Be exact."}},
            {{"kind", "category_policy"}, {"category", "NORMAL_QA"}, {"ref", "vorlix.ai.constraint.normal_qa"},
             {"version", 16}, {"boundedPolicyRefs", {"vorlix.ai.policy.normal_qa.presentation"}},
             {"text", "Answer plainly."}}}},
          {"researchContext", "研究背景"},
          {"conversationHistory", json::array()},
          {"userQuestion", "What changed?"},
          {"outputDetailPreference", "STANDARD"},
          {"currentCallAuthorizedMaterialRefs", refs},
          {"finalPromptHardBudget", 45000}};
}

// Runs each (command, input) in order in one headless process and gives the "ok" values; a
// refused command or a failed exit fails the test.
inline std::vector<json> run_headless_inputs(const std::filesystem::path& data_home,
                                             const std::vector<std::pair<std::string, json>>& requests) {
  std::string input;
  for (std::size_t i = 0; i < requests.size(); ++i)
    input += json{{"id", i}, {"cmd", requests[i].first}, {"payload", {{"input", requests[i].second}}}}.dump() + "\n";
  auto result = test_support::run_headless(data_home, input);
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  auto replies = test_support::replies_by_id(result);
  std::vector<json> ok;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_TRUE(replies[i].contains("ok")) << requests[i].first << ": " << replies[i].dump().substr(0, 400);
    ok.push_back(replies[i].value("ok", json()));
  }
  return ok;
}

inline json parse_draft_descriptor() {
  json d = normal_qa_descriptor();
  d["constraintCategory"] = "PARSE_DRAFT";
  d["constraintRef"] = "vorlix.ai.constraint.parse_draft";
  d["boundedPolicyRefs"] = json::array();
  return d;
}

// `base` with `key` set to `value`, or removed when `value` is `drop`.
inline const json drop = json::value_t::discarded;
inline json set(json base, const std::string& key, const json& value) {
  if (value.is_discarded()) base.erase(key);
  else base[key] = value;
  return base;
}

// The call facts shared by every kind of preparation.
inline json call_facts(const std::string& conversation, const std::string& prompt_package, const std::string& at) {
  return {{"conversationId", conversation},
          {"provider", "deepseek"},
          {"model", "deepseek-chat"},
          {"contextPackageId", "pkg-1"},
          {"contextPackageVersion", "v1"},
          {"contextSourceRefs", json::array({normal_qa_descriptor()})},
          {"warnings", json::array()},
          {"promptPackageId", prompt_package},
          {"promptCreatedAt", at},
          {"startedAt", at}};
}

// A context request that passes every check, with `refs` requested refs all available.
inline json context_request(const std::string& id = "r1", int refs = 1) {
  json requested = json::array(), candidates = json::array();
  for (int i = 0; i < refs; ++i) {
    const std::string ref_id = std::string("n").append(std::to_string(i));
    requested.push_back({{"refKind", "note"}, {"refId", ref_id}});
    candidates.push_back({{"refKind", "note"}, {"refId", ref_id}, {"availability", "available"}});
  }
  return {{"id", id},
          {"source",
           {{"projectId", "p1"},
            {"contextMode", "STANDARD"},
            {"contextBudget", json::object()},
            {"contextReviewFingerprint", "fp1"},
            {"researchObjects", {{{"objectType", "project"}, {"objectId", "p1"}}}},
            {"requestableRefs", {{{"refKind", "note"}, {"refId", "n0"}}}}}},
          {"reason", "Needs the note"},
          {"requestedRefs", requested},
          {"reviewedCandidates", candidates},
          {"initialState", "PENDING"},
          {"createdAt", "2026-01-01T00:02:00.000Z"}};
}

// The frozen parse-draft source of conversation c1 and project p1.
inline json parse_source() {
  json s = {{"conversationId", "c1"},
            {"projectId", "p1"},
            {"contextReviewFingerprint", "review-fp"},
            {"discussionFingerprint", "fp"},
            {"triggerMessageId", "m-a1"},
            {"literatureSelectionAggregateEligibility", "ALLOWED"},
            {"contextBudget", json::object()}};
  for (const char* k : {"discussionMessages", "selectedTaskIds", "selectedReviewIds", "selectedExperimentIds",
                        "selectedExperimentRunIds", "experimentRunParentRelations", "selectedLiteratureIds",
                        "literatureAssociationTuples", "authorizedMaterialFileRefIds",
                        "approvedContextRequestContributions"})
    s[k] = json::array();
  return s;
}

// A task UPDATE proposal of project p1 that passes every check.
inline json standard_result(const std::string& id, int ordinal, const std::string& entity = "t1") {
  return {{"id", id},
          {"ordinal", ordinal},
          {"category", "DATA_OPERATION"},
          {"action", "UPDATE"},
          {"target", {{"module", "task"}, {"entityType", "task"}, {"projectId", "p1"}, {"entityId", entity}}},
          {"source", parse_source()},
          {"originalPayload", {{"title", "Draft " + id}}},
          {"visiblePayload", {{"title", "Draft " + id}}},
          {"visiblePayloadFingerprint", "vx13-a6-00000000"},
          {"validationIssues", json::array()}};
}

inline json standard_result_batch(int count, const std::string& id = "b1") {
  json results = json::array();
  for (int i = 1; i <= count; ++i) results.push_back(standard_result(std::string("sr").append(std::to_string(i)), i, std::string("t").append(std::to_string(i))));
  return {{"id", id}, {"results", results}, {"createdAt", "2026-01-01T00:02:00.000Z"}};
}

class AiStoreTest : public records_test::RecordStoreTest {
 protected:
  AiStoreTest() : dispatcher_(shell_, 1) {}

  Answer call(const std::string& command, const json& payload = json::object()) {
    Answer answer;
    bool replied = false;
    app::InvokeMessage message;
    message.command = command;
    message.payload = payload;
    message.reply = [&](bool ok, nlohmann::ordered_json value) {
      // The text the bridge sends; a reply written as one text is read back from it.
      last_reply_text_ = core::dump_json(value);
      answer = {ok, core::raw_json_text(value) ? json::parse(last_reply_text_) : json(value)};
      replied = true;
    };
    dispatcher_.handle(std::move(message));
    EXPECT_TRUE(replied) << command;
    return answer;
  }
  Answer call_input(const std::string& command, const json& input) { return call(command, {{"input", input}}); }

  Answer create_conversation(const std::string& id = "c1", const std::string& at = "2026-01-01T00:00:00.000Z") {
    return call_input("db_create_ai_conversation", {{"id", id}, {"stableKey", "global-ai-chat/" + id}, {"createdAt", at}});
  }

  // A chat_response preparation with a new user message; request id and message id follow the attempt id.
  static json chat_input(const std::string& attempt = "a1", const std::string& conversation = "c1",
                         const std::string& content = "What changed?") {
    json in = call_facts(conversation, "prompt-" + attempt, "2026-01-01T00:01:00.000Z");
    in["attemptId"] = attempt;
    in["requestId"] = "req-" + attempt;
    in["purpose"] = "chat_response";
    in["userMessage"] = {{"id", "m-" + attempt}, {"content", content}, {"createdAt", "2026-01-01T00:01:00.000Z"}};
    return in;
  }
  // A parse draft of `trigger` whose refs hold the discussion source and `extra` entries.
  static json parse_input(const std::string& attempt, const std::string& trigger, const json& extra = json::array()) {
    json in = call_facts("c1", "prompt-" + attempt, "2026-01-01T00:01:00.000Z");
    in["attemptId"] = attempt;
    in["requestId"] = "req-" + attempt;
    in["purpose"] = "parse_draft";
    in["triggerMessageId"] = trigger;
    in["contextSourceRefs"] = {parse_draft_descriptor(), {{"field", "relevantEffectiveDiscussion"},
                                                          {"parseDiscussionFingerprint", "fp"},
                                                          {"parseDiscussionMessageIds", {trigger}}}};
    for (const auto& e : extra) in["contextSourceRefs"].push_back(e);
    return in;
  }
  // An action draft from the answer `message` of attempt `source`.
  static json action_input(const std::string& attempt, const std::string& message, const std::string& source) {
    json in = call_facts("c1", "prompt-" + attempt, "2026-01-01T00:01:00.000Z");
    in["attemptId"] = attempt;
    in["requestId"] = "req-" + attempt;
    in["purpose"] = "action_draft_generation";
    in["triggerMessageId"] = message;
    in["triggerCallAttemptId"] = source;
    in["contextSourceRefs"] = json::array();
    return in;
  }
  static json success_input(const std::string& attempt = "a1", const std::string& at = "2026-01-01T00:02:00.000Z") {
    return {{"attemptId", attempt},
            {"provider", "deepseek"},
            {"model", "deepseek-chat"},
            {"assistantMessage", {{"id", "answer-" + attempt}, {"content", "An answer"}, {"createdAt", at}}},
            {"settledAt", at}};
  }
  static json failure_input(const std::string& attempt = "a1", const std::string& at = "2026-01-01T00:02:00.000Z") {
    return {{"attemptId", attempt}, {"errorCode", "timeout"}, {"errorRetryable", true}, {"settledAt", at}};
  }

  Answer prepare(const json& input) { return call_input("db_prepare_ai_call_attempt", input); }
  Answer succeed(const json& input) { return call_input("db_settle_ai_call_attempt_success", input); }
  Answer fail(const json& input) { return call_input("db_settle_ai_call_attempt_failure", input); }
  Answer retry(const json& input) { return call_input("db_prepare_ai_retry_regenerate_attempt", input); }
  Answer read(const std::string& conversation = "c1") {
    return call("db_read_ai_conversation", {{"conversationId", conversation}});
  }

  // A retry or regenerate input for the latest turn of a chat prepared by chat_input.
  static json retry_input(const std::string& attempt, const std::string& trigger, const std::string& source,
                          const std::optional<std::string>& effective = std::nullopt) {
    json in = call_facts("c1", "prompt-" + attempt, "2026-01-01T00:03:00.000Z");
    in["attemptId"] = attempt;
    in["requestId"] = attempt;
    in["actionIntent"] = effective ? "regenerate" : "retry";
    in["triggerMessageId"] = trigger;
    in["expectedSourceAttemptId"] = source;
    if (effective) in["expectedEffectiveMessageId"] = *effective;
    return in;
  }

  // One answered turn: conversation c1, attempt a1 on message m-a1, answer answer-a1.
  void seed_answered_turn() {
    ASSERT_TRUE(create_conversation().ok);
    auto p = prepare(chat_input());
    ASSERT_TRUE(p.ok) << p.value;
    auto s = succeed(success_input());
    ASSERT_TRUE(s.ok) << s.value;
  }

  // The answered turn, then parse draft p1 of its question settled with `batch`.
  Answer seed_parse_batch(const json& batch) {
    seed_answered_turn();
    auto p = prepare(parse_input("p1", "m-a1"));
    EXPECT_TRUE(p.ok) << p.value;
    json in = success_input("p1");
    in.erase("assistantMessage");
    in["standardResultBatch"] = batch;
    return succeed(in);
  }

  // A file reference row; `path` is stored as given.
  void add_file_ref(const std::string& id, const std::string& path, const std::string& kind = "file",
                    const std::string& mode = "external", const std::string& title = "") {
    exec("INSERT INTO file_refs(id,owner_type,owner_id,file_type,path,path_identity_key,title,resource_kind,"
         "location_mode,created_at,updated_at) VALUES (?1,'project',?1,'text/markdown',?2,?2,?3,?4,?5,"
         "'2026-01-01T00:00:00.000Z','2026-01-01T00:00:00.000Z')",
         {id, path, title, kind, mode});
  }

  // Every row of the AI tables, to show that a refused command changed nothing.
  json ai_tables() {
    json all = snapshot();
    json out = json::object();
    for (const char* t : {"ai_conversations", "ai_messages", "ai_call_attempts", "ai_call_attempt_file_ref_authorizations",
                          "ai_context_requests", "ai_standard_results"})
      out[t] = all[t];
    return out;
  }

  app::Dispatcher dispatcher_;
  std::string last_reply_text_;  // the last reply as sent, members in their order
};

// The text of a rejection.
inline std::string error_text(const Answer& a) { return a.value.is_string() ? a.value.get<std::string>() : a.value.dump(); }

}  // namespace ai_test

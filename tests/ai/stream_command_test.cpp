// The stream command through the headless shell and the dispatcher, against a mock provider on
// 127.0.0.1 and a call attempt prepared in a real database: events in order, cancellation that
// closes the provider connection, provider failures, refusals and authorized material.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "commands/ai/material/material.h"
#include "commands/ai/provider_transport.h"
#include "commands/ai_provider_configuration/configuration_errors.h"
#include "commands/ai/streaming/streaming_state.h"
#include "db/material_runtime.h"
#include "db_ai_fixture.h"
#include "fake_credential_store.h"
#include "mock_provider.h"
#include "shell/headless/headless_shell.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* api_key = "sk-stream-command-7f3a91";

std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }
std::string delta(const std::string& text) { return sse(R"({"choices":[{"index":0,"delta":{"content":")" + text + "\"}}]}"); }
const std::string finish_stop = sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
const std::string usage_chunk = sse(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})");
const std::string done = "data: [DONE]\n\n";

json envelope(const std::vector<std::string>& files = {}) {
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

class StreamCommand : public ai_test::AiStoreTest {
 protected:
  StreamCommand()
      : out_path_(root_ / "headless-out.jsonl"),
        out_(std::fopen(out_path_.c_str(), "w")),
        headless_(root_ / "headless", "", out_),
        streams_(headless_) {}
  ~StreamCommand() override {
    streams_.drain();
    std::fclose(out_);
  }

  void SetUp() override {
    AiStoreTest::SetUp();
    config_.store->entries[ai_test::deepseek_target] = api_key;
    ai::TransportOptions options;
    options.origin = mock_.origin();
    options.plain_http = true;
    auto& state = headless_.state();
    ASSERT_TRUE(state.put(config_.service));
    ASSERT_TRUE(state.put(std::make_shared<ai::ProviderTransport>(options)));
    ASSERT_TRUE(state.put(std::make_shared<ai::streaming::AIStreamingState>()));
    ASSERT_TRUE(state.put(std::make_shared<db::MaterialRuntime>(db::MaterialRuntime{db_path_})));
    ASSERT_TRUE(create_conversation().ok);
    model_ = std::string(config_.service->resolve_provider_request_credentials(1)->preset.model);
  }

  // Prepares a started chat attempt whose request id is its attempt id.
  void prepare_attempt(const std::string& attempt, const json& files = json::array()) {
    json in = chat_input(attempt);
    in["requestId"] = attempt;
    in["authorizedFileRefIds"] = files;
    in["contextSourceRefs"] = json::array({ai_test::streamable_normal_qa_descriptor()});
    auto p = prepare(in);
    ASSERT_TRUE(p.ok) << p.value;
  }

  static json request(const std::string& attempt, const json& env = envelope(), const json& receipts = json::array()) {
    return {{"promptEnvelope", env},
            {"expectedConfigurationRevision", 1},
            {"requestId", attempt},
            {"conversationId", "c1"},
            {"triggerMessageId", "m-" + attempt},
            {"callAttemptId", attempt},
            {"materialFreshnessReceipts", receipts}};
  }

  void send(int id, const std::string& command, const json& payload) {
    headless_.handle_line(json{{"id", id}, {"cmd", command}, {"payload", payload}}.dump(), streams_);
  }
  void stream(int id, const json& req, int channel) {
    send(id, "stream_ai_text", {{"request", req}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
  }

  std::vector<ordered_json> lines() {
    std::ifstream in(out_path_);
    std::vector<ordered_json> out;
    std::string line;
    while (std::getline(in, line))
      if (!in.eof()) out.push_back(ordered_json::parse(line));
    return out;
  }
  // Waits (running the shell's posted replies) until the reply with `id` is written.
  ordered_json reply(int id) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      headless_.run_posted();
      for (const auto& line : lines())
        if (line.contains("id") && line["id"] == id) return line;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no reply " << id;
    return {};
  }
  // The events of one channel, each as its compact text (member order kept).
  std::vector<std::string> events(int channel) {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.contains("channel") && line["channel"] == channel) out.push_back(line["message"].dump());
    return out;
  }
  void wait_for_events(int channel, std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline && events(channel).size() < count;)
      std::this_thread::sleep_for(2ms);
  }

  std::string head(const std::string& attempt, int sequence, const std::string& kind,
                   const std::string& trigger = "") const {
    return R"({"requestId":")" + attempt + R"(","conversationId":"c1","triggerMessageId":")" +
           (trigger.empty() ? "m-" + attempt : trigger) +
           R"(","callAttemptId":")" + attempt + R"(","eventSequence":)" + std::to_string(sequence) +
           R"(,"eventKind":")" + kind + "\"";
  }
  std::string started(const std::string& attempt) const {
    return head(attempt, 0, "started") + R"(,"provider":"deepseek","model":")" + model_ + "\"}";
  }
  std::string failed(const std::string& attempt, int sequence, const std::string& error_json,
                     const std::string& trigger = "") const {
    auto e = json::parse(error_json);
    std::string out = head(attempt, sequence, "failed", trigger) + R"(,"errorCode":)" + e["code"].dump() +
                      R"(,"errorMessage":)" + e["message"].dump() + R"(,"errorRetryable":)" + e["retryable"].dump();
    if (e.contains("status")) out += R"(,"providerStatus":)" + e["status"].dump();
    return out + "}";
  }
  static std::string assembly_error(const std::string& message) {
    return json{{"code", "material_prompt_assembly_failed"}, {"message", message}, {"retryable", false}}.dump();
  }

  ai_test::MockProvider mock_;
  ai_test::FakeConfiguration config_;
  std::filesystem::path out_path_;
  std::FILE* out_;
  headless::HeadlessShell headless_;
  app::Dispatcher streams_;
  std::string model_;
};

TEST_F(StreamCommand, StreamsDeltasThenOneCompletedEventAndResolvesWithNull) {
  prepare_attempt("a1");
  mock_.answer(200, delta("Hel") + delta("lo, 世界") + finish_stop + usage_chunk + done, "text/event-stream");
  json padded = request("a1");
  padded["requestId"] = " a1\u3000";
  stream(1, padded, 5);
  // The request id may carry blanks; events carry the trimmed identity.
  auto r = reply(1);
  EXPECT_EQ(r.dump(), R"({"id":1,"ok":null})");
  EXPECT_EQ(events(5), (std::vector<std::string>{
                           started("a1"),
                           head("a1", 1, "delta") + R"(,"text":"Hel"})",
                           head("a1", 2, "delta") + R"(,"text":"lo, 世界"})",
                           head("a1", 3, "completed") + R"(,"text":"Hello, 世界","provider":"deepseek","model":")" +
                               model_ + R"(","usage":{"inputTokens":7,"outputTokens":2,"totalTokens":9},)" +
                               R"("finishReason":"stop"})"}));
  auto seen = mock_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, std::string("Bearer ") + api_key);
  auto body = json::parse(seen[0].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_NE(body.dump().find("What changed?"), std::string::npos);

  // The identity is remembered: a second start is refused before any event.
  stream(2, request("a1"), 6);
  EXPECT_EQ(reply(2)["err"],
            R"({"code":"material_attempt_already_owned_or_replayed","message":"This canonical AI call attempt has already been started.","retryable":false})");
  EXPECT_TRUE(events(6).empty());
}

TEST_F(StreamCommand, CancelMidStreamClosesTheProviderConnectionAtOnce) {
  prepare_attempt("a1");
  std::promise<void> closed;
  std::atomic<bool> closed_seen{false};
  mock_.on_post([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&, first = true](std::size_t, httplib::DataSink& sink) mutable {
      std::string piece = first ? delta("partial") : std::string(": keep-alive\n\n");
      first = false;
      std::this_thread::sleep_for(10ms);
      if (!sink.write(piece.data(), piece.size()) || !sink.is_writable()) {
        if (!closed_seen.exchange(true)) closed.set_value();
        return false;
      }
      return true;
    });
  });
  stream(1, request("a1"), 5);
  wait_for_events(5, 2);
  send(2, "cancel_ai_text_stream", {{"requestId", "a1"}, {"callAttemptId", "a1"}});
  EXPECT_EQ(reply(2).dump(),
            R"({"id":2,"ok":{"requestId":"a1","callAttemptId":"a1","status":"CANCEL_ACCEPTED"}})");
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready) << "the provider never saw the close";
  EXPECT_EQ(reply(1).dump(), R"({"id":1,"ok":null})");
  EXPECT_EQ(events(5), (std::vector<std::string>{
                           started("a1"), head("a1", 1, "delta") + R"(,"text":"partial"})",
                           head("a1", 2, "cancelled") +
                               R"(,"errorCode":"cancelled","errorMessage":"The AI request was cancelled by the user.","errorRetryable":true})"}));
  // A late cancel finds the stream over.
  send(3, "cancel_ai_text_stream", {{"requestId", "a1"}, {"callAttemptId", "a1"}});
  EXPECT_EQ(reply(3)["ok"]["status"], "ALREADY_TERMINAL");
}

TEST_F(StreamCommand, ProviderErrorsBecomeFailedEventsWithoutTheKey) {
  const std::string big(20 * 1024, 'x');
  int id = 1;
  for (int status : {503, 401}) {
    SCOPED_TRACE(status);
    std::string attempt = "s" + std::to_string(status);
    prepare_attempt(attempt);
    mock_.answer(status, R"({"error":{"message":")" + std::string(api_key) + big + "\"}}");
    stream(id, request(attempt), 10 + id);
    EXPECT_EQ(reply(id).dump(), R"({"id":)" + std::to_string(id) + R"(,"ok":null})");
    auto list = events(10 + id);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], started(attempt));
    auto failed_event = json::parse(list[1]);
    EXPECT_EQ(failed_event["eventKind"], "failed");
    EXPECT_EQ(failed_event["providerStatus"], status);
    EXPECT_EQ(failed_event["errorRetryable"], status == 503);
    EXPECT_EQ(list[1].find(api_key), std::string::npos);
    ++id;
  }
  for (const auto& line : lines()) EXPECT_EQ(line.dump().find(api_key), std::string::npos);
}

TEST_F(StreamCommand, RefusalsBeforeRegistrationAreCommandErrorsAndLaterOnesFailedEvents) {
  prepare_attempt("a1");
  mock_.answer(200, delta("never") + finish_stop + done, "text/event-stream");
  const auto invalid = [](const std::string& m) {
    return json{{"code", "invalid_request"}, {"message", m}, {"retryable", false}}.dump();
  };
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string error;
    bool event;  // a failed event after registration instead of a command error
  };
  const std::vector<Case> cases = {
      {"blank conversation", [](json& r) { r["conversationId"] = " "; },
       invalid("conversationId is required for AI streaming."), false},
      {"unequal identities win over a blank one",
       [](json& r) {
         r["requestId"] = "zz";
         r["conversationId"] = "";
       },
       invalid("requestId must equal the canonical durable callAttemptId."), false},
      {"stale revision", [](json& r) { r["expectedConfigurationRevision"] = 7; },
       ai::configuration_error::configuration_changed().json(), false},
      {"snapshot", [](json& r) { r["triggerMessageId"] = "m-other"; },
       json{{"code", "material_not_authorized"},
            {"message", "The canonical CallAttempt does not authorize this provider start identity."},
            {"retryable", false}}
           .dump(),
       true},
      {"budget", [](json& r) { r["promptEnvelope"]["finalPromptHardBudget"] = 45001; },
       assembly_error("The typed Provider envelope does not carry the canonical absolute technical safety guard."), true},
      {"descriptor", [](json& r) { r["promptEnvelope"]["constraintDescriptor"]["constraintVersion"] = 15; },
       assembly_error("The frozen provider constraint descriptor is unknown, unsupported, or not ACTIVE."), true},
      {"segments", [](json& r) { r["promptEnvelope"]["constraintSegments"].erase(1); },
       assembly_error("The provider envelope constraint segment count does not match the frozen descriptor."), true},
      {"question", [](json& r) { r["promptEnvelope"]["userQuestion"] = "what changed?"; },
       assembly_error("The typed provider envelope does not match the committed canonical user message."), true},
      {"history", [](json& r) { r["promptEnvelope"]["conversationHistory"] = {{{"role", "system"}, {"content", "x"}}}; },
       assembly_error("The typed provider envelope contains an invalid history message."), true},
      {"material refs",
       [](json& r) { r["promptEnvelope"]["currentCallAuthorizedMaterialRefs"] = {{{"ordinal", 1}, {"refId", "f1"}}}; },
       assembly_error("The Provider material receipt does not match the committed authorization set."), true},
      {"response format", [](json& r) { r["responseFormat"] = {{"type", "json_object"}}; },
       invalid("Provider-native json_object response format is restricted to PARSE_DRAFT."), true},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed start after registration is remembered, so each such case has its own attempt.
    std::string attempt = c.event ? "e" + std::to_string(id) : "a1";
    if (c.event) prepare_attempt(attempt);
    json r = request(attempt);
    c.change(r);
    stream(id, r, 100 + id);
    auto answer = reply(id);
    if (c.event) {
      EXPECT_EQ(answer.dump(), R"({"id":)" + std::to_string(id) + R"(,"ok":null})");
      EXPECT_EQ(events(100 + id), std::vector<std::string>{failed(attempt, 0, c.error, r["triggerMessageId"])});
      stream(1000 + id, request(attempt), 1000 + id);
      EXPECT_EQ(json::parse(reply(1000 + id)["err"].get<std::string>())["code"],
                "material_attempt_already_owned_or_replayed");
    } else {
      EXPECT_EQ(answer["err"], c.error);
      EXPECT_TRUE(events(100 + id).empty());
    }
    ++id;
  }
  EXPECT_TRUE(mock_.seen().empty());
  // Refusals before registration leave no trace: the identity still streams.
  stream(id, request("a1"), 100 + id);
  auto answer = reply(id);
  EXPECT_EQ(answer["ok"], nullptr) << answer.dump();
  EXPECT_EQ(events(100 + id).back(), head("a1", 2, "completed") + R"(,"text":"never","provider":"deepseek","model":")" +
                                         model_ + R"(","finishReason":"stop"})");
}

TEST_F(StreamCommand, AuthorizedMaterialIsReadAgainstItsReceiptsAndSent) {
  auto path = root_ / "notes.md";
  std::ofstream(path) << "\xEF\xBB\xBF# Notes\nfound X";
  add_file_ref("f1", path.string());
  prepare_attempt("a1", {"f1"});
  prepare_attempt("a2", {"f1"});
  auto receipt = ai::material::read_material_freshness_receipt(path.string(), "f1");
  ASSERT_TRUE(receipt);
  mock_.answer(200, delta("ok") + finish_stop + done, "text/event-stream");

  stream(1, request("a1", envelope({"f1"}), json::array({json(receipt->to_json())})), 5);
  EXPECT_EQ(reply(1)["ok"], nullptr);
  ASSERT_EQ(mock_.seen().size(), 1u);
  auto prompt = json::parse(mock_.seen()[0].body).dump();
  EXPECT_NE(prompt.find(R"(# Notes\\nfound X)"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("notes.md"), std::string::npos);

  // The file changes after review: its old receipt no longer matches and nothing is sent.
  std::ofstream(path, std::ios::app) << " and Y";
  stream(2, request("a2", envelope({"f1"}), json::array({json(receipt->to_json())})), 6);
  EXPECT_EQ(reply(2)["ok"], nullptr);
  EXPECT_EQ(events(6), std::vector<std::string>{failed(
                           "a2", 0,
                           json{{"code", "material_source_changed_since_review"},
                                {"message",
                                 "An authorized material changed after review. Rebuild and review the current material "
                                 "scope before sending again."},
                                {"retryable", false}}
                               .dump())});
  EXPECT_EQ(mock_.seen().size(), 1u);
}

TEST_F(StreamCommand, AChannelClosedMidStreamEndsTheCommandWithATransportError) {
  prepare_attempt("a1");
  std::atomic<bool> go{false};
  mock_.on_post([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&, step = 0](std::size_t, httplib::DataSink& sink) mutable {
      if (step == 1)
        while (!go) std::this_thread::sleep_for(2ms);
      std::string piece = step++ == 0 ? delta("one") : delta("two");
      return sink.write(piece.data(), piece.size()) && step < 20;
    });
  });
  stream(1, request("a1"), 5);
  wait_for_events(5, 2);
  headless_.handle_line(R"({"control":"close-channel","channel":5})", streams_);
  go = true;
  EXPECT_EQ(reply(1)["err"],
            R"({"code":"transport_error","message":"The AI stream channel closed before terminal delivery.","retryable":true})");
  EXPECT_EQ(events(5).size(), 2u);
}

}  // namespace

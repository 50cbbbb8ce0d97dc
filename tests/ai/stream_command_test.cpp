// The stream command through the headless shell and the dispatcher, against a mock provider on
// 127.0.0.1 and a call attempt prepared in a real database: events in order, cancellation that
// closes the provider connection, provider failures, refusals and authorized material.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "ai_material/material.h"
#include "commands/ai/provider_transport.h"
#include "commands/ai_provider_configuration/configuration_errors.h"
#include "commands/ai/streaming/streaming_state.h"
#include "db/material_runtime.h"
#include "db_ai_fixture.h"
#include "fake_credential_store.h"
#include "mock_provider.h"
#include "platform/linux/fs.h"
#include "shell/headless/headless_shell.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// One test expects this value in the Authorization header and another searches the shell's output
// for it, so it has to be a string that nothing else in the output contains.
constexpr const char* api_key = "sk-stream-command-7f3a91";

using ai_test::delta;
using ai_test::sse;
const std::string finish_stop = ai_test::sse_finish_stop();
// The three counts differ so that swapped fields show up: 7 must come back as inputTokens, 2 as
// outputTokens and 9 as totalTokens. The empty choices array adds no text.
const std::string usage_chunk = sse(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})");
const std::string done = ai_test::sse_done;

json envelope(const std::vector<std::string>& files = {}) { return ai_test::normal_qa_envelope(files); }

// Drives the shell as a client would: a JSON line goes into handle_line, and replies and channel
// events come back as JSON lines in a file that is read while the stream is still running. The
// declaration order of the members matters, since out_ is opened from out_path_ and headless_ is
// built from out_.
class StreamCommand : public ai_test::AiStoreTest {
 protected:
  // The FILE belongs to the fixture, which closes it in the destructor after the shell has used it
  // for output.
  StreamCommand()
      : out_path_(root_ / "headless-out.jsonl"),
        out_(std::fopen(out_path_.c_str(), "w")),
        headless_(root_ / "headless", "", out_),
        streams_(headless_) {}
  ~StreamCommand() override {
    // The dispatcher is drained while out_ is still open. The members' destructors run after this
    // body, when the file is already closed, so leaving the drain to them would be too late.
    streams_.drain();
    std::fclose(out_);
  }

  // Puts the services into the shell's state before a line is sent. A fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    AiStoreTest::SetUp();
    // The key has to be in the store before the credentials are resolved at the end of this
    // method.
    config_.store->entries[ai_test::deepseek_target] = api_key;
    ai::TransportOptions options;
    // Requests go to the mock's own origin over plain HTTP, so the tests need neither a real
    // provider nor a certificate.
    options.origin = mock_.origin();
    options.plain_http = true;
    auto& state = headless_.state();
    ASSERT_TRUE(state.put(config_.service));
    ASSERT_TRUE(state.put(std::make_shared<ai::ProviderTransport>(options)));
    ASSERT_TRUE(state.put(std::make_shared<ai::streaming::AIStreamingState>()));
    ASSERT_TRUE(state.put(std::make_shared<db::MaterialRuntime>(db::MaterialRuntime{db_path_})));
    ASSERT_TRUE(create_conversation().ok);
    // Read from the configuration instead of being written into the expected events, so the tests
    // follow the preset when its model changes.
    model_ = std::string(config_.service->resolve_provider_request_credentials(1)->preset.model);
  }

  // Prepares a started chat attempt whose request id is its attempt id.
  void prepare_attempt(const std::string& attempt, const json& files = json::array(),
                       const std::string& question = "What changed?") {
    json in = chat_input(attempt, "c1", question);
    in["requestId"] = attempt;
    // The envelope and the receipts of the later request have to name the same files; the
    // "material refs" case shows the refusal when they do not.
    in["authorizedFileRefIds"] = files;
    in["contextSourceRefs"] = json::array({ai_test::streamable_normal_qa_descriptor()});
    auto p = prepare(in);
    // A fatal assertion leaves this helper but not the test that called it, so after a failed
    // preparation the test goes on and its later checks fail as well.
    ASSERT_TRUE(p.ok) << p.value;
  }

  // Builds a start that agrees with prepare_attempt: the attempt id serves as requestId and
  // callAttemptId, and the trigger message is "m-" plus that id, so "a1" gives "m-a1". Tests that
  // need a refusal change fields of this valid base.
  static json request(const std::string& attempt, const json& env = envelope(), const json& receipts = json::array()) {
    return {{"promptEnvelope", env},
            {"expectedConfigurationRevision", 1},
            {"requestId", attempt},
            {"conversationId", "c1"},
            {"triggerMessageId", "m-" + attempt},
            {"callAttemptId", attempt},
            {"materialFreshnessReceipts", receipts}};
  }

  // The id comes back in the reply, and reply() returns the oldest line that has it. A test must
  // therefore use an id once, or it would read the earlier answer again.
  void send(int id, const std::string& command, const json& payload) {
    headless_.handle_line(json{{"id", id}, {"cmd", command}, {"payload", payload}}.dump(), streams_);
  }
  void stream(int id, const json& req, int channel) {
    // The channel travels as a string with its number after the colon: channel 5 becomes
    // "__CHANNEL__:5". Its events are written with a "channel" member, which events() filters on.
    send(id, "stream_ai_text", {{"request", req}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
  }

  // The complete lines written so far; each is parsed once, so long runs stay fast.
  const std::vector<ordered_json>& lines() {
    // Binary mode keeps the length of a line equal to its bytes in the file, which the offset
    // arithmetic below depends on.
    std::ifstream in(out_path_, std::ios::binary);
    in.seekg(read_offset_);
    std::string line;
    // getline sets eof when the file ends before a newline. A line that is only half written is
    // therefore not parsed, the offset stays in front of it, and a later call reads it whole.
    while (std::getline(in, line) && !in.eof()) {
      // The extra one is the newline that getline drops: a line of 20 characters moves the offset
      // by 21.
      read_offset_ += static_cast<std::streamoff>(line.size()) + 1;
      lines_.push_back(ordered_json::parse(line));
    }
    // A later call may append and so move the elements, which is why reply() hands out a copy of
    // the line and not a reference.
    return lines_;
  }
  // Waits (running the shell's posted replies) until the reply with `id` is written.
  ordered_json reply(int id) {
    // The limit of 20 seconds is there for failures; a normal wait ends as soon as the line is
    // found.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      // Posted work runs on the test's own thread, so a loop that only slept and read the file
      // would wait for a reply that is still queued.
      headless_.run_posted();
      for (const auto& line : lines())
        if (line.contains("id") && line["id"] == id) return line;
      std::this_thread::sleep_for(2ms);
    }
    // The failure has to be recorded here, because the null value returned below is not enough:
    // indexing it with "ok" gives null too, which a test expecting "ok":null would accept.
    ADD_FAILURE() << "no reply " << id;
    return {};
  }
  // The events of one channel, each as its compact text (member order kept).
  std::vector<std::string> events(int channel) {
    std::vector<std::string> out;
    // Replies and events share one file, so lines without a "channel" member are passed over, as
    // are those of other channels.
    for (const auto& line : lines())
      if (line.contains("channel") && line["channel"] == channel) out.push_back(line["message"].dump());
    return out;
  }
  // Unlike reply(), this runs no posted work, so a finished command's reply stays queued for a
  // later reply() call. On a timeout it simply returns, and the caller's own check of the events
  // reports what is missing.
  void wait_for_events(int channel, std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline && events(channel).size() < count;)
      std::this_thread::sleep_for(2ms);
  }

  std::string head(const std::string& attempt, int sequence, const std::string& kind,
                   const std::string& trigger = "") const {
    // Written as text because nlohmann::json sorts its keys, while the tests also check the order
    // of the members. The object is left open: callers append the members of the event kind and
    // the closing brace.
    return R"({"requestId":")" + attempt + R"(","conversationId":"c1","triggerMessageId":")" +
           (trigger.empty() ? "m-" + attempt : trigger) +
           R"(","callAttemptId":")" + attempt + R"(","eventSequence":)" + std::to_string(sequence) +
           R"(,"eventKind":")" + kind + "\"";
  }
  // Fits a started event that has number 0. Where a cancelled event comes first, the test builds
  // number 1 with head() itself.
  std::string started(const std::string& attempt) const {
    return head(attempt, 0, "started") + R"(,"provider":"deepseek","model":")" + model_ + "\"}";
  }
  // Spreads an error object over the flat members of a failed event. The values go through dump(),
  // so strings keep their quotes and escapes, and providerStatus appears only if the error has a
  // status.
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

  // Members are destroyed in reverse order, so the mock server and the configuration outlive the
  // shell and the dispatcher declared after them.
  ai_test::MockProvider mock_;
  ai_test::FakeConfiguration config_;
  std::filesystem::path out_path_;
  std::FILE* out_;
  headless::HeadlessShell headless_;
  app::Dispatcher streams_;
  std::string model_;
  std::vector<ordered_json> lines_;
  // Byte position just after the last line stored in lines_. The two have to advance together, or
  // a line would be lost or parsed twice.
  std::streamoff read_offset_ = 0;
};

// Follows one whole answer: the two deltas become events 1 and 2, and the completed event repeats
// their joined text with the finish reason and the usage that arrived in later chunks.
TEST_F(StreamCommand, StreamsDeltasThenOneCompletedEventAndResolvesWithNull) {
  prepare_attempt("a1");
  mock_.answer(200, delta("Hel") + delta("lo, 世界") + finish_stop + usage_chunk + done, "text/event-stream");
  json padded = request("a1");
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks. It also has
  // to happen before requestId is compared with callAttemptId, which is plain "a1".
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
  // Fatal because seen[0] is read next.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, std::string("Bearer ") + api_key);
  auto body = json::parse(seen[0].body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_NE(body.dump().find("What changed?"), std::string::npos);

  // The identity is remembered: a second start is refused before any event.
  stream(2, request("a1"), 6);
  // The err member is a string that itself holds JSON. Here it is compared as text; other tests
  // parse it and look at the code alone.
  EXPECT_EQ(reply(2)["err"],
            R"({"code":"material_attempt_already_owned_or_replayed","message":"This canonical AI call attempt has already been started.","retryable":false})");
  // Channel 6 carries nothing else, so an event from the refused start would show up here.
  EXPECT_TRUE(events(6).empty());
}

TEST_F(StreamCommand, CancelMidStreamClosesTheProviderConnectionAtOnce) {
  prepare_attempt("a1");
  std::promise<void> closed;
  // The callback may notice the close more than once, and a second set_value on the promise would
  // throw.
  std::atomic<bool> closed_seen{false};
  mock_.on_post([&](const httplib::Request&, httplib::Response& res) {
    // httplib calls this again as long as it returns true, so the response stays open until the
    // client goes away. The lambda is mutable because first has to keep its value between calls.
    res.set_chunked_content_provider("text/event-stream", [&, first = true](std::size_t, httplib::DataSink& sink) mutable {
      // A line starting with a colon is a comment in an event stream and adds no event. It gives
      // the server something to write, which is how it learns that the peer has gone.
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
  // Two events, started and the first delta, prove that the stream is running before the cancel is
  // sent.
  wait_for_events(5, 2);
  send(2, "cancel_ai_text_stream", {{"requestId", "a1"}, {"callAttemptId", "a1"}});
  EXPECT_EQ(reply(2).dump(),
            R"({"id":2,"ok":{"requestId":"a1","callAttemptId":"a1","status":"CANCEL_ACCEPTED"}})");
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready) << "the provider never saw the close";
  EXPECT_EQ(reply(1).dump(), R"({"id":1,"ok":null})");
  // The cancelled event takes the next number, 2, and nothing follows it: a cancelled stream gets
  // no completed or failed event as well.
  EXPECT_EQ(events(5), (std::vector<std::string>{
                           started("a1"), head("a1", 1, "delta") + R"(,"text":"partial"})",
                           head("a1", 2, "cancelled") +
                               R"(,"errorCode":"cancelled","errorMessage":"The AI request was cancelled by the user.","errorRetryable":true})"}));
  // A late cancel finds the stream over.
  send(3, "cancel_ai_text_stream", {{"requestId", "a1"}, {"callAttemptId", "a1"}});
  EXPECT_EQ(reply(3)["ok"]["status"], "ALREADY_TERMINAL");
}

TEST_F(StreamCommand, ProviderErrorsBecomeFailedEventsWithoutTheKey) {
  // Makes the error body over 20 KiB long, so the test covers a large provider message as well as
  // one that contains the key.
  const std::string big(20 * 1024, 'x');
  int id = 1;
  // One status that must be reported as retryable and one that must not.
  for (int status : {503, 401}) {
    SCOPED_TRACE(status);
    // Each status needs its own attempt, since an identity that has ended is refused as a replay.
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
  // Sweeps the whole output, replies included, and not just the two event lists checked above.
  for (const auto& line : lines()) EXPECT_EQ(line.dump().find(api_key), std::string::npos);
}

// Each case spoils a valid request and says where the refusal must appear. Before registration it
// is the err of the reply and there are no events; after it the reply is "ok":null and a single
// failed event with number 0 carries the error.
TEST_F(StreamCommand, RefusalsBeforeRegistrationAreCommandErrorsAndLaterOnesFailedEvents) {
  prepare_attempt("a1");
  // A working answer is ready, so a request that slipped past a check would reach the mock and be
  // counted. The last stream of the test uses it too.
  mock_.answer(200, delta("never") + finish_stop + done, "text/event-stream");
  const auto invalid = [](const std::string& m) {
    // The keys come out sorted as code, message, retryable. For the command errors this text is
    // compared whole with the reply, so the order counts.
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
         // Two faults at once pin the order of the checks: the comparison of the identities must
         // answer before the check for a blank conversation.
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
    std::string attempt = c.event ? std::string("e").append(std::to_string(id)) : "a1";
    // Cases refused before registration share "a1", prepared at the top, because such a refusal
    // does not use it up.
    if (c.event) prepare_attempt(attempt);
    json r = request(attempt);
    c.change(r);
    stream(id, r, 100 + id);
    auto answer = reply(id);
    if (c.event) {
      EXPECT_EQ(answer.dump(), R"({"id":)" + std::to_string(id) + R"(,"ok":null})");
      // The trigger comes from the changed request, since events repeat what the request said. In
      // the snapshot case, the fourth, the event must name "m-other" and not "m-e4".
      EXPECT_EQ(events(100 + id), std::vector<std::string>{failed(attempt, 0, c.error, r["triggerMessageId"])});
      // The second start sends an unspoiled request, so the remembered identity is the one reason
      // left to refuse it.
      stream(1000 + id, request(attempt), 1000 + id);
      EXPECT_EQ(json::parse(reply(1000 + id)["err"].get<std::string>())["code"],
                "material_attempt_already_owned_or_replayed");
    } else {
      EXPECT_EQ(answer["err"], c.error);
      EXPECT_TRUE(events(100 + id).empty());
    }
    ++id;
  }
  // Has to stand before the final stream, which does reach the provider.
  EXPECT_TRUE(mock_.seen().empty());
  // Refusals before registration leave no trace: the identity still streams.
  stream(id, request("a1"), 100 + id);
  auto answer = reply(id);
  EXPECT_EQ(answer["ok"], nullptr) << answer.dump();
  // Started is 0 and the single delta 1, so completed is 2. It has no usage member because the
  // mock sent no usage chunk.
  EXPECT_EQ(events(100 + id).back(), head("a1", 2, "completed") + R"(,"text":"never","provider":"deepseek","model":")" +
                                         model_ + R"(","finishReason":"stop"})");
}

TEST_F(StreamCommand, AuthorizedMaterialIsReadAgainstItsReceiptsAndSent) {
  auto path = root_ / "notes.md";
  // The file begins with the three bytes of a UTF-8 byte order mark, ahead of its heading. The
  // temporary stream is destroyed at the end of the statement, so the text is on disk before the
  // receipt is taken.
  std::ofstream(path) << "\xEF\xBB\xBF# Notes\nfound X";
  add_file_ref("f1", path.string());
  // Two attempts are prepared while the file is unchanged, because the second half of the test
  // cannot start "a1" again.
  prepare_attempt("a1", {"f1"});
  prepare_attempt("a2", {"f1"});
  // Taken once and sent with both requests: it matches the file for "a1" and is out of date for
  // "a2".
  auto receipt = ai::material::read_material_freshness_receipt(path.string(), "f1");
  ASSERT_TRUE(receipt);
  mock_.answer(200, delta("ok") + finish_stop + done, "text/event-stream");

  stream(1, request("a1", envelope({"f1"}), json::array({json(receipt->to_json())})), 5);
  EXPECT_EQ(reply(1)["ok"], nullptr);
  ASSERT_EQ(mock_.seen().size(), 1u);
  auto prompt = json::parse(mock_.seen()[0].body).dump();
  // The raw string has two backslashes because the newline is escaped twice: the material sits in
  // JSON text that is itself a string in the request body.
  EXPECT_NE(prompt.find(R"(# Notes\\nfound X)"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("notes.md"), std::string::npos);

  // The file changes after review: its old receipt no longer matches and nothing is sent.
  std::ofstream(path, std::ios::app) << " and Y";
  stream(2, request("a2", envelope({"f1"}), json::array({json(receipt->to_json())})), 6);
  // The receipt is checked after registration, so the command still resolves with null and the
  // refusal comes as a failed event.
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
  // Holds back the second delta until the channel is closed, so the result does not depend on
  // timing.
  std::atomic<bool> go{false};
  mock_.on_post([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&, step = 0](std::size_t, httplib::DataSink& sink) mutable {
      if (step == 1)
        while (!go) std::this_thread::sleep_for(2ms);
      // The first call sends "one" and later calls "two". step reaches 20 after the twentieth
      // piece, which ends the response even if the client never hangs up.
      std::string piece = step++ == 0 ? delta("one") : delta("two");
      return sink.write(piece.data(), piece.size()) && step < 20;
    });
  });
  stream(1, request("a1"), 5);
  wait_for_events(5, 2);
  // This line has a "control" member and no id, so the test waits for no reply to it.
  headless_.handle_line(R"({"control":"close-channel","channel":5})", streams_);
  go = true;
  // A closed channel cannot carry a failed event, so here the reply itself has to report the
  // error.
  EXPECT_EQ(reply(1)["err"],
            R"({"code":"transport_error","message":"The AI stream channel closed before terminal delivery.","retryable":true})");
  EXPECT_EQ(events(5).size(), 2u);
}

TEST_F(StreamCommand, TheOldestOfTheLast257EndedIdentitiesIsForgotten) {
  const auto attempt = [](int i) { return std::string("r").append(std::to_string(i)); };
  // The identities at the edges stream for real; the ones between end with a failed start (no
  // attempt was prepared for them), which is remembered all the same and keeps the test fast.
  const auto prepared = [](int i) { return i == 0 || i == 1 || i == 256; };
  for (int i = 0; i < 257; ++i)
    if (prepared(i)) prepare_attempt(attempt(i));
  mock_.answer(200, delta("ok") + finish_stop + done, "text/event-stream");
  // The number serves as command id and channel, and the reply is awaited before returning. The
  // identities therefore end in the order of the calls, which decides which one is the oldest.
  const auto run = [&](int i, int id) {
    stream(id, request(attempt(i)), id);
    EXPECT_EQ(reply(id).dump(), R"({"id":)" + std::to_string(id) + R"(,"ok":null})");
    auto list = events(id);
    // Guards list.back(), which is undefined on an empty vector. The assertion leaves this lambda,
    // not the test.
    ASSERT_FALSE(list.empty()) << attempt(i);
    EXPECT_EQ(json::parse(list.back())["eventKind"], prepared(i) ? "completed" : "failed") << attempt(i);
  };
  const auto cancel_status = [&](int i, int id) {
    send(id, "cancel_ai_text_stream", {{"requestId", attempt(i)}, {"callAttemptId", attempt(i)}});
    return reply(id)["ok"]["status"].get<std::string>();
  };
  for (int i = 0; i < 256; ++i) run(i, i + 1);

  // 256 remembered, the first among them: a replay is refused before any event.
  stream(1000, request(attempt(0)), 1000);
  EXPECT_EQ(json::parse(reply(1000)["err"].get<std::string>())["code"], "material_attempt_already_owned_or_replayed");
  EXPECT_TRUE(events(1000).empty());
  EXPECT_EQ(cancel_status(0, 1001), "ALREADY_TERMINAL");

  // The 257th identity pushes out r0 and nothing more: the next lines find r0 unknown and r1 still
  // remembered.
  run(256, 257);
  EXPECT_EQ(cancel_status(0, 1002), "ACTIVE_REQUEST_NOT_FOUND");
  EXPECT_EQ(cancel_status(1, 1003), "ALREADY_TERMINAL");
  // Forgotten, the identity streams again.
  run(0, 1004);
  // The four requests are r0, r1, r256 and r0 again; the failed starts never reached the mock.
  EXPECT_EQ(mock_.seen().size(), 4u);
}

TEST_F(StreamCommand, StreamsHoldNoDispatcherWorkerWhileTheyRun) {
  // As many held streams as the dispatcher has workers: if a stream kept its worker, the others
  // queued behind them would never start.
  constexpr int held = 4, total = 8;
  // The numbers must stay below ten, because the mock searches for this text: "Question 1" would
  // also be found in "Question 10".
  const auto question = [](int i) { return "Question " + std::to_string(i); };
  struct Held {
    std::promise<void> closed;
    std::atomic<bool> seen{false};
  };
  // A fixed array, since the atomic in each element can be neither copied nor moved.
  std::array<Held, held> connections;
  for (int i = 0; i < total; ++i) prepare_attempt("p" + std::to_string(i), json::array(), question(i));
  mock_.on_post([&](const httplib::Request& req, httplib::Response& res) {
    // Requests may arrive in any order, so the question in the body tells which stream this is. If
    // none matches, i ends at 8 and the request gets a complete answer.
    int i = 0;
    while (i < total && req.body.find(question(i)) == std::string::npos) ++i;
    if (i >= held) {
      res.set_content(delta("answer ") + delta(std::to_string(i)) + finish_stop + done, "text/event-stream");
      return;
    }
    Held& h = connections[i];
    // h refers to an element of connections, which outlives this handler call, whereas i is a
    // local of the call and has to be copied.
    res.set_chunked_content_provider("text/event-stream", [&h, i, first = true](std::size_t, httplib::DataSink& sink) mutable {
      std::string piece = first ? delta("held " + std::to_string(i)) : std::string(": keep-alive\n\n");
      first = false;
      std::this_thread::sleep_for(10ms);
      if (!sink.write(piece.data(), piece.size()) || !sink.is_writable()) {
        if (!h.seen.exchange(true)) h.closed.set_value();
        return false;
      }
      return true;
    });
  });
  for (int i = 0; i < total; ++i) {
    json env = envelope();
    // The question in the envelope must equal the message the attempt was prepared with, or the
    // start would fail as in the "question" case.
    env["userQuestion"] = question(i);
    stream(i + 1, request("p" + std::to_string(i), env), i + 1);
  }
  // The answered streams are checked first, while the four held ones are still open and not yet
  // cancelled. That order is what proves they did not need a held stream to end.
  for (int i = held; i < total; ++i) {
    SCOPED_TRACE(i);
    std::string attempt = std::string("p").append(std::to_string(i));
    EXPECT_EQ(reply(i + 1).dump(), R"({"id":)" + std::to_string(i + 1) + R"(,"ok":null})");
    EXPECT_EQ(events(i + 1), (std::vector<std::string>{
                                 started(attempt), head(attempt, 1, "delta") + R"(,"text":"answer "})",
                                 head(attempt, 2, "delta") + R"(,"text":")" + std::to_string(i) + "\"}",
                                 head(attempt, 3, "completed") + R"(,"text":"answer )" + std::to_string(i) +
                                     R"(","provider":"deepseek","model":")" + model_ + R"(","finishReason":"stop"})"}));
  }
  for (int i = 0; i < held; ++i) {
    SCOPED_TRACE(i);
    std::string attempt = std::string("p").append(std::to_string(i));
    wait_for_events(i + 1, 2);
    EXPECT_EQ(events(i + 1), (std::vector<std::string>{started(attempt), head(attempt, 1, "delta") + R"(,"text":"held )" +
                                                                              std::to_string(i) + "\"}"}));
    send(100 + i, "cancel_ai_text_stream", {{"requestId", attempt}, {"callAttemptId", attempt}});
    // The cancels come after the answered streams have finished, one stream at a time, and each
    // must close its own provider connection.
    EXPECT_EQ(reply(100 + i)["ok"]["status"], "CANCEL_ACCEPTED");
    EXPECT_EQ(connections[i].closed.get_future().wait_for(5s), std::future_status::ready) << "the connection stayed open";
    EXPECT_EQ(reply(i + 1).dump(), R"({"id":)" + std::to_string(i + 1) + R"(,"ok":null})");
    EXPECT_EQ(events(i + 1).back(),
              head(attempt, 2, "cancelled") +
                  R"(,"errorCode":"cancelled","errorMessage":"The AI request was cancelled by the user.","errorRetryable":true})");
  }
}

// Opens of one path wait until released; every other call goes to the kernel.
class HeldOpenFs final : public platform::Fs {
 public:
  explicit HeldOpenFs(std::string path_part) : path_part_(std::move(path_part)) {}
  std::expected<platform::Fd, int> open(const std::string& path, int flags, mode_t mode) override {
    // Matches part of the path, so the caller need not know the full temporary directory.
    if (path.find(path_part_) != std::string::npos) {
      std::unique_lock lock(mu_);
      // Set under the lock before notifying, so wait_entered() also succeeds if it starts waiting
      // after the open arrived.
      entered_ = true;
      cv_.notify_all();
      // The lock is given up during the wait, which lets release() in. released_ stays true, so
      // later opens of the path pass straight through.
      cv_.wait(lock, [this] { return released_; });
    }
    return platform::Fs::open(path, flags, mode);
  }
  bool wait_entered() {
    std::unique_lock lock(mu_);
    // Gives false if no matching open arrives within 20 seconds, so a test fails instead of
    // hanging.
    return cv_.wait_for(lock, 20s, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string path_part_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// A started attempt "a1" authorizing one file whose open waits until the test releases it.
class HeldMaterial : public StreamCommand {
 protected:
  void SetUp() override {
    StreamCommand::SetUp();
    auto path = root_ / "held-notes.md";
    std::ofstream(path) << "# Held\n";
    add_file_ref("f1", path.string());
    prepare_attempt("a1", {"f1"});
    // Read before a test installs held_. With it in place this open would wait on the test's own
    // thread for a release that the same thread has to give.
    auto receipt = ai::material::read_material_freshness_receipt(path.string(), "f1");
    ASSERT_TRUE(receipt);
    request_ = request("a1", envelope({"f1"}), json::array({json(receipt->to_json())}));
  }
  json request_;
  // Must be part of the file name written in SetUp; otherwise no open is held and wait_entered()
  // times out.
  HeldOpenFs held_{"held-notes.md"};
};

TEST_F(HeldMaterial, ACancelWhileMaterialIsReadComesFirstAndNothingIsSent) {
  mock_.answer(200, delta("never") + finish_stop + done, "text/event-stream");
  {
    platform::ScopedFs scoped(held_);
    stream(1, request_, 5);
    // Proves that the stream is inside the file read, so the cancel below really arrives during
    // it.
    ASSERT_TRUE(held_.wait_entered());
    send(2, "cancel_ai_text_stream", {{"requestId", "a1"}, {"callAttemptId", "a1"}});
    // The reply is awaited before the release, which shows that a cancel does not wait for the
    // file read to finish.
    EXPECT_EQ(reply(2)["ok"]["status"], "CANCEL_ACCEPTED");
    held_.release();
    // Awaited inside the block, so held_ stays installed until the command that uses it has ended.
    EXPECT_EQ(reply(1).dump(), R"({"id":1,"ok":null})");
  }
  // The started event does not look at the terminal state; the provider stream then ends at once.
  EXPECT_EQ(events(5), (std::vector<std::string>{
                           head("a1", 0, "cancelled") +
                               R"(,"errorCode":"cancelled","errorMessage":"The AI request was cancelled by the user.","errorRetryable":true})",
                           head("a1", 1, "started") + R"(,"provider":"deepseek","model":")" + model_ + "\"}"}));
  EXPECT_TRUE(mock_.seen().empty());
  // Released and remembered: no longer cancellable, and refused as a replay.
  send(3, "cancel_ai_text_stream", {{"requestId", "a1"}, {"callAttemptId", "a1"}});
  EXPECT_EQ(reply(3)["ok"]["status"], "ALREADY_TERMINAL");
  stream(4, request_, 6);
  EXPECT_EQ(json::parse(reply(4)["err"].get<std::string>())["code"], "material_attempt_already_owned_or_replayed");
  EXPECT_TRUE(events(6).empty());
}

TEST_F(HeldMaterial, NoReadLockIsHeldWhileMaterialIsRead) {
  mock_.answer(200, delta("ok") + finish_stop + done, "text/event-stream");
  auto writer = db::Connection::open(db_path_);
  ASSERT_TRUE(writer);
  // With a timeout of zero SQLite reports a busy database at once instead of retrying, so a lock
  // in the way makes the update fail rather than slow it down.
  sqlite3_busy_timeout(writer->handle(), 0);
  {
    platform::ScopedFs scoped(held_);
    stream(1, request_, 5);
    ASSERT_TRUE(held_.wait_entered());
    // While the file is being read, another connection commits without waiting at all.
    auto wrote = writer->execute("UPDATE file_refs SET title='renamed' WHERE id='f1'");
    // Released before the result is asserted: a fatal failure leaves the test, and the reading
    // thread would otherwise still be waiting in open.
    held_.release();
    ASSERT_TRUE(wrote) << wrote.error().message;
    EXPECT_EQ(*wrote, 1);
    EXPECT_EQ(reply(1).dump(), R"({"id":1,"ok":null})");
  }
  // The new title does not disturb the stream, whose material is unchanged: the request still goes
  // out, once.
  EXPECT_EQ(mock_.seen().size(), 1u);
}

}  // namespace

// The streamed provider request against a mock on 127.0.0.1: outcomes and the events they leave.
#include <gtest/gtest.h>

#include <future>

#include "commands/ai/streaming/provider_stream.h"
#include "commands/ai/streaming/sse_decoder.h"
#include "fake_credential_store.h"
#include "mock_provider.h"

namespace {

using ai::streaming::StreamOutcome;
using ai_test::MockProvider;

// Stands in for the client end and keeps each message as one string: the event kind, plus a colon
// and the text if there is one. A text event with "x" becomes "delta:x". Stream threads write
// while a test polls, so both methods take the lock.
class ListChannel : public shell::Channel {
 public:
  bool send(const nlohmann::json& message) override {
    std::lock_guard lock(mu);
    kinds.push_back(message["eventKind"].get<std::string>() +
                    (message.contains("text") ? ":" + message["text"].get<std::string>() : ""));
    return false;
  }
  std::int64_t id() const override { return 1; }
  // Returns a copy made under the lock, so the caller can compare or poll it while a stream still
  // sends.
  std::vector<std::string> list() {
    std::lock_guard lock(mu);
    return kinds;
  }
  std::mutex mu;
  std::vector<std::string> kinds;
};

// Frames a payload as one server-sent event; the blank line at the end is what closes the event.
std::string data(const std::string& chunk) { return "data: " + chunk + "\n\n"; }
// Pastes the text into the JSON unescaped, so it must hold no quotes or backslashes. With "x" and
// "stop" the payload is {"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]}; an empty
// finish leaves that member out altogether.
std::string provider_content(const std::string& text, const std::string& finish = "") {
  return data(R"({"choices":[{"delta":{"content":")" + text + "\"}" +
              (finish.empty() ? "" : R"(,"finish_reason":")" + finish + "\"") + "}]}");
}

// GoogleTest builds a new fixture for each test, so credentials, channel, delivery and cancel
// signal start afresh. Within one test they are shared by successive runs unless the test replaces
// them.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest() { f_.store->entries[ai_test::deepseek_target] = "sk-stream-test"; }

  // Blocks until the stream has ended, so tests that cancel call it on another thread. A caller
  // with its own delivery also gets a private cancel signal, which publishing the fixture's signal
  // does not reach.
  StreamOutcome run(MockProvider& mock, ai::TransportLimits limits = {},
                    std::shared_ptr<ai::streaming::StreamDelivery> own_delivery = nullptr) {
    ai::TransportOptions options;
    options.origin = mock.origin();
    options.plain_http = true;
    options.limits = limits;
    ai::ProviderTransport transport(options);
    auto credentials = f_.service->resolve_provider_request_credentials(f_.service->revision());
    EXPECT_TRUE(credentials);
    // The blanks around the prompt are deliberate: the request body test expects plain "Hello" to
    // be sent.
    return ai::streaming::run_ai_text_stream("  Hello  ", *credentials, transport,
                                             own_delivery ? own_delivery : delivery, false, false,
                                             own_delivery ? std::make_shared<ai::streaming::CancelSignal>() : signal);
  }

  ai_test::FakeConfiguration f_;
  std::shared_ptr<ListChannel> channel = std::make_shared<ListChannel>();
  // Must stay declared after the channel: members are initialised in order of declaration, and
  // fresh() reads the channel pointer.
  std::shared_ptr<ai::streaming::StreamDelivery> delivery = fresh();
  // Uses whatever channel the fixture holds at the moment of the call, so a test that swaps the
  // channel must do so first.
  std::shared_ptr<ai::streaming::StreamDelivery> fresh() {
    return std::make_shared<ai::streaming::StreamDelivery>(ai::streaming::StreamIdentities{"a", "c", "m", "a"}, channel,
                                                           "deepseek", "model");
  }
  std::shared_ptr<ai::streaming::CancelSignal> signal = std::make_shared<ai::streaming::CancelSignal>();
};

TEST_F(StreamTest, OutcomesTable) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::string expected;  // "completed" or the error code
    std::vector<std::string> events;
  };
  // A usage chunk has an empty choices list; the first row shows that it adds no event.
  const std::string usage = data(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  // Text sent before a failure stays in the event list, as the content filter and no marker rows
  // show. A finish reason of "length" still completes, while "stop" without the closing marker
  // does not. The 429 row gets its code although its body is 20,000 bytes of no JSON at all.
  const Case cases[] = {
      {"usage chunk and marker", 200, provider_content("你") + provider_content("好", "stop") + usage + "data: [DONE]\n\n", "completed",
       {"delta:你", "delta:好"}},
      {"marker without line feed", 200, provider_content("x", "stop") + "data: [DONE]", "completed", {"delta:x"}},
      {"events after the marker", 200, provider_content("x", "stop") + "data: [DONE]\n\n" + provider_content("y"), "completed",
       {"delta:x"}},
      {"length", 200, provider_content("x", "length") + "data: [DONE]\n\n", "completed", {"delta:x"}},
      {"content filter", 200, provider_content("x", "content_filter") + "data: [DONE]\n\n", "invalid_response", {"delta:x"}},
      {"no marker", 200, provider_content("x", "stop"), "stream_ended_early", {"delta:x"}},
      {"bad JSON", 200, data("{"), "invalid_response", {}},
      {"blank content", 200, provider_content("  ", "stop") + "data: [DONE]\n\n", "empty_content", {"delta:  "}},
      {"204", 204, "", "stream_ended_early", {}},
      {"429", 429, std::string(20000, 'x'), "rate_limited", {}},
      {"503", 503, "{}", "provider_error", {}},
      {"401", 401, R"({"error":{"code":"bad_key"}})", "auth_error", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MockProvider mock;
    mock.answer(c.status, c.body, "text/event-stream");
    channel = std::make_shared<ListChannel>();
    // Comes after the new channel, or the delivery would go on writing to the previous row's list.
    delivery = fresh();
    auto outcome = run(mock);
    if (c.expected == "completed") {
      EXPECT_EQ(outcome.kind, StreamOutcome::Kind::completed) << outcome.error;
    } else {
      // Stops the test here, because the next line parses the error as JSON and that text is
      // expected for a failed outcome.
      ASSERT_EQ(outcome.kind, StreamOutcome::Kind::failed);
      EXPECT_EQ(nlohmann::json::parse(outcome.error)["code"], c.expected) << outcome.error;
    }
    EXPECT_EQ(channel->list(), c.events);
  }
}

TEST_F(StreamTest, SendsTheCompactSortedBodyWithOnlyTheNeededHeaders) {
  MockProvider mock;
  mock.answer(200, provider_content("x", "stop") + "data: [DONE]\n\n", "text/event-stream");
  ASSERT_EQ(run(mock).kind, StreamOutcome::Kind::completed);
  auto seen = mock.seen();
  // One run must lead to exactly one request.
  ASSERT_EQ(seen.size(), 1u);
  // The body is compared as text, so key order and the lack of white space count as well as the
  // values.
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"content":"Hello","role":"user"}],"model":"deepseek-v4-flash","stream":true,)"
            R"("stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})");
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer sk-stream-test");
  // An Expect header would ask the server for an interim answer before the body is sent.
  EXPECT_EQ(seen[0].headers.count("Expect"), 0u);
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
}

TEST_F(StreamTest, SilentProviderTimesOutAndCancelStopsTheHeadWait) {
  MockProvider mock;
  mock.stay_silent();
  ai::TransportLimits limits;
  // Gives the first run a short limit, as the mock never answers.
  limits.total_timeout_ms = 300;
  auto outcome = run(mock, limits);
  ASSERT_EQ(outcome.kind, StreamOutcome::Kind::failed);
  EXPECT_EQ(nlohmann::json::parse(outcome.error)["code"], "timeout");

  // The future is declared after the mock and so is destroyed first; its destructor waits for the
  // task, which uses the mock by reference.
  auto running = std::async(std::launch::async, [&] { return run(mock); });
  while (mock.seen().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above waits for a second request, the first being the timed-out run's, so the cancel
  // arrives while this run is waiting for an answer.
  signal->publish();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(running.get().kind, StreamOutcome::Kind::cancelled);
  EXPECT_TRUE(channel->list().empty());
}

TEST_F(StreamTest, OverTheByteCapFails) {
  MockProvider mock;
  // The first event takes 70 bytes and the line feeds bring the total to 270, so the cap of 100 is
  // passed before the marker, by bytes that carry no data.
  mock.answer(200, provider_content("x", "stop") + std::string(200, '\n') + "data: [DONE]\n\n", "text/event-stream");
  ai::TransportLimits limits;
  limits.max_body_bytes = 100;
  auto outcome = run(mock, limits);
  ASSERT_EQ(outcome.kind, StreamOutcome::Kind::failed);
  EXPECT_EQ(outcome.error, ai::streaming::invalid_stream_response_error());
}

TEST_F(StreamTest, CancelMidStreamEndsAtOnce) {
  MockProvider mock;
  std::promise<void> first_sent;
  std::atomic<bool> stop{false};
  mock.on_post([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
      // The server calls this provider repeatedly on one thread. The flag outlives each call, so
      // the piece is sent once and the promise set once; setting it twice would throw.
      static thread_local bool sent = false;
      if (!sent) {
        sent = true;
        std::string piece = provider_content("x");
        sink.write(piece.data(), piece.size());
        first_sent.set_value();
      }
      // Holds the stream open for up to 3 seconds, longer than the 2 seconds the test allows, so
      // an end in time comes from the cancel and not from the provider.
      for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return sink.is_writable() && !stop;
    });
  });
  auto running = std::async(std::launch::async, [&] { return run(mock); });
  first_sent.get_future().wait();
  while (channel->list().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  signal->publish();
  // A plain EXPECT, so that a late run still reaches the next line, which releases the provider
  // loop.
  EXPECT_EQ(running.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  stop = true;
  EXPECT_EQ(running.get().kind, StreamOutcome::Kind::cancelled);
  EXPECT_EQ(channel->list(), std::vector<std::string>{"delta:x"});
}

TEST_F(StreamTest, EightStreamsRunAtOnce) {
  // The mock answers none until all eight requests have arrived: streams that waited for each
  // other would never get there.
  MockProvider mock;
  std::mutex mu;
  std::condition_variable all_in;
  int arrived = 0;
  mock.on_post([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    ++arrived;
    all_in.notify_all();
    // Waiting gives up the lock, which lets the other handlers in to raise the count.
    all_in.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 8; });
    res.status = 200;
    res.set_content(provider_content("ok", "stop") + "data: [DONE]\n\n", "text/event-stream");
  });
  std::vector<std::future<StreamOutcome>> streams;
  // Each stream has its own delivery and cancel signal, though all deliveries write to the
  // fixture's one channel.
  for (int i = 0; i < 8; ++i) streams.push_back(std::async(std::launch::async, [&] { return run(mock, {}, fresh()); }));
  for (auto& stream : streams) EXPECT_EQ(stream.get().kind, StreamOutcome::Kind::completed);
  EXPECT_EQ(arrived, 8);
}

}  // namespace

// Stream event delivery, the replay guard and cancellation.
#include <gtest/gtest.h>

#include <mutex>

#include "commands/ai/streaming/delivery.h"
#include "commands/ai/streaming/streaming_state.h"

namespace {

using ai::streaming::StreamDelivery;
using ai::streaming::StreamItem;

// Keeps what was sent so tests can compare it. The result of send() says whether the channel is
// closed, so true means the message was not taken.
class RecordingChannel : public shell::Channel {
 public:
  bool send(const nlohmann::json& message) override {
    std::lock_guard lock(mu_);
    if (closed) return true;
    // Stores a copy, so a sender may refill its message object without changing what was recorded.
    sent.push_back(message);
    return false;
  }
  std::int64_t id() const override { return 7; }
  std::vector<nlohmann::json> messages() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can read it while further messages arrive.
    return sent;
  }
  // Once a test sets this, later sends report a closed channel and record nothing.
  bool closed = false;

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> sent;
};

// Keeps its own pointer to the channel it gives the delivery, so a test can close the channel or
// read its messages later. The id is used both as request id and as call attempt id.
struct Fixture {
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::shared_ptr<StreamDelivery> delivery;
  explicit Fixture(std::string id = "att-1") {
    delivery = std::make_shared<StreamDelivery>(ai::streaming::StreamIdentities{id, "conv", "msg", id}, channel,
                                                "deepseek", "deepseek-chat");
  }
};

StreamItem content(std::string text) { return StreamItem{.content = std::move(text)}; }

TEST(StreamDelivery, EventsCarryIdentitiesInOrderAndTheCompletedSummary) {
  Fixture f;
  // The caller supplies the number here, and building an event uses up none: the started event
  // below still gets 0.
  EXPECT_EQ(f.delivery->new_event(3, ai::streaming::EventKind::delta).dump(),
            R"({"requestId":"att-1","conversationId":"conv","triggerMessageId":"msg","callAttemptId":"att-1","eventSequence":3,"eventKind":"delta"})");
  ASSERT_TRUE(f.delivery->deliver_started());
  // Has only the total. The two missing counts must appear as null in the completed event, not as
  // zero and not left out.
  StreamItem usage_only{.usage = ai::ChatCompletionsStreamUsage{std::nullopt, std::nullopt, 9}};
  StreamItem finish{.finish_reason = std::string("stop")};
  // Of these six items just the first becomes an event. The empty text is skipped, usage and
  // finish reason are kept for the completed event, and the text after the done marker is dropped.
  auto done = f.delivery->deliver_items({content("你好"), content(""), usage_only, finish, StreamItem{.done = true},
                                         content("after marker")});
  ASSERT_TRUE(done);
  // The inner value reports that the done marker was reached; the assertion before it covers
  // delivery errors.
  EXPECT_TRUE(*done);
  ASSERT_EQ(f.delivery->deliver_completed(), true);
  // The stream has already ended with completed, so a second terminal event is refused with false
  // and nothing is sent.
  EXPECT_EQ(f.delivery->deliver_failed("{}"), false);
  auto sent = f.channel->messages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], nlohmann::json::parse(R"({"requestId":"att-1","conversationId":"conv","triggerMessageId":"msg",
      "callAttemptId":"att-1","eventSequence":0,"eventKind":"started","provider":"deepseek","model":"deepseek-chat"})"));
  EXPECT_EQ(sent[1]["text"], "你好");
  EXPECT_EQ(sent[2], nlohmann::json::parse(R"({"requestId":"att-1","conversationId":"conv","triggerMessageId":"msg",
      "callAttemptId":"att-1","eventSequence":2,"eventKind":"completed","text":"你好","provider":"deepseek",
      "model":"deepseek-chat","usage":{"inputTokens":null,"outputTokens":null,"totalTokens":9},"finishReason":"stop"})"));
  // Starting after completion is an error, unlike starting after a cancel, which the last test of
  // this file allows.
  auto again = f.delivery->deliver_started();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("stream_protocol_error"), std::string::npos);
}

TEST(StreamDelivery, TextIsCutAtTwelveThousandCharactersWithoutSplittingOne) {
  Fixture f;
  // 11995 letters leave room for 5 of the 10 Chinese characters, so the second delta is cut there
  // and "x" yields no event. The limit counts characters, not bytes.
  ASSERT_TRUE(f.delivery->deliver_items({content(std::string(11995, 'a')), content("错错错错错错错错错错"), content("x")}));
  ASSERT_TRUE(f.delivery->deliver_completed());
  auto sent = f.channel->messages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["text"], "错错错错错");
  EXPECT_EQ(sent[2]["truncated"], true);
  // The five characters that were kept take 3 bytes each in UTF-8, hence the 15.
  EXPECT_EQ(sent[2]["text"].get<std::string>().size(), 11995u + 15u);
}

// The delta event object is reused from item to item: each one must still go out whole, in key
// order, with its own number and only its own text.
TEST(StreamDelivery, DeltaEventsAreRefilledWithoutResidueAcrossBatches) {
  struct DumpChannel : shell::Channel {
    bool send(const nlohmann::json&) override { return false; }
    // This overload sees the members in the order the event was built. Passing through plain json
    // would sort them and hide a wrong order.
    bool send(const nlohmann::ordered_json& message) override {
      dumps.push_back(message.dump());
      return false;
    }
    std::int64_t id() const override { return 8; }
    std::vector<std::string> dumps;
  };
  auto channel = std::make_shared<DumpChannel>();
  StreamDelivery delivery({"r", "c", "m", "a"}, channel, "p", "model");
  ASSERT_TRUE(delivery.deliver_started());
  // A long text comes first, so a shorter one that failed to replace it fully would show
  // leftovers. The empty item takes no number: the next batch goes on with 2.
  ASSERT_TRUE(delivery.deliver_items({content("a longer first piece"), content("")}));
  ASSERT_TRUE(delivery.deliver_items({content("短"), content("x")}));
  const std::string head = R"({"requestId":"r","conversationId":"c","triggerMessageId":"m","callAttemptId":"a",)";
  ASSERT_EQ(channel->dumps.size(), 4u);
  EXPECT_EQ(channel->dumps[1], head + R"("eventSequence":1,"eventKind":"delta","text":"a longer first piece"})");
  EXPECT_EQ(channel->dumps[2], head + R"("eventSequence":2,"eventKind":"delta","text":"短"})");
  EXPECT_EQ(channel->dumps[3], head + R"("eventSequence":3,"eventKind":"delta","text":"x"})");
}

TEST(StreamDelivery, FailedEventsReadTheSafeErrorOrFallBack) {
  struct Case {
    std::string error;
    std::string expected_tail;
  };
  const Case cases[] = {
      {R"({"code":"rate_limited","message":"m","retryable":true,"status":429})",
       R"("errorCode":"rate_limited","errorMessage":"m","errorRetryable":true,"providerStatus":429})"},
      {"not json", R"("errorCode":"unknown_error","errorMessage":"The AI stream failed.","errorRetryable":false})"},
  };
  for (const auto& c : cases) {
    // Each case needs a new delivery, because one delivery accepts a single terminal event.
    Fixture f;
    ASSERT_EQ(f.delivery->deliver_failed(c.error), true);
    // Parsed before comparing, so the order of the members does not matter here.
    auto expected = nlohmann::json::parse(
        R"({"requestId":"att-1","conversationId":"conv","triggerMessageId":"msg","callAttemptId":"att-1","eventSequence":0,"eventKind":"failed",)" +
        c.expected_tail);
    EXPECT_EQ(f.channel->messages().at(0), expected) << c.error;
  }
}

TEST(StreamDelivery, AClosedChannelFailsTheDeliveryAndStopsLaterEvents) {
  Fixture f;
  ASSERT_TRUE(f.delivery->deliver_started());
  f.channel->closed = true;
  auto sent = f.delivery->deliver_items({content("a")});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), ai::streaming::channel_closed_error());
  // The failed send itself ends the delivery, which is why the completed event below is refused.
  EXPECT_EQ(f.delivery->state(), ai::streaming::DeliveryState::failed);
  EXPECT_EQ(f.delivery->deliver_completed(), false);
  EXPECT_FALSE(f.delivery->check_channel_open());
}

TEST(StreamingState, ReplayGuardRemembersTheLast256EndedStreams) {
  ai::streaming::StreamingState state;
  // One signal serves all the registrations, since no running stream is cancelled in this test.
  auto signal = std::make_shared<ai::streaming::CancelSignal>();
  Fixture first("id-0");
  ASSERT_TRUE(state.register_stream("id-0", signal, first.delivery));
  // Same id but another delivery object: it must neither register beside the first nor release it.
  Fixture intruder("id-0");
  EXPECT_FALSE(state.register_stream("id-0", signal, intruder.delivery));
  state.release_stream("id-0", intruder.delivery);  // not the registered delivery: no effect
  EXPECT_FALSE(state.register_stream("id-0", signal, intruder.delivery));
  // Ended before it is released, as the streams in the loop below are too.
  ASSERT_TRUE(first.delivery->deliver_completed());
  state.release_stream("id-0", first.delivery);
  EXPECT_EQ(state.cancel("id-0"), ai::streaming::CancelStatus::already_terminal);
  EXPECT_FALSE(state.register_stream("id-0", signal, intruder.delivery));
  // With id-0 these make 257 ended streams, one more than are remembered. The oldest, id-0, is
  // forgotten and may register again, while id-1 is still known.
  for (int i = 1; i <= 256; ++i) {
    auto id = "id-" + std::to_string(i);
    Fixture f(id);
    ASSERT_TRUE(state.register_stream(id, signal, f.delivery));
    ASSERT_TRUE(f.delivery->deliver_failed("x"));
    state.release_stream(id, f.delivery);
  }
  EXPECT_EQ(state.cancel("id-0"), ai::streaming::CancelStatus::not_found);
  EXPECT_EQ(state.cancel("id-1"), ai::streaming::CancelStatus::already_terminal);
  Fixture again("id-0");
  EXPECT_TRUE(state.register_stream("id-0", signal, again.delivery));
}

TEST(StreamingState, CancelSendsTheEventThenPublishesOnce) {
  ai::streaming::StreamingState state;
  auto signal = std::make_shared<ai::streaming::CancelSignal>();
  int wakes = 0;
  signal->set_waker([&] { ++wakes; });
  Fixture f;
  ASSERT_TRUE(state.register_stream("att-1", signal, f.delivery));
  EXPECT_EQ(state.cancel("att-1"), ai::streaming::CancelStatus::accepted);
  // The stream has not been released yet, but its terminal event is already sent, so a second
  // cancel sends nothing and wakes nobody.
  EXPECT_EQ(state.cancel("att-1"), ai::streaming::CancelStatus::already_terminal);
  EXPECT_TRUE(signal->cancelled());
  EXPECT_EQ(wakes, 1);
  // A started event still goes out after a cancel that came during authorization.
  ASSERT_TRUE(f.delivery->deliver_started());
  auto sent = f.channel->messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], nlohmann::json::parse(R"({"requestId":"att-1","conversationId":"conv","triggerMessageId":"msg",
      "callAttemptId":"att-1","eventSequence":0,"eventKind":"cancelled","errorCode":"cancelled",
      "errorMessage":"The AI request was cancelled by the user.","errorRetryable":true})"));
  // The cancelled event took number 0, so the late started event gets 1: numbers follow the order
  // of sending.
  EXPECT_EQ(sent[1]["eventSequence"], 1);
  EXPECT_EQ(ai::streaming::cancel_result_json("att-1", ai::streaming::CancelStatus::accepted).dump(),
            R"({"requestId":"att-1","callAttemptId":"att-1","status":"CANCEL_ACCEPTED"})");

  Fixture closed("att-2");
  closed.channel->closed = true;
  auto signal2 = std::make_shared<ai::streaming::CancelSignal>();
  ASSERT_TRUE(state.register_stream("att-2", signal2, closed.delivery));
  // The event cannot be delivered, so the caller gets the channel error. The signal must be set
  // all the same, or the provider work would go on for a client that has left.
  auto refused = state.cancel("att-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ai::streaming::channel_closed_error());
  EXPECT_TRUE(signal2->cancelled());
}

}  // namespace

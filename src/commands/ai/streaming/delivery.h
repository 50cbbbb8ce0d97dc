// The one path by which the events of a stream reach the page: numbering, the 12,000-character
// cap on delivered text, usage and finish reason, and the single terminal event.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/ai/chat_records.h"
#include "shell/shell.h"

namespace ai::streaming {

enum class EventKind { started, delta, completed, failed, cancelled };
enum class DeliveryState { open, completed, failed, cancelled };

struct StreamIdentities {
  std::string request_id, conversation_id, trigger_message_id, call_attempt_id;
};

// One decoded provider item: the terminal marker, or the parts of a chunk the stream uses.
struct StreamItem {
  bool done = false;
  std::optional<ChatCompletionsStreamUsage> usage;
  std::optional<std::string> content;
  std::optional<std::string> finish_reason;
  std::optional<std::string> model;
};

inline constexpr std::string_view channel_closed_message = "The AI stream channel closed before terminal delivery.";
std::string channel_closed_error();

class StreamDelivery {
 public:
  StreamDelivery(StreamIdentities ids, std::shared_ptr<shell::Channel> channel, std::string provider,
                 std::string model);

  const StreamIdentities& identities() const { return ids_; }

  // Errors are SafeAIError JSON texts.
  std::expected<void, std::string> deliver_started();
  // True when the batch held the terminal marker (items after it are not looked at).
  std::expected<bool, std::string> deliver_items(const std::vector<StreamItem>& items);
  std::expected<bool, std::string> deliver_completed();
  std::expected<bool, std::string> deliver_failed(std::string_view error_json);
  // The cancelled event; nullopt when the delivery was no longer open.
  std::optional<std::expected<void, std::string>> deliver_cancelled();
  std::expected<void, std::string> check_channel_open();

  DeliveryState state() const;
  // The terminal checks' view: finish reason and delivered text.
  std::pair<std::optional<std::string>, std::string> finish_reason_and_text() const;
  void mark_truncated();

  // The event as the page sees it, keys in their fixed order (exposed for tests).
  nlohmann::ordered_json new_event(std::uint64_t sequence, EventKind kind) const;

 private:
  std::expected<void, std::string> send_locked(const nlohmann::ordered_json& event);
  // The delta event is built once per stream, before the request goes out, and refilled in place:
  // a long answer sends thousands of them, rebuilding each one costs a dozen allocations, and the
  // first one, which the user waits for, should cost no more than the others.
  const nlohmann::ordered_json& delta_event_locked(std::uint64_t sequence, std::string_view text);

  const StreamIdentities ids_;
  const std::shared_ptr<shell::Channel> channel_;
  mutable std::mutex mu_;
  std::optional<ChatCompletionsStreamUsage> usage_;
  std::string text_;
  std::string provider_, model_;
  std::optional<std::string> finish_reason_;
  nlohmann::ordered_json delta_event_;
  nlohmann::ordered_json* delta_sequence_ = nullptr;
  std::string* delta_text_ = nullptr;
  std::uint64_t sequence_ = 0;
  std::uint64_t delivered_characters_ = 0;
  bool started_ = false, channel_closed_ = false, truncated_ = false;
  DeliveryState state_ = DeliveryState::open;
};

inline constexpr std::size_t delivered_text_max_characters = 12000;

}  // namespace ai::streaming

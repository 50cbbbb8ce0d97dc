/*
 * Turns the course of one stream into numbered events on a channel. deliver_started announces it,
 * deliver_items sends text as deltas while gathering usage and finish reason, and
 * deliver_completed, deliver_failed or deliver_cancelled ends it. Whichever of those three first
 * finds the state open under mu_ moves it on, so at most one terminal event is built even when a
 * cancel races with completion. A failed send while the state is open also ends the delivery.
 */
#include "commands/ai/streaming/delivery.h"

#include "commands/ai/ai_text_request.h"
#include "commands/ai/chat_records.h"
#include "core/text.h"

namespace ai::streaming {
namespace {

constexpr const char* kind_text(EventKind kind) {
  switch (kind) {
    case EventKind::started: return "started";
    case EventKind::delta: return "delta";
    case EventKind::completed: return "completed";
    case EventKind::failed: return "failed";
    case EventKind::cancelled: return "cancelled";
  }
  return "failed";
}

}  // namespace

std::string channel_closed_error() { return safe_ai_error_json("transport_error", channel_closed_message, true); }

nlohmann::ordered_json StreamDelivery::new_event(std::uint64_t sequence, EventKind kind) const {
  nlohmann::ordered_json event;
  event["requestId"] = ids_.request_id;
  event["conversationId"] = ids_.conversation_id;
  event["triggerMessageId"] = ids_.trigger_message_id;
  event["callAttemptId"] = ids_.call_attempt_id;
  event["eventSequence"] = sequence;
  event["eventKind"] = kind_text(kind);
  return event;
}

StreamDelivery::StreamDelivery(StreamIdentities ids, std::shared_ptr<shell::Channel> channel, std::string provider,
                               std::string model)
    : ids_(std::move(ids)), channel_(std::move(channel)), provider_(std::move(provider)), model_(std::move(model)) {
  // The 0 and the empty text are placeholders that delta_event_locked overwrites before a send.
  // The text must already be a JSON string, or get_ref below would throw.
  delta_event_ = new_event(0, EventKind::delta);
  delta_event_["text"] = "";
  // No key is added after this, so the slots stay where they are.
  delta_sequence_ = &delta_event_["eventSequence"];
  delta_text_ = &delta_event_["text"].get_ref<std::string&>();
}

// The caller holds mu_ and sends the result before letting go: the reference is to the one shared
// event, which the next delta overwrites.
const nlohmann::ordered_json& StreamDelivery::delta_event_locked(std::uint64_t sequence, std::string_view text) {
  *delta_sequence_ = sequence;
  delta_text_->assign(text);
  return delta_event_;
}

// Needs mu_ held. A missing channel, a true result from send and an exception all count as a
// closed channel.
std::expected<void, std::string> StreamDelivery::send_locked(const nlohmann::ordered_json& event) {
  bool failed = true;
  try {
    failed = !channel_ || channel_->send(event);
  } catch (...) {
    failed = true;
  }
  if (!failed) return {};
  channel_closed_ = true;
  // Terminal methods set their state before sending, so a completed stream whose last event could
  // not be sent stays completed here.
  if (state_ == DeliveryState::open) state_ = DeliveryState::failed;
  return std::unexpected(channel_closed_error());
}

std::expected<void, std::string> StreamDelivery::deliver_started() {
  std::lock_guard lock(mu_);
  if (started_) {
    return std::unexpected(safe_ai_error_json("stream_protocol_error", "The AI stream was started more than once.", false));
  }
  // Set before the send, so a start that failed to go out cannot be tried again.
  started_ = true;
  auto event = new_event(sequence_++, EventKind::started);
  event["provider"] = provider_;
  event["model"] = model_;
  return send_locked(std::move(event));
}

// The lock is taken per item, so a cancel can get in between two items of a batch.
std::expected<bool, std::string> StreamDelivery::deliver_items(const std::vector<StreamItem>& items) {
  for (const auto& item : items) {
    if (item.done) return true;
    std::lock_guard lock(mu_);
    // Skips instead of returning, so a terminal marker later in the batch is still reported as
    // true.
    if (state_ != DeliveryState::open) continue;
    if (item.usage) usage_ = item.usage;
    if (item.finish_reason) finish_reason_ = item.finish_reason;
    if (!item.content || item.content->empty()) continue;
    // With 11,990 characters delivered, room is 10: a 25-character item sends its first 10 and
    // sets truncated_. The next item finds room 0 and sends nothing, but its usage and finish
    // reason were already stored above.
    std::uint64_t room = delivered_characters_ <= delivered_text_max_characters
                             ? delivered_text_max_characters - delivered_characters_
                             : 0;
    std::string_view piece = first_scalars(*item.content, room);
    if (piece.size() < item.content->size()) truncated_ = true;
    if (piece.empty()) continue;
    delivered_characters_ += core::scalar_count(piece);
    text_.append(piece);
    if (auto sent = send_locked(delta_event_locked(sequence_++, piece)); !sent) return std::unexpected(sent.error());
  }
  return false;
}

std::expected<bool, std::string> StreamDelivery::deliver_completed() {
  std::lock_guard lock(mu_);
  // False means that another ending came first; it is not an error.
  if (state_ != DeliveryState::open) return false;
  state_ = DeliveryState::completed;
  auto event = new_event(sequence_++, EventKind::completed);
  event["text"] = text_;
  event["provider"] = provider_;
  event["model"] = model_;
  if (truncated_) event["truncated"] = true;
  if (usage_) event["usage"] = ai_text_usage_json(usage_->prompt_tokens, usage_->completion_tokens, usage_->total_tokens);
  if (finish_reason_) event["finishReason"] = *finish_reason_;
  if (auto sent = send_locked(std::move(event)); !sent) return std::unexpected(sent.error());
  return true;
}

std::expected<bool, std::string> StreamDelivery::deliver_failed(std::string_view error_json) {
  std::lock_guard lock(mu_);
  if (state_ != DeliveryState::open) return false;
  state_ = DeliveryState::failed;
  // An error text that cannot be read still yields a failed event, with a generic code.
  auto error = read_safe_ai_error(error_json);
  if (!error) error = SafeAIError{"unknown_error", "The AI stream failed.", false, std::nullopt};
  auto event = new_event(sequence_++, EventKind::failed);
  event["errorCode"] = error->code;
  event["errorMessage"] = error->message;
  event["errorRetryable"] = error->retryable;
  if (error->status) event["providerStatus"] = *error->status;
  if (auto sent = send_locked(std::move(event)); !sent) return std::unexpected(sent.error());
  return true;
}

std::optional<std::expected<void, std::string>> StreamDelivery::deliver_cancelled() {
  std::lock_guard lock(mu_);
  // nullopt keeps "already ended" apart from a cancelled event that could not be sent.
  if (state_ != DeliveryState::open) return std::nullopt;
  state_ = DeliveryState::cancelled;
  auto event = new_event(sequence_++, EventKind::cancelled);
  event["errorCode"] = "cancelled";
  event["errorMessage"] = "The AI request was cancelled by the user.";
  event["errorRetryable"] = true;
  return send_locked(std::move(event));
}

std::expected<void, std::string> StreamDelivery::check_channel_open() {
  std::lock_guard lock(mu_);
  // The flag is set only by a failed send, so a closure goes unnoticed until something is sent.
  if (channel_closed_) return std::unexpected(channel_closed_error());
  return {};
}

DeliveryState StreamDelivery::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::pair<std::optional<std::string>, std::string> StreamDelivery::finish_reason_and_text() const {
  std::lock_guard lock(mu_);
  return {finish_reason_, text_};
}

void StreamDelivery::mark_truncated() {
  std::lock_guard lock(mu_);
  // Has an effect only before deliver_completed, which reads the flag while building its event.
  truncated_ = true;
}

}  // namespace ai::streaming

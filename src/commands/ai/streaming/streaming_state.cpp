/*
 * Tracks stream ids through their life: registration puts an id in the active map, and release
 * takes it out and remembers it if its delivery has ended. Registration looks in both places, so a
 * running or remembered id is refused. Cancelling and stopping copy what they need under the state
 * lock and act after dropping it.
 */
#include "commands/ai/streaming/streaming_state.h"

#include "commands/ai_provider_configuration/safe_ai_error.h"

namespace ai::streaming {

std::expected<void, std::string> StreamingState::register_stream(const std::string& id,
                                                                 std::shared_ptr<CancelSignal> signal,
                                                                 std::shared_ptr<StreamDelivery> delivery) {
  std::lock_guard lock(mu_);
  if (active_.contains(id) || terminal_.contains(id)) {
    return std::unexpected(safe_ai_error_json("material_attempt_already_owned_or_replayed",
                                              "This canonical AI call attempt has already been started.", false));
  }
  active_.emplace(id, Active{std::move(signal), std::move(delivery)});
  return {};
}

void StreamingState::release_stream(const std::string& id, const std::shared_ptr<StreamDelivery>& delivery) {
  std::lock_guard lock(mu_);
  // Comparing the delivery as well as the id keeps a late release from removing an entry that
  // belongs to another stream.
  if (auto it = active_.find(id); it != active_.end() && it->second.delivery == delivery) active_.erase(it);
  // State lock before delivery lock, always.
  if (delivery->state() == DeliveryState::open) return;
  // A repeated release stops here, so the queue holds each id once and stays in step with the set.
  if (!terminal_.insert(id).second) return;
  terminal_order_.push_back(id);
  // The oldest id goes first: with a limit of 256, remembering a 257th drops the first, which
  // could then be registered again.
  while (terminal_order_.size() > remembered_stream_limit) {
    terminal_.erase(terminal_order_.front());
    terminal_order_.pop_front();
  }
}

std::expected<CancelStatus, std::string> StreamingState::cancel(const std::string& id) {
  std::optional<Active> found;
  {
    std::lock_guard lock(mu_);
    // The copied shared pointers keep the delivery and signal alive even if the stream is released
    // meanwhile.
    if (auto it = active_.find(id); it != active_.end()) found = it->second;
  }
  if (!found) {
    std::lock_guard lock(mu_);
    return terminal_.contains(id) ? CancelStatus::already_terminal : CancelStatus::not_found;
  }
  auto sent = found->delivery->deliver_cancelled();
  // An empty outer result means the stream had already ended; an inner error means the cancel took
  // hold but its event could not be sent.
  if (!sent) return CancelStatus::already_terminal;
  // Published after the delivery lock is released: the stream can send nothing more.
  found->signal->publish();
  if (!*sent) return std::unexpected(sent->error());
  return CancelStatus::accepted;
}

void StreamingState::stop_all() {
  std::vector<std::shared_ptr<CancelSignal>> signals;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, active] : active_) signals.push_back(active.signal);
  }
  for (const auto& signal : signals) signal->publish();
}

nlohmann::ordered_json cancel_result_json(const std::string& id, CancelStatus status) {
  nlohmann::ordered_json result;
  // One id fills both fields, since a stream is accepted only when its requestId equals its
  // callAttemptId.
  result["requestId"] = id;
  result["callAttemptId"] = id;
  result["status"] = status == CancelStatus::accepted           ? "CANCEL_ACCEPTED"
                     : status == CancelStatus::already_terminal ? "ALREADY_TERMINAL"
                                                                : "ACTIVE_REQUEST_NOT_FOUND";
  return result;
}

}  // namespace ai::streaming

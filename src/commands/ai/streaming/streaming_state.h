// Which call attempts stream now and which streamed lately: the one guard against starting the
// same attempt twice in this process, and the place a cancel finds its stream.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "commands/ai/streaming/delivery.h"

namespace ai::streaming {

// Set once by a cancel; the stream's transfer loop is woken through `wake` and polls it first.
class CancelSignal {
 public:
  void publish() {
    cancelled_.store(true);
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      wake = wake_;
    }
    if (wake) wake();
  }
  bool cancelled() const { return cancelled_.load(); }
  void set_waker(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::function<void()> wake_;
};

inline constexpr std::size_t remembered_stream_limit = 256;

enum class CancelStatus { accepted, already_terminal, not_found };

class StreamingState {
 public:
  // Error: the SafeAIError JSON of a replayed or still-running identity.
  std::expected<void, std::string> register_stream(const std::string& id, std::shared_ptr<CancelSignal> signal,
                                                   std::shared_ptr<StreamDelivery> delivery);
  void release_stream(const std::string& id, const std::shared_ptr<StreamDelivery>& delivery);
  // Sends the cancelled event and then publishes the signal. Error: the channel closed (the
  // signal is still published).
  std::expected<CancelStatus, std::string> cancel(const std::string& id);
  // At exit: every running stream stops at once, without a cancelled event (no page is left).
  void stop_all();

 private:
  struct Active {
    std::shared_ptr<CancelSignal> signal;
    std::shared_ptr<StreamDelivery> delivery;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Active> active_;
  std::unordered_set<std::string> terminal_;
  std::deque<std::string> terminal_order_;
};

// The shared state the start-up registers.
using AIStreamingState = StreamingState;

// {"requestId","callAttemptId","status"} of a cancel.
nlohmann::ordered_json cancel_result_json(const std::string& id, CancelStatus status);

}  // namespace ai::streaming

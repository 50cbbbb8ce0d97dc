// One thread and one libcurl multi handle drive the transfers of every provider stream, so no
// stream holds a thread for its length and any number of them run at once.
#pragma once
#include <functional>
#include <memory>

#include "commands/ai/streaming/streaming_state.h"

namespace ai::streaming {

struct TransferEnd {
  bool cancelled = false;  // removed on its signal before it finished; its connection is closed
  int curl_code = 0;       // CURLcode of a finished transfer
};

class TransferLoop {
 public:
  TransferLoop();
  ~TransferLoop();  // transfers still running end as cancelled
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Drives `easy` (a configured CURL easy handle that stays the caller's) until it finishes or
  // `signal` is published; then `done` runs once, on the loop thread, after the handle has left
  // the multi handle. Callbacks of the handle run on the loop thread too. The signal is looked
  // at before the network on every wake-up. False when the loop could not take it (done not run).
  bool start(void* easy, std::shared_ptr<CancelSignal> signal, std::function<void(TransferEnd)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's loop, started on first use.
TransferLoop& transfer_loop();

}  // namespace ai::streaming

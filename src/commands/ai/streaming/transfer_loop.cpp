/*
 * Runs provider transfers on a single thread that owns the multi handle. Other threads only append
 * to a locked queue and wake the loop, which takes the queued entries, ends cancelled ones, lets
 * libcurl work and reports finished ones. Each accepted entry leaves through its done callback
 * exactly once, whether it finishes, is cancelled, cannot be added or is still there at shutdown.
 */
#include "commands/ai/streaming/transfer_loop.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/ai/provider_transport.h"

namespace ai::streaming {

struct TransferLoop::Impl {
  struct Entry {
    CURL* easy;
    std::shared_ptr<CancelSignal> signal;
    std::function<void(TransferEnd)> done;
  };

  CURLM* multi = nullptr;
  std::mutex mu;
  std::vector<Entry> incoming;  // guarded by mu
  bool stopping = false;        // guarded by mu
  std::vector<Entry> active;    // loop thread only
  std::thread thread;

  void wake() { curl_multi_wakeup(multi); }

  // The handle is detached and the entry erased before done runs, so the callback may dispose of
  // the handle or start another transfer. No lock is held here, which lets done call start.
  void finish(std::vector<Entry>::iterator it, TransferEnd end) {
    curl_multi_remove_handle(multi, it->easy);
    it->signal->set_waker(nullptr);
    auto done = std::move(it->done);
    active.erase(it);
    done(end);
  }

  void cancel_signalled() {
    for (auto it = active.begin(); it != active.end();) {
      if (it->signal->cancelled()) {
        // Erasing invalidates the iterator, so the position is kept as an index: with A, B, C and
        // B cancelled at index 1, the scan goes on at index 1, now C.
        auto index = it - active.begin();
        finish(it, {true, 0});
        it = active.begin() + index;
      } else {
        ++it;
      }
    }
  }

  void run() {
    for (;;) {
      std::vector<Entry> taken;
      bool stop = false;
      {
        std::lock_guard lock(mu);
        // Swapping keeps the lock short, and reading the stop flag under the same lock means no
        // entry can be queued after the last swap.
        taken.swap(incoming);
        stop = stopping;
      }
      for (auto& entry : taken) {
        if (curl_multi_add_handle(multi, entry.easy) != CURLM_OK) {
          entry.signal->set_waker(nullptr);
          entry.done({false, CURLE_FAILED_INIT});
          continue;
        }
        active.push_back(std::move(entry));
      }
      if (stop) {
        while (!active.empty()) finish(active.begin(), {true, 0});
        return;
      }
      // Checked before any network work, so a transfer whose signal was published while it waited
      // in the queue never sends its request.
      cancel_signalled();
      int running = 0;
      curl_multi_perform(multi, &running);
      // A body callback may have delivered the event that a cancel raced with: cancelled wins.
      cancel_signalled();
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        // The message's fields were copied above because removing the handle from the multi handle
        // invalidates the message.
        auto it = std::find_if(active.begin(), active.end(), [easy](const Entry& e) { return e.easy == easy; });
        if (it != active.end()) finish(it, {false, code});
      }
      // Waits at most one second, but a wakeup ends it early. libcurl keeps a wakeup that arrives
      // before the poll, so none is lost in between.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

TransferLoop::TransferLoop() : impl_(std::make_unique<Impl>()) {
  ensure_curl_global_init();
  impl_->multi = curl_multi_init();
  if (impl_->multi) impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

TransferLoop::~TransferLoop() {
  if (!impl_->multi) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake();
  // The thread has to end before the multi handle is cleaned up, since it is still finishing the
  // remaining entries with it.
  impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
}

bool TransferLoop::start(void* easy, std::shared_ptr<CancelSignal> signal, std::function<void(TransferEnd)> done) {
  if (!impl_->multi) return false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return false;
    Impl* impl = impl_.get();
    // The waker is set before the entry is visible to the loop; set later, it could overwrite the
    // clearing done by finish and outlive the transfer.
    signal->set_waker([impl] { impl->wake(); });
    impl_->incoming.push_back({static_cast<CURL*>(easy), std::move(signal), std::move(done)});
  }
  impl_->wake();
  return true;
}

TransferLoop& transfer_loop() {
  static TransferLoop loop;
  return loop;
}

}  // namespace ai::streaming

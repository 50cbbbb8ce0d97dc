/*
 * Runs startup tasks on a thread pool, delivers state-change events on the main thread, and drives
 * a periodic callback that can be requested and cancelled. A callback must be registered before a
 * tick is requested; the request then starts one task that waits a period, calls back and repeats.
 * Cancelling wakes that task and moves the generation on, so an old task cannot continue beside a
 * newer one. An exception from the callback closes the ticker to later requests.
 */
#include "provisioning_runtime/lifecycle.h"

#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "provisioning_runtime/audit_scheduler.h"
#include "shell/shell.h"

namespace provisioning_runtime {
namespace {
constexpr std::string_view ticker_lock = "ticker callback lock";

class PoolSpawner : public TaskSpawner {
 public:
  explicit PoolSpawner(unsigned threads) : pool_(threads) {}
  void spawn_runtime_task(std::function<void()> run, std::function<void()> fail) override {
    asio::post(pool_, [run = std::move(run), fail = std::move(fail)] { run_startup_task(run, fail); });
  }

 private:
  // Its destructor stops the pool and joins the threads, so queued tasks that have not begun may
  // not run.
  asio::thread_pool pool_;
};

class ShellEmitter : public StateChangeEmitter {
 public:
  // Must be constructed on the main thread, because the constructing thread's id decides later
  // whether an event is emitted directly or posted.
  explicit ShellEmitter(shell::Shell& shell) : shell_(shell), main_(std::this_thread::get_id()) {}
  void emit_runtime_state_changed(StateChangePayload payload) override {
    // Holds the shell by reference, so the shell must outlive posted events. An exception while
    // building or emitting drops that event and does not reach the main loop.
    auto emit = [&shell = shell_, payload = std::move(payload)] {
      try {
        nlohmann::ordered_json body;
        body["revision"] = payload.revision;
        body["generation"] = payload.generation;
        body["kind"] = payload.kind;
        shell.emit("provisioning-runtime-state-changed", body);
      } catch (...) {
      }
    };
    if (std::this_thread::get_id() == main_) {
      emit();
    } else {
      shell_.post_to_main(std::move(emit));
    }
  }

 private:
  shell::Shell& shell_;
  std::thread::id main_;
};
}  // namespace

void run_startup_task(const std::function<void()>& run, const std::function<void()>& fail) {
  bool failed = false;
  try {
    run();
  } catch (...) {
    failed = true;
  }
  // Called outside the handler, so an exception from fail itself goes on to the caller.
  if (failed) fail();
}

std::shared_ptr<TaskSpawner> make_pool_spawner(unsigned threads) { return std::make_shared<PoolSpawner>(threads); }
std::shared_ptr<StateChangeEmitter> make_shell_emitter(shell::Shell& shell) {
  return std::make_shared<ShellEmitter>(shell);
}

LifecycleTicker::LifecycleTicker(std::chrono::nanoseconds period, TaskStarter starter, Waiter waiter)
    : period_(period), starter_(std::move(starter)), waiter_(std::move(waiter)) {}

std::shared_ptr<LifecycleTicker> make_ticker_shared(std::chrono::nanoseconds period, LifecycleTicker::TaskStarter starter,
                                                    LifecycleTicker::Waiter waiter) {
  auto ticker = std::make_shared<LifecycleTicker>(period, std::move(starter), std::move(waiter));
  // The constructor cannot do this, as no shared_ptr owns the object yet. Without it a started
  // task would find no ticker and do nothing.
  ticker->self_ = ticker;
  return ticker;
}

std::shared_ptr<LifecycleTicker> LifecycleTicker::create_default(std::chrono::nanoseconds period) {
  return make_ticker_shared(
      period, [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
      [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds wait,
         const std::function<bool()>& woken) { return !cv.wait_for(lock, wait, woken); });
}

OptCode LifecycleTicker::register_tick_callback(std::shared_ptr<std::function<void()>> callback) {
  auto guard = callback_mu_.lock();
  check_not_broken(guard, ticker_lock);
  if (callback_) return Code::already_initialized;
  callback_ = std::move(callback);
  return std::nullopt;
}

std::variant<LifecycleTicker::Request, Code> LifecycleTicker::request_lifecycle_tick() {
  if (closed_) return Code::heartbeat_failed;
  // The exchange lets one of several simultaneous requests through; the flag is put back below if
  // there is no callback to run.
  if (scheduled_.exchange(true)) return Request::already_scheduled;
  std::shared_ptr<std::function<void()>> callback;
  {
    auto guard = callback_mu_.lock();
  check_not_broken(guard, ticker_lock);
    callback = callback_;
  }
  if (!callback) {
    scheduled_ = false;
    return Code::activation_failed;
  }
  ++request_count_;
  auto generation = ++tick_generation_;
  starter_([self = self_.lock(), callback, generation] {
    if (self) self->tick_task(callback, generation);
  });
  return Request::scheduled;
}

void LifecycleTicker::tick_task(std::shared_ptr<std::function<void()>> callback, std::uint64_t generation) {
  // If a request starts generation 5, a cancel makes it 6 and a new request 7, the first task sees
  // 7 and ends although scheduled_ is true again.
  auto current = [&] { return scheduled_ && tick_generation_ == generation; };
  while (current()) {
    {
      std::unique_lock lock(wake_mu_);
      auto epoch = wake_epoch_;
      if (!waiter_(wake_cv_, lock, period_, [&] { return wake_epoch_ != epoch; })) return;
    }
    // A cancel just before the epoch was read does not wake the wait, so the state is checked
    // again before calling back.
    if (!current()) return;
    try {
      (*callback)();
    } catch (...) {
      ++failure_count_;
      // Set before scheduled_ is cleared, so a request arriving after that is refused with
      // heartbeat_failed.
      closed_ = true;
      scheduled_ = false;
      return;
    }
  }
}

void LifecycleTicker::cancel_lifecycle_tick() {
  // A repeated cancel, or one with no tick scheduled, leaves the counters and the generation
  // alone.
  if (!scheduled_.exchange(false)) return;
  ++cancel_count_;
  ++tick_generation_;
  {
    // The epoch changes under the waiter's mutex, so the wake cannot slip between its test and its
    // sleep. tick_task releases this mutex before the callback, which may therefore cancel its own
    // tick.
    std::lock_guard lock(wake_mu_);
    ++wake_epoch_;
  }
  wake_cv_.notify_all();
}

}  // namespace provisioning_runtime

// Background work and time: the task spawner, the periodic lifecycle ticker and the state-change
// emitter. Every clock and timer is a seam so tests drive virtual time.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "core/breakable_mutex.h"
#include "provisioning_runtime/codes.h"

namespace shell {
class Shell;
}

namespace provisioning_runtime {

class TaskSpawner {
 public:
  virtual ~TaskSpawner() = default;
  // Runs `run` off the caller's thread; `fail` runs exactly once if `run` throws, never otherwise.
  virtual void spawn_runtime_task(std::function<void()> run, std::function<void()> fail) = 0;
};
// The shared body of every spawner: run, and on an exception run the failure job.
void run_startup_task(const std::function<void()>& run, const std::function<void()>& fail);
// A spawner over a small pool of its own worker threads.
std::shared_ptr<TaskSpawner> make_pool_spawner(unsigned threads = 2);

struct StateChangePayload {
  std::string kind;
  std::uint64_t revision = 0, generation = 0;
};
class StateChangeEmitter {
 public:
  virtual ~StateChangeEmitter() = default;
  virtual void emit_runtime_state_changed(StateChangePayload payload) = 0;
};
// Emits "provisioning-runtime-state-changed" to every window, on the main thread (the thread
// that made the emitter); failures are ignored.
std::shared_ptr<StateChangeEmitter> make_shell_emitter(shell::Shell& shell);

class LifecycleTicker {
 public:
  enum class Request { scheduled, already_scheduled };
  // Starts a detached tick task.
  using TaskStarter = std::function<void(std::function<void()>)>;
  // Waits one period unless woken: true when the period passed.
  using Waiter = std::function<bool(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::nanoseconds,
                                    const std::function<bool()>& woken)>;

  LifecycleTicker(std::chrono::nanoseconds period, TaskStarter starter, Waiter waiter);
  static std::shared_ptr<LifecycleTicker> create_default(std::chrono::nanoseconds period);

  OptCode register_tick_callback(std::shared_ptr<std::function<void()>> callback);
  std::variant<Request, Code> request_lifecycle_tick();
  void cancel_lifecycle_tick();

  std::uint64_t tick_generation() const { return tick_generation_; }
  std::uint64_t request_count() const { return request_count_; }
  std::uint64_t cancel_count() const { return cancel_count_; }
  std::uint64_t failure_count() const { return failure_count_; }
  bool scheduled() const { return scheduled_; }
  bool closed() const { return closed_; }

 private:
  void tick_task(std::shared_ptr<std::function<void()>> callback, std::uint64_t generation);
  std::chrono::nanoseconds period_;
  TaskStarter starter_;
  Waiter waiter_;
  core::BreakableMutex callback_mu_;
  std::shared_ptr<std::function<void()>> callback_;  // guarded by callback_mu_
  std::atomic<std::uint64_t> tick_generation_{0}, request_count_{0}, cancel_count_{0}, failure_count_{0};
  std::atomic<bool> scheduled_{false}, closed_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::uint64_t wake_epoch_ = 0;  // guarded by wake_mu_
  std::weak_ptr<LifecycleTicker> self_;
  friend std::shared_ptr<LifecycleTicker> make_ticker_shared(std::chrono::nanoseconds, TaskStarter, Waiter);
};
std::shared_ptr<LifecycleTicker> make_ticker_shared(std::chrono::nanoseconds period, LifecycleTicker::TaskStarter starter,
                                                    LifecycleTicker::Waiter waiter);

}  // namespace provisioning_runtime

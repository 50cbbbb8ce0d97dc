/*
 * Hands tasks from posting threads to the main thread through one mutex-guarded deque, and runs
 * each task only after the lock has been released.
 */
#include "shell/main_queue.h"

namespace shell {

bool MainQueue::push(std::function<void()> task) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  posted_.notify_one();
  return first;
}

void MainQueue::run_all() {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so a task may itself call push without deadlocking on mu_.
    task();
  }
}

void MainQueue::run_next() {
  std::function<void()> task;
  {
    std::unique_lock lock(mu_);
    posted_.wait(lock, [this] { return !tasks_.empty(); });
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
}

}  // namespace shell

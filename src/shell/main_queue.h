// The tasks posted to a shell's main thread, run there in the order they were posted. Both
// shells keep one: the window wakes its GTK loop for a batch, the headless loop waits on it.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace shell {

class MainQueue {
 public:
  // Any thread. True when the queue was empty before: the one wake-up a batch needs.
  bool push(std::function<void()> task);
  // Main thread: runs tasks until none is queued, those posted meanwhile included.
  void run_all();
  // Main thread: waits for a task, then runs it.
  void run_next();

 private:
  std::mutex mu_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace shell

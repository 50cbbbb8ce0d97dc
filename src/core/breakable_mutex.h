// A mutex that remembers being left by an exception: the tables it guards may then be half
// updated, so every later holder is told the authority is broken.
#pragma once
#include <exception>
#include <mutex>

namespace core {

class BreakableMutex {
 public:
  // Holds the mutex for one scope; marks it broken when the scope ends by an exception.
  class Guard {
   public:
    explicit Guard(BreakableMutex& m) : owner_(m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_.broken_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool broken() const { return owner_.broken_; }
    // Lets the holder give the mutex up early (to notify waiters outside it).
    void unlock() { lock_.unlock(); }

   private:
    BreakableMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

  // Marks the mutex broken as an aborted holder would; for tests of the broken state.
  void break_for_testing() {
    std::lock_guard lock(mu_);
    broken_ = true;
  }

 private:
  std::mutex mu_;
  bool broken_ = false;  // guarded by mu_
};

}  // namespace core

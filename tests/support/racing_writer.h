// Runs a step of a test once, the first time the process passes a named moment inside a durable
// write (a transaction about to commit, a file just published). A test program that uses it gets
// this library's handler of those moments; with no writer alive every moment passes.
#pragma once
#include <functional>
#include <string>

namespace test_support {

class RacingWriter {
 public:
  RacingWriter(std::string point, std::function<void()> write);
  ~RacingWriter();
  RacingWriter(const RacingWriter&) = delete;
  RacingWriter& operator=(const RacingWriter&) = delete;
  bool fired() const { return fired_; }

 private:
  bool fired_ = false;
};

}  // namespace test_support

/*
 * Forwards each named moment to one process-wide callback, which a RacingWriter installs and its
 * destructor clears.
 */
#include "support/racing_writer.h"

namespace {
std::function<void(const char*)> racing_writer;  // NOLINT: set only by RacingWriter
}  // namespace

extern "C" void marlune_crash_point_handler(const char* name) {
  if (racing_writer) racing_writer(name);
}

namespace test_support {

RacingWriter::RacingWriter(std::string point, std::function<void()> write) {
  racing_writer = [this, point = std::move(point), write = std::move(write)](const char* name) {
    if (fired_ || point != name) return;
    // Set before write(), so a write that passes the same point again returns early instead of
    // recursing.
    fired_ = true;
    write();
  };
}

// The callback captures this, so it must not outlive the object.
RacingWriter::~RacingWriter() { racing_writer = nullptr; }

}  // namespace test_support

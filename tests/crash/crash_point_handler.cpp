// The crash build's handler for core::crash_point. MARLUNE_CRASH_ARM_FILE names a file that the
// crash driver writes just before the step it wants to interrupt, holding "point#count"; from
// then on the count-th pass through that point ends the process with SIGKILL, as a power cut or
// a killed process would end it. Until the file exists every point passes.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace {

struct Arming {
  std::mutex mu;
  bool armed = false;
  std::string point;
  long remaining = 0;
};

Arming& arming() {
  static Arming a;
  return a;
}

}  // namespace

extern "C" void marlune_crash_point_handler(const char* name) {
  static const char* file = std::getenv("MARLUNE_CRASH_ARM_FILE");
  if (!file || !*file) return;
  Arming& a = arming();
  std::lock_guard lock(a.mu);
  if (!a.armed) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return;
    auto hash = line.find('#');
    if (hash == std::string::npos) return;
    a.point = line.substr(0, hash);
    a.remaining = std::atol(line.c_str() + hash + 1);
    a.armed = true;
  }
  if (a.point != name || a.remaining <= 0) return;
  if (--a.remaining == 0) ::kill(::getpid(), SIGKILL);
}

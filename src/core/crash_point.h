// A named moment between two durable steps of a write (a synced temporary file not yet in
// place, a transaction about to commit). The crash test build links a handler that can end the
// process there; the normal build links none, so a call only tests a null address.
#pragma once

extern "C" void marlune_crash_point_handler(const char* name) __attribute__((weak));

namespace core {

inline void crash_point(const char* name) {
  if (marlune_crash_point_handler) marlune_crash_point_handler(name);
}

}  // namespace core

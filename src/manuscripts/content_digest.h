// The fnv1a64_text digest of bytes about to be written, computed while the write waits on the disk.
#pragma once
#include <future>
#include <string>
#include <string_view>

namespace manuscripts {

// Starts hashing `content` on a thread of its own; `content` must outlive the object. get() gives
// the digest, hashing on the calling thread when no thread could be started. The destructor waits
// for a hash still running, so an early return never leaves it reading freed bytes.
class ContentDigest {
 public:
  explicit ContentDigest(std::string_view content);
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  // Once only.
  std::string get();

 private:
  std::string_view content_;
  std::future<std::string> pending_;
};

}  // namespace manuscripts

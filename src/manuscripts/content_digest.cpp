#include "manuscripts/content_digest.h"

#include "manuscripts/identity.h"

namespace manuscripts {

ContentDigest::ContentDigest(std::string_view content) : content_(content) {
  try {
    pending_ = std::async(std::launch::async, [content] { return fnv1a64_text(content); });
  } catch (...) {
    // No thread to spare: get() hashes instead.
  }
}

std::string ContentDigest::get() { return pending_.valid() ? pending_.get() : fnv1a64_text(content_); }

}  // namespace manuscripts

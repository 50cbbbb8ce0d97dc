// One named entry of the desktop's credential store (the Secret Service, through libsecret), and
// the port the provider configuration sees of it, so tests can put an in-memory store behind it.
#pragma once
#include <memory>
#include <string>
#include <variant>

#include "core/secret_buffer.h"

namespace platform {

struct CredentialPresent {
  core::SecretBuffer bytes;  // the stored value, as stored
};
struct CredentialAbsent {};
struct CredentialUnavailable {};
using CredentialRead = std::variant<CredentialPresent, CredentialAbsent, CredentialUnavailable>;

// Largest stored value handed back as it is; a larger one reads as 2049 zero bytes, one more than
// the longest API key, so it can never pass as a key.
inline constexpr std::size_t credential_blob_limit = 2560;
inline constexpr std::size_t oversized_credential_bytes = 2049;

// Blocking calls, safe from any thread. Errors of the store are never reported further than
// these outcomes, and nothing here logs a value.
class ProviderCredentialSlot {
 public:
  virtual ~ProviderCredentialSlot() = default;
  // Present with the stored bytes, Absent when no entry exists, Unavailable when the store failed.
  virtual CredentialRead read() = 0;
  // Creates or replaces the entry; false when the store failed.
  virtual bool write(std::string_view value) = 0;
  // Removes the entry; a missing entry counts as success.
  virtual bool remove() = 0;
};

// The Secret Service entry whose attribute "target" (and label) is `target`.
std::shared_ptr<ProviderCredentialSlot> make_secret_service_slot(std::string target);

// What a stored value of `size` bytes reads as (the blob-size rule above).
core::SecretBuffer credential_value_as_read(std::string_view stored);

}  // namespace platform

// The three sources of the provider configuration (a credential entry per provider, the entry of
// the active selection, DEEPSEEK_API_KEY), the shape check every API key passes before use, and
// the stored form of the active selection.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/ai_provider_configuration/provider_presets.h"
#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/secret_buffer.h"
#include "platform/linux/credential_slot.h"

namespace ai {

using platform::CredentialAbsent;
using platform::CredentialPresent;
using platform::CredentialRead;
using platform::CredentialUnavailable;
using platform::ProviderCredentialSlot;

inline constexpr std::size_t api_key_max_bytes = 2048;

// An API key that passed validate_api_key_shape: valid UTF-8, trimmed, 1 to 2048 bytes, no
// control characters. Wiped when released.
class ValidatedProviderSecret {
 public:
  explicit ValidatedProviderSecret(core::SecretBuffer bytes) : bytes_(std::move(bytes)) {}
  std::string_view bytes() const { return bytes_.view(); }

 private:
  core::SecretBuffer bytes_;
};

// Consumes the raw key and wipes it in every outcome. Trims Unicode White_Space; refuses invalid
// UTF-8, an empty or over-2048-byte result, and C0, DEL and C1 characters anywhere inside.
std::optional<ValidatedProviderSecret> validate_api_key_shape(core::SecretBuffer raw);

// The key as text for the Authorization header. Error: the broken-invariant text.
std::expected<std::string_view, std::string> secret_as_str(const ValidatedProviderSecret& secret);

struct EnvironmentValue {
  core::SecretBuffer bytes;  // exactly as set, not trimmed
};
struct EnvironmentAbsent {};
struct EnvironmentUnreadable {};
using EnvironmentRead = std::variant<EnvironmentValue, EnvironmentAbsent, EnvironmentUnreadable>;

class ApiKeyEnvironmentSource {
 public:
  virtual ~ApiKeyEnvironmentSource() = default;
  virtual EnvironmentRead read() = 0;
};
// Reads DEEPSEEK_API_KEY at each call.
std::shared_ptr<ApiKeyEnvironmentSource> make_deepseek_environment_source();
// The rule on one raw value (nullptr: not set): not UTF-8 is Unreadable, blank is Absent.
EnvironmentRead read_environment_api_key(const char* raw);

// Puts back what an earlier read returned: Present is written again, Absent deletes, Unavailable
// does nothing. The outcome is not checked.
void restore_credential_slot(ProviderCredentialSlot& slot, const CredentialRead& previous);

struct ActivePreset {
  ProviderPreset preset;
  bool is_explicit = false;  // false: nothing stored, the default row applies
};
// Reads the active-selection entry. Errors: secure_store_unavailable, invalid_provider_configuration.
std::expected<ActivePreset, SafeAIError> read_active_preset(ProviderCredentialSlot& slot);

// {"version":1,"provider":…,"model":…}, compact.
std::string persisted_active_tuple_text(const ProviderPreset& preset);
// The curated preset a stored value names, or nullopt when it is not strictly the stored form
// (object of exactly the three keys or array of three, version 1) of a selectable pair.
std::optional<ProviderPreset> parse_persisted_active_tuple(std::string_view stored);

}  // namespace ai

// The single owner of the AI provider configuration: the credential entries, the active selection
// and the in-memory configuration revision that tells a request whether anything changed since
// the interface last read the status.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commands/ai_provider_configuration/provider_credentials.h"

namespace ai {

enum class ConfiguredFlag { yes, no, unknown };

struct ProviderConfigurationStatus {
  ProviderPreset subject;  // "provider" and "model"
  ProviderPreset active;   // "activeProvider" and "activeModel"
  bool has_explicit_active_tuple = false;
  std::uint64_t configuration_revision = 0;
  bool eligible = false;
  ConfiguredFlag effective_configured = ConfiguredFlag::no;
  std::string_view configured_source;  // app_config, environment_fallback, none, unavailable
  ConfiguredFlag app_override_configured = ConfiguredFlag::no;
  std::string_view local_configuration_state;  // valid, invalid_shape, secure_store_unavailable

  // The thirteen keys in their fixed order.
  nlohmann::ordered_json json() const;
};

struct ResolvedProviderCredentials {
  ValidatedProviderSecret key;
  ProviderPreset preset;
  std::uint64_t configuration_revision;
  bool from_environment;  // true: DEEPSEEK_API_KEY; false: the provider's credential entry
};

class ProviderConfigurationService {
 public:
  using SlotFactory = std::function<std::shared_ptr<ProviderCredentialSlot>(std::string_view target)>;

  // Makes one slot per provider (from the preset table) and the active-selection slot; touches
  // no store. The revision starts at 1.
  ProviderConfigurationService(const SlotFactory& make_slot, std::shared_ptr<ApiKeyEnvironmentSource> environment);

  // The five commands. Inputs are checked before the lock is taken; everything from the first
  // store call to the last one runs under the one lock. Errors are the records to reject with.
  std::expected<ProviderConfigurationStatus, SafeAIError> status(std::optional<std::string_view> provider);
  // `api_key` is wiped on every path.
  std::expected<ProviderConfigurationStatus, SafeAIError> set_api_key(std::string_view provider,
                                                                      core::SecretBuffer api_key);
  std::expected<ProviderConfigurationStatus, SafeAIError> clear_api_key(std::string_view provider);
  std::expected<ProviderConfigurationStatus, SafeAIError> save_active_tuple(std::string_view provider,
                                                                            std::string_view model);
  std::expected<ProviderConfigurationStatus, SafeAIError> clear_active_tuple();

  // For a request about to open its connection; any worker thread. configuration_changed when the
  // revision moved on since `expected_revision`.
  std::expected<ResolvedProviderCredentials, SafeAIError> resolve_provider_request_credentials(
      std::uint64_t expected_revision);

  std::uint64_t revision() const;

 private:
  // Expects mu_ held.
  std::expected<ProviderConfigurationStatus, SafeAIError> build_status(std::optional<std::string_view> provider);
  void advance_revision();

  std::shared_ptr<ProviderCredentialSlot> active_slot_;
  std::array<std::shared_ptr<ProviderCredentialSlot>, 4> key_slots_;  // by provider_index
  std::shared_ptr<ApiKeyEnvironmentSource> environment_;
  mutable std::mutex mu_;
  std::uint64_t revision_ = 1;
};

// The application's service: Secret Service entries and DEEPSEEK_API_KEY.
std::shared_ptr<ProviderConfigurationService> new_provider_configuration_service();

}  // namespace ai

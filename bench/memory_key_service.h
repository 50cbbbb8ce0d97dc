// A provider configuration whose API key lives in memory, for benchmarks that measure the
// provider request and not the keyring.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ai_provider_configuration/provider_configuration_service.h"

namespace bench {

class MemorySlot final : public ai::ProviderCredentialSlot {
 public:
  explicit MemorySlot(std::optional<std::string> value) : value_(std::move(value)) {}
  ai::CredentialRead read() override {
    if (!value_) return ai::CredentialAbsent{};
    return ai::CredentialPresent{core::SecretBuffer::copy_of(*value_)};
  }
  bool write(std::string_view v) override {
    value_ = std::string(v);
    return true;
  }
  bool remove() override {
    value_.reset();
    return true;
  }

 private:
  std::optional<std::string> value_;
};

class NoEnvironment final : public ai::ApiKeyEnvironmentSource {
 public:
  ai::EnvironmentRead read() override { return ai::EnvironmentAbsent{}; }
};

// The first curated preset active, with `key` as its key.
inline std::unique_ptr<ai::ProviderConfigurationService> memory_key_service(std::string key) {
  return std::make_unique<ai::ProviderConfigurationService>(
      [key](std::string_view target) {
        return std::make_shared<MemorySlot>(target == ai::CURATED_PRESETS[0].credential_target
                                                ? std::optional<std::string>(key)
                                                : std::nullopt);
      },
      std::make_shared<NoEnvironment>());
}

}  // namespace bench

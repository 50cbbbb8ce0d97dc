// An in-memory credential store behind the slot port, with failures the tests switch on per
// target, and an environment source the tests set by hand.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "commands/ai_provider_configuration/provider_configuration_service.h"

namespace ai_test {

// These targets are the keys of every map and set in FakeStore. They must equal the names the
// service asks for, or a prepared entry or failure has no effect.
inline const std::string deepseek_target = "Marlune/local.vorlix.desktop/ai/deepseek/api-key";
inline const std::string openai_target = "Marlune/local.vorlix.desktop/ai/openai/api-key";
inline const std::string tokenhub_target = "Marlune/local.vorlix.desktop/ai/tencent-tokenhub/api-key";
inline const std::string kimi_target = "Marlune/local.vorlix.desktop/ai/kimi/api-key";
inline const std::string active_target = "Marlune/local.vorlix.desktop/ai/active-provider-model";

// All slots of one configuration share this state, and a target listed in none of the failure sets
// behaves normally.
struct FakeStore {
  std::map<std::string, std::string> entries;
  std::set<std::string> unavailable;     // reads give Unavailable
  std::map<std::string, int> reads_before_unavailable;  // this many reads succeed, then Unavailable
  std::set<std::string> write_fails, remove_fails;
  std::set<std::string> lose_writes;     // write reports success and stores nothing
  // Reads, writes and removals all count, including those that fail.
  int store_calls = 0;
};

// A slot holds no value of its own, so two slots for one target see each other's writes.
class FakeSlot final : public ai::ProviderCredentialSlot {
 public:
  FakeSlot(std::shared_ptr<FakeStore> store, std::string target) : store_(std::move(store)), target_(std::move(target)) {}

  ai::CredentialRead read() override {
    ++store_->store_calls;
    if (store_->unavailable.contains(target_)) return ai::CredentialUnavailable{};
    if (auto it = store_->reads_before_unavailable.find(target_); it != store_->reads_before_unavailable.end()) {
      // With a count of 1, the first read passes and leaves 0, and the second and later ones are
      // unavailable.
      if (it->second-- <= 0) return ai::CredentialUnavailable{};
    }
    auto it = store_->entries.find(target_);
    if (it == store_->entries.end()) return ai::CredentialAbsent{};
    return ai::CredentialPresent{platform::credential_value_as_read(it->second)};
  }
  bool write(std::string_view value) override {
    ++store_->store_calls;
    if (store_->write_fails.contains(target_)) return false;
    // A lost write leaves the earlier value in place, so only a later read reveals it.
    if (!store_->lose_writes.contains(target_)) store_->entries[target_] = std::string(value);
    return true;
  }
  bool remove() override {
    ++store_->store_calls;
    if (store_->remove_fails.contains(target_)) return false;
    // Removing an absent entry also succeeds.
    store_->entries.erase(target_);
    return true;
  }

 private:
  std::shared_ptr<FakeStore> store_;
  std::string target_;
};

class FakeEnvironment final : public ai::ApiKeyEnvironmentSource {
 public:
  std::optional<std::string> value;  // nullopt: not set
  // A null pointer stands for an unset variable, which keeps it distinct from one set to an empty
  // text.
  ai::EnvironmentRead read() override { return ai::read_environment_api_key(value ? value->c_str() : nullptr); }
};

// Members are initialised in this order, so store and environment must stay above service, which
// uses both.
struct FakeConfiguration {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeEnvironment> environment = std::make_shared<FakeEnvironment>();
  // The factory captures its own shared pointer and not this, so the service keeps the store
  // alive. Tests should change the store's contents, because assigning a new store here would not
  // reach the service.
  std::shared_ptr<ai::ProviderConfigurationService> service = std::make_shared<ai::ProviderConfigurationService>(
      [store = store](std::string_view target) { return std::make_shared<FakeSlot>(store, std::string(target)); },
      environment);
};

}  // namespace ai_test

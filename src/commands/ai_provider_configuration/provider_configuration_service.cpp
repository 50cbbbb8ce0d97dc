/*
 * Manages API keys and the active provider/model selection in credential slots, reports their
 * state and hands out the key for a request. One mutex covers the slots and a revision counter, so
 * each operation sees them as a unit. A change follows one path: validate the input, take the
 * lock, alter the slot, raise the revision, then read the slot back before reporting success. A
 * request names the revision it was prepared under and is refused if the counter has moved since.
 * The environment key serves only the provider with index 0, and only when its slot is empty.
 */
#include "commands/ai_provider_configuration/provider_configuration_service.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "commands/ai_provider_configuration/configuration_errors.h"
#include "core/text.h"

namespace ai {
namespace {

// Three states in one field: a JSON boolean when the answer is known, the string "unknown" when
// the store could not be read.
nlohmann::ordered_json flag_json(ConfiguredFlag flag) {
  if (flag == ConfiguredFlag::unknown) return "unknown";
  return flag == ConfiguredFlag::yes;
}

// The five key fields of a status, from one read of the subject's entry.
struct KeyFacts {
  bool eligible;
  ConfiguredFlag effective;
  std::string_view source;
  ConfiguredFlag app_override;
  std::string_view local_state;
};

// A malformed key keeps its source, so the status can say where the bad value sits while counting
// as not configured.
KeyFacts judge_shape(bool valid, std::string_view source, ConfiguredFlag app_override) {
  return valid ? KeyFacts{true, ConfiguredFlag::yes, source, app_override, "valid"}
               : KeyFacts{false, ConfiguredFlag::no, source, app_override, "invalid_shape"};
}

// Looks in the same order as resolve_provider_request_credentials: stored entry, then environment
// for deepseek only. The two have to stay in step, or a status could call a provider eligible
// whose requests are refused.
KeyFacts read_key_facts(ProviderCredentialSlot& slot, ApiKeyEnvironmentSource& environment, bool is_deepseek) {
  CredentialRead read = slot.read();
  if (auto* present = std::get_if<CredentialPresent>(&read)) {
    bool valid = validate_api_key_shape(std::move(present->bytes)).has_value();
    return judge_shape(valid, "app_config", ConfiguredFlag::yes);
  }
  if (std::holds_alternative<CredentialUnavailable>(read)) {
    // Stops before the environment is read: with the store unreadable, nobody can tell whether an
    // override exists.
    return {false, ConfiguredFlag::unknown, "unavailable", ConfiguredFlag::unknown, "secure_store_unavailable"};
  }
  // A missing key is not a malformed one, so the local state stays "valid" while eligibility is
  // false.
  if (!is_deepseek) return {false, ConfiguredFlag::no, "none", ConfiguredFlag::no, "valid"};
  EnvironmentRead env = environment.read();
  if (auto* value = std::get_if<EnvironmentValue>(&env)) {
    bool valid = validate_api_key_shape(std::move(value->bytes)).has_value();
    return judge_shape(valid, "environment_fallback", ConfiguredFlag::no);
  }
  // The variable is there but gives no usable text, so it is reported like a malformed value and
  // not as absent.
  if (std::holds_alternative<EnvironmentUnreadable>(env)) {
    return judge_shape(false, "environment_fallback", ConfiguredFlag::no);
  }
  return {false, ConfiguredFlag::no, "none", ConfiguredFlag::no, "valid"};
}

}  // namespace

nlohmann::ordered_json ProviderConfigurationStatus::json() const {
  // The validation state is fixed because only the key's local shape is checked here; no provider
  // is asked whether it accepts the key.
  return {{"provider", subject.provider},
          {"model", subject.model},
          {"activeProvider", active.provider},
          {"activeModel", active.model},
          {"hasExplicitActiveTuple", has_explicit_active_tuple},
          {"availablePresets", list_available_presets()},
          {"configurationRevision", configuration_revision},
          {"eligibility", eligible ? "eligible" : "blocked"},
          {"effectiveConfigured", flag_json(effective_configured)},
          {"configuredSource", configured_source},
          {"appOverrideConfigured", flag_json(app_override_configured)},
          {"localConfigurationState", local_configuration_state},
          {"validationState", "unverified"}};
}

ProviderConfigurationService::ProviderConfigurationService(const SlotFactory& make_slot,
                                                           std::shared_ptr<ApiKeyEnvironmentSource> environment)
    : environment_(std::move(environment)) {
  for (const auto& row : CURATED_PRESETS) {
    // Presets of one provider share an index and therefore one key slot, made from the first row
    // that names it. Saving a key thus serves all models of that provider.
    auto& slot = key_slots_.at(row.provider_index);
    if (!slot) slot = make_slot(row.credential_target);
  }
  active_slot_ = make_slot(active_selection_target);
}

std::uint64_t ProviderConfigurationService::revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

// Expects the caller to hold the lock. At the largest value it stays put, because wrapping to 0
// could make an old request's revision match again.
void ProviderConfigurationService::advance_revision() {
  if (revision_ < std::numeric_limits<std::uint64_t>::max()) ++revision_;
}

// Takes no lock itself; callers hold it, so the revision and the slot contents in the status
// belong together. Without a provider the active preset is the subject. The active selection is
// read even when a provider is named, so an unreadable selection fails the whole status.
std::expected<ProviderConfigurationStatus, SafeAIError> ProviderConfigurationService::build_status(
    std::optional<std::string_view> provider) {
  auto active = read_active_preset(*active_slot_);
  if (!active) return std::unexpected(active.error());
  ProviderPreset subject = active->preset;
  if (provider) {
    auto preset = default_preset_for_provider(*provider);
    if (!preset) return std::unexpected(configuration_error::not_canonical_selection());
    subject = *preset;
  }
  auto& slot = key_slots_.at(subject.provider_index);
  KeyFacts facts = read_key_facts(*slot, *environment_, subject.provider_index == 0);
  ProviderConfigurationStatus status;
  status.subject = subject;
  status.active = active->preset;
  status.has_explicit_active_tuple = active->is_explicit;
  status.configuration_revision = revision_;
  status.eligible = facts.eligible;
  status.effective_configured = facts.effective;
  status.configured_source = facts.source;
  status.app_override_configured = facts.app_override;
  status.local_configuration_state = facts.local_state;
  return status;
}

std::expected<ProviderConfigurationStatus, SafeAIError> ProviderConfigurationService::status(
    std::optional<std::string_view> provider) {
  std::lock_guard lock(mu_);
  return build_status(provider);
}

// Provider and key are checked before the lock is taken, so bad input changes nothing. Success
// needs the stored key to be found again through the same reading path a status uses.
std::expected<ProviderConfigurationStatus, SafeAIError> ProviderConfigurationService::set_api_key(
    std::string_view provider, core::SecretBuffer api_key) {
  auto preset = default_preset_for_provider(core::trim_white_space_view(provider));
  if (!preset) return std::unexpected(configuration_error::not_canonical_selection());
  auto key = validate_api_key_shape(std::move(api_key));
  if (!key) return std::unexpected(configuration_error::key_shape_rejected());

  std::lock_guard lock(mu_);
  if (!key_slots_.at(preset->provider_index)->write(key->bytes())) {
    return std::unexpected(configuration_error::key_write_failed());
  }
  // Raised as soon as the write succeeds, before the check: requests prepared under the old key
  // must be refused even if the readback fails.
  advance_revision();
  auto status = build_status(preset->provider);
  if (!status) return status;
  // A failed check leaves the key written and the revision raised: the store did change.
  if (!status->eligible || status->configured_source != "app_config" || status->local_configuration_state != "valid") {
    return std::unexpected(configuration_error::key_write_unverified());
  }
  return status;
}

// Removes only the stored override. For deepseek the returned status may still be eligible,
// through the environment key.
std::expected<ProviderConfigurationStatus, SafeAIError> ProviderConfigurationService::clear_api_key(
    std::string_view provider) {
  auto preset = default_preset_for_provider(core::trim_white_space_view(provider));
  if (!preset) return std::unexpected(configuration_error::not_canonical_selection());

  std::lock_guard lock(mu_);
  if (!key_slots_.at(preset->provider_index)->remove()) return std::unexpected(configuration_error::key_clear_failed());
  advance_revision();
  auto status = build_status(preset->provider);
  if (!status) return status;
  // Only the clear's own effect is checked: a malformed DEEPSEEK_API_KEY shows in the status
  // instead of turning a completed delete into a reported failure.
  if (status->app_override_configured != ConfiguredFlag::no) {
    return std::unexpected(configuration_error::key_clear_unverified());
  }
  return status;
}

// Provider and model have to match a curated preset together. The text to store is built from that
// preset and not from the caller's spelling.
std::expected<ProviderConfigurationStatus, SafeAIError> ProviderConfigurationService::save_active_tuple(
    std::string_view provider, std::string_view model) {
  auto preset = find_curated_preset(core::trim_white_space_view(provider), core::trim_white_space_view(model));
  if (!preset) return std::unexpected(configuration_error::not_canonical_selection());
  const std::string stored = persisted_active_tuple_text(*preset);

  std::lock_guard lock(mu_);
  // Read first so that a failed save can be undone. If the old value cannot be read there would be
  // nothing to restore, so the slot is left alone.
  CredentialRead previous = active_slot_->read();
  if (std::holds_alternative<CredentialUnavailable>(previous)) {
    return std::unexpected(configuration_error::selection_not_saved());
  }
  if (!active_slot_->write(stored)) return std::unexpected(configuration_error::selection_not_saved());
  advance_revision();
  auto readback = read_active_preset(*active_slot_);
  // Being explicit matters as well as matching: if the saved preset is also the default, an empty
  // slot could otherwise pass for a successful save.
  if (!readback || !readback->is_explicit || readback->preset != *preset) {
    // The revision stays raised after the restore: if it was 4 before the save it is now 5, and
    // requests holding 4 have to fetch a new status.
    restore_credential_slot(*active_slot_, previous);
    return std::unexpected(configuration_error::selection_not_saved());
  }
  return build_status(preset->provider);
}

std::expected<ProviderConfigurationStatus, SafeAIError> ProviderConfigurationService::clear_active_tuple() {
  std::lock_guard lock(mu_);
  CredentialRead previous = active_slot_->read();
  if (std::holds_alternative<CredentialUnavailable>(previous)) {
    return std::unexpected(configuration_error::selection_not_saved());
  }
  if (!active_slot_->remove()) return std::unexpected(configuration_error::selection_not_saved());
  advance_revision();
  // The value is not parsed: a stored selection nobody can read any more is still cleared.
  CredentialRead after = active_slot_->read();
  // Only a slot known to be absent counts as cleared; a value still present or a failed read leads
  // to the restore.
  if (!std::holds_alternative<CredentialAbsent>(after)) {
    restore_credential_slot(*active_slot_, previous);
    return std::unexpected(configuration_error::selection_not_saved());
  }
  // With no provider named, the status describes the selection that applies now that the stored
  // one is gone.
  return build_status(std::nullopt);
}

std::expected<ResolvedProviderCredentials, SafeAIError> ProviderConfigurationService::resolve_provider_request_credentials(
    std::uint64_t expected_revision) {
  std::lock_guard lock(mu_);
  // Compared under the same lock as the reads below, so no key or selection change can slip in
  // between. A request prepared at revision 3 is refused once a key write has made it 4.
  if (expected_revision != revision_) return std::unexpected(configuration_error::configuration_changed());
  auto active = read_active_preset(*active_slot_);
  if (!active) return std::unexpected(active.error());
  const ProviderPreset& preset = active->preset;

  CredentialRead read = key_slots_.at(preset.provider_index)->read();
  if (auto* present = std::get_if<CredentialPresent>(&read)) {
    // A malformed entry never falls back to the environment, not even for deepseek.
    auto key = validate_api_key_shape(std::move(present->bytes));
    if (!key) return std::unexpected(configuration_error::stored_key_shape());
    // The last value tells where the key came from: false for the stored entry, true for the
    // environment.
    return ResolvedProviderCredentials{std::move(*key), preset, revision_, false};
  }
  if (std::holds_alternative<CredentialUnavailable>(read)) {
    return std::unexpected(configuration_error::key_store_unavailable());
  }
  // Only the provider at index 0 has an environment source, so for the others an absent entry is
  // final.
  if (preset.provider_index != 0) return std::unexpected(configuration_error::missing_api_key());
  EnvironmentRead env = environment_->read();
  if (std::holds_alternative<EnvironmentAbsent>(env)) return std::unexpected(configuration_error::missing_api_key());
  auto* value = std::get_if<EnvironmentValue>(&env);
  // An unreadable variable leaves the pointer null and ends in the same shape error as a malformed
  // value.
  auto key = value ? validate_api_key_shape(std::move(value->bytes)) : std::nullopt;
  if (!key) return std::unexpected(configuration_error::environment_key_shape());
  return ResolvedProviderCredentials{std::move(*key), preset, revision_, true};
}

// Binds the service to the platform's secret service slots and the deepseek environment variable;
// the constructor takes both as parameters, so other sources can be put in their place.
std::shared_ptr<ProviderConfigurationService> new_provider_configuration_service() {
  return std::make_shared<ProviderConfigurationService>(
      [](std::string_view target) { return platform::make_secret_service_slot(std::string(target)); },
      make_deepseek_environment_source());
}

}  // namespace ai

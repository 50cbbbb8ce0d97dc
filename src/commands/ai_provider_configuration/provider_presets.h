// The compiled-in table of chat-completion providers and models: the only source of provider and
// model identities, endpoints and credential-store targets.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ai {

struct ProviderPreset {
  std::string_view provider;      // lower-case ASCII identifier
  std::string_view display_name;  // shown to the user and in request error messages
  std::string_view model;         // sent as the request's model
  std::string_view endpoint_url;  // "https://" + API host + endpoint_path
  std::string_view credential_target;
  std::uint8_t provider_index;  // 0 deepseek, 1 openai, 2 tencent_tokenhub, 3 kimi
  bool omits_thinking_control;  // false: requests carry "thinking":{"type":"disabled"}
  bool selectable;              // false: never returned by a lookup, never listed
  std::string_view endpoint_path;

  bool operator==(const ProviderPreset&) const = default;
};

inline constexpr std::size_t curated_preset_count = 10;
extern const std::array<ProviderPreset, curated_preset_count> CURATED_PRESETS;

inline constexpr std::string_view active_selection_target = "Marlune/local.vorlix.desktop/ai/active-provider-model";

// Both lookups compare bytes exactly (no trimming, case-sensitive) and only see selectable rows.
std::optional<ProviderPreset> default_preset_for_provider(std::string_view provider);
std::optional<ProviderPreset> find_curated_preset(std::string_view provider, std::string_view model);
// The selectable rows as [{"provider","displayName","model"}], in table order.
nlohmann::ordered_json list_available_presets();

}  // namespace ai

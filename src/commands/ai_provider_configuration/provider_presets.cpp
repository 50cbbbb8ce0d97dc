/*
 * Holds the constant provider table and answers lookups by scanning it from the top. Row order
 * therefore carries meaning: a provider's first selectable row is its default, and
 * read_active_preset uses row 0 when no selection is stored. Results are copies of rows whose
 * views point at string literals, so they stay valid for the whole run.
 */
#include "commands/ai_provider_configuration/provider_presets.h"

#include <nlohmann/json.hpp>

namespace ai {
namespace {

// Each provider's public chat-completions API host, as its API documentation gives it.
#define MARLUNE_DEEPSEEK_HOST "api.deepseek.com"           // api-docs.deepseek.com, "base_url"
#define MARLUNE_OPENAI_HOST "api.openai.com"               // platform.openai.com/docs/api-reference
#define MARLUNE_TOKENHUB_HOST "tokenhub.tencentcloudmaas.com"  // TokenHub "API Protocols": default (Guangzhou) address
#define MARLUNE_KIMI_HOST "api.moonshot.cn"                // platform.moonshot.cn/docs, "base_url"

constexpr std::string_view deepseek_path = "/chat/completions";  // DeepSeek's path has no "/v1"
constexpr std::string_view v1_path = "/v1/chat/completions";

// Hosts are macros because only literals can be joined this way at compile time. The path is
// spelled out again here, so a change to it must also be made in the path constant above.
constexpr std::string_view deepseek_url = "https://" MARLUNE_DEEPSEEK_HOST "/chat/completions";
constexpr std::string_view openai_url = "https://" MARLUNE_OPENAI_HOST "/v1/chat/completions";
constexpr std::string_view tokenhub_url = "https://" MARLUNE_TOKENHUB_HOST "/v1/chat/completions";
constexpr std::string_view kimi_url = "https://" MARLUNE_KIMI_HOST "/v1/chat/completions";

constexpr std::string_view deepseek_target = "Marlune/local.vorlix.desktop/ai/deepseek/api-key";
constexpr std::string_view openai_target = "Marlune/local.vorlix.desktop/ai/openai/api-key";
// The target's path segment has a hyphen where the provider identifier has an underscore.
constexpr std::string_view tokenhub_target = "Marlune/local.vorlix.desktop/ai/tencent-tokenhub/api-key";
constexpr std::string_view kimi_target = "Marlune/local.vorlix.desktop/ai/kimi/api-key";

// Every row built here shares index 2 and one credential target, so a single stored key serves all
// of this provider's models.
constexpr ProviderPreset tokenhub(std::string_view model, bool omits_thinking, bool selectable) {
  return {"tencent_tokenhub", "Tencent TokenHub", model, tokenhub_url, tokenhub_target, 2, omits_thinking, selectable,
          v1_path};
}

}  // namespace

// The two adjacent flags are omits_thinking_control, then selectable; swapping them still
// compiles. A row missing from the declared count would be left as an empty, unselectable one.
const std::array<ProviderPreset, curated_preset_count> CURATED_PRESETS = {{
    {"deepseek", "DeepSeek", "deepseek-v4-flash", deepseek_url, deepseek_target, 0, false, true, deepseek_path},
    {"openai", "OpenAI", "gpt-5.4-mini", openai_url, openai_target, 1, true, true, v1_path},
    tokenhub("hy3", false, false),
    tokenhub("glm-5.1", false, true),
    tokenhub("glm-5.3-flash", true, false),
    tokenhub("minimax-m3", false, true),
    tokenhub("mimo-v2.5-pro", true, true),
    tokenhub("deepseek-v4-flash", false, true),
    tokenhub("kimi-k3", true, false),
    {"kimi", "Kimi", "kimi-k2.6", kimi_url, kimi_target, 3, false, true, v1_path},
}};

// For tencent_tokenhub, hy3 is skipped as not selectable and glm-5.1 is returned.
std::optional<ProviderPreset> default_preset_for_provider(std::string_view provider) {
  for (const auto& row : CURATED_PRESETS)
    if (row.selectable && row.provider == provider) return row;
  return std::nullopt;
}

// The model alone is not enough: deepseek-v4-flash is listed under both deepseek and
// tencent_tokenhub.
std::optional<ProviderPreset> find_curated_preset(std::string_view provider, std::string_view model) {
  for (const auto& row : CURATED_PRESETS)
    if (row.selectable && row.provider == provider && row.model == model) return row;
  return std::nullopt;
}

nlohmann::ordered_json list_available_presets() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : CURATED_PRESETS) {
    // Same filter as the lookups, so each listed pair is one find_curated_preset accepts.
    if (!row.selectable) continue;
    nlohmann::ordered_json item;
    item["provider"] = row.provider;
    item["displayName"] = row.display_name;
    item["model"] = row.model;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace ai

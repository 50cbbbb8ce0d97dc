// The preset table's lookups: exact bytes, selectable rows only, and the one listing.
#include <string_view>
#include <utility>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/ai_provider_configuration/provider_presets.h"

namespace {

// Checks the three ways into the preset table: the lookup by provider and model, the default for a
// provider, and the listing. Found rows are compared with positions in ai::CURATED_PRESETS or with
// literal fields, and pairs that are in the table but not selectable must miss just like unknown
// ones. A further test walks the table itself to hold rows of one provider to the same endpoint
// and credential target.
TEST(ProviderPresets, FindsOnlySelectableExactPairs) {
  struct Case {
    const char* provider;
    const char* model;
    int row;  // -1: none
  };
  // deepseek-v4-flash is row 0 under one provider and row 7 under another, so the model alone does
  // not identify a row. Letter case and outer blanks count as differences, because the lookup
  // neither folds nor trims its arguments.
  const Case cases[] = {
      {"deepseek", "deepseek-v4-flash", 0},
      {"tencent_tokenhub", "deepseek-v4-flash", 7},
      {"tencent_tokenhub", "mimo-v2.5-pro", 6},
      {"kimi", "kimi-k2.6", 9},
      {"tencent_tokenhub", "hy3", -1},
      {"tencent_tokenhub", "glm-5.3-flash", -1},
      {"tencent_tokenhub", "kimi-k3", -1},
      {"kimi", "kimi-k3", -1},
      {"DeepSeek", "deepseek-v4-flash", -1},
      {" deepseek", "deepseek-v4-flash", -1},
      {"deepseek", "deepseek-v4-flash ", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
    auto found = ai::find_curated_preset(c.provider, c.model);
    if (c.row < 0) {
      EXPECT_FALSE(found.has_value());
    } else {
      // Dereferencing an empty optional is undefined, so a miss has to end the test here.
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, ai::CURATED_PRESETS[c.row]);
    }
  }
}

TEST(ProviderPresets, DefaultsAreTheFirstSelectableRowOfEachProvider) {
  struct Case {
    const char* provider;
    const char* model;  // nullptr: none
  };
  // The hyphenated tencent-tokenhub is the spelling used inside the credential target, not the
  // provider id, so it must find nothing.
  const Case cases[] = {{"deepseek", "deepseek-v4-flash"}, {"openai", "gpt-5.4-mini"},
                        {"tencent_tokenhub", "glm-5.1"},     {"kimi", "kimi-k2.6"},
                        {"Kimi", nullptr},                   {"", nullptr},
                        {"tencent-tokenhub", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto found = ai::default_preset_for_provider(c.provider);
    // A null model marks a provider that must have no default. Branching on it first keeps the
    // null pointer out of the text comparison below.
    if (!c.model) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->model, c.model);
    }
  }
}

TEST(ProviderPresets, EndpointsAndTargetsFollowTheProvider) {
  auto deepseek = ai::find_curated_preset("deepseek", "deepseek-v4-flash");
  auto tokenhub = ai::find_curated_preset("tencent_tokenhub", "deepseek-v4-flash");
  ASSERT_TRUE(deepseek && tokenhub);
  // Both presets name the same model, so the differing paths show that the path depends on the
  // provider.
  EXPECT_EQ(deepseek->endpoint_path, "/chat/completions");
  EXPECT_EQ(tokenhub->endpoint_path, "/v1/chat/completions");
  EXPECT_EQ(tokenhub->credential_target, "Marlune/local.vorlix.desktop/ai/tencent-tokenhub/api-key");
  // Each provider's own public API host (TokenHub's default, not another Tencent product's).
  const std::pair<std::string_view, std::string_view> hosts[] = {
      {"deepseek", "https://api.deepseek.com/chat/completions"},
      {"openai", "https://api.openai.com/v1/chat/completions"},
      {"tencent_tokenhub", "https://tokenhub.tencentcloudmaas.com/v1/chat/completions"},
      {"kimi", "https://api.moonshot.cn/v1/chat/completions"},
  };
  // value() throws if a provider has no default, which fails the test instead of reading an empty
  // optional.
  for (const auto& [provider, url] : hosts)
    EXPECT_EQ(ai::default_preset_for_provider(provider).value().endpoint_url, url) << provider;
  // The table reaches at least row 9 while the listing has seven entries, so this loop also covers
  // rows that the lookups refuse to return.
  for (const auto& row : ai::CURATED_PRESETS) {
    SCOPED_TRACE(std::string(row.provider) + "/" + std::string(row.model));
    EXPECT_TRUE(row.endpoint_url.starts_with("https://"));
    // The path is stored separately from the full URL, so a change to one has to be made in the
    // other as well.
    EXPECT_TRUE(row.endpoint_url.ends_with(row.endpoint_path));
    // One host, target and index per provider.
    const ai::ProviderPreset first = ai::default_preset_for_provider(row.provider).value();
    // Comparing each row with its provider's default row is enough to make all rows of that
    // provider agree. It also means that a provider in the table needs at least one selectable
    // row, or value() above throws.
    EXPECT_EQ(row.endpoint_url, first.endpoint_url);
    EXPECT_EQ(row.credential_target, first.credential_target);
    EXPECT_EQ(row.provider_index, first.provider_index);
  }
}

TEST(ProviderPresets, ListsTheSevenSelectableRowsInOrder) {
  // ordered_json keeps members in the order written, where plain json would sort them, so the
  // comparison below covers key order as well as row order. Parsing and dumping also removes the
  // line breaks of this literal.
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"([
    {"provider":"deepseek","displayName":"DeepSeek","model":"deepseek-v4-flash"},
    {"provider":"openai","displayName":"OpenAI","model":"gpt-5.4-mini"},
    {"provider":"tencent_tokenhub","displayName":"Tencent TokenHub","model":"glm-5.1"},
    {"provider":"tencent_tokenhub","displayName":"Tencent TokenHub","model":"minimax-m3"},
    {"provider":"tencent_tokenhub","displayName":"Tencent TokenHub","model":"mimo-v2.5-pro"},
    {"provider":"tencent_tokenhub","displayName":"Tencent TokenHub","model":"deepseek-v4-flash"},
    {"provider":"kimi","displayName":"Kimi","model":"kimi-k2.6"}])");
  EXPECT_EQ(ai::list_available_presets().dump(), expected.dump());
}

}  // namespace

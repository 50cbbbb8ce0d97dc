// API key shapes, the environment fallback's reading, the stored active selection, and the
// blob-size rule of the credential store.
#include <gtest/gtest.h>

#include "commands/ai_provider_configuration/configuration_errors.h"
#include "commands/ai_provider_configuration/provider_credentials.h"
#include "fake_credential_store.h"

namespace {

// Feeds literal inputs to the key shape check, the environment reading, the stored blob reading
// and the active selection reader, and compares the results with what each row or line expects.
// This helper copies the raw text into a SecretBuffer and runs the shape check, turning a refusal
// into nullopt and an accepted key into a plain string, so one optional comparison covers both
// outcomes. The selection tests put the stored text into a fake store under the active target and
// read it through a slot that shares that store.
std::optional<std::string> validated(const std::string& raw) {
  auto secret = ai::validate_api_key_shape(core::SecretBuffer::copy_of(raw));
  if (!secret) return std::nullopt;
  return std::string(secret->bytes());
}

TEST(ApiKeyShape, TrimsAndRefusesControlsAndLength) {
  struct Case {
    const char* label;
    std::string raw;
    std::optional<std::string> key;
  };
  // 2048 bytes is the longest accepted key, so one more k gives the shortest refused one. The row
  // with two blanks on each side is 2052 bytes raw and still passes, because the length is
  // measured after trimming.
  const std::string letters_2048(2048, 'k');
  const std::string cjk_683 = [] {  // 683 × 3 bytes = 2049 bytes, 683 characters
    std::string s;
    for (int i = 0; i < 683; ++i) s += "钥";
    return s;
  }();
  // The DEL literal is split before abc because a hex escape swallows every hex digit that
  // follows, and a, b and c are hex digits. NEL is trimmed at the ends but refused inside, so
  // trimming has to come before the control check. The 683-character row would pass if the limit
  // counted characters.
  const Case cases[] = {
      {"plain", "sk-abc", "sk-abc"},
      {"blanks around", "  sk-abc \t\n", "sk-abc"},
      {"ideographic and no-break spaces around", "\u3000\u00a0sk-abc\u2028", "sk-abc"},
      {"NEL at the ends is trimmed", "\u0085sk-abc\u0085", "sk-abc"},
      {"blank inside is kept", "sk abc", "sk abc"},
      {"no-break space inside is kept", "sk\u00a0abc", "sk\u00a0abc"},
      {"NEL inside", "sk\u0085abc", std::nullopt},
      {"tab inside", "sk\tabc", std::nullopt},
      {"line feed inside", "sk\nabc", std::nullopt},
      {"DEL inside", "sk\x7f" "abc", std::nullopt},
      {"C1 U+009F inside", "sk\u009fabc", std::nullopt},
      {"U+00A1 inside is fine", "sk\u00a1abc", "sk\u00a1abc"},
      {"blanks only", " \t ", std::nullopt},
      {"empty", "", std::nullopt},
      {"2048 bytes", letters_2048, letters_2048},
      {"2049 bytes", letters_2048 + "k", std::nullopt},
      {"2048 bytes after trimming", "  " + letters_2048 + "  ", letters_2048},
      {"683 characters but 2049 bytes", cjk_683, std::nullopt},
      {"invalid UTF-8", "sk-\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An expected nullopt matches only a refusal, and an expected text matches only the exact
    // trimmed bytes, so "  sk-abc \t\n" has to come back as "sk-abc".
    EXPECT_EQ(validated(c.raw), c.key);
  }
}

TEST(ApiKeyShape, StoredBlobSizeRule) {
  // Up to 2560 bytes come back as stored (and fail the shape); more read as 2049 zero bytes.
  EXPECT_EQ(platform::credential_value_as_read(std::string(2560, 'a')).view(), std::string(2560, 'a'));
  EXPECT_EQ(platform::credential_value_as_read(std::string(2561, 'a')).view(), std::string(2049, '\0'));
  EXPECT_TRUE(platform::credential_value_as_read("").view().empty());
  EXPECT_FALSE(validated(std::string(2560, 'a')));
  // 2049 is one over the 2048 limit, so the replacement for an oversized blob is refused by its
  // length alone and can never be used as a key.
  EXPECT_FALSE(validated(std::string(2049, '\0')));
}

TEST(EnvironmentKey, ReadsBlankAsAbsentAndBadBytesAsUnreadable) {
  // A null pointer is what getenv gives for an unset variable. It has to be accepted here and
  // count the same as a blank value.
  EXPECT_TRUE(std::holds_alternative<ai::EnvironmentAbsent>(ai::read_environment_api_key(nullptr)));
  EXPECT_TRUE(std::holds_alternative<ai::EnvironmentAbsent>(ai::read_environment_api_key(" \t\u3000")));
  // The byte 0xC3 opens a two-byte UTF-8 sequence that never ends, so the text is invalid. It is
  // reported apart from an absent value, which lets a caller tell a broken variable from an unset
  // one.
  EXPECT_TRUE(std::holds_alternative<ai::EnvironmentUnreadable>(ai::read_environment_api_key("sk-\xc3")));
  auto value = ai::read_environment_api_key(" sk-env ");
  // Ends the test before std::get, which throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<ai::EnvironmentValue>(value));
  EXPECT_EQ(std::get<ai::EnvironmentValue>(value).bytes.view(), " sk-env ");  // trimmed later, by the shape check
}

TEST(ActiveSelection, ReadsOnlyTheStrictStoredForm) {
  struct Case {
    const char* label;
    std::optional<std::string> stored;  // nullopt: no entry
    // Index into ai::CURATED_PRESETS, so inserting or moving table rows shifts these expectations.
    int row;                            // -1: invalid_provider_configuration
    bool is_explicit;
  };
  // With nothing stored the result is row 0, the same preset as the stored object form gives, and
  // only is_explicit tells the two apart. Version 1.0 equals 1 as a number but is refused because
  // it is written as a float. Blanks between tokens are fine, while a blank inside the provider
  // text is not.
  const Case cases[] = {
      {"nothing stored", std::nullopt, 0, false},
      {"object", R"({"version":1,"provider":"deepseek","model":"deepseek-v4-flash"})", 0, true},
      {"other key order and blanks", " {\"model\" : \"minimax-m3\",\n\"provider\":\"tencent_tokenhub\",\"version\":1}\r\n", 5, true},
      {"array form", R"([1,"kimi","kimi-k2.6"])", 9, true},
      {"version 2", R"({"version":2,"provider":"deepseek","model":"deepseek-v4-flash"})", -1, false},
      {"version 1.0", R"({"version":1.0,"provider":"deepseek","model":"deepseek-v4-flash"})", -1, false},
      {"version 256", R"({"version":256,"provider":"deepseek","model":"deepseek-v4-flash"})", -1, false},
      {"extra key", R"({"version":1,"provider":"deepseek","model":"deepseek-v4-flash","displayName":"DeepSeek"})", -1, false},
      {"repeated key", R"({"version":1,"provider":"kimi","provider":"deepseek","model":"deepseek-v4-flash"})", -1, false},
      {"missing key", R"({"version":1,"provider":"deepseek"})", -1, false},
      {"blank before the provider", R"({"version":1,"provider":" deepseek","model":"deepseek-v4-flash"})", -1, false},
      {"unselectable pair", R"({"version":1,"provider":"tencent_tokenhub","model":"hy3"})", -1, false},
      {"array of four", R"([1,"kimi","kimi-k2.6",null])", -1, false},
      {"text after the value", R"({"version":1,"provider":"deepseek","model":"deepseek-v4-flash"}x)", -1, false},
      {"empty value", "", -1, false},
      {"oversized blob", std::string(3000, '{'), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto store = std::make_shared<ai_test::FakeStore>();
    // The entry is created only when the case has a text. A missing entry falls back to row 0, but
    // an entry with an empty value is an error, so the two must not be mixed up.
    if (c.stored) store->entries[ai_test::active_target] = *c.stored;
    ai_test::FakeSlot slot(store, ai_test::active_target);
    auto read = ai::read_active_preset(slot);
    if (c.row < 0) {
      ASSERT_FALSE(read.has_value());
      // All refused rows share one error, so a caller cannot tell from it which rule the stored
      // text broke.
      EXPECT_EQ(read.error().json(), ai::configuration_error::not_canonical_selection().json());
    } else {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->preset, ai::CURATED_PRESETS[c.row]);
      EXPECT_EQ(read->is_explicit, c.is_explicit);
    }
  }
}

TEST(ActiveSelection, StoreFailureIsRetryableUnavailable) {
  auto store = std::make_shared<ai_test::FakeStore>();
  // Makes the read itself fail instead of finding no entry. The result must be an error and not
  // the row 0 fallback, or a store outage would look like a user who never chose.
  store->unavailable.insert(ai_test::active_target);
  ai_test::FakeSlot slot(store, ai_test::active_target);
  auto read = ai::read_active_preset(slot);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().json(),
            R"({"code":"secure_store_unavailable","message":"The active AI provider selection could not be read from the operating system store.","retryable":true})");
}

TEST(ActiveSelection, WritesCompactVersionOne) {
  EXPECT_EQ(ai::persisted_active_tuple_text(*ai::find_curated_preset("tencent_tokenhub", "minimax-m3")),
            R"({"version":1,"provider":"tencent_tokenhub","model":"minimax-m3"})");
}

}  // namespace

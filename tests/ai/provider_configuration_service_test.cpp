// The configuration service: the status table, each changing command's revision, its read-back
// and restore with store failures injected, and the credentials a request resolves.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/ai_provider_configuration/configuration_errors.h"
#include "fake_credential_store.h"

namespace {

namespace errors = ai::configuration_error;
using ai_test::FakeConfiguration;

// Turns either outcome into text, so one string comparison covers both the wrong error and an
// unexpected success. The check has to come first, because error() may not be called on a result
// that holds a value.
std::string error_of(const std::expected<ai::ProviderConfigurationStatus, ai::SafeAIError>& r) {
  return r ? std::string("(succeeded)") : r.error().json();
}

// The five key fields as one line, for compact expectations.
std::string key_fields(const ai::ProviderConfigurationStatus& s) {
  // dump() keeps the JSON quotes, which lets the expectations tell the boolean false from a string
  // such as "unknown" in the same field.
  nlohmann::ordered_json j = s.json();
  return j["eligibility"].dump() + " " + j["effectiveConfigured"].dump() + " " + j["configuredSource"].dump() + " " +
         j["appOverrideConfigured"].dump() + " " + j["localConfigurationState"].dump();
}

TEST(ProviderConfigurationStatus, FreshStoreReportsTheDefault) {
  FakeConfiguration f;
  auto status = f.service->status(std::nullopt);
  ASSERT_TRUE(status) << error_of(status);
  nlohmann::ordered_json j = status->json();
  // The preset list is taken out to keep the expected text short and is counted separately below
  // from a new json() call. The ordered JSON type keeps insertion order, so the comparison fixes
  // the order of the remaining fields too.
  j.erase("availablePresets");
  EXPECT_EQ(j.dump(),
            R"({"provider":"deepseek","model":"deepseek-v4-flash","activeProvider":"deepseek","activeModel":"deepseek-v4-flash",)"
            R"("hasExplicitActiveTuple":false,"configurationRevision":1,"eligibility":"blocked","effectiveConfigured":false,)"
            R"("configuredSource":"none","appOverrideConfigured":false,"localConfigurationState":"valid","validationState":"unverified"})");
  EXPECT_EQ(status->json()["availablePresets"].size(), 7u);
}

// Each row sets up one store entry and one environment value, then reads the five key fields for
// the row's subject. The active selection is never saved here, so the subject alone decides which
// entry is looked at.
TEST(ProviderConfigurationStatus, OutcomeTable) {
  struct Case {
    const char* label;
    const char* subject;
    // nullopt means no entry at all, while an empty string is an entry. The empty kimi row
    // therefore reports "app_config" with an invalid shape, not "none".
    std::optional<std::string> stored;  // the subject's entry
    bool unavailable;
    std::optional<std::string> environment;
    const char* fields;
  };
  // The stored entry decides first, even when it is malformed, and only deepseek looks at the
  // environment after that: openai with "sk-env" still reports "none". An environment key is
  // trimmed before it is judged, so " sk-env " is eligible and a blank one counts as unset. When
  // the entry cannot be read the answer is "unknown" despite a usable environment key, since a
  // stored key would take precedence.
  const Case cases[] = {
      {"valid entry", "openai", "sk-open", false, std::nullopt, R"("eligible" true "app_config" true "valid")"},
      {"malformed entry", "openai", "sk\nopen", false, std::nullopt, R"("blocked" false "app_config" true "invalid_shape")"},
      {"empty entry", "kimi", "", false, std::nullopt, R"("blocked" false "app_config" true "invalid_shape")"},
      {"no entry", "openai", std::nullopt, false, "sk-env", R"("blocked" false "none" false "valid")"},
      {"deepseek, environment key", "deepseek", std::nullopt, false, " sk-env ",
       R"("eligible" true "environment_fallback" false "valid")"},
      {"deepseek, malformed environment key", "deepseek", std::nullopt, false, "sk\x7f",
       R"("blocked" false "environment_fallback" false "invalid_shape")"},
      {"deepseek, unreadable environment key", "deepseek", std::nullopt, false, "sk\xff",
       R"("blocked" false "environment_fallback" false "invalid_shape")"},
      {"deepseek, blank environment key", "deepseek", std::nullopt, false, "  ", R"("blocked" false "none" false "valid")"},
      {"deepseek entry wins over the environment", "deepseek", "sk\tbad", false, "sk-env",
       R"("blocked" false "app_config" true "invalid_shape")"},
      {"entry unavailable", "deepseek", std::nullopt, true, "sk-env",
       R"("blocked" "unknown" "unavailable" "unknown" "secure_store_unavailable")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeConfiguration f;
    // The entry name comes from the preset table, so a row names only its provider. The result is
    // dereferenced directly, so each subject must be a provider the table knows.
    const std::string target(ai::default_preset_for_provider(c.subject)->credential_target);
    if (c.stored) f.store->entries[target] = *c.stored;
    if (c.unavailable) f.store->unavailable.insert(target);
    f.environment->value = c.environment;
    auto status = f.service->status(std::string_view(c.subject));
    ASSERT_TRUE(status) << error_of(status);
    EXPECT_EQ(key_fields(*status), c.fields);
  }
}

TEST(ProviderConfigurationStatus, ProviderTextIsTakenAsIsAndSubjectIsItsDefault) {
  FakeConfiguration f;
  // Saves a model that is not the provider's default, so that the two model fields below must
  // differ: "model" is the subject's default, "activeModel" the saved choice.
  ASSERT_TRUE(f.service->save_active_tuple("tencent_tokenhub", "minimax-m3"));
  auto status = f.service->status(std::string_view("tencent_tokenhub"));
  ASSERT_TRUE(status);
  auto j = status->json();
  EXPECT_EQ(j["model"], "glm-5.1");
  EXPECT_EQ(j["activeModel"], "minimax-m3");
  EXPECT_EQ(j["hasExplicitActiveTuple"], true);
  // status() does not trim or fold case, unlike the changing commands, which accept padded text.
  // An empty string is also refused and is not read as "no subject".
  for (const char* text : {" openai ", "", "OpenAI"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of(f.service->status(std::string_view(text))), errors::not_canonical_selection().json());
  }
  // The one save accounts for the step from 1 to 2; neither the successful nor the refused status
  // calls add to it.
  EXPECT_EQ(f.service->revision(), 2u);
}

TEST(ProviderConfigurationStatus, UnreadableStoreFailsBeforeTheEnvironment) {
  FakeConfiguration f;
  // A missing selection means the default, but an unreadable one must not. Otherwise the status
  // would describe deepseek with its environment key while a different choice might be stored.
  f.store->unavailable.insert(ai_test::active_target);
  f.environment->value = "sk-env";
  EXPECT_EQ(error_of(f.service->status(std::nullopt)), errors::selection_store_unavailable().json());
}

TEST(SetApiKey, StoresTheTrimmedKeyAndRaisesTheRevision) {
  FakeConfiguration f;
  // The provider is padded with a plain space and an ideographic space (U+3000), so trimming has
  // to cover Unicode white space and not just ASCII.
  auto status = f.service->set_api_key(" openai\u3000", core::SecretBuffer::copy_of("  sk-open  "));
  ASSERT_TRUE(status) << error_of(status);
  EXPECT_EQ(f.store->entries[ai_test::openai_target], "sk-open");
  EXPECT_EQ(status->configuration_revision, 2u);
  // The returned status is about the provider whose key was set, although no selection was saved
  // and the active one is still the default.
  EXPECT_EQ(status->json()["provider"], "openai");
  EXPECT_EQ(key_fields(*status), R"("eligible" true "app_config" true "valid")");
}

TEST(SetApiKey, RefusesBadInputBeforeAnyStoreCall) {
  struct Case {
    const char* label;
    const char* provider;
    const char* key;
    ai::SafeAIError error;
  };
  // The last key holds only white space, so trimming leaves nothing and it fails as a shape error,
  // the same as a line feed inside the key.
  const Case cases[] = {
      {"unknown provider", "mistral", "sk-x", errors::not_canonical_selection()},
      {"line feed in the key", "openai", "sk\nx", errors::key_shape_rejected()},
      {"blank key", "openai", " \u3000", errors::key_shape_rejected()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeConfiguration f;
    EXPECT_EQ(error_of(f.service->set_api_key(c.provider, core::SecretBuffer::copy_of(c.key))), c.error.json());
    // The count starts at zero because building the service makes no store call, so zero here
    // proves the input was checked before any read or write.
    EXPECT_EQ(f.store->store_calls, 0);
    EXPECT_EQ(f.service->revision(), 1u);
  }
}

TEST(SetApiKey, StoreFailuresAndUnverifiedWrites) {
  FakeConfiguration failing;
  // A write the store itself reports as failed changes nothing, so the revision stays at 1.
  failing.store->write_fails.insert(ai_test::kimi_target);
  EXPECT_EQ(error_of(failing.service->set_api_key("kimi", core::SecretBuffer::copy_of("sk-k"))),
            errors::key_write_failed().json());
  EXPECT_EQ(failing.service->revision(), 1u);

  // The store said yes but kept nothing: the revision still moves (the store was asked to change).
  FakeConfiguration losing;
  // Only the read-back can notice this fault, which is why it has its own error, distinct from a
  // failed write.
  losing.store->lose_writes.insert(ai_test::kimi_target);
  EXPECT_EQ(error_of(losing.service->set_api_key("kimi", core::SecretBuffer::copy_of("sk-k"))),
            errors::key_write_unverified().json());
  EXPECT_EQ(losing.service->revision(), 2u);
}

TEST(ClearApiKey, DeletesAndChecksOnlyItsOwnEffect) {
  FakeConfiguration f;
  auto status = f.service->clear_api_key("openai");  // nothing stored: still a success
  ASSERT_TRUE(status) << error_of(status);
  // The revision moves even though there was nothing to delete: it counts accepted changes, not
  // differences in content.
  EXPECT_EQ(status->configuration_revision, 2u);

  // A malformed DEEPSEEK_API_KEY is reported in the status, not as a failed clear.
  f.store->entries[ai_test::deepseek_target] = "sk-stored";
  f.environment->value = "sk\tbad";
  status = f.service->clear_api_key(" deepseek ");
  ASSERT_TRUE(status) << error_of(status);
  EXPECT_FALSE(f.store->entries.contains(ai_test::deepseek_target));
  EXPECT_EQ(status->configuration_revision, 3u);
  EXPECT_EQ(key_fields(*status), R"("blocked" false "environment_fallback" false "invalid_shape")");

  // The delete itself is refused, so the revision stays at 3, in contrast to the next step, where
  // the delete goes through and only the check after it fails.
  f.store->remove_fails.insert(ai_test::deepseek_target);
  EXPECT_EQ(error_of(f.service->clear_api_key("deepseek")), errors::key_clear_failed().json());
  EXPECT_EQ(f.service->revision(), 3u);

  // The entry's state cannot be read back after the delete.
  f.store->remove_fails.clear();
  // This fault hits the read and not the delete, so the revision goes from 3 to 4 along with the
  // error. Callers holding revision 3 are then out of date, as they should be after a delete.
  f.store->unavailable.insert(ai_test::deepseek_target);
  EXPECT_EQ(error_of(f.service->clear_api_key("deepseek")), errors::key_clear_unverified().json());
  EXPECT_EQ(f.service->revision(), 4u);
}

TEST(SaveActiveTuple, StoresTheCanonicalTextOrNothing) {
  FakeConfiguration f;
  // Both parts are trimmed, including the tab and the line feed, and the stored JSON contains only
  // the trimmed text.
  auto status = f.service->save_active_tuple(" kimi ", "\tkimi-k2.6\n");
  ASSERT_TRUE(status) << error_of(status);
  EXPECT_EQ(f.store->entries[ai_test::active_target], R"({"version":1,"provider":"kimi","model":"kimi-k2.6"})");
  EXPECT_EQ(status->configuration_revision, 2u);
  EXPECT_EQ(status->json()["activeModel"], "kimi-k2.6");

  // The earlier save already used the store, so the refused pair is checked against this count
  // instead of zero.
  const int calls = f.store->store_calls;
  EXPECT_EQ(error_of(f.service->save_active_tuple("tencent_tokenhub", "hy3")), errors::not_canonical_selection().json());
  EXPECT_EQ(f.store->store_calls, calls);
  EXPECT_EQ(f.service->revision(), 2u);
}

// Saving reads the old value, writes the new one and reads it back. Each row breaks one of these
// steps, and all of them give the same error, so only the revision and the remaining entry show
// how far the save got.
TEST(SaveActiveTuple, FailedReadBackRestoresThePreviousValue) {
  const std::string previous = R"({"version":1,"provider":"openai","model":"gpt-5.4-mini"})";
  struct Case {
    const char* label;
    std::optional<std::string> before;
    std::function<void(ai_test::FakeStore&)> fault;
    std::uint64_t revision;
    std::optional<std::string> after;
  };
  // The revision stays at 1 if the store never accepted a change and becomes 2 once a write went
  // through, even though the old value is then restored. Allowing one read lets the old value be
  // fetched and makes the read-back fail. With nothing stored before, restoring means deleting the
  // new entry.
  const Case cases[] = {
      {"previous unreadable: nothing written", previous,
       [](ai_test::FakeStore& s) { s.unavailable.insert(ai_test::active_target); }, 1, previous},
      {"write fails", previous, [](ai_test::FakeStore& s) { s.write_fails.insert(ai_test::active_target); }, 1,
       previous},
      {"read-back unavailable: previous written back", previous,
       [](ai_test::FakeStore& s) { s.reads_before_unavailable[ai_test::active_target] = 1; }, 2, previous},
      {"read-back unavailable, nothing before: entry deleted", std::nullopt,
       [](ai_test::FakeStore& s) { s.reads_before_unavailable[ai_test::active_target] = 1; }, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeConfiguration f;
    if (c.before) f.store->entries[ai_test::active_target] = *c.before;
    // The fault is applied after the old value is in place, and each fixture is new, so no fault
    // carries over to the next row.
    c.fault(*f.store);
    EXPECT_EQ(error_of(f.service->save_active_tuple("kimi", "kimi-k2.6")), errors::selection_not_saved().json());
    EXPECT_EQ(f.service->revision(), c.revision);
    // Looks into the fake's map directly, because a read through the store would still run into
    // the injected fault.
    auto it = f.store->entries.find(ai_test::active_target);
    EXPECT_EQ(it == f.store->entries.end() ? std::nullopt : std::optional<std::string>(it->second), c.after);
  }
}

TEST(ClearActiveTuple, DeletesOrPutsThePreviousValueBack) {
  FakeConfiguration f;
  f.store->entries[ai_test::active_target] = R"({"version":1,"provider":"kimi","model":"kimi-k2.6"})";
  auto status = f.service->clear_active_tuple();
  ASSERT_TRUE(status) << error_of(status);
  EXPECT_EQ(status->json()["activeProvider"], "deepseek");
  EXPECT_EQ(status->json()["hasExplicitActiveTuple"], false);
  EXPECT_EQ(status->configuration_revision, 2u);

  const std::string value = R"({"version":1,"provider":"openai","model":"gpt-5.4-mini"})";
  f.store->entries[ai_test::active_target] = value;
  // Clearing also needs the old value first, so that it can be put back. If that read fails,
  // nothing is deleted and the revision stays at 2.
  f.store->unavailable.insert(ai_test::active_target);
  EXPECT_EQ(error_of(f.service->clear_active_tuple()), errors::selection_not_saved().json());
  EXPECT_EQ(f.service->revision(), 2u);

  f.store->unavailable.clear();
  f.store->remove_fails.insert(ai_test::active_target);
  EXPECT_EQ(error_of(f.service->clear_active_tuple()), errors::selection_not_saved().json());
  EXPECT_EQ(f.service->revision(), 2u);

  // Deleted, but the entry cannot be read back: the old value is written again.
  f.store->remove_fails.clear();
  // The first read fetches the old value, the delete goes through, and the second read fails. The
  // revision then rises once, from 2 to 3: writing the old value back does not count as another
  // change.
  f.store->reads_before_unavailable[ai_test::active_target] = 1;
  EXPECT_EQ(error_of(f.service->clear_active_tuple()), errors::selection_not_saved().json());
  EXPECT_EQ(f.service->revision(), 3u);
  EXPECT_EQ(f.store->entries[ai_test::active_target], value);
}

TEST(StoredSelection, UnreadableSelectionBlocksUntilSavedOrCleared) {
  for (bool repair_by_save : {true, false}) {
    SCOPED_TRACE(repair_by_save ? "save" : "clear");
    FakeConfiguration f;
    // The provider and model are a valid pair; only version 2 differs from the version 1 that a
    // save writes. That is enough to refuse the entry, and the service does not fall back to the
    // default selection.
    f.store->entries[ai_test::active_target] = R"({"version":2,"provider":"kimi","model":"kimi-k2.6"})";
    const std::string invalid = errors::not_canonical_selection().json();
    EXPECT_EQ(error_of(f.service->status(std::nullopt)), invalid);
    // The key write still happens and counts before the status fails.
    EXPECT_EQ(error_of(f.service->set_api_key("kimi", core::SecretBuffer::copy_of("sk-k"))), invalid);
    EXPECT_EQ(f.store->entries[ai_test::kimi_target], "sk-k");
    EXPECT_EQ(f.service->revision(), 2u);
    // Passes the current revision, 2, so the failure can only come from the stored selection and
    // not from a stale number.
    auto resolved = f.service->resolve_provider_request_credentials(2);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().json(), invalid);

    auto repaired = repair_by_save ? f.service->save_active_tuple("kimi", "kimi-k2.6") : f.service->clear_active_tuple();
    ASSERT_TRUE(repaired) << error_of(repaired);
    // One step for the key write and one for the repair give 3. Both ways out must work although
    // the value they replace is unusable.
    EXPECT_EQ(repaired->configuration_revision, 3u);
    EXPECT_TRUE(f.service->status(std::nullopt));
  }
}

TEST(ResolveCredentials, SourcesInOrderAndNoFallbackPastAMalformedEntry) {
  struct Case {
    const char* label;
    std::optional<std::string> deepseek_entry;
    bool entry_unavailable;
    std::optional<std::string> environment;
    std::optional<std::string> key;  // nullopt: the error below
    bool from_environment;
    // Compared only when the row expects no key; the successful rows leave it empty.
    ai::SafeAIError error;
  };
  // The environment is used only when there is no entry at all. A malformed or unreadable entry
  // stops the request with its own error, even with "sk-env" set, so a broken stored key is never
  // silently replaced by another one. A control character and invalid UTF-8 in the environment
  // give the same shape error, which stays distinct from having no key anywhere.
  const Case cases[] = {
      {"entry", " sk-entry ", false, "sk-env", "sk-entry", false, {}},
      {"environment", std::nullopt, false, "sk-env", "sk-env", true, {}},
      {"malformed entry, valid environment", "sk\nx", false, "sk-env", std::nullopt, false, errors::stored_key_shape()},
      {"entry unavailable", std::nullopt, true, "sk-env", std::nullopt, false, errors::key_store_unavailable()},
      {"nothing anywhere", std::nullopt, false, std::nullopt, std::nullopt, false, errors::missing_api_key()},
      {"malformed environment", std::nullopt, false, "sk\x01", std::nullopt, false, errors::environment_key_shape()},
      {"unreadable environment", std::nullopt, false, "\xfe", std::nullopt, false, errors::environment_key_shape()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeConfiguration f;
    if (c.deepseek_entry) f.store->entries[ai_test::deepseek_target] = *c.deepseek_entry;
    if (c.entry_unavailable) f.store->unavailable.insert(ai_test::deepseek_target);
    f.environment->value = c.environment;
    // Nothing has been changed yet, so the starting revision 1 is the one that must be passed.
    auto resolved = f.service->resolve_provider_request_credentials(1);
    if (c.key) {
      ASSERT_TRUE(resolved) << resolved.error().json();
      EXPECT_EQ(resolved->key.bytes(), *c.key);
      EXPECT_EQ(resolved->from_environment, c.from_environment);
      // No selection is stored, so the preset must be the default one, which is the first in the
      // table.
      EXPECT_EQ(resolved->preset, ai::CURATED_PRESETS[0]);
      EXPECT_EQ(resolved->configuration_revision, 1u);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().json(), c.error.json());
    }
  }
}

TEST(ResolveCredentials, OtherProvidersHaveNoFallbackAndStaleRevisionsStop) {
  FakeConfiguration f;
  f.environment->value = "sk-env";
  auto before = f.service->status(std::nullopt);
  ASSERT_TRUE(before);
  ASSERT_TRUE(f.service->save_active_tuple("openai", "gpt-5.4-mini"));
  // The status was taken at revision 1 and the save moved it to 2, so the request must stop. The
  // openai key is missing as well, yet the error is the changed configuration, so the revision is
  // reported ahead of the key.
  auto stale = f.service->resolve_provider_request_credentials(before->configuration_revision);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().json(), errors::configuration_changed().json());
  // With the current revision the lookup goes on to the key. The environment value is set but
  // belongs to deepseek alone, so openai ends with a missing key.
  auto fresh = f.service->resolve_provider_request_credentials(2);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().json(), errors::missing_api_key().json());
}

TEST(ProviderConfigurationService, ConstructionTouchesNoStore) {
  FakeConfiguration f;
  // Building the service must not depend on the store being reachable; the selection is read when
  // a command asks for it.
  EXPECT_EQ(f.store->store_calls, 0);
  EXPECT_EQ(f.service->revision(), 1u);
}

}  // namespace

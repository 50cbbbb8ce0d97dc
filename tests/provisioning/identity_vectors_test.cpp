// The identity vectors shared with the interface: both sides must produce these bytes and hashes.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/sha256.h"
#include "provisioning/identity/contracts.h"
#include "provisioning/identity/mainline_identity.h"
#include "provisioning/identity/plan_identity.h"
#include "provisioning/identity/precondition_snapshot.h"

namespace {

using namespace provisioning::identity;
using nlohmann::json;

// Replays a shared JSON file of inputs and expected outputs against the identity functions:
// canonical JSON, path keys, resource and evidence hashes, placements, operation ids, plan ids,
// step digests and precondition snapshots. Each test walks one or two sections of that file, turns
// the JSON fields into typed values through the small helpers here, and compares the result byte
// for byte. The parsed file is the only shared state; it is loaded on first use and not changed
// afterwards. Cases are read through const access, so a key that a test reads unconditionally must
// be present in the file.
const json& vectors() {
  // A function-local static is initialised once, on the first call. An unreadable file gives empty
  // input, and json::parse then throws instead of letting the loops pass over nothing.
  static const json v = [] {
    std::ifstream in(MARLUNE_SOURCE_DIR "/tests/vectors/provisioning_identity.json");
    return json::parse(in);
  }();
  return v;
}

template <typename Expected>
std::string error_of(const Expected& e) {
  // Success becomes an empty string, so an input that is accepted by mistake fails the comparison
  // with a named error code. It works for results without a value too, since only the error is
  // read.
  return e ? std::string() : e.error();
}

std::optional<std::string> opt_text(const json& v) {
  // JSON null and an empty string stay distinct: only null becomes an absent value.
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

ProvisioningScope scope_of(const json& s) {
  ProvisioningScope scope;
  scope.owner_id = s["ownerId"];
  scope.owner_type = *decode_owner_type(s["ownerType"].get<std::string>());
  scope.scope_kind = *decode_scope_kind(s["scopeKind"].get<std::string>());
  // A null channel leaves the field unset, as aggregate scopes need. The decoded words are
  // dereferenced directly, so the vectors may hold only words the decoders know.
  if (!s["manuscriptChannel"].is_null())
    scope.manuscript_channel = *decode_manuscript_channel(s["manuscriptChannel"].get<std::string>());
  return scope;
}

TEST(IdentityVectors, CanonicalJson) {
  for (const auto& c : vectors()["canonicalJson"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // A case gives its input either as a JSON value or as JSON source held in a string, which is
    // parsed here on its own.
    json value = c.contains("valueText") ? json::parse(c["valueText"].get<std::string>()) : c["value"];
    auto written = core::restricted_canonical_json(value);
    // The flag is optional; a case without it must be written successfully.
    if (c.value("fails", false)) {
      EXPECT_FALSE(written.has_value());
    } else {
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(*written, c["bytes"].get<std::string>());
    }
  }
}

TEST(IdentityVectors, PathKeysAndTrim) {
  for (const auto& c : vectors()["pathKeys"]) {
    auto key = normalize_mainline_path_key(c["input"].get<std::string>());
    SCOPED_TRACE(c["input"].get<std::string>());
    if (c.contains("error")) {
      EXPECT_EQ(error_of(key), c["error"].get<std::string>());
    } else {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(*key, c["key"].get<std::string>());
      EXPECT_EQ(normalize_mainline_path_key(*key).value_or(""), *key);  // idempotent
    }
  }
  for (const auto& c : vectors()["whiteSpaceTrim"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Trimming is tested through the path key, so a case may end in a refusal as well as in a
    // trimmed key.
    auto key = normalize_mainline_path_key(c["input"].get<std::string>());
    if (c.contains("pathKeyError"))
      EXPECT_EQ(error_of(key), c["pathKeyError"].get<std::string>());
    else
      EXPECT_EQ(key.value_or("?"), c["pathKey"].get<std::string>());
  }
}

TEST(IdentityVectors, ResourceAndStepEvidence) {
  for (const auto& c : vectors()["resourceIdentity"]) {
    auto scope = scope_of(c["scope"]);
    // Text is compared before the hash, so a failure shows whether the canonical bytes differ or
    // only the digest taken from them.
    EXPECT_EQ(*core::restricted_canonical_json(canonical_resource_identity_object(scope)), c["text"].get<std::string>());
    EXPECT_EQ(compute_canonical_resource_identity_hash(scope).value_or(""), c["hash"].get<std::string>());
  }
  for (const auto& c : vectors()["stepEvidence"]) {
    auto hash = compute_mainline_step_evidence_hash(
        scope_of(c["scope"]), *decode_step_kind(c["stepKind"].get<std::string>()),
        *decode_step_scope(c["stepScope"].get<std::string>()), c["observedIdentity"].get<std::string>(),
        opt_text(c["resourceRecordId"]));
    EXPECT_EQ(hash.value_or(""), c["hash"].get<std::string>());
    // Hashes the vector's own text, which ties the expected hash to readable input independently
    // of the evidence function.
    EXPECT_EQ(core::sha256_hex_lower(c["text"].get<std::string>()), c["hash"].get<std::string>());
  }
}

TEST(IdentityVectors, Placements) {
  for (const auto& c : vectors()["placements"]) {
    std::vector<MainlineExpectedManuscriptPath> paths;
    for (const auto& p : c["manuscripts"]) paths.push_back({p["manuscriptChannel"], p["path"]});
    auto kind = *decode_scope_kind(c["scopeKind"].get<std::string>());
    std::optional<ManuscriptChannel> channel;
    if (!c["manuscriptChannel"].is_null()) channel = *decode_manuscript_channel(c["manuscriptChannel"].get<std::string>());
    auto text = mainline_placement_text(kind, channel, c["directory"].get<std::string>(), paths);
    SCOPED_TRACE(c.dump());
    if (c.contains("error")) {
      EXPECT_EQ(error_of(text), c["error"].get<std::string>());
      // A refused placement has no text or hash to compare, so the remaining checks are skipped.
      continue;
    }
    EXPECT_EQ(text.value_or(""), c["text"].get<std::string>());
    EXPECT_TRUE(check_mainline_placement(kind, channel, c["directory"].get<std::string>(), paths,
                                         c["hash"].get<std::string>()));
    // The same placement with a different digest of the right length must be refused, which shows
    // that the check above does not succeed for every hash.
    EXPECT_EQ(error_of(check_mainline_placement(kind, channel, c["directory"].get<std::string>(), paths,
                                                std::string(64, '0'))),
              "PROVISIONING_MAINLINE_PLACEMENT_HASH_CONFLICT");
  }
}

TEST(IdentityVectors, OperationIds) {
  for (const auto& c : vectors()["operationIds"]) {
    // A root id depends on the scope and resource hash alone. A chained id also takes in the
    // predecessor, its revision and the intent, so a retry and a repair of the same predecessor
    // are separate inputs.
    std::string id = c["kind"] == "root"
                         ? root_operation_id(scope_of(c["scope"]), c["resourceHash"].get<std::string>())
                         : chained_operation_id(c["predecessorOperationId"].get<std::string>(),
                                                c["predecessorRevision"].get<std::int64_t>(),
                                                *decode_intent(c["intent"].get<std::string>()),
                                                c["resourceHash"].get<std::string>());
    EXPECT_EQ(id, c["operationId"].get<std::string>());
    EXPECT_EQ(id.size(), 69u);
  }
}

TEST(IdentityVectors, ParentIdentityTexts) {
  // The interface computes these; the backend only checks their form. The texts still follow the
  // same writer and path key.
  for (const auto& c : vectors()["parentIdentity"]) {
    // The json object keeps its keys sorted, so the order written here does not affect the text.
    json object = {{"domain", "vorlix.manuscript-provisioning-parent-v1"},
                   {"identity", *normalize_mainline_path_key(c["path"].get<std::string>())}};
    EXPECT_EQ(*core::restricted_canonical_json(object), c["text"].get<std::string>());
    EXPECT_EQ(core::sha256_hex_lower(c["text"].get<std::string>()), c["hash"].get<std::string>());
  }
}

TEST(IdentityVectors, PlanFingerprintsPlanAndStepIds) {
  for (const auto& c : vectors()["plans"]) {
    PlanIdentityBase base;
    base.operation_id = c["operationId"];
    base.scope = scope_of(c["scope"]);
    base.descriptor_key = c["descriptorKey"];
    base.canonical_resource_identity_hash = c["resourceHash"];
    base.canonical_placement_identity_hash = c["placementHash"];
    base.parent_shared_identity_hash = opt_text(c["parentHash"]);
    // The steps come from the catalogue and not from the vector. Changing a contract's step list
    // therefore shows up here as a different plan text, fingerprint and ids.
    auto descriptor = provisioning_contract_descriptor(base.scope, base.descriptor_key);
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(word(descriptor->plan_template_kind), c["planTemplateKind"].get<std::string>());
    base.plan_template_kind = descriptor->plan_template_kind;
    base.steps = descriptor->steps;
    std::expected<std::string, std::string> text;
    if (c["kind"] == "root") {
      text = root_plan_identity_text(base);
    } else {
      // A chained plan wraps the same base and adds the authorization, the intent, and the
      // predecessor with the revision expected of it.
      ChainedPlanIdentity chained{base, c["authorizationId"], *decode_intent(c["intent"].get<std::string>()),
                                  c["predecessorOperationId"], c["predecessorExpectedRevision"]};
      text = chained_plan_identity_text(chained);
    }
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c["text"].get<std::string>());
    // The ids are derived from the text just checked, so a text mismatch usually brings id
    // mismatches with it; look at the text first.
    auto ids = derive_plan_identities(base.operation_id, *text, base.steps);
    EXPECT_EQ(ids.plan_identity_fingerprint, c["fingerprint"].get<std::string>());
    EXPECT_EQ(ids.plan_id, c["planId"].get<std::string>());
    // Must stop the test on a mismatch, because the loop indexes both lists by the same position.
    ASSERT_EQ(ids.steps.size(), c["stepIds"].size());
    for (std::size_t i = 0; i < ids.steps.size(); ++i) {
      EXPECT_EQ(ids.steps[i].step_id, c["stepIds"][i].get<std::string>());
      // Ordinals count from zero in catalogue order.
      EXPECT_EQ(ids.steps[i].step_ordinal, static_cast<std::int64_t>(i));
    }
  }
}

TEST(IdentityVectors, StepDigests) {
  for (const auto& c : vectors()["stepDigests"]) {
    // Effect and readback have separate digests: the first covers boundary, outcome and record id,
    // the second the readback outcome and observed hash. Null fields are passed on as absent, not
    // as empty text.
    EXPECT_EQ(step_effect_digest(c["boundary"].get<std::string>(), c["effectOutcome"].get<std::string>(),
                                 opt_text(c["resourceRecordId"])),
              c["effectDigest"].get<std::string>());
    EXPECT_EQ(step_readback_digest(c["readbackOutcome"].get<std::string>(), opt_text(c["observedIdentityHash"])),
              c["readbackDigest"].get<std::string>());
  }
}

TEST(IdentityVectors, PreconditionSnapshot) {
  for (const auto& c : vectors()["preconditionSnapshots"]) {
    DurablePreconditionSnapshot s;
    s.scope = scope_of(c["scope"]);
    s.intent = *decode_intent(c["intent"].get<std::string>());
    // Owner id and type are taken from the scope, so the vector supplies only the identity parts
    // and the deleted flag. Everything else in the snapshot keeps its default.
    s.owner = PreconditionOwner{s.scope.owner_id, c["owner"]["identityParts"], c["owner"]["deleted"],
                                s.scope.owner_type};
    auto bytes = encode_durable_precondition_snapshot(s);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c["bytes"].get<std::string>());
    EXPECT_EQ(core::sha256_hex_lower(*bytes), c["hash"].get<std::string>());
  }
}

}  // namespace

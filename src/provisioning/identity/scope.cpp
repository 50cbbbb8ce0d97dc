/*
 * Converts the provisioning enums to and from their vocabulary words, and checks the form of
 * identity hashes and identifiers. Both directions use the same word arrays, with an enumerator's
 * numeric value as its index, so the order of the enumerators and of the words must match.
 * Decoding returns an error for an unknown word, whereas encoding expects a valid enumerator.
 */
#include "provisioning/identity/scope.h"

#include <array>

#include "core/ascii_token.h"
#include "db/schema/provisioning_vocabulary.h"

namespace provisioning::identity {
namespace {

namespace vocab = db::schema::provisioning_vocabulary;

// The array length is deduced, so the search covers the whole vocabulary, and the index found
// becomes the enumerator. Matching is exact: different case or surrounding spaces fail.
template <typename E, std::size_t N>
std::expected<E, std::string> decode_in(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == text) return static_cast<E>(i);
  return std::unexpected(std::string(enum_decode_invalid));
}

// Indexed by the numeric value of ProvisioningFailureKind, so entries must follow its enumerators:
// value 0 gives the first text and 19 the last. Insert or move an entry only together with its
// enumerator. Too few texts would still compile and leave empty ones at the end.
constexpr std::array<std::string_view, 20> failure_kind_texts = {
    "PROVISIONING_ACTIVE_CLAIM_CONFLICT", "PROVISIONING_OPERATION_CAS_CONFLICT",
    "PROVISIONING_OPERATION_INVALID_INPUT", "PROVISIONING_OPERATION_STATE_UNAVAILABLE",
    "PROVISIONING_RUNTIME_ADAPTER_UNAVAILABLE", "PROVISIONING_RUNTIME_INTERNAL_FAILURE",
    "containment-blocked", "reparse-blocked", "wrong-type", "mutation-condition-failed", "physical-unavailable",
    "physical-effect-indeterminate", "physical-identity-mismatch", "physical-partial-effect",
    "durable-authority-stale", "durable-identity-conflict", "durable-not-found", "durable-invalid-operation-state",
    "durable-repository-unavailable", "durable-internal-failure"};

}  // namespace

// These overloads index without a range check, so the value must be a declared enumerator; one
// cast from an unchecked number could read outside the array. The views returned refer to the
// vocabulary's text and not to a copy.
std::string_view word(OwnerType v) { return vocab::owner_type[static_cast<std::size_t>(v)]; }
std::string_view word(ScopeKind v) { return vocab::scope_kind[static_cast<std::size_t>(v)]; }
std::string_view word(ManuscriptChannel v) { return vocab::manuscript_channel[static_cast<std::size_t>(v)]; }
std::string_view word(StepScope v) { return vocab::step_scope[static_cast<std::size_t>(v)]; }
std::string_view word(StepKind v) { return vocab::step_kind[static_cast<std::size_t>(v)]; }
std::string_view word(PlanTemplateKind v) { return vocab::plan_template_kind[static_cast<std::size_t>(v)]; }
std::string_view word(Intent v) { return vocab::intent[static_cast<std::size_t>(v)]; }

std::expected<OwnerType, std::string> decode_owner_type(std::string_view t) { return decode_in<OwnerType>(vocab::owner_type, t); }
std::expected<ScopeKind, std::string> decode_scope_kind(std::string_view t) { return decode_in<ScopeKind>(vocab::scope_kind, t); }
std::expected<ManuscriptChannel, std::string> decode_manuscript_channel(std::string_view t) {
  return decode_in<ManuscriptChannel>(vocab::manuscript_channel, t);
}
std::expected<StepScope, std::string> decode_step_scope(std::string_view t) { return decode_in<StepScope>(vocab::step_scope, t); }
std::expected<StepKind, std::string> decode_step_kind(std::string_view t) { return decode_in<StepKind>(vocab::step_kind, t); }
std::expected<PlanTemplateKind, std::string> decode_plan_template_kind(std::string_view t) {
  return decode_in<PlanTemplateKind>(vocab::plan_template_kind, t);
}
std::expected<Intent, std::string> decode_intent(std::string_view t) { return decode_in<Intent>(vocab::intent, t); }

// Passes absence on so that each caller can choose its own form for it: null in the JSON objects,
// an empty line in the root operation id.
std::optional<std::string_view> channel_word(const std::optional<ManuscriptChannel>& channel) {
  if (!channel) return std::nullopt;
  return word(*channel);
}

bool is_provisioning_identifier(std::string_view text) { return core::is_ascii_token(text, 128, "-._"); }

// Accepts only the form that the SHA-256 helpers here produce. Upper-case digits are refused,
// since hashes are compared as text and "AB" would not equal "ab".
bool is_identity_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Returns an owned string, so the result does not depend on the table. As with word, the kind must
// be a declared enumerator.
std::string provisioning_failure_kind_text(ProvisioningFailureKind kind) {
  return std::string(failure_kind_texts[static_cast<std::size_t>(kind)]);
}

}  // namespace provisioning::identity

// The words of a provisioning owner scope and the failure kinds of provisioning, as typed values.
// Each enumeration follows the order of its closed vocabulary, whose words are listed once in
// db/schema/provisioning_vocabulary.h.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace provisioning::identity {

enum class OwnerType : std::uint8_t {
  experiment, experiment_run, literature, review, result_item, finding, output_candidate, output_gap, research_output
};
enum class ScopeKind : std::uint8_t { channel, literature_aggregate, literature_child };
enum class ManuscriptChannel : std::uint8_t { primary, literature_outline, dedicated_notes };
enum class StepScope : std::uint8_t { primary, literature_aggregate, literature_outline, dedicated_notes };
enum class StepKind : std::uint8_t {
  ensure_directory, ensure_manuscript, register_folder_fileref, register_manuscript_fileref, establish_binding,
  converge_default_current, converge_owner_metadata
};
enum class PlanTemplateKind : std::uint8_t {
  managed_primary, experiment_primary, experiment_run_primary, literature_aggregate, literature_channel
};
enum class Intent : std::uint8_t { create_default, retry, repair, recover };

std::string_view word(OwnerType v);
std::string_view word(ScopeKind v);
std::string_view word(ManuscriptChannel v);
std::string_view word(StepScope v);
std::string_view word(StepKind v);
std::string_view word(PlanTemplateKind v);
std::string_view word(Intent v);

// Exact, case-sensitive decoders; any other text fails with "enum-decode-invalid".
inline constexpr std::string_view enum_decode_invalid = "enum-decode-invalid";
std::expected<OwnerType, std::string> decode_owner_type(std::string_view text);
std::expected<ScopeKind, std::string> decode_scope_kind(std::string_view text);
std::expected<ManuscriptChannel, std::string> decode_manuscript_channel(std::string_view text);
std::expected<StepScope, std::string> decode_step_scope(std::string_view text);
std::expected<StepKind, std::string> decode_step_kind(std::string_view text);
std::expected<PlanTemplateKind, std::string> decode_plan_template_kind(std::string_view text);
std::expected<Intent, std::string> decode_intent(std::string_view text);

// One provisioning owner scope. owner_id is already trimmed.
struct ProvisioningScope {
  std::string owner_id;
  ScopeKind scope_kind = ScopeKind::channel;
  std::optional<ManuscriptChannel> manuscript_channel;
  OwnerType owner_type = OwnerType::experiment;
  bool operator==(const ProvisioningScope&) const = default;
};

// The word of an optional channel, or nullopt.
std::optional<std::string_view> channel_word(const std::optional<ManuscriptChannel>& channel);

// 1 to 128 bytes, each an ASCII letter, digit, "-", "." or "_" (owner ids, operation ids, contract ids).
bool is_provisioning_identifier(std::string_view text);
// Exactly 64 characters of 0-9a-f.
bool is_identity_hash(std::string_view text);

// The twenty provisioning failure kinds, in their fixed order.
enum class ProvisioningFailureKind : std::uint8_t {
  active_claim_conflict, operation_cas_conflict, operation_invalid_input, operation_state_unavailable,
  runtime_adapter_unavailable, runtime_internal_failure, containment_blocked, reparse_blocked, wrong_type,
  mutation_condition_failed, physical_unavailable, physical_effect_indeterminate, physical_identity_mismatch,
  physical_partial_effect, durable_authority_stale, durable_identity_conflict, durable_not_found,
  durable_invalid_operation_state, durable_repository_unavailable, durable_internal_failure
};
std::string provisioning_failure_kind_text(ProvisioningFailureKind kind);

}  // namespace provisioning::identity

// The typed description of a provider prompt that the interface sends with every stream request,
// and the request itself. Reading checks keys, JSON types and presence only; value rules belong
// to material authorization and the envelope checks.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai_material/material.h"

namespace ai::streaming {

// Both members take part in the defaulted comparison, so the same document under two semantic
// versions gives two unequal identities.
struct ProviderExecutableBoundedPolicyIdentity {
  std::string document_id;
  std::uint64_t semantic_version = 0;
  bool operator==(const ProviderExecutableBoundedPolicyIdentity&) const = default;
};

// The reader demands the first six values and lets the two lists be absent, in which case they
// stay empty. The text builder puts `category` into a section title and picks some of its wording
// by `category` and `constraint_version`, so these two steer the prompt as well as describe it.
struct ProviderConstraintDescriptor {
  std::string category, lifecycle, constraint_ref;
  std::uint64_t constraint_version = 0;
  std::string shared_invariant_ref;
  std::uint64_t shared_invariant_version = 0;
  std::vector<std::string> bounded_policy_refs;
  std::vector<ProviderExecutableBoundedPolicyIdentity> executable_bounded_policies;
  bool operator==(const ProviderConstraintDescriptor&) const = default;
};

// Position gives a segment its role in the prompt text: the first is printed as the shared
// invariant, the second as the constraint category, and a third, when there are exactly three, as
// the bounded policy. The text builder looks at neither `kind` nor `category` here, so the list
// must already be in that order.
struct ProviderConstraintSemanticSegment {
  std::string kind;
  std::optional<std::string> category;
  std::string ref;
  std::uint64_t version = 0;
  std::vector<std::string> bounded_policy_refs;
  std::string text;
  bool operator==(const ProviderConstraintSemanticSegment&) const = default;
};

struct ProviderPromptHistoryMessage {
  std::string role, content;
  bool operator==(const ProviderPromptHistoryMessage&) const = default;
};

// `ordinal` ties a ref to the material with the same number. The text builder prints it as given,
// without sorting or renumbering.
struct ProviderCurrentCallAuthorizedMaterialRef {
  std::uint64_t ordinal = 0;
  std::string ref_id;
  bool operator==(const ProviderCurrentCallAuthorizedMaterialRef&) const = default;
};

// The prompt wording turns on `scope`; the counts it states are fixed words, not taken from
// `limit` and `remaining`.
struct ProviderContextRequestFollowupState {
  std::string scope;
  std::uint64_t limit = 0, remaining = 0;
  std::string state;
  bool operator==(const ProviderContextRequestFollowupState&) const = default;
};

// The two sizes are the sender's figures. Reading doesn't measure `content` against them, and the
// prompt repeats them as given.
struct ProviderOneShotLocalAttachment {
  std::string safe_leaf_name, media_type;
  std::uint64_t size_bytes = 0, content_characters = 0;
  std::string content;
  bool operator==(const ProviderOneShotLocalAttachment&) const = default;
};

// The dynamic segments are printed under the same heading as the envelope's
// `run_scoped_directive`, after it and in list order.
struct ProviderParseDynamicContextBudget {
  std::string classification;
  std::uint64_t max_characters = 0;
  std::vector<std::string> run_scoped_dynamic_segments;
  bool operator==(const ProviderParseDynamicContextBudget&) const = default;
};

struct ProviderContextRequestableRef {
  std::string ref_kind, ref_id, project_id, label;
  std::vector<std::string> allowed_contribution_kinds;
  bool operator==(const ProviderContextRequestableRef&) const = default;
};

struct ProviderContextRequestAlreadySuppliedRef {
  std::string ref_kind, ref_id, project_id, contribution_kind;
  bool operator==(const ProviderContextRequestAlreadySuppliedRef&) const = default;
};

// Its presence alone changes the prompt: beside a standard result contract it adds the context
// request as a second permitted outcome, and without one it is printed as a contract section of
// its own.
struct ProviderContextRequestResponseContract {
  std::string contract, wrapper_start, wrapper_end;
  std::vector<ProviderContextRequestableRef> requestable_refs;
  std::vector<ProviderContextRequestAlreadySuppliedRef> already_supplied_refs;
  std::vector<std::string> contribution_kinds;
  bool operator==(const ProviderContextRequestResponseContract&) const = default;
};

// `state` is read as free text; the text builder singles out `CONTEXT_ALLOWED` and words any other
// value as exhausted.
struct ProviderQuickAnalysisContextCapability {
  std::string run_id;
  std::uint64_t whole_run_budget_limit = 0, remaining = 0;
  std::string state;
  bool operator==(const ProviderQuickAnalysisContextCapability&) const = default;
};

struct ProviderStandardResultOutputSerializationContract {
  std::string response_type, markdown_fences, prose_prefix_or_suffix, multiple_top_level_objects,
      partial_or_truncated_json;
  bool operator==(const ProviderStandardResultOutputSerializationContract&) const = default;
};

// The DELETE keys live in `remove` because `delete` is a reserved word in C++.
struct ProviderStandardResultTargetExactKeysByAction {
  std::vector<std::string> create, update, remove;  // keys CREATE, UPDATE, DELETE
  bool operator==(const ProviderStandardResultTargetExactKeysByAction&) const = default;
};

struct ProviderStandardResultManuscriptEffectsContract {
  std::string payload_key;
  std::vector<std::string> allowed_parent_actions, exact_effect_keys;
  std::uint64_t maximum_effects_per_parent = 0;
  std::vector<std::string> allowed_capability_tuples;
  std::string presentation;
  bool operator==(const ProviderStandardResultManuscriptEffectsContract&) const = default;
};

struct ProviderStandardResultItemContract {
  std::vector<std::string> exact_keys;
  std::string capability_selection_rule;
  ProviderStandardResultTargetExactKeysByAction target_exact_keys_by_action;
  ProviderStandardResultManuscriptEffectsContract manuscript_effects;
  std::vector<std::string> payload_rules;
  bool operator==(const ProviderStandardResultItemContract&) const = default;
};

// `context_request_contract` is required on reading, yet it is printed only when the envelope also
// carries a context request response contract.
struct ProviderStandardResultResponseContract {
  std::string contract;
  ProviderStandardResultOutputSerializationContract output_serialization;
  ProviderStandardResultItemContract result_item_contract;
  std::vector<std::string> allowed_capability_tuples;
  std::uint64_t min_results = 0, max_results = 0;
  std::string context_request_contract;
  bool operator==(const ProviderStandardResultResponseContract&) const = default;
};

// An empty optional leaves its section or wording out of the prompt, so absence carries meaning
// and differs from a record full of defaults. `conversation_history` belongs to the envelope, but
// the text builder takes the history to print as a separate argument.
struct ProviderPromptEnvelope {
  ProviderConstraintDescriptor constraint_descriptor;
  std::vector<ProviderConstraintSemanticSegment> constraint_segments;
  std::string research_context;
  std::optional<std::string> run_scoped_directive;
  std::vector<ProviderPromptHistoryMessage> conversation_history;
  std::string user_question;
  // This default holds when the key is absent; an explicit null is an error, not a way to ask for
  // it.
  std::string output_detail_preference = "STANDARD";
  std::optional<ProviderQuickAnalysisContextCapability> quick_analysis_context_capability;
  std::optional<ProviderContextRequestFollowupState> context_request_followup_state;
  std::vector<ProviderCurrentCallAuthorizedMaterialRef> current_call_authorized_material_refs;
  std::optional<ProviderOneShotLocalAttachment> one_shot_local_attachment;
  std::optional<ProviderContextRequestResponseContract> context_request_response_contract;
  std::optional<ProviderStandardResultResponseContract> standard_result_response_contract;
  std::optional<ProviderParseDynamicContextBudget> parse_dynamic_context_budget;
  std::uint64_t final_prompt_hard_budget = 0;
  bool operator==(const ProviderPromptEnvelope&) const = default;
};

// The identifiers sit beside the envelope, not in it, so two equal envelopes may still belong to
// different call attempts.
struct AITextStreamRequest {
  ProviderPromptEnvelope prompt_envelope;
  std::vector<material::MaterialFreshnessReceipt> material_freshness_receipts;
  std::uint64_t expected_configuration_revision = 0;
  bool response_format_json_object = false;  // {"type":"json_object"} was given
  std::string request_id, conversation_id, trigger_message_id, call_attempt_id;
};

// Errors are the reader's detail, for the dispatcher's "invalid args `request` ..." text.
std::expected<ProviderPromptEnvelope, std::string> read_provider_prompt_envelope(const nlohmann::json& value);
std::expected<ProviderConstraintDescriptor, std::string> read_provider_constraint_descriptor(
    const nlohmann::json& value);
std::expected<ProviderStandardResultResponseContract, std::string> read_standard_result_response_contract(
    const nlohmann::json& value);
std::expected<AITextStreamRequest, std::string> deserialize_ai_text_stream_request(const nlohmann::json& value);

// One entry of a call attempt's recorded context sources is the constraint descriptor.
bool is_constraint_descriptor_entry(const nlohmann::json& entry);

}  // namespace ai::streaming

#include <nlohmann/json.hpp>

#include "commands/ai/chat_records.h"
#include "commands/ai/streaming/prompt_envelope.h"
#include "core/record_frame.h"

namespace ai::streaming {
namespace {

using nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

using core::RecordField;
namespace field = core::field;

// Envelope records refuse unknown keys unless they say otherwise.
Read<void> read_record(const json& value, std::string_view record, const std::vector<RecordField>& fields,
                       bool refuse_unknown = true, std::size_t min_array = 0) {
  return core::decode_record(value, record, core::RecordFamily::prompt_envelope, fields,
                             {.refuse_unknown = refuse_unknown, .min_array = min_array});
}

auto text(std::string& out) { return field::text(out); }
auto opt_text(std::optional<std::string>& out) { return field::opt_text(out); }
auto count(std::uint64_t& out) { return field::u64(out); }
auto texts(std::vector<std::string>& out) { return field::texts(out); }
template <class T, class ReadItem>
auto list(std::vector<T>& out, ReadItem read_item) {
  return field::list(out, read_item);
}
template <class T, class ReadRecord>
auto record(T& out, ReadRecord read_record_value) {
  return field::with(out, read_record_value);
}
template <class T, class ReadRecord>
auto opt_record(std::optional<T>& out, ReadRecord read_record_value) {
  return field::with(out, read_record_value);
}

template <class T>
Read<T> finish(Read<void> read, T&& value) {
  if (!read) return std::unexpected(read.error());
  return std::move(value);
}

constexpr auto R = core::Presence::required;
constexpr auto N = core::Presence::optional;  // absent or null leave the field as it is
constexpr auto D = core::Presence::defaulted;  // absent leaves the default, null is refused by the type

Read<ProviderExecutableBoundedPolicyIdentity> read_policy_identity(const json& v) {
  ProviderExecutableBoundedPolicyIdentity p;
  auto r = read_record(v, "ProviderExecutableBoundedPolicyIdentity",
                       {{"documentId", R, text(p.document_id)}, {"semanticVersion", R, count(p.semantic_version)}});
  return finish(std::move(r), std::move(p));
}

Read<ProviderConstraintSemanticSegment> read_segment(const json& v) {
  ProviderConstraintSemanticSegment s;
  auto r = read_record(v, "ProviderConstraintSemanticSegment",
                       {{"kind", R, text(s.kind)},
                        {"category", N, opt_text(s.category)},
                        {"ref", R, text(s.ref)},
                        {"version", R, count(s.version)},
                        {"boundedPolicyRefs", D, texts(s.bounded_policy_refs)},
                        {"text", R, text(s.text)}});
  return finish(std::move(r), std::move(s));
}

Read<ProviderPromptHistoryMessage> read_history_message(const json& v) {
  ProviderPromptHistoryMessage m;
  auto r = read_record(v, "ProviderPromptHistoryMessage", {{"role", R, text(m.role)}, {"content", R, text(m.content)}});
  return finish(std::move(r), std::move(m));
}

Read<ProviderCurrentCallAuthorizedMaterialRef> read_material_ref(const json& v) {
  ProviderCurrentCallAuthorizedMaterialRef m;
  auto r = read_record(v, "ProviderCurrentCallAuthorizedMaterialRef",
                       {{"ordinal", R, count(m.ordinal)}, {"refId", R, text(m.ref_id)}});
  return finish(std::move(r), std::move(m));
}

Read<ProviderContextRequestFollowupState> read_followup_state(const json& v) {
  ProviderContextRequestFollowupState s;
  auto r = read_record(v, "ProviderContextRequestFollowupState",
                       {{"scope", R, text(s.scope)},
                        {"limit", R, count(s.limit)},
                        {"remaining", R, count(s.remaining)},
                        {"state", R, text(s.state)}});
  return finish(std::move(r), std::move(s));
}

Read<ProviderOneShotLocalAttachment> read_attachment(const json& v) {
  ProviderOneShotLocalAttachment a;
  auto r = read_record(v, "ProviderOneShotLocalAttachment",
                       {{"safeLeafName", R, text(a.safe_leaf_name)},
                        {"mediaType", R, text(a.media_type)},
                        {"sizeBytes", R, count(a.size_bytes)},
                        {"contentCharacters", R, count(a.content_characters)},
                        {"content", R, text(a.content)}});
  return finish(std::move(r), std::move(a));
}

Read<ProviderParseDynamicContextBudget> read_parse_budget(const json& v) {
  ProviderParseDynamicContextBudget b;
  auto r = read_record(v, "ProviderParseDynamicContextBudget",
                       {{"classification", R, text(b.classification)},
                        {"maxCharacters", R, count(b.max_characters)},
                        {"runScopedDynamicSegments", R, texts(b.run_scoped_dynamic_segments)}});
  return finish(std::move(r), std::move(b));
}

Read<ProviderContextRequestableRef> read_requestable_ref(const json& v) {
  ProviderContextRequestableRef x;
  auto r = read_record(v, "ProviderContextRequestableRef",
                       {{"refKind", R, text(x.ref_kind)},
                        {"refId", R, text(x.ref_id)},
                        {"projectId", R, text(x.project_id)},
                        {"label", R, text(x.label)},
                        {"allowedContributionKinds", R, texts(x.allowed_contribution_kinds)}});
  return finish(std::move(r), std::move(x));
}

Read<ProviderContextRequestAlreadySuppliedRef> read_supplied_ref(const json& v) {
  ProviderContextRequestAlreadySuppliedRef x;
  auto r = read_record(v, "ProviderContextRequestAlreadySuppliedRef",
                       {{"refKind", R, text(x.ref_kind)},
                        {"refId", R, text(x.ref_id)},
                        {"projectId", R, text(x.project_id)},
                        {"contributionKind", R, text(x.contribution_kind)}});
  return finish(std::move(r), std::move(x));
}

Read<ProviderContextRequestResponseContract> read_context_request_contract(const json& v) {
  ProviderContextRequestResponseContract c;
  auto r = read_record(v, "ProviderContextRequestResponseContract",
                       {{"contract", R, text(c.contract)},
                        {"wrapperStart", R, text(c.wrapper_start)},
                        {"wrapperEnd", R, text(c.wrapper_end)},
                        {"requestableRefs", R, list(c.requestable_refs, read_requestable_ref)},
                        {"alreadySuppliedRefs", R, list(c.already_supplied_refs, read_supplied_ref)},
                        {"contributionKinds", R, texts(c.contribution_kinds)}});
  return finish(std::move(r), std::move(c));
}

Read<ProviderQuickAnalysisContextCapability> read_capability(const json& v) {
  ProviderQuickAnalysisContextCapability c;
  auto r = read_record(v, "ProviderQuickAnalysisContextCapability",
                       {{"runId", R, text(c.run_id)},
                        {"wholeRunBudgetLimit", R, count(c.whole_run_budget_limit)},
                        {"remaining", R, count(c.remaining)},
                        {"state", R, text(c.state)}});
  return finish(std::move(r), std::move(c));
}

Read<ProviderStandardResultOutputSerializationContract> read_output_serialization(const json& v) {
  ProviderStandardResultOutputSerializationContract c;
  auto r = read_record(v, "ProviderStandardResultOutputSerializationContract",
                       {{"responseType", R, text(c.response_type)},
                        {"markdownFences", R, text(c.markdown_fences)},
                        {"prosePrefixOrSuffix", R, text(c.prose_prefix_or_suffix)},
                        {"multipleTopLevelObjects", R, text(c.multiple_top_level_objects)},
                        {"partialOrTruncatedJson", R, text(c.partial_or_truncated_json)}});
  return finish(std::move(r), std::move(c));
}

Read<ProviderStandardResultTargetExactKeysByAction> read_target_keys(const json& v) {
  ProviderStandardResultTargetExactKeysByAction k;
  auto r = read_record(v, "ProviderStandardResultTargetExactKeysByAction",
                       {{"CREATE", R, texts(k.create)}, {"UPDATE", R, texts(k.update)}, {"DELETE", R, texts(k.remove)}});
  return finish(std::move(r), std::move(k));
}

Read<ProviderStandardResultManuscriptEffectsContract> read_manuscript_effects(const json& v) {
  ProviderStandardResultManuscriptEffectsContract m;
  auto r = read_record(v, "ProviderStandardResultManuscriptEffectsContract",
                       {{"payloadKey", R, text(m.payload_key)},
                        {"allowedParentActions", R, texts(m.allowed_parent_actions)},
                        {"exactEffectKeys", R, texts(m.exact_effect_keys)},
                        {"maximumEffectsPerParent", R, count(m.maximum_effects_per_parent)},
                        {"allowedCapabilityTuples", R, texts(m.allowed_capability_tuples)},
                        {"presentation", R, text(m.presentation)}});
  return finish(std::move(r), std::move(m));
}

Read<ProviderStandardResultItemContract> read_item_contract(const json& v) {
  ProviderStandardResultItemContract c;
  auto r = read_record(v, "ProviderStandardResultItemContract",
                       {{"exactKeys", R, texts(c.exact_keys)},
                        {"capabilitySelectionRule", R, text(c.capability_selection_rule)},
                        {"targetExactKeysByAction", R, record(c.target_exact_keys_by_action, read_target_keys)},
                        {"manuscriptEffects", R, record(c.manuscript_effects, read_manuscript_effects)},
                        {"payloadRules", R, texts(c.payload_rules)}});
  return finish(std::move(r), std::move(c));
}

Read<material::MaterialFreshnessReceipt> read_receipt(const json& v) {
  return material::material_freshness_receipt_from_json(v);
}

Read<bool> read_response_format(const json& v) {
  auto format = deserialize_chat_response_format_type(v);
  if (!format) return std::unexpected(format.error());
  return true;
}

}  // namespace

std::expected<ProviderConstraintDescriptor, std::string> read_provider_constraint_descriptor(const json& v) {
  ProviderConstraintDescriptor d;
  auto r = read_record(v, "ProviderConstraintDescriptor",
                       {{"category", R, text(d.category)},
                        {"lifecycle", R, text(d.lifecycle)},
                        {"constraintRef", R, text(d.constraint_ref)},
                        {"constraintVersion", R, count(d.constraint_version)},
                        {"sharedInvariantRef", R, text(d.shared_invariant_ref)},
                        {"sharedInvariantVersion", R, count(d.shared_invariant_version)},
                        {"boundedPolicyRefs", D, texts(d.bounded_policy_refs)},
                        {"executableBoundedPolicies", D, list(d.executable_bounded_policies, read_policy_identity)}},
                       true, 6);
  return finish(std::move(r), std::move(d));
}

std::expected<ProviderStandardResultResponseContract, std::string> read_standard_result_response_contract(
    const json& v) {
  ProviderStandardResultResponseContract c;
  auto r = read_record(v, "ProviderStandardResultResponseContract",
                       {{"contract", R, text(c.contract)},
                        {"outputSerialization", R, record(c.output_serialization, read_output_serialization)},
                        {"resultItemContract", R, record(c.result_item_contract, read_item_contract)},
                        {"allowedCapabilityTuples", R, texts(c.allowed_capability_tuples)},
                        {"minResults", R, count(c.min_results)},
                        {"maxResults", R, count(c.max_results)},
                        {"contextRequestContract", R, text(c.context_request_contract)}});
  return finish(std::move(r), std::move(c));
}

std::expected<ProviderPromptEnvelope, std::string> read_provider_prompt_envelope(const json& v) {
  ProviderPromptEnvelope e;
  auto r = read_record(
      v, "ProviderPromptEnvelope",
      {{"constraintDescriptor", R, record(e.constraint_descriptor, read_provider_constraint_descriptor)},
       {"constraintSegments", R, list(e.constraint_segments, read_segment)},
       {"researchContext", R, text(e.research_context)},
       {"runScopedDirective", N, opt_text(e.run_scoped_directive)},
       {"conversationHistory", R, list(e.conversation_history, read_history_message)},
       {"userQuestion", R, text(e.user_question)},
       {"outputDetailPreference", D, text(e.output_detail_preference)},
       {"quickAnalysisContextCapability", N, opt_record(e.quick_analysis_context_capability, read_capability)},
       {"contextRequestFollowupState", N, opt_record(e.context_request_followup_state, read_followup_state)},
       {"currentCallAuthorizedMaterialRefs", D, list(e.current_call_authorized_material_refs, read_material_ref)},
       {"oneShotLocalAttachment", N, opt_record(e.one_shot_local_attachment, read_attachment)},
       {"contextRequestResponseContract", N,
        opt_record(e.context_request_response_contract, read_context_request_contract)},
       {"standardResultResponseContract", N,
        opt_record(e.standard_result_response_contract, read_standard_result_response_contract)},
       {"parseDynamicContextBudget", N, opt_record(e.parse_dynamic_context_budget, read_parse_budget)},
       {"finalPromptHardBudget", R, count(e.final_prompt_hard_budget)}});
  return finish(std::move(r), std::move(e));
}

std::expected<AITextStreamRequest, std::string> deserialize_ai_text_stream_request(const json& v) {
  AITextStreamRequest q;
  auto r = read_record(v, "AITextStreamRequest",
                       {{"promptEnvelope", R, record(q.prompt_envelope, read_provider_prompt_envelope)},
                        {"materialFreshnessReceipts", D, list(q.material_freshness_receipts, read_receipt)},
                        {"expectedConfigurationRevision", R, count(q.expected_configuration_revision)},
                        {"responseFormat", N, record(q.response_format_json_object, read_response_format)},
                        {"requestId", R, text(q.request_id)},
                        {"conversationId", R, text(q.conversation_id)},
                        {"triggerMessageId", R, text(q.trigger_message_id)},
                        {"callAttemptId", R, text(q.call_attempt_id)}},
                       false);
  return finish(std::move(r), std::move(q));
}

bool is_constraint_descriptor_entry(const json& entry) {
  if (!entry.is_object()) return false;
  if (auto field = entry.find("field"); field != entry.end() && *field == "constraintDescriptor") return true;
  for (const char* key :
       {"constraintCategory", "constraintRef", "constraintVersion", "sharedInvariantRef", "sharedInvariantVersion"})
    if (entry.contains(key)) return true;
  return false;
}

}  // namespace ai::streaming

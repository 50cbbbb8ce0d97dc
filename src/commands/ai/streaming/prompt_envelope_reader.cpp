/*
 * Turns the JSON of a stream request into typed records, or into an error text. Each record has a
 * small reader that lists its keys, how strictly each must be present, and the member it fills;
 * one shared decoder does the work from that list. Readers nest through `with` and `list`, so a
 * request leads to its envelope, and the envelope to its contracts, segments and refs. The readers
 * keep no state between calls. They leave counts, ranges and permitted strings unjudged, so a
 * record that reads well may still be refused later.
 */
#include <nlohmann/json.hpp>

#include "commands/ai/chat_records.h"
#include "commands/ai/streaming/prompt_envelope.h"
#include "core/record_frame.h"

namespace ai::streaming {
namespace {

using nlohmann::json;
// Holds either the finished value or the error text, which lets a reader serve directly as the
// nested reader of another record.
template <class T>
using Read = std::expected<T, std::string>;

using core::RecordField;
namespace field = core::field;

using Fields = std::vector<RecordField>;

// Envelope records refuse unknown keys unless they say otherwise.
template <class T, class FieldsOf>
Read<T> read_as(const json& value, std::string_view record, FieldsOf fields_of, core::RecordRules rules = {true}) {
  // `fields_of` receives the record being filled and returns fields bound to its members, which is
  // why the lambdas take `auto&`; a copy there would leave the result untouched. The record family
  // is fixed here so that the readers below need to give only their own name and fields.
  return core::decode_record_as<T>(value, record, core::RecordFamily::prompt_envelope, fields_of, rules);
}

using field::list;
using field::opt_text;
using field::text;
using field::texts;
using field::u64;
using field::with;

// A missing required key is an error. For a list this means that "nothing" has to be sent as an
// empty array, not left out.
constexpr auto R = core::Presence::required;
constexpr auto N = core::Presence::optional;  // absent or null leave the field as it is
constexpr auto D = core::Presence::defaulted;  // absent leaves the default, null is refused by the type

Read<ProviderExecutableBoundedPolicyIdentity> read_policy_identity(const json& v) {
  return read_as<ProviderExecutableBoundedPolicyIdentity>(
      v, "ProviderExecutableBoundedPolicyIdentity", [](auto& p) -> Fields {
        return {{"documentId", R, text(p.document_id)}, {"semanticVersion", R, u64(p.semantic_version)}};
      });
}

// The two lenient keys differ: `category` may be absent or null and then stays empty, while
// `boundedPolicyRefs` may be absent but not null. `{"kind":..,"ref":..,"version":1,"text":..}` is
// thus a complete segment.
Read<ProviderConstraintSemanticSegment> read_segment(const json& v) {
  return read_as<ProviderConstraintSemanticSegment>(v, "ProviderConstraintSemanticSegment", [](auto& s) -> Fields {
    return {{"kind", R, text(s.kind)},
            {"category", N, opt_text(s.category)},
            {"ref", R, text(s.ref)},
            {"version", R, u64(s.version)},
            {"boundedPolicyRefs", D, texts(s.bounded_policy_refs)},
            {"text", R, text(s.text)}};
  });
}

Read<ProviderPromptHistoryMessage> read_history_message(const json& v) {
  return read_as<ProviderPromptHistoryMessage>(v, "ProviderPromptHistoryMessage", [](auto& m) -> Fields {
    return {{"role", R, text(m.role)}, {"content", R, text(m.content)}};
  });
}

Read<ProviderCurrentCallAuthorizedMaterialRef> read_material_ref(const json& v) {
  return read_as<ProviderCurrentCallAuthorizedMaterialRef>(
      v, "ProviderCurrentCallAuthorizedMaterialRef", [](auto& m) -> Fields {
        return {{"ordinal", R, u64(m.ordinal)}, {"refId", R, text(m.ref_id)}};
      });
}

Read<ProviderContextRequestFollowupState> read_followup_state(const json& v) {
  return read_as<ProviderContextRequestFollowupState>(v, "ProviderContextRequestFollowupState", [](auto& s) -> Fields {
    return {{"scope", R, text(s.scope)},
            {"limit", R, u64(s.limit)},
            {"remaining", R, u64(s.remaining)},
            {"state", R, text(s.state)}};
  });
}

Read<ProviderOneShotLocalAttachment> read_attachment(const json& v) {
  return read_as<ProviderOneShotLocalAttachment>(v, "ProviderOneShotLocalAttachment", [](auto& a) -> Fields {
    return {{"safeLeafName", R, text(a.safe_leaf_name)},
            {"mediaType", R, text(a.media_type)},
            {"sizeBytes", R, u64(a.size_bytes)},
            {"contentCharacters", R, u64(a.content_characters)},
            {"content", R, text(a.content)}};
  });
}

// The budget as a whole is optional in the envelope, but once it is given, its three keys are
// required; there is no partly filled budget.
Read<ProviderParseDynamicContextBudget> read_parse_budget(const json& v) {
  return read_as<ProviderParseDynamicContextBudget>(v, "ProviderParseDynamicContextBudget", [](auto& b) -> Fields {
    return {{"classification", R, text(b.classification)},
            {"maxCharacters", R, u64(b.max_characters)},
            {"runScopedDynamicSegments", R, texts(b.run_scoped_dynamic_segments)}};
  });
}

Read<ProviderContextRequestableRef> read_requestable_ref(const json& v) {
  return read_as<ProviderContextRequestableRef>(v, "ProviderContextRequestableRef", [](auto& x) -> Fields {
    return {{"refKind", R, text(x.ref_kind)},
            {"refId", R, text(x.ref_id)},
            {"projectId", R, text(x.project_id)},
            {"label", R, text(x.label)},
            {"allowedContributionKinds", R, texts(x.allowed_contribution_kinds)}};
  });
}

Read<ProviderContextRequestAlreadySuppliedRef> read_supplied_ref(const json& v) {
  return read_as<ProviderContextRequestAlreadySuppliedRef>(
      v, "ProviderContextRequestAlreadySuppliedRef", [](auto& x) -> Fields {
        return {{"refKind", R, text(x.ref_kind)},
                {"refId", R, text(x.ref_id)},
                {"projectId", R, text(x.project_id)},
                {"contributionKind", R, text(x.contribution_kind)}};
      });
}

// Both ref lists go element by element through their own readers, which refuse unknown keys too.
// The lists are required even when there is nothing to offer, so a contract without requestable
// refs still needs `"requestableRefs":[]`.
Read<ProviderContextRequestResponseContract> read_context_request_contract(const json& v) {
  return read_as<ProviderContextRequestResponseContract>(
      v, "ProviderContextRequestResponseContract", [](auto& c) -> Fields {
        return {{"contract", R, text(c.contract)},
                {"wrapperStart", R, text(c.wrapper_start)},
                {"wrapperEnd", R, text(c.wrapper_end)},
                {"requestableRefs", R, list(c.requestable_refs, read_requestable_ref)},
                {"alreadySuppliedRefs", R, list(c.already_supplied_refs, read_supplied_ref)},
                {"contributionKinds", R, texts(c.contribution_kinds)}};
      });
}

Read<ProviderQuickAnalysisContextCapability> read_capability(const json& v) {
  return read_as<ProviderQuickAnalysisContextCapability>(
      v, "ProviderQuickAnalysisContextCapability", [](auto& c) -> Fields {
        return {{"runId", R, text(c.run_id)},
                {"wholeRunBudgetLimit", R, u64(c.whole_run_budget_limit)},
                {"remaining", R, u64(c.remaining)},
                {"state", R, text(c.state)}};
      });
}

Read<ProviderStandardResultOutputSerializationContract> read_output_serialization(const json& v) {
  return read_as<ProviderStandardResultOutputSerializationContract>(
      v, "ProviderStandardResultOutputSerializationContract", [](auto& c) -> Fields {
        return {{"responseType", R, text(c.response_type)},
                {"markdownFences", R, text(c.markdown_fences)},
                {"prosePrefixOrSuffix", R, text(c.prose_prefix_or_suffix)},
                {"multipleTopLevelObjects", R, text(c.multiple_top_level_objects)},
                {"partialOrTruncatedJson", R, text(c.partial_or_truncated_json)}};
      });
}

// These keys are upper case, unlike the camel case of the other records, because they are action
// names. `DELETE` fills `remove`.
Read<ProviderStandardResultTargetExactKeysByAction> read_target_keys(const json& v) {
  return read_as<ProviderStandardResultTargetExactKeysByAction>(
      v, "ProviderStandardResultTargetExactKeysByAction", [](auto& k) -> Fields {
        return {{"CREATE", R, texts(k.create)}, {"UPDATE", R, texts(k.update)}, {"DELETE", R, texts(k.remove)}};
      });
}

Read<ProviderStandardResultManuscriptEffectsContract> read_manuscript_effects(const json& v) {
  return read_as<ProviderStandardResultManuscriptEffectsContract>(
      v, "ProviderStandardResultManuscriptEffectsContract", [](auto& m) -> Fields {
        return {{"payloadKey", R, text(m.payload_key)},
                {"allowedParentActions", R, texts(m.allowed_parent_actions)},
                {"exactEffectKeys", R, texts(m.exact_effect_keys)},
                {"maximumEffectsPerParent", R, u64(m.maximum_effects_per_parent)},
                {"allowedCapabilityTuples", R, texts(m.allowed_capability_tuples)},
                {"presentation", R, text(m.presentation)}};
      });
}

// The two inner records are plain members, not optionals, so they are required here and their own
// missing keys fail the whole item contract.
Read<ProviderStandardResultItemContract> read_item_contract(const json& v) {
  return read_as<ProviderStandardResultItemContract>(v, "ProviderStandardResultItemContract", [](auto& c) -> Fields {
    return {{"exactKeys", R, texts(c.exact_keys)},
            {"capabilitySelectionRule", R, text(c.capability_selection_rule)},
            {"targetExactKeysByAction", R, with(c.target_exact_keys_by_action, read_target_keys)},
            {"manuscriptEffects", R, with(c.manuscript_effects, read_manuscript_effects)},
            {"payloadRules", R, texts(c.payload_rules)}};
  });
}

// Receipts belong to the material code and are decoded by its own function, so the key rules of
// `read_as` don't apply to them. The wrapper gives that function the shape `list` expects.
Read<material::MaterialFreshnessReceipt> read_receipt(const json& v) {
  return material::material_freshness_receipt_from_json(v);
}

// Reduces the response format to a flag: the format type that was read is dropped, and only
// success counts. As the key is optional in the request, absent or null never gets this far and
// the flag stays false; a given value yields true or fails the request.
Read<bool> read_response_format(const json& v) {
  auto format = deserialize_chat_response_format_type(v);
  // The shared reader's detail goes on unchanged, since `Read<bool>` carries the same kind of
  // error text.
  if (!format) return std::unexpected(format.error());
  return true;
}

}  // namespace

// `min_array` equals the number of required fields, six, which stand first in the list; the two
// defaulted lists follow them. A new required field therefore belongs before those two and raises
// the number to seven, while a new defaulted one goes at the end and leaves it at six.
std::expected<ProviderConstraintDescriptor, std::string> read_provider_constraint_descriptor(const json& v) {
  return read_as<ProviderConstraintDescriptor>(
      v, "ProviderConstraintDescriptor",
      [](auto& d) -> Fields {
        return {{"category", R, text(d.category)},
                {"lifecycle", R, text(d.lifecycle)},
                {"constraintRef", R, text(d.constraint_ref)},
                {"constraintVersion", R, u64(d.constraint_version)},
                {"sharedInvariantRef", R, text(d.shared_invariant_ref)},
                {"sharedInvariantVersion", R, u64(d.shared_invariant_version)},
                {"boundedPolicyRefs", D, texts(d.bounded_policy_refs)},
                {"executableBoundedPolicies", D, list(d.executable_bounded_policies, read_policy_identity)}};
      },
      {.refuse_unknown = true, .min_array = 6});
}

// It stands outside the unnamed namespace because the header declares it, and the envelope reader
// below also uses it for its nested contract. Both ways in therefore apply the same key rules.
std::expected<ProviderStandardResultResponseContract, std::string> read_standard_result_response_contract(
    const json& v) {
  return read_as<ProviderStandardResultResponseContract>(
      v, "ProviderStandardResultResponseContract", [](auto& c) -> Fields {
        return {{"contract", R, text(c.contract)},
                {"outputSerialization", R, with(c.output_serialization, read_output_serialization)},
                {"resultItemContract", R, with(c.result_item_contract, read_item_contract)},
                {"allowedCapabilityTuples", R, texts(c.allowed_capability_tuples)},
                {"minResults", R, u64(c.min_results)},
                {"maxResults", R, u64(c.max_results)},
                {"contextRequestContract", R, text(c.context_request_contract)}};
      });
}

// Optional sections accept absent and null alike and stay empty, whereas `outputDetailPreference`
// and `currentCallAuthorizedMaterialRefs` may only be absent. `constraintSegments` must be
// present, but its length isn't checked: an empty array reads successfully, although the text
// builder needs at least two segments. Callers have to settle that before assembling. The same
// holds for `finalPromptHardBudget`, where any number that fits the type is taken as sent.
std::expected<ProviderPromptEnvelope, std::string> read_provider_prompt_envelope(const json& v) {
  return read_as<ProviderPromptEnvelope>(v, "ProviderPromptEnvelope", [](auto& e) -> Fields {
    return {
        {"constraintDescriptor", R, with(e.constraint_descriptor, read_provider_constraint_descriptor)},
        {"constraintSegments", R, list(e.constraint_segments, read_segment)},
        {"researchContext", R, text(e.research_context)},
        {"runScopedDirective", N, opt_text(e.run_scoped_directive)},
        {"conversationHistory", R, list(e.conversation_history, read_history_message)},
        {"userQuestion", R, text(e.user_question)},
        {"outputDetailPreference", D, text(e.output_detail_preference)},
        {"quickAnalysisContextCapability", N, with(e.quick_analysis_context_capability, read_capability)},
        {"contextRequestFollowupState", N, with(e.context_request_followup_state, read_followup_state)},
        {"currentCallAuthorizedMaterialRefs", D, list(e.current_call_authorized_material_refs, read_material_ref)},
        {"oneShotLocalAttachment", N, with(e.one_shot_local_attachment, read_attachment)},
        {"contextRequestResponseContract", N, with(e.context_request_response_contract, read_context_request_contract)},
        {"standardResultResponseContract", N,
         with(e.standard_result_response_contract, read_standard_result_response_contract)},
        {"parseDynamicContextBudget", N, with(e.parse_dynamic_context_budget, read_parse_budget)},
        {"finalPromptHardBudget", R, u64(e.final_prompt_hard_budget)}};
  });
}

// The request itself tolerates unknown keys, but that leniency isn't handed down: an extra key
// beside `promptEnvelope` is accepted, and the same key inside it is refused. Absent
// `materialFreshnessReceipts` give an empty list. The identifiers need only be strings at this
// point, so an empty one still reads.
std::expected<AITextStreamRequest, std::string> deserialize_ai_text_stream_request(const json& v) {
  return read_as<AITextStreamRequest>(
      v, "AITextStreamRequest",
      [](auto& q) -> Fields {
        return {{"promptEnvelope", R, with(q.prompt_envelope, read_provider_prompt_envelope)},
                {"materialFreshnessReceipts", D, list(q.material_freshness_receipts, read_receipt)},
                {"expectedConfigurationRevision", R, u64(q.expected_configuration_revision)},
                {"responseFormat", N, with(q.response_format_json_object, read_response_format)},
                {"requestId", R, text(q.request_id)},
                {"conversationId", R, text(q.conversation_id)},
                {"triggerMessageId", R, text(q.trigger_message_id)},
                {"callAttemptId", R, text(q.call_attempt_id)}};
      },
      {.refuse_unknown = false});
}

// Recognizes the entry in two ways, by its `field` name or by any one of the descriptor's telltale
// keys. It is a test of kind and not of validity: `{"constraintVersion":null}` counts as a
// descriptor entry although `read_provider_constraint_descriptor` would refuse it.
bool is_constraint_descriptor_entry(const json& entry) {
  if (!entry.is_object()) return false;
  // A `field` that isn't a string compares unequal instead of failing. A different name doesn't
  // end the search either: `{"field":"other","constraintRef":"x"}` is still recognized by the key
  // scan that follows.
  if (auto field = entry.find("field"); field != entry.end() && *field == "constraintDescriptor") return true;
  for (const char* key :
       {"constraintCategory", "constraintRef", "constraintVersion", "sharedInvariantRef", "sharedInvariantVersion"})
    if (entry.contains(key)) return true;
  return false;
}

}  // namespace ai::streaming

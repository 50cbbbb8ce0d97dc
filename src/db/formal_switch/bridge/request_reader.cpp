/*
 * Turns a bridge request in JSON into one typed request, or into the text that says why it was
 * refused. The request may be an object with an "action" key or an array that starts with the
 * action name. The entry function at the end settles the shape and the name, turns the name into
 * its index in action_names, and hands that index with the fields to action_fields, which picks
 * the record to decode. Larger actions nest further readers, such as begin_input and
 * cleanup_input, as callbacks. No state is kept between calls.
 */
#include "db/formal_switch/bridge/request_reader.h"

#include <nlohmann/json.hpp>

#include "core/record_frame.h"

namespace db::formal_switch {
namespace {

using core::Presence;
using core::RecordField;
using nlohmann::json;
namespace field = core::field;
template <class T>
using Read = std::expected<T, std::string>;

// The index of a name here is the number action_fields switches on, from 0 for inspectLegacyDrain
// to 7 for cancelPrepared, so moving or inserting a name means renumbering the cases. The order
// also shows in the refusal text for an unknown action.
constexpr std::string_view action_names[] = {"inspectLegacyDrain", "begin",          "continue",
                                             "resolveActivation",  "cleanupTarget",  "listRecoveries",
                                             "discoverRecoveries", "cancelPrepared"};

// Each caller's lambda is given the record being filled and returns the list that ties wire names
// to its members.
template <class T, class Fields>
Read<T> record(const json& v, std::string_view name, Fields fields_of) {
  return core::decode_record_as<T>(v, name, core::RecordFamily::standard, fields_of);
}

// The runtime evidence fields, which the activation input opens with as well.
template <class In>
std::vector<RecordField> runtime_fields(In& in) {
  // An array carries no names, so in the positional form a field is known by its place in such a
  // list. Reordering the entries would change which element lands in which member, for the
  // activation input as well.
  return {{"actualRuntimeHandle", Presence::required, field::text(in.actual_runtime_handle)},
          {"runtimeGeneration", Presence::required, field::u64(in.runtime_generation)},
          {"runtimeConsumerId", Presence::required, field::text(in.runtime_consumer_id)},
          {"logicalIdentity", Presence::required, field::text(in.logical_identity)},
          {"fileRefId", Presence::required, field::text(in.file_ref_id)}};
}

Read<ReferenceOwnerRuntimeEvidenceInput> runtime_evidence(const json& v) {
  return record<ReferenceOwnerRuntimeEvidenceInput>(v, "ReferenceOwnerRuntimeEvidenceInput",
                                                    [](auto& in) { return runtime_fields(in); });
}

Read<ReferenceOwnerReplacementInput> replacement(const json& v) {
  // The value may be left out but the stableKey may not, so a request can name a key that has no
  // text.
  return record<ReferenceOwnerReplacementInput>(v, "ReferenceOwnerReplacementInput", [](auto& in) {
    return std::vector<RecordField>{{"stableKey", Presence::required, field::text(in.stable_key)},
                                    {"value", Presence::optional, field::opt_text(in.value)}};
  });
}

Read<ReferenceOwnerBeginInput> begin_input(const json& v) {
  // Each element of replacements goes through the replacement reader. The two runtimes share one
  // reader and differ just in the member they fill, so a change to runtime_fields alters both.
  return record<ReferenceOwnerBeginInput>(v, "ReferenceOwnerBeginInput", [](auto& in) {
    return std::vector<RecordField>{
        {"ownerType", Presence::required, field::text(in.owner_type)},
        {"ownerId", Presence::required, field::text(in.owner_id)},
        {"manuscriptChannel", Presence::required, field::text(in.manuscript_channel)},
        {"ownerSubtype", Presence::optional, field::opt_text(in.owner_subtype)},
        {"expectedStructuredRevision", Presence::optional, field::opt_i64(in.expected_structured_revision)},
        {"expectedDescriptorIdentity", Presence::optional, field::opt_text(in.expected_descriptor_identity)},
        {"expectedLifecycleEvidence", Presence::optional, field::opt_text(in.expected_lifecycle_evidence)},
        {"operationId", Presence::required, field::text(in.operation_id)},
        {"occurredAt", Presence::required, field::text(in.occurred_at)},
        {"occurredAtEpochMs", Presence::required, field::i64(in.occurred_at_epoch_ms)},
        {"oldCurrentFileRefId", Presence::required, field::text(in.old_current_file_ref_id)},
        {"defaultFileRefId", Presence::required, field::text(in.default_file_ref_id)},
        {"targetFileRefId", Presence::required, field::text(in.target_file_ref_id)},
        {"oldCurrentPhysicalRevision", Presence::required, field::text(in.old_current_physical_revision)},
        {"targetPhysicalRevision", Presence::required, field::text(in.target_physical_revision)},
        {"expectedOldCurrentPostText", Presence::required, field::text(in.expected_old_current_post_text)},
        {"replacements", Presence::required, field::list(in.replacements, replacement)},
        {"previewSnapshotIdentity", Presence::required, field::text(in.preview_snapshot_identity)},
        {"currentRuntime", Presence::required, field::with(in.current_runtime, runtime_evidence)},
        {"targetRuntime", Presence::required, field::with(in.target_runtime, runtime_evidence)}};
  });
}

Read<ReferenceOwnerActivationInput> activation_input(const json& v) {
  return record<ReferenceOwnerActivationInput>(v, "ReferenceOwnerActivationInput", [](auto& in) {
    // The runtime fields lie flat beside the activation's own, not in a nested object. They go in
    // first, so in the positional form elements one to five are runtime evidence and exactActive
    // is the sixth.
    std::vector<RecordField> fields = runtime_fields(in);
    fields.insert(
        fields.end(),
        {{"exactActive", Presence::required, field::boolean(in.exact_active)},
         {"authoritativePhysicalRevision", Presence::required, field::text(in.authoritative_physical_revision)},
         {"authoritativeRawByteLength", Presence::required, field::u64(in.authoritative_raw_byte_length)}});
    return fields;
  });
}

Read<ReferenceOwnerTargetCleanupSpanInput> cleanup_span(const json& v) {
  // This settles the shape alone. Whether the spans are in order, inside the file and equal to the
  // backend's scan is decided later, in cleanup_target_action.
  return record<ReferenceOwnerTargetCleanupSpanInput>(v, "ReferenceOwnerTargetCleanupSpanInput", [](auto& in) {
    return std::vector<RecordField>{{"lineStartByte", Presence::required, field::u64(in.line_start_byte)},
                                    {"ownedEndByte", Presence::required, field::u64(in.owned_end_byte)},
                                    {"markerKind", Presence::required, field::text(in.marker_kind)}};
  });
}

Read<ReferenceOwnerTargetCleanupInput> cleanup_input(const json& v) {
  // These are the caller's expectations about the file before and after clean-up. They are taken
  // as given here and compared with the stored candidate and the real bytes when the action runs.
  return record<ReferenceOwnerTargetCleanupInput>(v, "ReferenceOwnerTargetCleanupInput", [](auto& in) {
    return std::vector<RecordField>{
        {"expectedRevision", Presence::required, field::text(in.expected_revision)},
        {"expectedPreByteLength", Presence::required, field::u64(in.expected_pre_byte_length)},
        {"expectedPostText", Presence::required, field::text(in.expected_post_text)},
        {"exactMarkerSpans", Presence::required, field::list(in.exact_marker_spans, cleanup_span)}};
  });
}

// The fields of one action, from the request object (its other keys ignored) or the positional rest.
Read<ReferenceOwnerFormalSwitchBridgeRequest> action_fields(std::size_t action, const json& fields) {
  namespace b = bridge_request;
  // The labels are indexes into action_names. 0 and 6 have no label because their requests carry
  // no fields; they drop to the code after the switch.
  switch (action) {
    case 1:
      // Begin wraps its whole record under one "input" field, so the positional form is the action
      // name followed by a single element, not by the twenty fields themselves.
      return record<b::Begin>(fields, "Begin", [](auto& in) {
        return std::vector<RecordField>{{"input", Presence::required, field::with(in.input, begin_input)}};
      });
    case 2:
      return record<b::Continue>(fields, "Continue", [](auto& in) {
        return std::vector<RecordField>{{"operationId", Presence::required, field::text(in.operation_id)},
                                        {"occurredAt", Presence::required, field::text(in.occurred_at)},
                                        {"occurredAtEpochMs", Presence::required, field::i64(in.occurred_at_epoch_ms)}};
      });
    case 3:
      return record<b::ResolveActivation>(fields, "ResolveActivation", [](auto& in) {
        return std::vector<RecordField>{{"operationId", Presence::required, field::text(in.operation_id)},
                                        {"activation", Presence::required, field::with(in.activation, activation_input)},
                                        {"occurredAtEpochMs", Presence::required, field::i64(in.occurred_at_epoch_ms)}};
      });
    case 4:
      return record<b::CleanupTarget>(fields, "CleanupTarget", [](auto& in) {
        return std::vector<RecordField>{{"operationId", Presence::required, field::text(in.operation_id)},
                                        {"cleanup", Presence::required, field::with(in.cleanup, cleanup_input)}};
      });
    case 5:
      return record<b::ListRecoveries>(fields, "ListRecoveries", [](auto& in) {
        return std::vector<RecordField>{{"ownerType", Presence::required, field::text(in.owner_type)},
                                        {"ownerId", Presence::required, field::text(in.owner_id)},
                                        {"manuscriptChannel", Presence::required, field::text(in.manuscript_channel)},
                                        {"ownerSubtype", Presence::optional, field::opt_text(in.owner_subtype)}};
      });
    case 7:
      return record<b::CancelPrepared>(fields, "CancelPrepared", [](auto& in) {
        return std::vector<RecordField>{{"operationId", Presence::required, field::text(in.operation_id)},
                                        {"occurredAtEpochMs", Presence::required, field::i64(in.occurred_at_epoch_ms)}};
      });
    default: break;
  }
  // One is added back for the action name, which the caller cut off: ["inspectLegacyDrain", 5, 6]
  // arrives as two elements and is reported as invalid length 3. An object gets no such test, so
  // its extra keys pass.
  if (fields.is_array() && !fields.empty())
    return std::unexpected("invalid length " + std::to_string(fields.size() + 1) + ", expected 1 element in tuple");
  // Unknown names are stopped by the caller and 1 to 5 and 7 have returned above, so an index
  // other than 0 must be 6, discoverRecoveries.
  if (action == 0) return b::InspectLegacyDrain{};
  return b::DiscoverRecoveries{};
}

}  // namespace

// Checks run in a fixed order: shape, presence of the action, its type, its name, then the fields.
// The first problem found is the one reported.
std::expected<ReferenceOwnerFormalSwitchBridgeRequest, std::string> read_formal_switch_bridge_request(const json& value) {
  if (!value.is_object() && !value.is_array())
    return std::unexpected(core::invalid_type(value, "internally tagged enum ReferenceOwnerFormalSwitchBridgeRequest"));
  // Stays null both for an object without "action" and for an empty array, so the two share one
  // refusal. Otherwise it points into value itself, not to a copy.
  const json* name = nullptr;
  if (value.is_object()) {
    auto it = value.find("action");
    if (it != value.end()) name = &*it;
  } else if (!value.empty()) {
    name = &value[0];
  }
  if (name == nullptr) return std::unexpected("missing field `action`");
  if (!name->is_string()) return std::unexpected(core::invalid_type(*name, "variant identifier"));
  const auto& text = name->get_ref<const std::string&>();
  // The array's size, 8, stands for not found, since valid indexes end at 7. The comparison is
  // exact, so "Begin" does not match "begin".
  std::size_t action = std::size(action_names);
  for (std::size_t i = 0; i < std::size(action_names); ++i)
    if (action_names[i] == text) action = i;
  if (action == std::size(action_names)) {
    std::string expected;
    // The separator is added from the second name on, because expected is empty just for the
    // first.
    for (auto n : action_names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
    return std::unexpected("unknown variant `" + text + "`, expected one of " + expected);
  }
  if (value.is_object()) return action_fields(action, value);
  // Copies the elements after the name into a new array. A name was found, so there is at least
  // one element and begin() + 1 is valid. A lone name gives an empty array, which is what the
  // actions without fields accept.
  return action_fields(action, json(value.begin() + 1, value.end()));
}

}  // namespace db::formal_switch

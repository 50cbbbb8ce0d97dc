#include "db/formal_switch/bridge/request_reader.h"

#include <nlohmann/json.hpp>

#include "core/record_reader.h"

namespace db::formal_switch {
namespace {

using core::RecordReader;
using nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

constexpr std::string_view action_names[] = {"inspectLegacyDrain", "begin",          "continue",
                                             "resolveActivation",  "cleanupTarget",  "listRecoveries",
                                             "discoverRecoveries", "cancelPrepared"};

#define TRY(target, expr)                                  \
  do {                                                     \
    auto tried_ = (expr);                                  \
    if (!tried_) return std::unexpected(tried_.error());   \
    target = std::move(*tried_);                           \
  } while (0)

Read<ReferenceOwnerRuntimeEvidenceInput> runtime_evidence(const json& v) {
  auto r = RecordReader::open(v, "ReferenceOwnerRuntimeEvidenceInput",
                              {"actualRuntimeHandle", "runtimeGeneration", "runtimeConsumerId", "logicalIdentity",
                               "fileRefId"});
  if (!r) return std::unexpected(r.error());
  ReferenceOwnerRuntimeEvidenceInput out;
  TRY(out.actual_runtime_handle, r->text(0));
  TRY(out.runtime_generation, r->u64(1));
  TRY(out.runtime_consumer_id, r->text(2));
  TRY(out.logical_identity, r->text(3));
  TRY(out.file_ref_id, r->text(4));
  return out;
}

Read<ReferenceOwnerReplacementInput> replacement(const json& v) {
  auto r = RecordReader::open(v, "ReferenceOwnerReplacementInput", {"stableKey", "value"});
  if (!r) return std::unexpected(r.error());
  ReferenceOwnerReplacementInput out;
  TRY(out.stable_key, r->text(0));
  TRY(out.value, r->opt_text(1));
  return out;
}

template <class T, class F>
Read<std::vector<T>> list(const RecordReader& r, std::size_t i, F read_one) {
  const json* v = r.field(i);
  if (v == nullptr) return std::unexpected(r.missing(i));
  if (!v->is_array()) return std::unexpected(core::invalid_type(*v, "a sequence"));
  std::vector<T> out;
  for (const auto& item : *v) {
    auto one = read_one(item);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

template <class F>
auto nested(const RecordReader& r, std::size_t i, F read_one) -> decltype(read_one(json())) {
  const json* v = r.field(i);
  if (v == nullptr) return std::unexpected(r.missing(i));
  return read_one(*v);
}

Read<ReferenceOwnerBeginInput> begin_input(const json& v) {
  auto r = RecordReader::open(
      v, "ReferenceOwnerBeginInput",
      {"ownerType", "ownerId", "manuscriptChannel", "ownerSubtype", "expectedStructuredRevision",
       "expectedDescriptorIdentity", "expectedLifecycleEvidence", "operationId", "occurredAt", "occurredAtEpochMs",
       "oldCurrentFileRefId", "defaultFileRefId", "targetFileRefId", "oldCurrentPhysicalRevision",
       "targetPhysicalRevision", "expectedOldCurrentPostText", "replacements", "previewSnapshotIdentity",
       "currentRuntime", "targetRuntime"});
  if (!r) return std::unexpected(r.error());
  ReferenceOwnerBeginInput in;
  TRY(in.owner_type, r->text(0));
  TRY(in.owner_id, r->text(1));
  TRY(in.manuscript_channel, r->text(2));
  TRY(in.owner_subtype, r->opt_text(3));
  TRY(in.expected_structured_revision, r->opt_i64(4));
  TRY(in.expected_descriptor_identity, r->opt_text(5));
  TRY(in.expected_lifecycle_evidence, r->opt_text(6));
  TRY(in.operation_id, r->text(7));
  TRY(in.occurred_at, r->text(8));
  TRY(in.occurred_at_epoch_ms, r->i64(9));
  TRY(in.old_current_file_ref_id, r->text(10));
  TRY(in.default_file_ref_id, r->text(11));
  TRY(in.target_file_ref_id, r->text(12));
  TRY(in.old_current_physical_revision, r->text(13));
  TRY(in.target_physical_revision, r->text(14));
  TRY(in.expected_old_current_post_text, r->text(15));
  TRY(in.replacements, list<ReferenceOwnerReplacementInput>(*r, 16, replacement));
  TRY(in.preview_snapshot_identity, r->text(17));
  TRY(in.current_runtime, nested(*r, 18, runtime_evidence));
  TRY(in.target_runtime, nested(*r, 19, runtime_evidence));
  return in;
}

Read<ReferenceOwnerActivationInput> activation_input(const json& v) {
  auto r = RecordReader::open(v, "ReferenceOwnerActivationInput",
                              {"actualRuntimeHandle", "runtimeGeneration", "runtimeConsumerId", "logicalIdentity",
                               "fileRefId", "exactActive", "authoritativePhysicalRevision",
                               "authoritativeRawByteLength"});
  if (!r) return std::unexpected(r.error());
  ReferenceOwnerActivationInput in;
  TRY(in.actual_runtime_handle, r->text(0));
  TRY(in.runtime_generation, r->u64(1));
  TRY(in.runtime_consumer_id, r->text(2));
  TRY(in.logical_identity, r->text(3));
  TRY(in.file_ref_id, r->text(4));
  TRY(in.exact_active, r->boolean(5));
  TRY(in.authoritative_physical_revision, r->text(6));
  TRY(in.authoritative_raw_byte_length, r->u64(7));
  return in;
}

Read<ReferenceOwnerTargetCleanupSpanInput> cleanup_span(const json& v) {
  auto r = RecordReader::open(v, "ReferenceOwnerTargetCleanupSpanInput", {"lineStartByte", "ownedEndByte", "markerKind"});
  if (!r) return std::unexpected(r.error());
  ReferenceOwnerTargetCleanupSpanInput in;
  TRY(in.line_start_byte, r->u64(0));
  TRY(in.owned_end_byte, r->u64(1));
  TRY(in.marker_kind, r->text(2));
  return in;
}

Read<ReferenceOwnerTargetCleanupInput> cleanup_input(const json& v) {
  auto r = RecordReader::open(v, "ReferenceOwnerTargetCleanupInput",
                              {"expectedRevision", "expectedPreByteLength", "expectedPostText", "exactMarkerSpans"});
  if (!r) return std::unexpected(r.error());
  ReferenceOwnerTargetCleanupInput in;
  TRY(in.expected_revision, r->text(0));
  TRY(in.expected_pre_byte_length, r->u64(1));
  TRY(in.expected_post_text, r->text(2));
  TRY(in.exact_marker_spans, list<ReferenceOwnerTargetCleanupSpanInput>(*r, 3, cleanup_span));
  return in;
}

// The fields of one action, read from an object (other keys ignored) or from the positional rest.
Read<ReferenceOwnerFormalSwitchBridgeRequest> action_fields(std::size_t action, const json& fields) {
  namespace b = bridge_request;
  auto open = [&](std::string_view record, std::initializer_list<std::string_view> names) {
    return RecordReader::open(fields, record, names);
  };
  switch (action) {
    case 1: {
      auto r = open("Begin", {"input"});
      if (!r) return std::unexpected(r.error());
      b::Begin out;
      TRY(out.input, nested(*r, 0, begin_input));
      return out;
    }
    case 2: {
      auto r = open("Continue", {"operationId", "occurredAt", "occurredAtEpochMs"});
      if (!r) return std::unexpected(r.error());
      b::Continue out;
      TRY(out.operation_id, r->text(0));
      TRY(out.occurred_at, r->text(1));
      TRY(out.occurred_at_epoch_ms, r->i64(2));
      return out;
    }
    case 3: {
      auto r = open("ResolveActivation", {"operationId", "activation", "occurredAtEpochMs"});
      if (!r) return std::unexpected(r.error());
      b::ResolveActivation out;
      TRY(out.operation_id, r->text(0));
      TRY(out.activation, nested(*r, 1, activation_input));
      TRY(out.occurred_at_epoch_ms, r->i64(2));
      return out;
    }
    case 4: {
      auto r = open("CleanupTarget", {"operationId", "cleanup"});
      if (!r) return std::unexpected(r.error());
      b::CleanupTarget out;
      TRY(out.operation_id, r->text(0));
      TRY(out.cleanup, nested(*r, 1, cleanup_input));
      return out;
    }
    case 5: {
      auto r = open("ListRecoveries", {"ownerType", "ownerId", "manuscriptChannel", "ownerSubtype"});
      if (!r) return std::unexpected(r.error());
      b::ListRecoveries out;
      TRY(out.owner_type, r->text(0));
      TRY(out.owner_id, r->text(1));
      TRY(out.manuscript_channel, r->text(2));
      TRY(out.owner_subtype, r->opt_text(3));
      return out;
    }
    case 7: {
      auto r = open("CancelPrepared", {"operationId", "occurredAtEpochMs"});
      if (!r) return std::unexpected(r.error());
      b::CancelPrepared out;
      TRY(out.operation_id, r->text(0));
      TRY(out.occurred_at_epoch_ms, r->i64(1));
      return out;
    }
    default: break;
  }
  if (fields.is_array() && !fields.empty())
    return std::unexpected("invalid length " + std::to_string(fields.size() + 1) + ", expected 1 element in tuple");
  if (action == 0) return b::InspectLegacyDrain{};
  return b::DiscoverRecoveries{};
}

#undef TRY

}  // namespace

std::expected<ReferenceOwnerFormalSwitchBridgeRequest, std::string> read_formal_switch_bridge_request(const json& value) {
  if (!value.is_object() && !value.is_array())
    return std::unexpected(core::invalid_type(value, "internally tagged enum ReferenceOwnerFormalSwitchBridgeRequest"));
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
  std::size_t action = std::size(action_names);
  for (std::size_t i = 0; i < std::size(action_names); ++i)
    if (action_names[i] == text) action = i;
  if (action == std::size(action_names)) {
    std::string expected;
    for (auto n : action_names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
    return std::unexpected("unknown variant `" + text + "`, expected one of " + expected);
  }
  if (value.is_object()) return action_fields(action, value);
  return action_fields(action, json(value.begin() + 1, value.end()));
}

}  // namespace db::formal_switch

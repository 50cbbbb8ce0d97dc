/*
 * Turns the JSON under `input` into the typed begin and finish records. Each reader hands decode a
 * table of fields bound to the members of the record being filled, and the smaller readers serve
 * the list elements and nested objects of the larger ones. The order of a table is part of the
 * format: a record may also come as an array, whose values are matched by position.
 */
#include "provisioning/mainline_input.h"

#include <nlohmann/json.hpp>

#include "core/record_frame.h"

namespace provisioning {
namespace {

using core::RecordField;
namespace field = core::field;
// The key must be present; D below marks members that may be left out.
constexpr auto R = core::Presence::required;
// Optional members of these records read null as none, or refuse it where the type has no none.
constexpr auto D = core::Presence::defaulted;

// Fixes the record family for this file. fields_of receives the record under construction and
// returns its table, so the table must refer to that object and not to a copy.
template <class T, class Fields>
std::expected<T, std::string> decode(const nlohmann::json& value, std::string_view record, Fields fields_of) {
  return core::decode_record_as<T>(value, record, core::RecordFamily::provisioning, fields_of);
}

std::expected<MainlineExpectedManuscriptPath, std::string> read_expected_path(const nlohmann::json& value) {
  return decode<MainlineExpectedManuscriptPath>(
      value, "MainlineExpectedManuscriptPath", [](MainlineExpectedManuscriptPath& out) {
        return std::vector<RecordField>{{"manuscriptChannel", R, field::text(out.manuscript_channel)},
                                        {"path", R, field::text(out.path)}};
      });
}

// Kind, scope and effect stay plain text here; verify_mainline_observed_steps judges them, so an
// unknown word passes this reader.
std::expected<MainlineObservedStepInput, std::string> read_step(const nlohmann::json& value) {
  return decode<MainlineObservedStepInput>(value, "MainlineObservedStepInput", [](MainlineObservedStepInput& out) {
    return std::vector<RecordField>{{"stepKind", R, field::text(out.step_kind)},
                                    {"stepScope", R, field::text(out.step_scope)},
                                    {"effectOutcome", R, field::text(out.effect_outcome)},
                                    {"observedIdentityHash", R, field::text(out.observed_identity_hash)},
                                    {"resourceRecordId", D, field::opt_text(out.resource_record_id)},
                                    {"readbackPath", D, field::opt_text(out.readback_path)}};
  });
}

// The sequence test comes first so that another JSON type gets this wording; the lease module then
// reads the elements.
std::expected<std::vector<authorities::AuthorityLeaseRequest>, std::string> read_requests(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(core::invalid_type(v, "a sequence", core::TypeWording::serde));
  return authorities::deserialize_authority_lease_requests(v);
}

std::expected<MainlineAuthorityInput, std::string> read_authority(const nlohmann::json& value) {
  return decode<MainlineAuthorityInput>(value, "MainlineAuthorityInput", [](MainlineAuthorityInput& out) {
    return std::vector<RecordField>{{"token", R, field::text(out.token)},
                                    {"requests", R, field::with(out.requests, read_requests)}};
  });
}

// Begin and finish both end with the managed entry's expected place and the lease held on it.
template <class Input>
std::vector<RecordField> with_target_fields(std::vector<RecordField> fields, Input& out) {
  // Appended after the command's own fields, so these three take the last places when the record
  // is given as an array; a new field in the caller's list shifts them.
  fields.push_back({"expectedDirectoryPath", R, field::text(out.expected_directory_path)});
  fields.push_back({"expectedManuscriptPaths", R, field::list(out.expected_manuscript_paths, read_expected_path)});
  fields.push_back({"authority", R, field::with(out.authority, read_authority)});
  return fields;
}

}  // namespace

std::expected<MainlineBeginInput, std::string> read_mainline_begin_input(const nlohmann::json& value) {
  return decode<MainlineBeginInput>(value, "MainlineBeginInput", [](MainlineBeginInput& out) {
    return with_target_fields({
        {"ownerType", R, field::text(out.owner_type)},
        {"ownerId", R, field::text(out.owner_id)},
        {"scopeKind", R, field::text(out.scope_kind)},
        {"manuscriptChannel", D, field::opt_text(out.manuscript_channel)},
        {"canonicalResourceIdentityHash", R, field::text(out.canonical_resource_identity_hash)},
        {"canonicalPlacementIdentityHash", R, field::text(out.canonical_placement_identity_hash)},
        {"parentSharedIdentityHash", D, field::opt_text(out.parent_shared_identity_hash)}},
        out);
  });
}

std::expected<MainlineFinishInput, std::string> read_mainline_finish_input(const nlohmann::json& value) {
  // Positionally, effectOutcomeUnknown is false when the array ends before it; so a short array
  // is measured up to the first value without a default (two values and three both give 3).
  if (value.is_array() && value.size() == 2) {
    // The array ["op1", true] becomes ["op1", true, false] and is read by a second call; with
    // three values it no longer meets the condition, so the recursion ends there.
    nlohmann::json padded = value;
    padded.push_back(false);
    return read_mainline_finish_input(padded);
  }
  return decode<MainlineFinishInput>(value, "MainlineFinishInput", [](MainlineFinishInput& out) {
    return with_target_fields({
        {"operationId", R, field::text(out.operation_id)},
        {"ready", R, field::boolean(out.ready)},
        {"effectOutcomeUnknown", D, field::boolean(out.effect_outcome_unknown)},
        {"causeCode", D, field::opt_text(out.cause_code)},
        {"steps", R, field::list(out.steps, read_step)}},
        out);
  });
}

}  // namespace provisioning

/*
 * Builds, decodes and checks the caller's picture of an operation row. A record is projected onto
 * an expectation, either directly or by way of JSON, and that expectation is later compared group
 * by group with the row read back. The comparison stops at the first difference, so the order of
 * the groups decides which code the caller sees.
 */
#include "db/save_as/create/record/expectation.h"

#include <tuple>

#include "core/record_frame.h"
#include "db/save_as/create/record/record_json.h"
#include "db/save_as/create/record/row.h"

namespace db::save_as {
namespace {

namespace field = core::field;
using core::RecordField;

// Shared shape of the mismatch rejections below. `expected` and `actual` are filled only for the
// revision, the fence and the composite state; identity and token mismatches name the group
// without giving the values.
SaveAsAuthorityRejection conflict(std::string_view code, std::string_view field_class, std::string_view reason,
                                  std::optional<std::string> expected = std::nullopt,
                                  std::optional<std::string> actual = std::nullopt) {
  return build_save_as_rejection("conflict", code, reason, field_class, std::move(expected), std::move(actual),
                                 false);
}

std::expected<SaveAsOperationIdentityExpectation, std::string> deserialize_identity(const nlohmann::json& value) {
  return decode_input<SaveAsOperationIdentityExpectation>(
      value, "SaveAsOperationIdentityExpectation",
      [](SaveAsOperationIdentityExpectation& x) { return core::bound_fields<SaveAsFieldBind>(x, identity_fields); });
}

}  // namespace

// The cast to the base copies just the identity part of the record, so a field added to
// SaveAsOperationIdentity is carried along and compared without a change here.
SaveAsOperationIdentityExpectation build_save_as_identity_expectation(const SaveAsOperationRecord& r) {
  return static_cast<const SaveAsOperationIdentity&>(r);
}

// Positional initialisation: the order must follow the members of SaveAsOperationExpectation.
// Neighbours of the same type, such as the two commit states, would compile just as well if
// swapped.
SaveAsOperationExpectation build_save_as_operation_expectation(const SaveAsOperationRecord& r) {
  return {r.revision,         r.commit_fence_revision,   r.stage,
          r.d1_commit_state,  r.d2_commit_state,         r.reconciliation_state,
          r.claim_token,      r.claim_revision,          r.claim_process_generation,
          r.observation_generation, r.observation_revision, build_save_as_identity_expectation(r)};
}

std::string format_save_as_composite_state(const SaveAsOperationExpectation& e) {
  return format_save_as_composite_state(e.stage, e.d1_commit_state, e.d2_commit_state, e.reconciliation_state,
                                        e.revision);
}

// Runs from the most basic difference to the most volatile: identity, revision, fence, states,
// then tokens. `operation_id` is not compared, since it is no part of the expectation; the caller
// must have picked the row by it.
std::optional<SaveAsAuthorityRejection> check_save_as_operation_expectation(const SaveAsOperationRecord& record,
                                                                            const SaveAsOperationExpectation& e) {
  const auto actual = build_save_as_identity_expectation(record);
  const auto& want = e.identity;
  if (std::tie(actual.operation_generation, actual.producer_process_generation) !=
      std::tie(want.operation_generation, want.producer_process_generation))
    return conflict("SAVE_AS_OPERATION_GENERATION_MISMATCH", "identity",
                    "operation or process generation expectation does not match durable state");
  if (std::tie(actual.owner_type, actual.owner_id, actual.channel) !=
      std::tie(want.owner_type, want.owner_id, want.channel))
    return conflict("SAVE_AS_OPERATION_OWNER_IDENTITY_MISMATCH", "identity",
                    "owner identity expectation does not match durable state");
  // The generation and owner groups already matched, so a difference here lies in one of the other
  // identity fields, such as the snapshot digest or the target path.
  if (actual != want)
    return conflict("SAVE_AS_OPERATION_IMMUTABLE_IDENTITY_MISMATCH", "identity",
                    "immutable operation identity expectation does not match durable state");
  if (record.revision != e.revision)
    return conflict("SAVE_AS_OPERATION_REVISION_CONFLICT", "state", "revision expectation does not match durable state",
                    std::to_string(e.revision), std::to_string(record.revision));
  if (record.commit_fence_revision != e.commit_fence_revision)
    return conflict("D2_UNKNOWN_FENCE_CONFLICT", "fence",
                    "commit fence revision expectation does not match durable state",
                    std::to_string(e.commit_fence_revision), std::to_string(record.commit_fence_revision));
  // The revisions are equal by now, so the two texts differ only before the "@": for example
  // "pre_d1_claimed/not_started/not_started/not_required@3" expected against
  // "pre_d1_closed/not_started/not_started/not_required@3" found.
  if (std::tie(record.stage, record.d1_commit_state, record.d2_commit_state, record.reconciliation_state) !=
      std::tie(e.stage, e.d1_commit_state, e.d2_commit_state, e.reconciliation_state))
    return conflict("SAVE_AS_OPERATION_STAGE_CONFLICT", "state",
                    "composite operation state expectation does not match durable state",
                    format_save_as_composite_state(e), format_save_as_composite_state(record));
  // Optionals compare by presence as well as value: an expectation without a claim token matches
  // only a row without one, so an absent token is a statement and not a wildcard.
  if (std::tie(record.claim_token, record.claim_revision, record.claim_process_generation) !=
      std::tie(e.claim_token, e.claim_revision, e.claim_process_generation))
    return conflict("SAVE_AS_OPERATION_CLAIM_TOKEN_MISMATCH", "token",
                    "claim token expectation does not match durable state");
  if (std::tie(record.observation_generation, record.observation_revision) !=
      std::tie(e.observation_generation, e.observation_revision))
    return conflict("SAVE_AS_OPERATION_OBSERVATION_TOKEN_MISMATCH", "token",
                    "observation token expectation does not match durable state");
  return std::nullopt;
}

std::expected<SaveAsOperationExpectation, std::string> deserialize_save_as_operation_expectation(
    const nlohmann::json& value) {
  return decode_input<SaveAsOperationExpectation>(
      value, "SaveAsOperationExpectation", [](SaveAsOperationExpectation& x) {
        // The order of these entries is the positional form: two revisions, four states, five
        // claim and observation values, then the identity as the twelfth. The entries refer to
        // members of `x`, so reading them fills it in place.
        std::vector<RecordField> fields;
        SaveAsFieldBind bind{{fields}};
        bind("revision", x.revision);
        bind("commitFenceRevision", x.commit_fence_revision);
        state_fields(x, bind);
        claim_fields(x, bind);
        fields.push_back({"identity", R, field::with(x.identity, deserialize_identity)});
        return fields;
      });
}

std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> read_expected_save_as_operation(
    Connection& conn, std::string_view operation_id, const SaveAsOperationExpectation& expected,
    std::string_view readback) {
  auto row = read_save_as_operation_row(conn, operation_id);
  if (!row) return std::unexpected(build_save_as_response_loss_rejection(std::string(readback) + " failed"));
  if (!*row) return std::unexpected(operation_not_found_rejection());
  if (auto mismatch = check_save_as_operation_expectation(**row, expected))
    return std::unexpected(std::move(*mismatch));
  // Hands back the whole row as read, including fields the expectation does not cover, such as the
  // first write's proof and the timestamps.
  return std::move(**row);
}

}  // namespace db::save_as

/*
 * Decodes JSON inputs for the steps that finalize, compensate, contain or reconcile a save-as into
 * typed structs. Each input has a constexpr table pairing JSON keys with member pointers; the
 * public functions at the end hand their table and a type name to decode_record, which walks it
 * and lets decode_value check and store one value at a time. A receipt nested in an input goes
 * back through the same path by way of decode_receipt. The first error ends the decode, and no
 * partial struct is returned. Only shape and type are checked here: no revision, token or
 * generation is compared with stored state.
 */
#include "db/save_as/finalization_inputs.h"

#include <cstdint>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/record_reader.h"

namespace db::save_as {
namespace {

// The kind of member pointer held decides both the type check and whether the key may be absent. A
// new kind of member needs an alternative here and a branch in decode_value, whose last branch
// takes whatever is left as a receipt.
template <class T>
struct Field {
  std::string_view name;
  std::variant<std::string T::*, std::int64_t T::*, std::optional<std::string> T::*, LifecycleDecisionReceipt T::*>
      place;
  // Absence is allowed only for std::optional<std::string> members; a plain string, an integer or
  // a receipt has to be given.
  bool optional() const { return std::holds_alternative<std::optional<std::string> T::*>(place); }
};

// Declared ahead because decode_value calls it with an argument that does not depend on T, so the
// name must be known where the template is defined, while its own body needs decode_record and the
// receipt table further down.
Decoded<LifecycleDecisionReceipt> decode_receipt(const nlohmann::json& v);

std::string type_mismatch(const nlohmann::json& v, std::string_view expected) {
  return core::invalid_type(v, expected, core::TypeWording::serde);
}

// One value by the kind of its field.
template <class T>
std::expected<void, std::string> decode_value(const nlohmann::json& v, const Field<T>& field, T& out) {
  return std::visit(
      [&](auto place) -> std::expected<void, std::string> {
        using P = decltype(place);
        if constexpr (std::is_same_v<P, std::string T::*>) {
          if (!v.is_string()) return std::unexpected(type_mismatch(v, "a string"));
          out.*place = v.get<std::string>();
        } else if constexpr (std::is_same_v<P, std::optional<std::string> T::*>) {
          // Null counts as given and leaves the member as the fresh record has it, so in object
          // form null and an absent key give the same result.
          if (v.is_null()) return {};
          if (!v.is_string()) return std::unexpected(type_mismatch(v, "a string"));
          out.*place = v.get<std::string>();
        } else if constexpr (std::is_same_v<P, std::int64_t T::*>) {
          // Runs before the integer test because is_number_integer is also true for unsigned
          // values, and get<std::int64_t> would convert an oversized one without an error.
          // 9223372036854775807 passes; 9223372036854775808 gets this message instead of turning
          // negative.
          if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected("invalid value: integer `" + v.dump() + "`, expected i64");
          // Negative integers are stored signed and skip the range test above. A float is refused
          // even when whole, so 3.0 does not pass for 3.
          if (!v.is_number_integer()) return std::unexpected(type_mismatch(v, "i64"));
          out.*place = v.get<std::int64_t>();
        } else {
          auto receipt = decode_receipt(v);
          // The nested message is passed on as it is, with no hint of the outer key: a receipt
          // lacking its channel reports just "missing field `channel`".
          if (!receipt) return std::unexpected(receipt.error());
          out.*place = std::move(*receipt);
        }
        return {};
      },
      field.place);
}

// An object by field name, its keys examined in ascending byte order, or an array of the field
// values in declared order. The first failing value wins; then the first missing field.
template <class T>
Decoded<T> decode_record(const nlohmann::json& v, std::string_view name, std::span<const Field<T>> fields) {
  T out;
  // Values are checked before the length, so an array that is both too short and wrongly typed
  // reports the type. With the three settle_fields, two good values give "invalid length 2,
  // expected struct CompleteCompensationInput with 3 elements", and four give "invalid length 4,
  // expected fewer elements in array".
  if (v.is_array()) {
    const std::size_t given = v.size();
    for (std::size_t i = 0; i < fields.size() && i < given; ++i)
      if (auto ok = decode_value(v[i], fields[i], out); !ok) return std::unexpected(ok.error());
    // Optional fields get no exemption here: a value is known only by its position, so each needs
    // an element, which may be null.
    if (given < fields.size())
      return std::unexpected("invalid length " + std::to_string(given) + ", expected struct " + std::string(name) +
                             " with " + std::to_string(fields.size()) + " elements");
    if (given > fields.size())
      return std::unexpected("invalid length " + std::to_string(given) + ", expected fewer elements in array");
    return out;
  }
  if (!v.is_object()) return std::unexpected(type_mismatch(v, "struct " + std::string(name)));
  std::vector<bool> given(fields.size(), false);
  // nlohmann::json keeps object members in a std::map, which iterates in byte order.
  for (auto it = v.begin(); it != v.end(); ++it) {
    // A key that matches no field is skipped without an error. As the keys come sorted, a receipt
    // with bad channel and operationId values reports channel, though operationId stands earlier
    // in its table.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != it.key()) continue;
      if (auto ok = decode_value(*it, fields[i], out); !ok) return std::unexpected(ok.error());
      given[i] = true;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!given[i] && !fields[i].optional()) return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
  return out;
}

using Receipt = LifecycleDecisionReceipt;
// The order of entries is part of the input format: it assigns the positions of the array form and
// picks which missing field is named first. Moving an entry changes what existing arrays mean; the
// same holds for the tables below.
constexpr Field<Receipt> receipt_fields[] = {
    {"decisionVersion", &Receipt::decision_version},
    {"lifecycleDecisionId", &Receipt::lifecycle_decision_id},
    {"finalizationRequestId", &Receipt::finalization_request_id},
    {"acknowledgementNonce", &Receipt::acknowledgement_nonce},
    {"operationId", &Receipt::operation_id},
    {"receiptId", &Receipt::receipt_id},
    {"ownerType", &Receipt::owner_type},
    {"ownerId", &Receipt::owner_id},
    {"channel", &Receipt::channel},
    {"candidateFileRefId", &Receipt::candidate_file_ref_id},
    {"ownerInstanceToken", &Receipt::owner_instance_token},
    {"mountToken", &Receipt::mount_token},
    {"leaseToken", &Receipt::lease_token},
    {"mountGeneration", &Receipt::mount_generation},
    {"replacementGeneration", &Receipt::replacement_generation},
    {"provisionalInstallId", &Receipt::provisional_install_id},
    {"decision", &Receipt::decision},
    {"decisionCreatedAt", &Receipt::decision_created_at},
};

Decoded<LifecycleDecisionReceipt> decode_receipt(const nlohmann::json& v) {
  return decode_record<Receipt>(v, "LifecycleDecisionReceipt", receipt_fields);
}

using P4 = RecordPresentationCompletedInput;
constexpr Field<P4> p4_fields[] = {
    {"operationId", &P4::operation_id},
    {"expectedOperationRevision", &P4::expected_operation_revision},
    {"receiptId", &P4::receipt_id},
    {"permitId", &P4::permit_id},
    {"operationGeneration", &P4::operation_generation},
    {"processGeneration", &P4::process_generation},
    {"terminalOutcomeId", &P4::terminal_outcome_id},
    {"terminalOutcomeCode", &P4::terminal_outcome_code},
    {"terminalOutcomeRevision", &P4::terminal_outcome_revision},
};

using Request = IssueFinalizationRequestInput;
constexpr Field<Request> request_fields[] = {
    {"operationId", &Request::operation_id},
    {"expectedFinalizationRevision", &Request::expected_finalization_revision},
    {"receiptId", &Request::receipt_id},
    {"ownerInstanceToken", &Request::owner_instance_token},
    {"mountToken", &Request::mount_token},
    {"leaseToken", &Request::lease_token},
    {"mountGeneration", &Request::mount_generation},
    {"replacementGeneration", &Request::replacement_generation},
};

using Claim = ClaimFinalizationInput;
constexpr Field<Claim> claim_fields[] = {
    {"operationId", &Claim::operation_id},
    {"expectedFinalizationRevision", &Claim::expected_finalization_revision},
    {"finalizationRequestId", &Claim::finalization_request_id},
    {"claimGeneration", &Claim::claim_generation},
};

using Decision = RecordDecisionInput;
// Shared by the lifecycle and the revoked decision decoders. Its receipt entry is the one place
// where a record nests in another, and that receipt may itself be an object or an array of 18
// values.
constexpr Field<Decision> decision_fields[] = {
    {"expectedFinalizationRevision", &Decision::expected_finalization_revision},
    {"claimToken", &Decision::claim_token},
    {"receipt", &Decision::receipt},
};

using Finalize = FinalizeOperationInput;
constexpr Field<Finalize> finalize_fields[] = {
    {"operationId", &Finalize::operation_id},
    {"expectedFinalizationRevision", &Finalize::expected_finalization_revision},
    {"claimToken", &Finalize::claim_token},
    {"lifecycleDecisionId", &Finalize::lifecycle_decision_id},
    {"provisionalInstallId", &Finalize::provisional_install_id},
};

using Settle = CompleteCompensationInput;
constexpr Field<Settle> settle_fields[] = {
    {"operationId", &Settle::operation_id},
    {"expectedFinalizationRevision", &Settle::expected_finalization_revision},
    {"claimToken", &Settle::claim_token},
};

using Contain = ContainInterruptedSaveAsInput;
constexpr Field<Contain> contain_fields[] = {
    {"operationId", &Contain::operation_id},
    {"expectedOperationRevision", &Contain::expected_operation_revision},
    {"expectedFinalizationRevision", &Contain::expected_finalization_revision},
    {"expectedCustodyRevision", &Contain::expected_custody_revision},
    {"receiptId", &Contain::receipt_id},
};

using Reconcile = ReconcileInterruptedSaveAsInput;
// The first five entries repeat contain_fields in the same order, so an array of five fitting
// values is complete there but fails here with length 5 against 11.
constexpr Field<Reconcile> reconcile_fields[] = {
    {"operationId", &Reconcile::operation_id},
    {"expectedOperationRevision", &Reconcile::expected_operation_revision},
    {"expectedFinalizationRevision", &Reconcile::expected_finalization_revision},
    {"expectedCustodyRevision", &Reconcile::expected_custody_revision},
    {"receiptId", &Reconcile::receipt_id},
    {"ownerType", &Reconcile::owner_type},
    {"ownerId", &Reconcile::owner_id},
    {"channel", &Reconcile::channel},
    {"sourceFileRefId", &Reconcile::source_file_ref_id},
    {"targetFileRefId", &Reconcile::target_file_ref_id},
    {"targetPathIdentityKey", &Reconcile::target_path_identity_key},
};

using WindowP = ContainPrePresentationMissingBindingInput;
// Has no expectedFinalizationRevision, unlike the two tables above: in object form that key would
// be ignored, and in array form expectedCustodyRevision sits at index 2 rather than 3.
constexpr Field<WindowP> window_p_fields[] = {
    {"operationId", &WindowP::operation_id},
    {"expectedOperationRevision", &WindowP::expected_operation_revision},
    {"expectedCustodyRevision", &WindowP::expected_custody_revision},
    {"receiptId", &WindowP::receipt_id},
    {"ownerType", &WindowP::owner_type},
    {"ownerId", &WindowP::owner_id},
    {"channel", &WindowP::channel},
    {"sourceFileRefId", &WindowP::source_file_ref_id},
    {"sourcePathIdentityKey", &WindowP::source_path_identity_key},
    {"targetFileRefId", &WindowP::target_file_ref_id},
    {"targetPathIdentityKey", &WindowP::target_path_identity_key},
    {"expectedProcessGeneration", &WindowP::expected_process_generation},
    {"expectedRuntimeHandle", &WindowP::expected_runtime_handle},
    {"expectedRuntimeConsumerId", &WindowP::expected_runtime_consumer_id},
    {"expectedRuntimeGeneration", &WindowP::expected_runtime_generation},
};

}  // namespace

Decoded<P4> decode_record_presentation_completed_input(const nlohmann::json& v) {
  return decode_record<P4>(v, "RecordPresentationCompletedInput", p4_fields);
}
Decoded<Request> decode_issue_finalization_request_input(const nlohmann::json& v) {
  return decode_record<Request>(v, "IssueFinalizationRequestInput", request_fields);
}
Decoded<Claim> decode_claim_finalization_input(const nlohmann::json& v) {
  return decode_record<Claim>(v, "ClaimFinalizationInput", claim_fields);
}
Decoded<Decision> decode_record_lifecycle_decision_input(const nlohmann::json& v) {
  return decode_record<Decision>(v, "RecordLifecycleDecisionInput", decision_fields);
}
// Differs from decode_record_lifecycle_decision_input only in the struct name put in error
// messages; the decision inside the receipt is not checked against either case here.
Decoded<Decision> decode_record_revoked_decision_input(const nlohmann::json& v) {
  return decode_record<Decision>(v, "RecordRevokedDecisionInput", decision_fields);
}
Decoded<Finalize> decode_finalize_operation_input(const nlohmann::json& v) {
  return decode_record<Finalize>(v, "FinalizeOperationInput", finalize_fields);
}
Decoded<Settle> decode_complete_compensation_input(const nlohmann::json& v) {
  return decode_record<Settle>(v, "CompleteCompensationInput", settle_fields);
}
Decoded<Contain> decode_contain_interrupted_save_as_input(const nlohmann::json& v) {
  return decode_record<Contain>(v, "ContainInterruptedSaveAsInput", contain_fields);
}
Decoded<Reconcile> decode_reconcile_interrupted_save_as_input(const nlohmann::json& v) {
  return decode_record<Reconcile>(v, "ReconcileInterruptedSaveAsInput", reconcile_fields);
}
Decoded<WindowP> decode_contain_pre_presentation_missing_binding_input(const nlohmann::json& v) {
  return decode_record<WindowP>(v, "ContainPrePresentationMissingBindingInput", window_p_fields);
}

}  // namespace db::save_as

/*
 * Drives the column list, the row mapper and the JSON form of the finalization row from a single
 * field visitor. The SELECTs built from the column list return their columns in visiting order,
 * and the mapper reads them back in that same order. A field added to the visitor therefore
 * reaches all three at once, but the table must have the column too.
 */
#include "db/save_as/finalization/record/record.h"

#include "core/field_list.h"
#include "db/save_as/row_fields.h"

namespace db::save_as {
namespace {

// The one list of the columns, in table order.
constexpr auto finalization_fields = [](auto& r, auto&& v) {
  // The order of these calls is a contract: columns are read by position, so a field's place here
  // decides which column it receives. Each name must also stay next to its own member, as two
  // swapped members of the same type would still map without an error.
  v("operationId", r.operation_id);
  v("revision", r.revision);
  v("finalizationState", r.finalization_state);
  v("receiptId", r.receipt_id);
  v("ownerType", r.owner_type);
  v("ownerId", r.owner_id);
  v("channel", r.channel);
  v("candidateFileRefId", r.candidate_file_ref_id);
  // The nested p4 members are visited as plain fields, so the row and the JSON stay flat and have
  // no p4 object.
  v("p4PermitId", r.p4.permit_id);
  v("p4OperationGeneration", r.p4.operation_generation);
  v("p4ProcessGeneration", r.p4.process_generation);
  v("terminalOutcomeId", r.p4.terminal_outcome_id);
  v("terminalOutcomeCode", r.p4.terminal_outcome_code);
  v("terminalOutcomeRevision", r.p4.terminal_outcome_revision);
  // The optional members start here. They are empty in a freshly inserted row; issuing the request
  // fills the seven from here to replacementGeneration.
  v("finalizationRequestId", r.finalization_request_id);
  v("acknowledgementNonce", r.acknowledgement_nonce);
  v("ownerInstanceToken", r.owner_instance_token);
  v("mountToken", r.mount_token);
  v("leaseToken", r.lease_token);
  v("mountGeneration", r.mount_generation);
  v("replacementGeneration", r.replacement_generation);
  v("provisionalInstallId", r.provisional_install_id);
  v("lifecycleDecisionId", r.lifecycle_decision_id);
  v("lifecycleDecision", r.lifecycle_decision);
  v("lifecycleDecisionCreatedAt", r.lifecycle_decision_created_at);
  v("revokeDecisionId", r.revoke_decision_id);
  v("revokeDecisionCreatedAt", r.revoke_decision_created_at);
  v("claimToken", r.claim_token);
  v("claimRevision", r.claim_revision);
  v("claimProcessGeneration", r.claim_process_generation);
  v("claimGeneration", r.claim_generation);
  v("claimNamespace", r.claim_namespace);
  v("custodyAtFinalization", r.custody_at_finalization);
  v("createdAt", r.created_at);
  v("updatedAt", r.updated_at);
  v("terminalAt", r.terminal_at);
};

}  // namespace

std::string_view save_as_finalization_columns() {
  // Built on the first call and kept for the life of the process, which is what keeps the returned
  // view valid.
  static const std::string columns = row_columns<SaveAsFinalizationRecord>(finalization_fields);
  return columns;
}

std::optional<SaveAsFinalizationRecord> map_save_as_finalization_row(const Statement& row) {
  ColumnReader reader(row);
  auto record = read_row<SaveAsFinalizationRecord>(reader, finalization_fields);
  // The reader's error is looked at once, after all fields were visited; a record filled only in
  // part is dropped here.
  if (reader.error()) return std::nullopt;
  return record;
}

nlohmann::ordered_json serialize_save_as_finalization_record(const SaveAsFinalizationRecord& record) {
  return core::fields_json(record, finalization_fields);
}

}  // namespace db::save_as

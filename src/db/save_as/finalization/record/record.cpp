#include "db/save_as/finalization/record/record.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "db/column_reader.h"

namespace db::save_as {
namespace {

// The one list of the columns: JSON key, column name and member, in table order.
template <class Record, class Visitor>
void visit_columns(Record& r, Visitor&& v) {
  v("operationId", "operation_id", r.operation_id);
  v("revision", "revision", r.revision);
  v("finalizationState", "finalization_state", r.finalization_state);
  v("receiptId", "receipt_id", r.receipt_id);
  v("ownerType", "owner_type", r.owner_type);
  v("ownerId", "owner_id", r.owner_id);
  v("channel", "channel", r.channel);
  v("candidateFileRefId", "candidate_file_ref_id", r.candidate_file_ref_id);
  v("p4PermitId", "p4_permit_id", r.p4_permit_id);
  v("p4OperationGeneration", "p4_operation_generation", r.p4_operation_generation);
  v("p4ProcessGeneration", "p4_process_generation", r.p4_process_generation);
  v("terminalOutcomeId", "terminal_outcome_id", r.terminal_outcome_id);
  v("terminalOutcomeCode", "terminal_outcome_code", r.terminal_outcome_code);
  v("terminalOutcomeRevision", "terminal_outcome_revision", r.terminal_outcome_revision);
  v("finalizationRequestId", "finalization_request_id", r.finalization_request_id);
  v("acknowledgementNonce", "acknowledgement_nonce", r.acknowledgement_nonce);
  v("ownerInstanceToken", "owner_instance_token", r.owner_instance_token);
  v("mountToken", "mount_token", r.mount_token);
  v("leaseToken", "lease_token", r.lease_token);
  v("mountGeneration", "mount_generation", r.mount_generation);
  v("replacementGeneration", "replacement_generation", r.replacement_generation);
  v("provisionalInstallId", "provisional_install_id", r.provisional_install_id);
  v("lifecycleDecisionId", "lifecycle_decision_id", r.lifecycle_decision_id);
  v("lifecycleDecision", "lifecycle_decision", r.lifecycle_decision);
  v("lifecycleDecisionCreatedAt", "lifecycle_decision_created_at", r.lifecycle_decision_created_at);
  v("revokeDecisionId", "revoke_decision_id", r.revoke_decision_id);
  v("revokeDecisionCreatedAt", "revoke_decision_created_at", r.revoke_decision_created_at);
  v("claimToken", "claim_token", r.claim_token);
  v("claimRevision", "claim_revision", r.claim_revision);
  v("claimProcessGeneration", "claim_process_generation", r.claim_process_generation);
  v("claimGeneration", "claim_generation", r.claim_generation);
  v("claimNamespace", "claim_namespace", r.claim_namespace);
  v("custodyAtFinalization", "custody_at_finalization", r.custody_at_finalization);
  v("createdAt", "created_at", r.created_at);
  v("updatedAt", "updated_at", r.updated_at);
  v("terminalAt", "terminal_at", r.terminal_at);
}

// Reads the visited columns in order through the shared row reader.
struct ColumnVisit {
  ColumnReader& row;
  int i = 0;

  void operator()(std::string_view, std::string_view, std::string& out) { out = row.text(i++); }
  void operator()(std::string_view, std::string_view, std::int64_t& out) { out = row.integer(i++); }
  void operator()(std::string_view, std::string_view, std::optional<std::string>& out) { out = row.opt_text(i++); }
  void operator()(std::string_view, std::string_view, std::optional<std::int64_t>& out) {
    out = row.opt_integer(i++);
  }
};

}  // namespace

std::string_view save_as_finalization_columns() {
  static const std::string columns = [] {
    std::string out;
    SaveAsFinalizationRecord record;
    visit_columns(record, [&](std::string_view, std::string_view column, const auto&) {
      if (!out.empty()) out += ',';
      out += column;
    });
    return out;
  }();
  return columns;
}

std::optional<SaveAsFinalizationRecord> map_save_as_finalization_row(const Statement& row) {
  SaveAsFinalizationRecord record;
  ColumnReader reader(row);
  visit_columns(record, ColumnVisit{reader});
  if (reader.error()) return std::nullopt;
  return record;
}

nlohmann::ordered_json serialize_save_as_finalization_record(const SaveAsFinalizationRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The keys are distinct by construction: each member is appended without the ordered map's
  // linear search for an existing key, which a list of a thousand rows would pay 36 times a row.
  auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(36);
  visit_columns(record, [&](std::string_view key, std::string_view, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<std::int64_t>>)
      members.emplace_back(std::string(key), core::ordered_json_or_null(value));
    else
      members.emplace_back(std::string(key), nlohmann::ordered_json(value));
  });
  return out;
}

}  // namespace db::save_as

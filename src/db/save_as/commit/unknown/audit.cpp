// The terminal integrity audit of a D2 settled by reconciliation: the target file against the
// recorded proof, and at most one incident event per operation.
#include "db/save_as/commit/d2.h"
#include "db/save_as/commit/unknown/check.h"
#include "db/save_as/commit/support.h"
#include "db/save_as/commit/unknown/reconciliation_events.h"
#include "db/save_as/create/record/record_json.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/record/timestamp.h"

namespace db::save_as {

using namespace d2_detail;

nlohmann::ordered_json serialize_save_as_d2_integrity(const SaveAsD2TerminalIntegrityResult& r) {
  nlohmann::ordered_json j;
  j["operation"] = save_as_operation_to_json(r.operation);
  j["integrityState"] = r.incident_code ? "incident" : "verified";
  j["incidentCode"] = r.incident_code ? nlohmann::ordered_json(*r.incident_code) : nlohmann::ordered_json();
  j["fileUseAllowed"] = !r.incident_code;
  return j;
}

std::expected<SaveAsD2TerminalIntegrityResult, SaveAsAuthorityRejection> audit_terminal_save_as_d2_integrity(
    const shell::Shell& shell, const std::string& actor, const std::string& operation_id,
    const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return storage("could not open terminal D2 integrity authority");
  if (operation_id.empty()) return input_invalid("terminal integrity operation id is required");
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return storage("could not begin terminal D2 integrity transaction");
  auto read = read_present_save_as_operation(*conn, operation_id, "terminal D2 integrity readback");
  if (!read) return pass(read.error());
  SaveAsOperationRecord& row = *read;
  if (row.stage != SaveAsOperationStage::d2_reconciled_terminal)
    return conflict("D2_UNKNOWN_TERMINAL_STATE_CONFLICT",
                    "physical integrity audit requires an immutable reconciled terminal operation", "state",
                    std::string("d2_reconciled_terminal"), format_save_as_composite_state(row));
  SaveAsD2TerminalIntegrityResult result{std::move(row), std::nullopt};
  if (auto code = check_d2_physical_proof(result.operation)) {
    // The terminal row never changes, so every audit computes the same event key: the first
    // incident is kept and later ones write nothing.
    const std::string at = next_save_as_timestamp(result.operation.updated_at, clock);
    if (!record_d2_system_audit_event(*conn, result.operation, "post_reconciliation_physical_integrity_incident",
                                      actor, at))
      return storage("terminal D2 integrity audit write failed");
    result.incident_code = std::string(*code);
  }
  if (!tx->commit()) return storage("terminal D2 integrity audit commit response was lost");
  return result;
}

}  // namespace db::save_as

// Row read and JSON form of the candidate custody receipt.
#include "db/save_as/custody/receipt.h"

#include "core/field_list.h"
#include "db/save_as/row_fields.h"
#include "db/schema/tables_save_as.h"

namespace db::save_as {
namespace {

// One field list drives both directions: a custody row is read into the receipt struct, and the
// struct is written out as JSON. The row read selects by operation id, steps once and passes the
// columns through receipt_fields; the JSON form takes its keys from the same list. The select's
// column order comes from the schema, so that order and receipt_fields must change together.
const std::string& select_receipt_sql() {
  static const std::string sql = "SELECT " + schema::save_as_tables::custody_columns() +
                                 " FROM manuscript_save_as_candidate_custody WHERE operation_id=?1";
  return sql;
}

// The 28 members in table order.
constexpr auto receipt_fields = [](auto& r, auto&& v) {
  // The list is generic over `r` because it serves a receipt being filled as well as a const one
  // being written out. Swapping two text entries such as ownerType and ownerId would raise no type
  // error, yet would exchange their values.
  v("operationId", r.operation_id);
  v("revision", r.revision);
  v("receiptVersion", r.receipt_version);
  v("receiptId", r.receipt_id);
  v("operationGeneration", r.operation_generation);
  v("processGeneration", r.process_generation);
  v("ownerType", r.owner_type);
  v("ownerId", r.owner_id);
  v("channel", r.channel);
  v("candidateFileRefId", r.candidate_file_ref_id);
  v("candidateRole", r.candidate_role);
  v("runtimeHandle", r.runtime_handle);
  v("runtimeConsumerId", r.runtime_consumer_id);
  v("runtimeGeneration", r.runtime_generation);
  v("activationAuthority", r.activation_authority);
  v("currentCustodyAuthority", r.current_custody_authority);
  v("custodyState", r.custody_state);
  v("cleanupClaimToken", r.cleanup_claim_token);
  v("initialAutomaticAttemptCount", r.initial_automatic_attempt_count);
  v("explicitCleanupCycleCount", r.explicit_cleanup_cycle_count);
  v("totalCloseAttemptCount", r.total_close_attempt_count);
  v("lastAttemptAt", r.last_attempt_at);
  v("lastErrorCode", r.last_error_code);
  v("finalCloseResult", r.final_close_result);
  v("resolvedReason", r.resolved_reason);
  v("createdAt", r.created_at);
  v("updatedAt", r.updated_at);
  v("resolvedAt", r.resolved_at);
};

}  // namespace

std::expected<std::optional<SaveAsCandidateCustodyReceipt>, std::string_view> read_save_as_candidate_custody_row(
    Connection& conn, std::string_view operation_id) {
  auto st = conn.prepare(select_receipt_sql());
  // A failed prepare ends the test before bind is reached, so the statement is not touched when
  // there is none.
  if (!st || !st->bind(1, std::string(operation_id))) return std::unexpected(custody_readback_failed);
  auto row = st->step();
  if (!row) return std::unexpected(custody_readback_failed);
  // No row is a success with an empty optional, which keeps absence apart from a failed read.
  if (!*row) return std::optional<SaveAsCandidateCustodyReceipt>();
  ColumnReader reader(*st);
  auto receipt = read_row<SaveAsCandidateCustodyReceipt>(reader, receipt_fields);
  // Column errors collect in the reader, so the receipt may be used only after this check.
  if (reader.error()) return std::unexpected(custody_readback_failed);
  return receipt;
}

std::expected<SaveAsCandidateCustodyReceipt, std::string> read_present_custody_receipt(Connection& conn,
                                                                                       std::string_view operation_id) {
  auto receipt = read_save_as_candidate_custody_row(conn, operation_id);
  if (!receipt) return std::unexpected(std::string(receipt.error()));
  // Here absence becomes an error, which lets the cleanup record and recovery go straight on to
  // compare the receipt.
  if (!*receipt) return std::unexpected(std::string(custody_not_found));
  return std::move(**receipt);
}

nlohmann::ordered_json custody_receipt_json(const SaveAsCandidateCustodyReceipt& receipt) {
  return core::fields_json(receipt, receipt_fields);
}

}  // namespace db::save_as

// Row read and JSON form of the candidate custody receipt.
#include "db/save_as/custody/receipt.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "db/column_reader.h"
#include "db/schema/tables_save_as.h"

namespace db::save_as {
namespace {

const std::string& select_receipt_sql() {
  static const std::string sql = "SELECT " + schema::save_as_tables::custody_columns() +
                                 " FROM manuscript_save_as_candidate_custody WHERE operation_id=?1";
  return sql;
}

SaveAsCandidateCustodyReceipt map_receipt(ColumnReader& r) {
  SaveAsCandidateCustodyReceipt c;
  c.operation_id = r.text(0);
  c.revision = r.integer(1);
  c.receipt_version = r.integer(2);
  c.receipt_id = r.text(3);
  c.operation_generation = r.integer(4);
  c.process_generation = r.text(5);
  c.owner_type = r.text(6);
  c.owner_id = r.text(7);
  c.channel = r.text(8);
  c.candidate_file_ref_id = r.text(9);
  c.candidate_role = r.text(10);
  c.runtime_handle = r.opt_text(11);
  c.runtime_consumer_id = r.text(12);
  c.runtime_generation = r.opt_integer(13);
  c.activation_authority = r.text(14);
  c.current_custody_authority = r.text(15);
  c.custody_state = r.text(16);
  c.cleanup_claim_token = r.opt_text(17);
  c.initial_automatic_attempt_count = r.integer(18);
  c.explicit_cleanup_cycle_count = r.integer(19);
  c.total_close_attempt_count = r.integer(20);
  c.last_attempt_at = r.opt_text(21);
  c.last_error_code = r.opt_text(22);
  c.final_close_result = r.opt_text(23);
  c.resolved_reason = r.opt_text(24);
  c.created_at = r.text(25);
  c.updated_at = r.text(26);
  c.resolved_at = r.opt_text(27);
  return c;
}

}  // namespace

std::expected<std::optional<SaveAsCandidateCustodyReceipt>, std::string_view> read_save_as_candidate_custody_row(
    Connection& conn, std::string_view operation_id) {
  auto st = conn.prepare(select_receipt_sql());
  if (!st || !st->bind(1, std::string(operation_id))) return std::unexpected(custody_readback_failed);
  auto row = st->step();
  if (!row) return std::unexpected(custody_readback_failed);
  if (!*row) return std::optional<SaveAsCandidateCustodyReceipt>();
  ColumnReader reader(*st);
  auto receipt = map_receipt(reader);
  if (reader.error()) return std::unexpected(custody_readback_failed);
  return receipt;
}

nlohmann::ordered_json custody_receipt_json(const SaveAsCandidateCustodyReceipt& c) {
  nlohmann::ordered_json j;
  j["operationId"] = c.operation_id;
  j["revision"] = c.revision;
  j["receiptVersion"] = c.receipt_version;
  j["receiptId"] = c.receipt_id;
  j["operationGeneration"] = c.operation_generation;
  j["processGeneration"] = c.process_generation;
  j["ownerType"] = c.owner_type;
  j["ownerId"] = c.owner_id;
  j["channel"] = c.channel;
  j["candidateFileRefId"] = c.candidate_file_ref_id;
  j["candidateRole"] = c.candidate_role;
  j["runtimeHandle"] = core::ordered_json_or_null(c.runtime_handle);
  j["runtimeConsumerId"] = c.runtime_consumer_id;
  j["runtimeGeneration"] = core::ordered_json_or_null(c.runtime_generation);
  j["activationAuthority"] = c.activation_authority;
  j["currentCustodyAuthority"] = c.current_custody_authority;
  j["custodyState"] = c.custody_state;
  j["cleanupClaimToken"] = core::ordered_json_or_null(c.cleanup_claim_token);
  j["initialAutomaticAttemptCount"] = c.initial_automatic_attempt_count;
  j["explicitCleanupCycleCount"] = c.explicit_cleanup_cycle_count;
  j["totalCloseAttemptCount"] = c.total_close_attempt_count;
  j["lastAttemptAt"] = core::ordered_json_or_null(c.last_attempt_at);
  j["lastErrorCode"] = core::ordered_json_or_null(c.last_error_code);
  j["finalCloseResult"] = core::ordered_json_or_null(c.final_close_result);
  j["resolvedReason"] = core::ordered_json_or_null(c.resolved_reason);
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
  j["resolvedAt"] = core::ordered_json_or_null(c.resolved_at);
  return j;
}

}  // namespace db::save_as

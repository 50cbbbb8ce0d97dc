/*
 * Loads one save-as operation row by its id and renders part of such a record as JSON.
 * read_save_as_operation_row has three outcomes: an error code when a database call fails, an
 * empty optional when no row matches, and the filled record otherwise. The serializer works on a
 * record already read and needs no connection.
 */
#include "db/save_as/pending_neighbour_rows.h"

#include <nlohmann/json.hpp>

namespace db::save_as {

std::expected<std::optional<SaveAsOperationRecord>, std::string> read_save_as_operation_row(Connection& conn,
                                                                                           std::string_view id) {
  auto st = conn.prepare(
      "SELECT operation_id,revision,operation_generation,producer_process_generation,owner_type,owner_id,channel,"
      "source_file_ref_id,source_path_identity_key,target_path_identity_key,target_file_ref_id,stage,"
      "reconciliation_state,blocking_code,updated_at,terminal_at FROM manuscript_save_as_operations "
      "WHERE operation_id = ?1");
  if (!st || !st->bind(1, std::string(id))) return std::unexpected(std::string("SAVE_AS_J0_RESPONSE_LOSS"));
  auto row = st->step();
  if (!row) return std::unexpected(std::string("SAVE_AS_J0_RESPONSE_LOSS"));
  if (!*row) return std::optional<SaveAsOperationRecord>();
  // Filled by position, so the SELECT list, the column indexes 0 to 15 and the member order of
  // SaveAsOperationRecord must change together.
  SaveAsOperationRecord r{st->column_text(0), st->column_int(1), st->column_int(2), st->column_text(3),
                          st->column_text(4), st->column_text(5), st->column_text(6), st->column_opt_text(7),
                          st->column_text(8), st->column_text(9), st->column_opt_text(10), st->column_text(11),
                          st->column_text(12), st->column_opt_text(13), st->column_text(14), st->column_opt_text(15)};
  return std::optional<SaveAsOperationRecord>(std::move(r));
}

// Writes seven of the sixteen members; an unset blocking code or terminal time becomes null, so
// the keys stay the same for each record.
nlohmann::ordered_json serialize_save_as_operation_record(const SaveAsOperationRecord& r) {
  return {{"operationId", r.operation_id}, {"revision", r.revision}, {"stage", r.stage},
          {"reconciliationState", r.reconciliation_state},
          {"blockingCode", r.blocking_code ? nlohmann::ordered_json(*r.blocking_code) : nullptr},
          {"updatedAt", r.updated_at},
          {"terminalAt", r.terminal_at ? nlohmann::ordered_json(*r.terminal_at) : nullptr}};
}

}  // namespace db::save_as

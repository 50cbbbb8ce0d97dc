// Re-read of a D2 result and the first-phase proof test.
#include "db/save_as/commit/result.h"

#include "db/save_as/create/record/record_json.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/values.h"

namespace db::save_as {

nlohmann::ordered_json serialize_save_as_d2_result(const SaveAsD2CommandResult& r) {
  nlohmann::ordered_json j;
  j["operation"] = save_as_operation_to_json(r.operation);
  // The key is written even without a reference: a default-constructed json value is null, so
  // readers find "fileRef": null and not a missing key.
  j["fileRef"] = r.file_ref ? serialize_save_as_target_file_ref(*r.file_ref) : nlohmann::ordered_json();
  j["state"] = r.state;
  return j;
}

std::expected<SaveAsD2CommandResult, SaveAsAuthorityRejection> read_save_as_d2_result(Connection& conn,
                                                                                      std::string_view operation_id,
                                                                                      std::string_view state) {
  auto row = read_present_save_as_operation(conn, operation_id, "D2 operation readback");
  if (!row) return std::unexpected(std::move(row.error()));
  // The row is moved out here, so from this point the operation must be read through
  // `result.operation`.
  SaveAsD2CommandResult result{std::move(*row), std::nullopt, std::string(state)};
  if (result.operation.target_file_ref_id) {
    auto ref = read_save_as_d2_file_ref(conn, *result.operation.target_file_ref_id);
    // Only a failed query is rejected. An id that matches no row leaves `file_ref` empty and the
    // result still succeeds.
    if (!ref) return std::unexpected(build_save_as_response_loss_rejection("D2 FileRef result readback failed"));
    result.file_ref = std::move(*ref);
  }
  return result;
}

bool save_as_d1_proof_is_complete(const SaveAsOperationRecord& op) {
  // An absent optional compares unequal to a plain value, so a missing read-back length fails even
  // against a snapshot length of 0 and needs no presence test.
  return op.d1_physical_identity_hash && is_lower_hex_64(*op.d1_physical_identity_hash) &&
         op.d1_readback_sha256 == op.snapshot_sha256 && op.d1_byte_length == op.snapshot_byte_length &&
         op.d1_proof_generation && *op.d1_proof_generation > 0;
}

}  // namespace db::save_as

// Read-back of a receipt and the activation that binds it to a runtime session.
#include "db/save_as/custody/custody.h"
#include "db/save_as/custody/support.h"

namespace db::save_as {

using namespace custody_detail;

std::expected<std::optional<SaveAsCandidateCustodyReceipt>, std::string> readback_save_as_candidate_custody(
    const shell::Shell& shell, const std::string& operation_id) {
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  auto receipt = read_save_as_candidate_custody_row(*conn, operation_id);
  if (!receipt) return fail(receipt.error());
  return std::move(*receipt);
}

// No replay and no check before the update: the WHERE clause alone decides, so a repeated call
// finds the state moved and answers a revision conflict.
CustodyResult record_save_as_candidate_activation(const shell::Shell& shell,
                                                  const RecordCandidateActivationInput& in,
                                                  const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  auto now = now_text(clock);
  if (!now) return std::unexpected(now.error());
  return update_expected_receipt(
      *conn,
      "UPDATE manuscript_save_as_candidate_custody SET revision=revision+1,runtime_handle=?1,"
      "runtime_generation=?2,custody_state='activated_held',updated_at=?3 "
      "WHERE operation_id=?4 AND revision=?5 AND receipt_id=?6 "
      "AND custody_state='activation_planned'",
      {in.runtime_handle, in.runtime_generation, *now}, in.receipt);
}

}  // namespace db::save_as

// The D2 reconciliation inspection.
#include "db/save_as/commit/unknown/check.h"

#include "db/save_as/commit/result.h"
#include "db/save_as/commit/target_file_ref.h"
#include "db/save_as/commit/target_proof.h"
#include "db/save_as/create/values.h"

namespace db::save_as {
namespace {

using Finding = std::expected<std::optional<std::string_view>, SaveAsAuthorityRejection>;

// For queries that could not answer. The error side keeps "unable to tell" apart from a finding,
// so a database fault is not recorded as a conflict code on the operation.
std::unexpected<SaveAsAuthorityRejection> failed(std::string_view reason) {
  return std::unexpected(build_save_as_response_loss_rejection(reason));
}

// One EXISTS query read as an integer; 1 is true.
std::expected<bool, DbError> exists(Connection& conn, std::string_view sql, const std::vector<Value>& params) {
  auto n = conn.query_int(sql, params);
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

// A row in a table that may not exist in an older schema: the missing table finds nothing.
Finding probe_table(Connection& conn, std::string_view table, const std::string& operation_id,
                    std::string_view finding, std::string_view schema_reason, std::string_view row_reason) {
  auto present = exists(conn,
                        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)",
                        {std::string(table)});
  if (!present) return failed(schema_reason);
  if (!*present) return std::optional<std::string_view>();
  // SQL cannot bind a table name, so it is concatenated here, while the schema query above could
  // bind it as a value. `table` must therefore be a fixed name in code; both callers pass
  // literals.
  auto row = exists(conn, "SELECT EXISTS(SELECT 1 FROM " + std::string(table) + " WHERE operation_id=?1)",
                    {operation_id});
  if (!row) return failed(row_reason);
  return *row ? std::optional<std::string_view>(finding) : std::nullopt;
}

}  // namespace

std::optional<std::string_view> check_d2_physical_proof(const SaveAsOperationRecord& op) {
  // Presence is tested first because the next condition dereferences all four members.
  if (!op.d1_physical_identity_hash || !op.d1_readback_sha256 || !op.d1_byte_length || !op.d1_proof_generation)
    return "D2_UNKNOWN_IDENTITY_INCOMPLETE";
  // The recorded proof must agree with the snapshot before the file is opened: a proof length of
  // 12 against a snapshot length of 10 is a mismatch without any read. Generation 0 fails and 1
  // passes.
  if (!is_lower_hex_64(*op.d1_physical_identity_hash) || *op.d1_readback_sha256 != op.snapshot_sha256 ||
      *op.d1_byte_length != op.snapshot_byte_length || *op.d1_proof_generation < 1)
    return d2_proof_mismatch;
  return check_target_bytes(op.target_display_path, op.snapshot_byte_length, *op.d1_readback_sha256);
}

Finding inspect_d2_reconciliation(Connection& conn, const SaveAsOperationRecord& op) {
  // A physical finding is returned as a value, not an error, and ends the inspection before any
  // query runs.
  if (auto physical = check_d2_physical_proof(op)) return physical;
  auto ref = find_save_as_target_file_ref(conn, op);
  if (!ref) return failed("containment FileRef inspection failed");
  // Any row at the target counts here, even one that save_as_target_file_ref_is_exact would
  // accept, so the reuse branch of registration is not open to a confirm.
  if (*ref) return std::optional<std::string_view>("D2_UNKNOWN_FILE_REF_CONFLICT");
  // Cannot be found while the unique index on live targets holds; kept as a guard.
  auto competing = exists(conn,
                          "SELECT EXISTS(SELECT 1 FROM manuscript_save_as_operations "
                          "WHERE operation_id<>?1 AND target_path_identity_key=?2 AND stage IN ("
                          "'pre_d1_claimed','d1_commit_unknown','d1_confirmed','d2_commit_unknown','d2_confirmed',"
                          "'r3_activation_pending','p4_presentation_pending','d2_reconciliation_contained',"
                          "'d2_reconciliation_conflict'))",
                          {op.operation_id, op.target_path_identity_key});
  if (!competing) return failed("containment competing operation inspection failed");
  // The operation under inspection is itself in a listed stage when confirm calls this, so the
  // query has to exclude its own id; without that it would report itself as the competitor.
  if (*competing) return std::optional<std::string_view>("D2_UNKNOWN_COMPETING_OPERATION");
  auto finalization = probe_table(conn, "manuscript_save_as_finalizations", op.operation_id,
                                  "D2_UNKNOWN_UNEXPECTED_FINALIZATION",
                                  "containment finalization schema inspection failed",
                                  "containment finalization inspection failed");
  // Passes on a failure and a finding alike. Only a successful probe that found nothing, including
  // one whose table does not exist, goes on to the custody table.
  if (!finalization || *finalization) return finalization;
  return probe_table(conn, "manuscript_save_as_candidate_custody", op.operation_id, "D2_UNKNOWN_UNEXPECTED_CUSTODY",
                     "containment custody schema inspection failed", "containment custody inspection failed");
}

}  // namespace db::save_as

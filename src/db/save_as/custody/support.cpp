// Steps shared by the custody commands.
#include "db/save_as/custody/support.h"

#include "core/time.h"

namespace db::save_as::custody_detail {

// Fails with the storage code when the clock gives no reading, so no row is written with an empty
// or invented timestamp.
std::expected<std::string, std::string> now_text(const core::WallClock& clock) {
  auto ms = clock.now_unix_ms();
  if (!ms) return fail(custody_storage_failed);
  return core::format_iso8601_ms(*ms);
}

CustodyResult read_after_write(Connection& conn, std::string_view operation_id) {
  auto receipt = read_save_as_candidate_custody_row(conn, operation_id);
  // The outer test catches a failed read and the inner one a missing row. When an update came
  // first, this error doesn't mean the row is unchanged, since one change had already been
  // reported.
  if (!receipt || !*receipt) return fail(custody_readback_failed);
  return std::move(**receipt);
}

CustodyResult update_one_and_read_back(Connection& conn, std::string_view sql, const std::vector<Value>& params,
                                       std::string_view conflict, std::string_view operation_id) {
  auto changed = conn.execute(sql, params);
  if (!changed) return fail(custody_storage_failed);
  if (*changed != 1) return fail(conflict);
  return read_after_write(conn, operation_id);
}

CustodyResult update_expected_receipt(Connection& conn, std::string_view sql, std::vector<Value> params,
                                      const ExpectedCustodyReceipt& receipt) {
  // The three guard values land right after the caller's own, so the SQL must number them that
  // way: two caller values make them ?3, ?4 and ?5.
  params.insert(params.end(), {receipt.operation_id, receipt.expected_custody_revision, receipt.receipt_id});
  return update_one_and_read_back(conn, sql, params, custody_revision_conflict, receipt.operation_id);
}

}  // namespace db::save_as::custody_detail

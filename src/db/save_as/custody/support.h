// Steps shared by the custody commands (internal to this folder).
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "db/save_as/create/values.h"
#include "db/save_as/custody/custody.h"

namespace shell {
class Shell;
}

namespace db::save_as::custody_detail {

// The current time as 24-character UTC text; a clock that cannot be read fails the write.
std::expected<std::string, std::string> now_text(const core::WallClock& clock);

// The receipt read after a write: absence is a read-back failure too.
CustodyResult read_after_write(Connection& conn, std::string_view operation_id);

// A compare-and-set update that must change exactly one row, then the receipt read after it:
// `conflict` when it changed none (or several), custody_storage_failed when it could not run.
CustodyResult update_one_and_read_back(Connection& conn, std::string_view sql, const std::vector<Value>& params,
                                       std::string_view conflict, std::string_view operation_id);
// The same for a write guarded by the expected receipt: its operation id, revision and receipt
// id are bound after `params`, in that order, and a changed count other than one is a revision
// conflict.
CustodyResult update_expected_receipt(Connection& conn, std::string_view sql, std::vector<Value> params,
                                      const ExpectedCustodyReceipt& receipt);

}  // namespace db::save_as::custody_detail

// At start-up: operations that an earlier process created but never began to write are closed.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "db/database.h"

namespace db::save_as {

// Moves every operation in pre_d1_claimed whose claim belongs to another process than
// `process_generation` to pre_d1_closed with "SAVE_AS_CANCELLED_PRE_D1". Nothing exists on disk
// before the first write, and only the process that holds the target guard may write, so such a
// claim can never be continued; left alone it would reserve its target path and keep its owner
// from being deleted. Answers how many were closed; an operation another writer moved meanwhile
// is left as it is.
std::expected<int, std::string> close_earlier_pre_d1_claims(Connection& conn, std::string_view process_generation,
                                                            const core::WallClock& clock);

}  // namespace db::save_as

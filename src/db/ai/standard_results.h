// Standard results once stored: the user's and the interface's decisions on one result, and the
// reads and error mapping those decisions share. Operations run on the caller's session.
#pragma once
#include <string_view>

#include "db/ai/foundation.h"
#include "db/ai/records.h"

namespace db::ai {

// The result among its conversation's; another conversation's result is
// AI_STANDARD_RESULT_NOT_FOUND.
AiResult<AIStandardResult> read_conversation_standard_result(Session& s, std::string_view conversation_id,
                                                             std::string_view result_id);
// AI_STANDARD_RESULT_WRITE_FAILED with the database's own text (a table guard's raise text).
AiError standard_result_write_error(const DbError& e);
// Whether the stored action and target may be claimed for execution (module and entityType are
// already known to be texts).
bool is_claimable_standard_result(const AIStandardResult& result);

}  // namespace db::ai

// Context requests: the model's ask for more material, recorded at settlement and decided once by
// the user (approve, reject) or the interface (stale). Operations run on the caller's session.
#pragma once
#include <string_view>

#include "db/ai/inputs.h"
#include "db/ai/records.h"

namespace db::ai {

// Checks only the input; no database access.
AiResult<void> validate_new_context_request(const NewAIContextRequestInput& request);
// The request as a listed entry of its conversation; another conversation's is not found.
AiResult<AIContextRequest> read_conversation_context_request(Session& s, std::string_view conversation_id,
                                                             std::string_view context_request_id);
// The user's decision as a message of the conversation; `action_type` is REJECT_CONTEXT_REQUEST
// or APPROVE_CONTEXT_REQUEST.
AiResult<AIMessage> insert_context_request_action_message(Session& s, std::string_view conversation_id,
                                                          std::string_view action_message_id,
                                                          std::string_view action_type,
                                                          std::string_view context_request_id,
                                                          std::string_view created_at);
AiError context_request_decision_error(const DbError& e);
AiError context_request_source_message_error();

}  // namespace db::ai

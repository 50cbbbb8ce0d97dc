// Store operations on conversations that the call-attempt commands run inside their transaction.
#pragma once
#include <string_view>

#include "db/ai/inputs.h"
#include "db/ai/records.h"

namespace db::ai {

// Appends a text message with the next sequence; the message limits fail AI_DURABLE_INPUT_INVALID,
// the insert AI_DURABLE_WRITE_FAILED. Leaves the conversation's updated_at to the caller.
AiResult<AIMessage> insert_ai_message(Session& s, std::string_view conversation_id, std::string_view role,
                                      const NewAIMessageInput& message);
// Any failure to read the conversation becomes AI_DURABLE_CONVERSATION_REQUIRED.
AiResult<AIConversation> require_conversation_exists(Session& s, std::string_view conversation_id);
// Records activity; an older time overwrites a newer one, and no changed-row count is checked.
std::expected<void, DbError> touch_conversation(Session& s, std::string_view conversation_id, std::string_view at);

}  // namespace db::ai

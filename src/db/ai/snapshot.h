// The conversation snapshot: every stored record of one conversation plus the effective history
// (each user turn with the answer of its latest usable success) and the retry/regenerate state.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/ai/records.h"

namespace db::ai {

// Where the effective history ends: the newest user turn, its answer in effect and the newest
// attempt. The projection finds them; the retry/regenerate state carries them on.
struct AILatestTurn {
  std::optional<std::string> latest_turn_id, effective_assistant_message_id, effective_source_attempt_id;
  std::optional<std::string> latest_attempt_id, latest_attempt_status;
};

struct AIEffectiveConversation : AILatestTurn {
  std::vector<AIMessage> projected_messages;
  bool malformed_success_ignored = false;
};

struct AIRetryRegenerateState : AILatestTurn {
  bool retry_eligible = false;
  bool regenerate_eligible = false;
  bool attachment_reauthorization_required = false;
  bool active_conflict = false;
  std::string safe_integrity_state = "ok";
};

struct AIConversationSnapshot {
  AIConversation conversation;
  std::vector<AIMessage> messages, projected_messages;
  std::vector<AICallAttempt> call_attempts;
  std::vector<AIContextRequest> context_requests;
  std::vector<AIStandardResult> standard_results;
  AIRetryRegenerateState retry_regenerate;
};

// Pure: malformed successes are ignored and only flagged. Never fails.
AIEffectiveConversation project_effective_conversation(std::string_view conversation_id,
                                                       const std::vector<AIMessage>& messages,
                                                       const std::vector<AICallAttempt>& attempts);
AIRetryRegenerateState build_retry_regenerate_state(const AIEffectiveConversation& projection, bool attachment_flag,
                                                    bool active_flag);

// Reads on the caller's session without a transaction of its own; the first failing read ends it.
AiResult<AIConversationSnapshot> read_ai_conversation_snapshot(Session& s, std::string_view conversation_id);

nlohmann::ordered_json serialize_ai_retry_regenerate_state(const AIRetryRegenerateState& state);
nlohmann::ordered_json serialize_ai_conversation_snapshot(const AIConversationSnapshot& snapshot);

}  // namespace db::ai

namespace db::ai {
// {providerInvocationAuthorized, readback}: the answer of the prepare commands, the snapshot read
// on the session after their commit (its failure is returned though the write stays committed).
AiResult<nlohmann::ordered_json> read_ai_provider_pre_gate_result(Session& s, bool authorized,
                                                                  std::string_view conversation_id);
}  // namespace db::ai

// Settlement's model outputs that the context-request and standard-result store owns: created
// inside the settlement's transaction and compared when a settlement is replayed.
#pragma once
#include <string_view>

#include "db/ai/inputs.h"
#include "db/ai/records.h"

namespace db::ai {

// True only for a parse_draft attempt whose refs hold exactly one eligible supplemental-context
// workflow entry naming this attempt. Never fails.
bool parse_supplemental_context_fields(const AICallAttempt& attempt);

AiResult<void> insert_ai_context_request(Session& s, std::string_view conversation_id,
                                         std::string_view source_message_id, std::string_view source_attempt_id,
                                         const NewAIContextRequestInput& request);
// The ordered checks of a batch against the attempt being settled; reads no database.
AiResult<void> validate_standard_result_batch(const AICallAttempt& attempt, const NewAIStandardResultBatchInput& batch);
// One PENDING, unclaimed row per result, inside the caller's transaction.
AiResult<void> insert_standard_result_batch(Session& s, const AICallAttempt& attempt,
                                            const NewAIStandardResultBatchInput& batch);
// The stored outputs of a terminal attempt must be the ones the replayed input describes.
AiResult<void> check_context_request_replay(Session& s, const AICallAttempt& attempt,
                                            const SettleAICallAttemptSuccessInput& input);
AiResult<void> check_standard_result_batch_replay(Session& s, const AICallAttempt& attempt,
                                                  const SettleAICallAttemptSuccessInput& input);

}  // namespace db::ai

// Settlement's model outputs that the context-request and standard-result store owns: created
// inside the settlement's transaction and compared when a settlement is replayed. Context
// requests are recorded (context_requests.cpp); until standard results are, a present batch is
// refused and nothing is written.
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
AiResult<void> insert_standard_result_batch(Session& s, const AICallAttempt& attempt,
                                            const NewAIStandardResultBatchInput& batch);
// The stored outputs of a terminal attempt must be the ones the replayed input describes.
AiResult<void> check_context_request_replay(Session& s, const AICallAttempt& attempt,
                                            const SettleAICallAttemptSuccessInput& input);
AiResult<void> check_standard_result_batch_replay(Session& s, const AICallAttempt& attempt,
                                                  const SettleAICallAttemptSuccessInput& input);

}  // namespace db::ai

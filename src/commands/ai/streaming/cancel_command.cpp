/*
 * Answers a cancel call from the page: it finds the shared streaming state, checks the two ids,
 * asks the state to cancel and turns the resulting status into the reply.
 */
#include "commands/ai/streaming/commands.h"
#include "commands/ai/streaming/streaming_state.h"
#include "commands/ai_provider_configuration/configuration_errors.h"
#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/text.h"

namespace ai::streaming {

shell::Reply cancel_ai_text_stream(shell::CommandCall& call) {
  auto state = call.state<AIStreamingState>();
  if (!state) return std::unexpected(nlohmann::ordered_json(configuration_error::service_not_registered().json()));
  auto request_id = core::trim_white_space(call.text("requestId"));
  auto call_attempt_id = core::trim_white_space(call.text("callAttemptId"));
  // Both ids are compared after trimming, so " a1 " matches "a1". The separate empty check is
  // needed because two blank ids would be equal as well.
  if (call_attempt_id.empty() || request_id != call_attempt_id) {
    return std::unexpected(nlohmann::ordered_json(safe_ai_error_json(
        "invalid_request", "Cancellation requires matching requestId and canonical callAttemptId.", false)));
  }
  auto status = state->cancel(call_attempt_id);
  if (!status) return std::unexpected(nlohmann::ordered_json(status.error()));
  return cancel_result_json(call_attempt_id, *status);
}

}  // namespace ai::streaming

// One streamed chat-completions request: sends the prompt, decodes the body as it arrives into
// the stream's delivery, and races every wait with the stream's cancellation signal.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/ai/provider_transport.h"
#include "commands/ai/streaming/delivery.h"
#include "commands/ai/streaming/streaming_state.h"
#include "commands/ai_provider_configuration/provider_configuration_service.h"

namespace ai::streaming {

struct StreamOutcome {
  enum class Kind { completed, cancelled, failed } kind = Kind::failed;
  std::string error;  // SafeAIError JSON when failed
};

// Validates the prompt and hands the transfer to the process's transfer loop; `on_end` runs once
// with the outcome (on the loop thread, or at once on the caller's for a failure before sending).
// The transfer is dropped, its connection closed, as soon as the signal is published.
void start_ai_text_stream(std::string_view prompt, const ResolvedProviderCredentials& credentials,
                          const ProviderTransport& transport, std::shared_ptr<StreamDelivery> delivery,
                          bool parse_draft, bool json_object, std::shared_ptr<CancelSignal> cancellation,
                          std::function<void(StreamOutcome)> on_end);
// The same, waiting for the outcome.
StreamOutcome run_ai_text_stream(std::string_view prompt, const ResolvedProviderCredentials& credentials,
                                 const ProviderTransport& transport, std::shared_ptr<StreamDelivery> delivery,
                                 bool parse_draft, bool json_object, std::shared_ptr<CancelSignal> cancellation);

}  // namespace ai::streaming

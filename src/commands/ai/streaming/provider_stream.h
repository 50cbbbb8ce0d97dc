// One streamed chat-completions request: sends the prompt, decodes the body as it arrives into
// the stream's delivery, and races every wait with the stream's cancellation signal.
#pragma once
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

// Blocks until the stream ends; the transfer is dropped at once when the signal is published.
StreamOutcome run_ai_text_stream(std::string_view prompt, const ResolvedProviderCredentials& credentials,
                                 const ProviderTransport& transport, StreamDelivery& delivery, bool parse_draft,
                                 bool json_object, CancelSignal& cancellation);

}  // namespace ai::streaming

/*
 * Starts one AI text stream for a command call and defers the command's reply until the stream has
 * ended. Identities are checked first, then credentials are resolved for the revision the caller
 * expects, and only then is the attempt registered, so an earlier refusal leaves its id unused.
 * From registration on, each path releases the id again: a refused prompt or response format is
 * first delivered as a failed event, and a running stream is released in its completion callback.
 * The delivery and the cancel signal are shared between the registry, where a cancel finds them,
 * and the transfer.
 */
#include "commands/ai/provider_transport.h"
#include "commands/ai/streaming/commands.h"
#include "commands/ai/streaming/prompt_authorization.h"
#include "commands/ai/streaming/provider_stream.h"
#include "commands/ai/streaming/streaming_state.h"
#include "commands/ai_provider_configuration/configuration_errors.h"
#include "commands/ai_provider_configuration/provider_configuration_service.h"
#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/text.h"
#include "db/material_runtime.h"
#include "shell/command_frame.h"

namespace ai::streaming {
namespace {

using Failure = std::unexpected<std::string>;

// The error text is already JSON, but it is wrapped as a JSON string value and not parsed, so the
// caller receives text that it has to parse itself.
shell::Reply command_error(std::string error_json) { return std::unexpected(nlohmann::ordered_json(std::move(error_json))); }

Failure invalid_request(std::string_view message) {
  return Failure(safe_ai_error_json("invalid_request", message, false));
}

// Returns a trimmed copy, so everything built on the result compares and registers ids without
// outer white space. Text that trims to nothing is refused like a missing field.
std::expected<std::string, std::string> require_stream_request_field(std::string_view value, std::string_view field) {
  std::string trimmed = core::trim_white_space(value);
  if (trimmed.empty()) return invalid_request(std::string(field) + " is required for AI streaming.");
  return trimmed;
}

// The first failing field decides the error. The equality test works on trimmed values: " a1 " and
// "a1" pass as one id, while "a1" and "a2" are refused.
std::expected<StreamIdentities, std::string> validate_stream_request_identity(const AITextStreamRequest& r) {
  StreamIdentities ids;
  auto request_id = require_stream_request_field(r.request_id, "requestId");
  if (!request_id) return Failure(request_id.error());
  auto call_attempt_id = require_stream_request_field(r.call_attempt_id, "callAttemptId");
  if (!call_attempt_id) return Failure(call_attempt_id.error());
  if (*request_id != *call_attempt_id) return invalid_request("requestId must equal the canonical durable callAttemptId.");
  auto conversation_id = require_stream_request_field(r.conversation_id, "conversationId");
  if (!conversation_id) return Failure(conversation_id.error());
  auto trigger_message_id = require_stream_request_field(r.trigger_message_id, "triggerMessageId");
  if (!trigger_message_id) return Failure(trigger_message_id.error());
  // Filled by position: request, conversation, trigger message, call attempt. That differs from
  // the order of the checks above, and swapped strings would still compile.
  return StreamIdentities{std::move(*request_id), std::move(*conversation_id), std::move(*trigger_message_id),
                          std::move(*call_attempt_id)};
}

// True: the provider is asked for a JSON object.
std::expected<bool, std::string> check_stream_response_format(std::string_view category, bool requested) {
  // Category and flag have to agree in both directions, so of the four combinations only
  // PARSE_DRAFT with the flag and another category without it pass.
  if (category == "PARSE_DRAFT") {
    if (!requested) return invalid_request("PARSE_DRAFT requires provider-native json_object response format.");
    return true;
  }
  if (requested) return invalid_request("Provider-native json_object response format is restricted to PARSE_DRAFT.");
  return false;
}

// The last two steps of every registered stream: release the identity, then answer from the
// channel's fate.
shell::Reply release_and_answer(AIStreamingState& state, const std::shared_ptr<StreamDelivery>& delivery) {
  // Releasing comes first, so the id has left the active map before the caller can see the answer.
  state.release_stream(delivery->identities().request_id, delivery);
  if (auto open = delivery->check_channel_open(); !open) return command_error(open.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

shell::Reply stream_ai_text(shell::CommandCall& call) {
  auto state = call.state<AIStreamingState>();
  auto configuration = call.state<ProviderConfigurationService>();
  auto transport = call.state<ProviderTransport>();
  auto runtime = call.state<db::MaterialRuntime>();
  if (!state || !configuration || !transport || !runtime)
    return command_error(configuration_error::service_not_registered().json());
  return shell::run_input_command(
      call, "request", deserialize_ai_text_stream_request, [&](const auto& request) -> shell::Reply {
        auto ids = validate_stream_request_identity(request);
        if (!ids) return command_error(ids.error());
        // Resolved before registration: a stale revision or a missing key can be put right and the
        // same attempt id sent again.
        auto credentials = configuration->resolve_provider_request_credentials(request.expected_configuration_revision);
        if (!credentials) return command_error(credentials.error().json());

        auto delivery =
            std::make_shared<StreamDelivery>(*ids, call.channel("onEvent"), std::string(credentials->preset.provider),
                                             std::string(credentials->preset.model));
        auto signal = std::make_shared<CancelSignal>();
        // A refusal is answered as a command error without a release, because this call never
        // owned the registry entry.
        if (auto registered = state->register_stream(ids->request_id, signal, delivery); !registered)
          return command_error(registered.error());

        auto prompt = authorize_provider_prompt(runtime->database_path, request.call_attempt_id,
                                                request.conversation_id, request.trigger_message_id,
                                                request.material_freshness_receipts, request.prompt_envelope);
        // The stream is registered by now, so the refusal travels as a failed event, and the
        // command itself still answers null while the channel is open.
        if (!prompt) {
          (void)delivery->deliver_failed(prompt.error());
          return release_and_answer(*state, delivery);
        }
        const auto& category = request.prompt_envelope.constraint_descriptor.category;
        auto json_object = check_stream_response_format(category, request.response_format_json_object);
        if (!json_object) {
          (void)delivery->deliver_failed(json_object.error());
          return release_and_answer(*state, delivery);
        }
        // The started event goes out before the transfer begins, so no provider output can precede
        // it. If it cannot be sent, no request is made at all.
        if (auto started = delivery->deliver_started(); !started) {
          state->release_stream(ids->request_id, delivery);
          return command_error(started.error());
        }

        // The transfer runs on the stream loop; this worker is free again, and the command answers
        // when the stream has ended.
        auto reply = call.defer_reply();
        // The callback owns its copies of the shared pointers and the reply, because this
        // handler's locals may be gone by the time the stream ends.
        start_ai_text_stream(*prompt, *credentials, *transport, delivery, category == "PARSE_DRAFT", *json_object,
                             signal, [state, delivery, reply](StreamOutcome outcome) {
                               // Any other outcome sends nothing here: a cancel has already
                               // delivered its own event, and a stop at exit intends none.
                               if (outcome.kind == StreamOutcome::Kind::completed) (void)delivery->deliver_completed();
                               if (outcome.kind == StreamOutcome::Kind::failed)
                                 (void)delivery->deliver_failed(outcome.error);
                               reply(release_and_answer(*state, delivery));
                             });
        return nlohmann::ordered_json(nullptr);  // not sent: the reply was deferred
      });
}

}  // namespace ai::streaming

/*
 * Sends one prompt to the configured chat provider and turns the reply into a small JSON result.
 * The prompt check and the client set-up come before the key is fetched, so a run that fails there
 * never holds the key. Only a reply with a 2xx status reaches the response parser; the other
 * outcomes end as an error text.
 */
#include "commands/ai/ai_text_request.h"

#include "commands/ai/chat_records.h"
#include "commands/ai/chat_request.h"
#include "commands/ai/provider_errors.h"
#include "core/json.h"
#include "core/text.h"

namespace ai {
namespace {

std::string named_error(const char* code, const ProviderPreset& preset, const char* message_after_name) {
  return safe_ai_error_json(code, std::string(preset.display_name) + " " + message_after_name, false);
}

}  // namespace

nlohmann::ordered_json ai_text_usage_json(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                                          std::optional<std::uint64_t> total) {
  nlohmann::ordered_json usage;
  // A count the provider left out stays in the object as null, which keeps "unknown" apart from a
  // real zero.
  usage["inputTokens"] = core::ordered_json_or_null(input);
  usage["outputTokens"] = core::ordered_json_or_null(output);
  usage["totalTokens"] = core::ordered_json_or_null(total);
  return usage;
}

std::expected<nlohmann::ordered_json, std::string> parse_chat_completions_response(std::string_view body,
                                                                                   const ProviderPreset& preset) {
  auto response = read_chat_completions_response(body);
  if (!response) return std::unexpected(named_error("invalid_response", preset, "返回了无法解析的响应。"));
  // Must come before front(), which is undefined on an empty list.
  if (response->choices.empty()) return std::unexpected(named_error("empty_choices", preset, "未返回可用结果。"));
  const auto& message = response->choices.front().message;
  if (!message) return std::unexpected(named_error("invalid_response", preset, "响应缺少消息内容。"));
  // Content of white space alone counts as empty. Other content keeps its surrounding white space,
  // since the trimmed view is used for this test only.
  if (!message->content || core::trim_white_space_view(*message->content).empty()) {
    return std::unexpected(named_error("empty_content", preset, "返回了空内容。"));
  }
  const std::string& content = *message->content;
  // A view into `content`, which is why it is copied into a string for the result.
  std::string_view text = first_scalars(content, answer_max_characters);
  nlohmann::ordered_json result;
  result["text"] = std::string(text);
  result["provider"] = preset.provider;
  result["model"] = preset.model;
  // A cut shows as fewer bytes in the view than in the content. An uncut answer gives null, not
  // false.
  result["truncated"] = text.size() < content.size() ? nlohmann::ordered_json(true) : nlohmann::ordered_json(nullptr);
  const auto& usage = response->usage;
  // Without a usage record the whole entry is null; with a partial one it is an object holding
  // nulls.
  result["usage"] = usage ? ai_text_usage_json(usage->prompt_tokens, usage->completion_tokens, usage->total_tokens)
                          : nlohmann::ordered_json(nullptr);
  return result;
}

std::expected<nlohmann::ordered_json, std::string> run_ai_text(ProviderConfigurationService& configuration,
                                                               const ProviderTransport& transport,
                                                               std::string_view prompt,
                                                               std::uint64_t expected_configuration_revision) {
  auto validated = validate_prompt_text(prompt);
  if (!validated) return std::unexpected(validated.error());
  auto client = HttpsClient::create(transport);
  if (!client) return std::unexpected(safe_ai_error_json("unknown_error", "AI 请求初始化失败。", false));
  // The key lives in `credentials` only, which wipes it when this function returns.
  auto credentials = configuration.resolve_provider_request_credentials(expected_configuration_revision);
  if (!credentials) return std::unexpected(credentials.error().json());
  // Refers into `credentials`, so it is valid only as long as they live, which covers the parsing
  // at the end.
  const ProviderPreset& preset = credentials->preset;
  // A key that cannot be read as text ends the run before a request is built.
  auto key = secret_as_str(credentials->key);
  if (!key) return std::unexpected(safe_ai_error_json("unknown_error", key.error(), false));

  const std::string body = build_one_shot_chat_request(*validated, preset).body();
  auto response = client->post_json(transport.endpoint_for(preset), *key, body);
  if (!response) {
    // Reported as an invalid response and not as a transport failure, because the provider did
    // answer.
    if (response.error() == PostFailure::body_too_large) {
      return std::unexpected(named_error("invalid_response", preset, "响应超过允许大小。"));
    }
    // Only a timeout keeps its own kind; the remaining failures are reported as one.
    return std::unexpected(classify_transport_error(preset.display_name, response.error() == PostFailure::timeout
                                                                              ? TransportFailure::timeout
                                                                              : TransportFailure::other));
  }
  // A 302 or a 404 goes to the HTTP error classifier together with its body, even when that body
  // would parse as a chat response.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(classify_provider_http_error(preset.display_name, response->status, response->body));
  }
  return parse_chat_completions_response(response->body, preset);
}

}  // namespace ai

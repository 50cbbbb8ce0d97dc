/*
 * Checks a prompt and builds the JSON that carries it to a provider, either as finished text for a
 * one-shot call or as a JSON value for a streamed one. The builders do not check the prompt again,
 * so validate_prompt_text has to run first and its trimmed result be passed on.
 */
#include "commands/ai/chat_request.h"

#include <nlohmann/json.hpp>

#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/json.h"
#include "core/text.h"

namespace ai {

std::expected<std::string, std::string> validate_prompt_text(std::string_view prompt) {
  // Trimming comes first, so outer white space does not count towards the limit. The limit is in
  // Unicode scalars, not bytes: 45,000 three-byte characters pass although they take 135,000
  // bytes.
  std::string_view trimmed = core::trim_white_space_view(prompt);
  if (trimmed.empty()) return std::unexpected(safe_ai_error_json("invalid_prompt", "请输入要发送给 AI 的问题。", false));
  if (core::scalar_count(trimmed) > prompt_max_characters) {
    return std::unexpected(safe_ai_error_json(
        "invalid_prompt", "输入内容过长，请控制在 " + std::to_string(prompt_max_characters) + " 个字符以内。", false));
  }
  return std::string(trimmed);
}

ChatCompletionsRequest build_one_shot_chat_request(std::string_view validated_prompt, const ProviderPreset& preset) {
  ChatCompletionsRequest request;
  request.model = preset.model;
  request.prompt = validated_prompt;
  request.disable_thinking = !preset.omits_thinking_control;
  return request;
}

// ordered_json writes members in the order they are assigned, so moving a line here changes the
// text sent.
std::string ChatCompletionsRequest::body() const {
  nlohmann::ordered_json message;
  message["role"] = "user";
  message["content"] = prompt;
  nlohmann::ordered_json out;
  out["model"] = model;
  out["messages"] = nlohmann::ordered_json::array({std::move(message)});
  out["stream"] = stream;
  if (include_usage) out["stream_options"] = {{"include_usage", true}};
  if (json_object) out["response_format"] = {{"type", "json_object"}};
  if (disable_thinking) out["thinking"] = {{"type", "disabled"}};
  return core::dump_json(out);
}

nlohmann::json build_chat_completions_request(std::string_view validated_prompt, const ProviderPreset& preset,
                                              bool json_object) {
  nlohmann::json body;
  body["model"] = preset.model;
  body["messages"] = nlohmann::json::array({{{"role", "user"}, {"content", std::string(validated_prompt)}}});
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (json_object) body["response_format"] = {{"type", "json_object"}};
  // For a preset that omits the control the member is left out altogether, not sent with another
  // value.
  if (!preset.omits_thinking_control) body["thinking"] = {{"type", "disabled"}};
  return body;
}

}  // namespace ai

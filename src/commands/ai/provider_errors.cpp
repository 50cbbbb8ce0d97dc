/*
 * Turns a failed provider call into the SafeAIError text shown to the user. The status alone picks
 * the code, the message and whether a retry makes sense; the body can only add a short detail, and
 * only after each part has passed a strict character check.
 */
#include "commands/ai/provider_errors.h"

#include <nlohmann/json.hpp>

#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/json.h"
#include "core/text.h"

namespace ai {
namespace {

// Enough for identifiers and paths such as messages[0].content. Spaces, quotes, slashes, colons
// and non-ASCII bytes are refused.
bool is_detail_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '[' || c == ']';
}

std::string provider_detail(std::string_view body) {
  auto parsed = core::parse_json(body);
  // The body may be a sample cut off in mid-JSON, so a failed parse is ordinary and just means no
  // detail.
  if (!parsed || !parsed->is_object()) return "";
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return "";
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = error->find(key);
    return it == error->end() ? nullptr : &*it;
  };
  // A code of "bad_value" and a param of "model" give "（Provider code=bad_value, param=model）"; a
  // part that is refused drops out together with its comma.
  std::string parts;
  if (auto code = sanitize_provider_error_detail(member("code"))) parts = "code=" + *code;
  if (auto param = sanitize_provider_error_detail(member("param"))) {
    if (!parts.empty()) parts += ", ";
    parts += "param=" + *param;
  }
  if (parts.empty()) return "";
  return "（Provider " + parts + "）";
}

}  // namespace

std::optional<std::string> sanitize_provider_error_detail(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  std::string text;
  // Numbers go through the same checks as text: 1302 becomes "1302", while 1e+30 is refused for
  // its plus sign.
  if (value->is_number()) {
    text = value->dump();
  } else if (value->is_string()) {
    text = core::trim_white_space(value->get_ref<const std::string&>());
  } else {
    return std::nullopt;
  }
  // Dropped whole, never shortened or cleaned: a partial value could still carry what we refuse.
  if (text.empty() || text.size() > 80) return std::nullopt;
  for (char c : text)
    if (!is_detail_character(c)) return std::nullopt;
  return text;
}

std::string classify_transport_error(std::string_view display_name, TransportFailure failure) {
  if (failure == TransportFailure::timeout) return safe_ai_error_json("timeout", "AI 请求超时，请稍后重试。", true);
  return safe_ai_error_json("network_error", "无法连接 " + std::string(display_name) + "，请检查网络后重试。", true);
}

std::string classify_provider_http_error(std::string_view display_name, long status, std::string_view body) {
  const std::string detail = provider_detail(body);
  const std::string name(display_name);
  // Clamped before narrowing, since a plain cast would turn 70000 into 4464. The branches below
  // compare the status as received.
  const auto shown = static_cast<std::uint16_t>(status < 0 ? 0 : status > 65535 ? 65535 : status);
  if (status == 400 || status == 422) return safe_ai_error_json("invalid_request", "AI 请求参数无效。" + detail, false, shown);
  if (status == 401 || status == 403) {
    return safe_ai_error_json("auth_error", name + " 认证或权限校验失败。" + detail, false, shown);
  }
  if (status == 402) return safe_ai_error_json("quota_error", name + " 账户余额或额度不足。" + detail, false, shown);
  if (status == 429) return safe_ai_error_json("rate_limited", "AI 请求过于频繁，请稍后重试。", true, shown);
  if (status >= 500 && status <= 599) {
    return safe_ai_error_json("provider_error", name + " 服务暂时不可用，请稍后重试。" + detail, true, shown);
  }
  // Whatever is left, such as 404 or a redirect that was not followed, is not retryable.
  return safe_ai_error_json("provider_error", name + " 返回了异常状态。" + detail, false, shown);
}

}  // namespace ai

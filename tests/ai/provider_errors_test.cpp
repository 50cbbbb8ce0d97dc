// The safe error text and the two classifiers of failed provider calls.
#include <gtest/gtest.h>

#include "commands/ai/provider_errors.h"
#include "commands/ai_provider_configuration/safe_ai_error.h"

namespace {

// Pins down the JSON text produced for failed provider calls, mostly as whole strings, so a change
// in key order, spacing or wording fails. One function builds that text. The HTTP classifier picks
// code, message and retryable flag from the status and may add the provider's own code and param,
// taken from the response body. The transport classifier covers calls that failed without a status
// and tells timeouts from other failures.
TEST(SafeAIErrorJson, CompactOrderedAndCutToThreeHundredCharacters) {
  EXPECT_EQ(ai::safe_ai_error_json("timeout", "AI 请求超时，请稍后重试。", true),
            R"({"code":"timeout","message":"AI 请求超时，请稍后重试。","retryable":true})");
  // The fourth argument adds status as the last member, and without it the member is left out
  // entirely, not written as null. The quote in a"b must come out escaped.
  EXPECT_EQ(ai::safe_ai_error_json("x", "a\"b", false, 503), R"({"code":"x","message":"a\"b","retryable":false,"status":503})");
  // 300 characters of three bytes each make 900 bytes and must survive uncut, so the limit counts
  // characters, not bytes.
  std::string chinese_300;
  for (int i = 0; i < 300; ++i) chinese_300 += "错";
  EXPECT_NE(ai::safe_ai_error_json("x", chinese_300, false).find(chinese_300), std::string::npos);
  // 301 characters become exactly 300, with no ellipsis or other mark where the text was cut.
  EXPECT_EQ(ai::safe_ai_error_json("x", std::string(301, 'm'), false),
            R"({"code":"x","message":")" + std::string(300, 'm') + R"(","retryable":false})");
}

TEST(ProviderHttpError, StatusMappingAndDetail) {
  struct Case {
    const char* label;
    long status;
    std::string body;
    std::string expected;
  };
  // The provider's message repeats a key, and no expected text contains it: code and param are the
  // parts of the body that may pass through. The null param is simply left out of the detail.
  const std::string detailed = R"({"error":{"code":"invalid_api_key","param":null,"message":"Incorrect key sk-secret"}})";
  // 500 and 503 are retryable but 600 is not, so the retryable range has an upper end. 429 is
  // retryable too, yet drops the detail even with the same body that gives 401 one. Number codes
  // are printed as text, 1214 and 1.5, and " quota_low " is trimmed first.
  const Case cases[] = {
      {"401 with a code", 401, detailed,
       R"({"code":"auth_error","message":"Kimi 认证或权限校验失败。（Provider code=invalid_api_key）","retryable":false,"status":401})"},
      {"400 with number code and param", 400, R"({"error":{"code":1214,"param":"messages[0].content"}})",
       R"({"code":"invalid_request","message":"AI 请求参数无效。（Provider code=1214, param=messages[0].content）","retryable":false,"status":400})"},
      {"422 with a float code", 422, R"({"error":{"code":1.5}})",
       R"({"code":"invalid_request","message":"AI 请求参数无效。（Provider code=1.5）","retryable":false,"status":422})"},
      {"403 without detail", 403, "", R"({"code":"auth_error","message":"Kimi 认证或权限校验失败。","retryable":false,"status":403})"},
      {"402", 402, R"({"error":{"code":" quota_low "}})",
       R"({"code":"quota_error","message":"Kimi 账户余额或额度不足。（Provider code=quota_low）","retryable":false,"status":402})"},
      {"429 never has a detail", 429, detailed,
       R"({"code":"rate_limited","message":"AI 请求过于频繁，请稍后重试。","retryable":true,"status":429})"},
      {"503 is retryable", 503, detailed,
       R"({"code":"provider_error","message":"Kimi 服务暂时不可用，请稍后重试。（Provider code=invalid_api_key）","retryable":true,"status":503})"},
      {"500 HTML page", 500, "<html><body>Bad gateway</body></html>",
       R"({"code":"provider_error","message":"Kimi 服务暂时不可用，请稍后重试。","retryable":true,"status":500})"},
      {"404", 404, "", R"({"code":"provider_error","message":"Kimi 返回了异常状态。","retryable":false,"status":404})"},
      {"418", 418, "", R"({"code":"provider_error","message":"Kimi 返回了异常状态。","retryable":false,"status":418})"},
      {"600", 600, "", R"({"code":"provider_error","message":"Kimi 返回了异常状态。","retryable":false,"status":600})"},
      {"301", 301, "", R"({"code":"provider_error","message":"Kimi 返回了异常状态。","retryable":false,"status":301})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ai::classify_provider_http_error("Kimi", c.status, c.body), c.expected);
  }
}

TEST(ProviderHttpError, UnsafeDetailValuesAreDroppedWhole) {
  struct Case {
    const char* label;
    // Raw JSON for the value of "error", which lets a row supply a plain string where an object is
    // expected.
    const char* error_object;
    const char* detail;
  };
  // Each value is judged separately: "bad key" is dropped for its space while param=model beside
  // it stays. A value that is too long is not shortened, so 80 bytes appear in full and 81 leave
  // no detail at all, not even the brackets.
  const Case cases[] = {
      {"space inside", R"({"code":"bad key","param":"model"})", "（Provider param=model）"},
      {"colon", R"({"code":"a:b"})", ""},
      {"non-ASCII letter", R"({"code":"é"})", ""},
      {"81 bytes", R"({"code":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", ""},
      {"80 bytes", R"({"code":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       "（Provider code=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa）"},
      {"blank", R"({"code":"   "})", ""},
      {"boolean, array, object", R"({"code":true,"param":[1]})", ""},
      {"error is a text", R"("boom")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string body = std::string(R"({"error":)") + c.error_object + "}";
    // The expected text goes through the same builder that the first test checks against literals,
    // so only the detail varies here. An empty detail leaves the bare message.
    std::string expected = ai::safe_ai_error_json("invalid_request", std::string("AI 请求参数无效。") + c.detail, false, 400);
    EXPECT_EQ(ai::classify_provider_http_error("X", 400, body), expected);
  }
}

TEST(TransportError, TimeoutOrNetwork) {
  EXPECT_EQ(ai::classify_transport_error("OpenAI", ai::TransportFailure::timeout),
            R"({"code":"timeout","message":"AI 请求超时，请稍后重试。","retryable":true})");
  // The provider name appears in this message but not in the timeout one. Both are retryable and
  // neither carries a status.
  EXPECT_EQ(ai::classify_transport_error("OpenAI", ai::TransportFailure::other),
            R"({"code":"network_error","message":"无法连接 OpenAI，请检查网络后重试。","retryable":true})");
}

}  // namespace

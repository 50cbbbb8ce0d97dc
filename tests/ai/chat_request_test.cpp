// Prompt checks and the two request bodies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/ai/chat_request.h"
#include "commands/ai/chat_records.h"

namespace {

// Drives prompt checking, provider request building and response-format decoding through plain
// function calls, with no store or network. Accepted prompts come back trimmed, and refused ones
// come back as complete JSON error text. Request bodies are compared as whole strings, so key
// order, escaping and optional members are part of what is pinned. The decoder tests pair a JSON
// value with either acceptance or an exact message.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(PromptText, TrimsAndCountsCharacters) {
  const std::string empty = R"({"code":"invalid_prompt","message":"请输入要发送给 AI 的问题。","retryable":false})";
  const std::string too_long = R"({"code":"invalid_prompt","message":"输入内容过长，请控制在 45000 个字符以内。","retryable":false})";
  struct Case {
    const char* label;
    std::string prompt;
    std::optional<std::string> sent;  // nullopt: the error below
    std::string error;
  };
  // The length check counts characters left after trimming, not bytes: 45,000 CJK characters pass
  // although they take 135,000 bytes, and 45,000 letters still pass with four blanks around them.
  // Trimming covers Unicode blanks too, so U+3000 or U+2028 alone leaves an empty prompt.
  const Case cases[] = {
      {"trimmed", "\u3000 hello \n", "hello", ""},
      {"45,000 letters", repeat("a", 45000), repeat("a", 45000), ""},
      {"45,001 letters", repeat("a", 45001), std::nullopt, too_long},
      {"45,000 CJK characters (135,000 bytes)", repeat("题", 45000), repeat("题", 45000), ""},
      {"45,000 letters and blanks around", "  " + repeat("a", 45000) + "\t\n", repeat("a", 45000), ""},
      {"ideographic spaces only", "\u3000\u3000", std::nullopt, empty},
      {"line breaks only", "\r\n\u2028", std::nullopt, empty},
      {"empty", "", std::nullopt, empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = ai::validate_prompt_text(c.prompt);
    if (c.sent) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.sent);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ChatRequest, OneShotBodyInDeclarationOrder) {
  // The preset decides more than the model name: the DeepSeek body ends with a disabled thinking
  // member, while the OpenAI body has none.
  auto deepseek = *ai::find_curated_preset("deepseek", "deepseek-v4-flash");
  auto openai = *ai::find_curated_preset("openai", "gpt-5.4-mini");
  EXPECT_EQ(ai::build_one_shot_chat_request("你好 \"x\"", deepseek).body(),
            R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"你好 \"x\""}],"stream":false,"thinking":{"type":"disabled"}})");
  EXPECT_EQ(ai::build_one_shot_chat_request("hi", openai).body(),
            R"({"model":"gpt-5.4-mini","messages":[{"role":"user","content":"hi"}],"stream":false})");
}

TEST(ChatRequest, StreamedBodyIsKeySorted) {
  auto mimo = *ai::find_curated_preset("tencent_tokenhub", "mimo-v2.5-pro");
  auto glm = *ai::find_curated_preset("tencent_tokenhub", "glm-5.1");
  // The final argument asks for JSON output: true adds response_format here, and false leaves it
  // out below. The thinking member follows the preset instead, present for glm-5.1 and absent for
  // mimo-v2.5-pro.
  EXPECT_EQ(ai::build_chat_completions_request("hi", glm, true).dump(),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"glm-5.1","response_format":{"type":"json_object"},)"
            R"("stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})");
  EXPECT_EQ(ai::build_chat_completions_request("hi", mimo, false).dump(),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"mimo-v2.5-pro","stream":true,"stream_options":{"include_usage":true}})");
}

TEST(ChatResponseFormat, AcceptsOnlyTheJsonObjectType) {
  struct Case {
    const char* value;
    const char* error;  // nullptr: accepted
  };
  // A one-element array stands for the struct by position, and an object with a null value stands
  // for the variant, so both are accepted. Lengths 0 and 2 fail with different texts.
  const Case cases[] = {
      {R"({"type":"json_object"})", nullptr},
      {R"(["json_object"])", nullptr},
      {R"({"type":{"json_object":null}})", nullptr},
      {R"({"type":"json_object","strict":true})", "unknown field `strict`, expected `type`"},
      {R"({"type":"text"})", "unknown variant `text`, expected `json_object`"},
      {R"({})", "missing field `type`"},
      {R"([])", "invalid length 0, expected struct ChatResponseFormat with 1 element"},
      {R"(["json_object","json_object"])", "invalid length 2, expected fewer elements in array"},
      {R"("json_object")", "invalid type: string, expected struct ChatResponseFormat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = ai::deserialize_chat_response_format_type(nlohmann::json::parse(c.value));
    if (!c.error) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace

// The strict readers of provider replies and of the safe error text.
#include <gtest/gtest.h>

#include "commands/ai/chat_records.h"

namespace {

// Members the record does not name, such as "id" and the nested "extra", are skipped, and white
// space after the value is accepted. The total is 2^64 - 1, the largest u64, and must come through
// without rounding.
TEST(ChatCompletionsResponse, ReadsTheFieldsItNames) {
  auto r = ai::read_chat_completions_response(
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"hi","extra":{"a":[1,2,{"b":null}]}}},)"
      R"({"message":{"content":"second"}}],"usage":{"prompt_tokens":3,"total_tokens":18446744073709551615},"model":"m"})"
      "\n\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->choices.size(), 2u);
  EXPECT_EQ(r->choices[0].message->content, "hi");
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(r->usage->prompt_tokens, 3u);
  EXPECT_EQ(r->usage->completion_tokens, std::nullopt);
  EXPECT_EQ(r->usage->total_tokens, 18446744073709551615ull);

  // A record may also be written as an array of its fields in order. Peeling the brackets gives
  // response, choices, choice and message around "hi"; [1,2,3] is the usage, with 2 as its
  // completion tokens.
  auto array_form = ai::read_chat_completions_response(R"([[[["hi"]]],[1,2,3]])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->choices[0].message->content, "hi");
  EXPECT_EQ(array_form->usage->completion_tokens, 2u);
}

// Separates a part that is absent or null from one that is present but empty: "usage":null reads
// as no usage, while "usage":{} reads as a usage without numbers.
TEST(ChatCompletionsResponse, OptionalAndEmptyParts) {
  struct Case {
    const char* body;
    std::size_t choices;
    bool message, content, usage;
  };
  const Case cases[] = {
      {R"({"choices":[]})", 0, false, false, false},
      {R"({"choices":[{}],"usage":null})", 1, false, false, false},
      {R"({"choices":[{"message":null}]})", 1, false, false, false},
      {R"({"choices":[{"message":{}}],"usage":{}})", 1, true, false, true},
      {R"({"choices":[{"message":{"content":null}}]})", 1, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ai::read_chat_completions_response(c.body);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->choices.size(), c.choices);
    // Each flag is checked only when the part that holds it exists, since there is no choice or
    // message to look into otherwise.
    if (c.choices) {
      EXPECT_EQ(r->choices[0].message.has_value(), c.message);
      if (c.message) {
        EXPECT_EQ(r->choices[0].message->content.has_value(), c.content);
      }
    }
    EXPECT_EQ(r->usage.has_value(), c.usage);
  }
}

TEST(ChatCompletionsResponse, RefusesWhatIsNotStrictlyTheRecord) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: only that it fails
  };
  // A repeated member fails even when its second value is null. Counts must be written as
  // integers: 12.0 and 1e3 are refused although they are whole, and the text quotes them as
  // written. 18446744073709551616 is one above the largest u64. The array form must have exactly
  // two elements. The rows with nullptr include broken syntax inside the unnamed "other", so
  // skipped values are still checked.
  const Case cases[] = {
      {R"({})", "missing field `choices`"},
      {R"({"choices":null})", "invalid type: null, expected a sequence"},
      {R"({"choices":[],"usage":{},"usage":null})", "duplicate field `usage`"},
      {R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})", "invalid type: sequence, expected a string"},
      {R"({"choices":[{"message":{"content":5}}]})", "invalid type: integer `5`, expected a string"},
      {R"({"choices":[],"usage":{"prompt_tokens":12.0}})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"choices":[],"usage":{"prompt_tokens":1e3}})", "invalid type: floating point `1e3`, expected u64"},
      {R"({"choices":[],"usage":{"prompt_tokens":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"choices":[],"usage":{"prompt_tokens":18446744073709551616}})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"([[]])", "invalid length 1, expected struct ChatCompletionsResponse with 2 elements"},
      {R"([[],null,null])", "invalid length 3, expected fewer elements in array"},
      {R"("choices")", "invalid type: string \"choices\", expected struct ChatCompletionsResponse"},
      {R"({"choices":[]}{"choices":[]})", nullptr},
      {R"({"choices":[]} x)", nullptr},
      {R"({"choices":[],"other":[1,}]})", nullptr},
      {R"({"choices":[],"other":"\ud800"})", nullptr},
      {"", nullptr},
      {"  \n", nullptr},
      {R"({"choices":[{"message":{"content":"a)" "\x01" R"("}}]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ai::read_chat_completions_response(c.body);
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The 200,000 brackets sit in a member that is skipped. One call per level could exhaust the
// stack, so skipping has to track depth another way. Balanced nesting is accepted at this depth,
// and the same text left open is refused.
TEST(ChatCompletionsResponse, HostileNestingFailsWithoutRecursion) {
  std::string deep = R"({"choices":[],"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(ai::read_chat_completions_response(deep));
  std::string open = R"({"choices":[],"x":)" + std::string(200000, '[');
  EXPECT_FALSE(ai::read_chat_completions_response(open));
}

// Unlike a full response, a chunk may leave out "choices", which then reads as empty; an explicit
// null is still refused.
TEST(StreamChunk, ReadsEveryShapeTheDecoderMeets) {
  auto empty = ai::read_chat_completions_stream_chunk("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->model);
  EXPECT_TRUE(empty->choices.empty());
  EXPECT_FALSE(empty->usage);

  // Usage inside a choice stays with that choice and is not lifted to the chunk. A delta holding
  // only a role is present but has no content.
  auto delta = ai::read_chat_completions_stream_chunk(
      R"({"model":"m","choices":[{"delta":{"role":"assistant"},"finish_reason":null,"usage":{"total_tokens":9}}]})");
  ASSERT_TRUE(delta) << delta.error();
  EXPECT_EQ(delta->model, "m");
  ASSERT_TRUE(delta->choices[0].delta);
  EXPECT_FALSE(delta->choices[0].delta->content);
  EXPECT_EQ(delta->choices[0].usage->total_tokens, 9u);
  EXPECT_FALSE(delta->usage);

  auto last = ai::read_chat_completions_stream_chunk(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->choices.empty());
  EXPECT_EQ(last->usage->completion_tokens, 2u);

  EXPECT_FALSE(ai::read_chat_completions_stream_chunk(R"({"choices":null})"));
  auto short_array = ai::read_chat_completions_stream_chunk(R"(["m"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error(), "invalid length 1, expected struct ChatCompletionsStreamChunk with 3 elements");
  auto bad_usage = ai::read_chat_completions_stream_chunk(R"({"usage":"x"})");
  ASSERT_FALSE(bad_usage);
  EXPECT_EQ(bad_usage.error(), "invalid type: string \"x\", expected struct ChatCompletionsStreamUsage");
}

// The first part feeds the writer's output back to the reader, so the two have to change together.
TEST(SafeAIErrorReader, ReadsWhatTheWriterWrites) {
  auto with_status = ai::read_safe_ai_error(ai::safe_ai_error_json("auth_error", "Kimi 认证或权限校验失败。", false, 401));
  ASSERT_TRUE(with_status) << with_status.error();
  EXPECT_EQ(with_status->code, "auth_error");
  EXPECT_EQ(with_status->message, "Kimi 认证或权限校验失败。");
  EXPECT_EQ(with_status->status, 401);

  auto without = ai::read_safe_ai_error(R"({"code":"timeout","message":"m","retryable":true})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->status);
  EXPECT_TRUE(without->retryable);

  struct Case {
    const char* text;
    const char* error;
  };
  // Status is optional in the object form, but the array form needs all four elements. 65536 is
  // one above the largest u16.
  const Case refused[] = {
      {R"({"code":"c","message":"m"})", "missing field `retryable`"},
      {R"({"code":"c","message":"m","retryable":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"code":"c","message":"m","retryable":false,"status":65536})", "invalid value: integer `65536`, expected u16"},
      {R"(["c","m",false])", "invalid length 3, expected struct SafeAIError with 4 elements"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto r = ai::read_safe_ai_error(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace

// Decoding the commands' `input` records: JSON types only, keys in byte order, array forms.
#include <gtest/gtest.h>

#include "db/ai/inputs.h"
#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using namespace db::ai;
using ai_test::AiStoreTest;
using ai_test::error_text;

json success_min() { return {{"attemptId", "a1"}, {"provider", "p"}, {"model", "m"}, {"settledAt", "t"}}; }

// Unknown keys are treated differently by level: the settlement itself and assistantMessage skip
// them, while contextRequest and standardResultBatch refuse them and list the names they accept.
TEST(AiInputDecoding, SuccessSettlementTable) {
  struct Case {
    std::string label;
    json input;
    std::string error;  // empty: decodes
  };
  auto plus = [](json base, const std::string& key, const json& v) {
    base[key] = v;
    return base;
  };
  json nulls = success_min();
  // An explicit null on these five keys decodes just as if the key were absent, even for the
  // boolean responseTruncated.
  for (const char* k : {"responseTruncated", "usage", "assistantMessage", "contextRequest", "standardResultBatch"}) nulls[k] = nullptr;
  json no_settled = success_min();
  no_settled.erase("settledAt");
  // Two faults at once: provider is a number and settledAt is gone. The type error is reported, so
  // missing fields are looked for after the values present have been read.
  json typed_and_missing = plus(no_settled, "provider", 5);
  // Decoding checks types, not sense: a token count of -1 passes, but 12.0 fails although it is
  // whole. 9223372036854775808 is one above the i64 maximum, so it is parsed from text as an
  // unsigned number and then refused. A record may also be an array by position: in the array of
  // nine, three strings come first, the five optional values are null, and settledAt is last.
  const Case cases[] = {
      {"minimum", success_min(), ""},
      {"optional keys null", nulls, ""},
      {"unknown key skipped", plus(success_min(), "conversationId", 3), ""},
      {"missing settledAt", no_settled, "missing field `settledAt`"},
      {"type error wins over a missing field", typed_and_missing, "invalid type: number, expected a string"},
      {"truncated as number", plus(success_min(), "responseTruncated", 1), "invalid type: number, expected a boolean"},
      {"truncated as text", plus(success_min(), "responseTruncated", "true"),
       "invalid type: string \"true\", expected a boolean"},
      {"usage as array", plus(success_min(), "usage", {10, 20, 30}), ""},
      {"usage array too short", plus(success_min(), "usage", {10, 20}),
       "invalid length 2, expected struct AIUsageInput with 3 elements"},
      {"token count 12.0", plus(success_min(), "usage", {{"inputTokens", 12.0}}), "invalid type: number, expected i64"},
      {"token count -1", plus(success_min(), "usage", {{"inputTokens", -1}}), ""},
      {"token count above i64", plus(success_min(), "usage", {{"totalTokens", json::parse("9223372036854775808")}}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"message without createdAt", plus(success_min(), "assistantMessage", {{"id", "x"}, {"content", "y"}}),
       "missing field `createdAt`"},
      {"message with extra key", plus(success_min(), "assistantMessage", {{"id", "x"}, {"content", "y"}, {"createdAt", "t"}, {"z", 1}}),
       ""},
      {"unknown key in context request",
       plus(success_min(), "contextRequest",
            {{"id", "r"}, {"source", {}}, {"reason", "x"}, {"requestedRefs", {}}, {"reviewedCandidates", {}},
             {"initialState", "PENDING"}, {"createdAt", "t"}, {"extra", 1}}),
       "unknown field `extra`, expected one of `id`, `source`, `reason`, `requestedRefs`, `reviewedCandidates`, "
       "`initialState`, `invalidReason` or `createdAt`"},
      {"unknown key in a batch", plus(success_min(), "standardResultBatch", {{"id", "b"}, {"results", json::array()}, {"createdAt", "t"}, {"x", 1}}),
       "unknown field `x`, expected one of `id`, `results` or `createdAt`"},
      {"a string", json("input"), "invalid type: string \"input\", expected struct SettleAICallAttemptSuccessInput"},
      {"null", json(), "invalid type: null, expected struct SettleAICallAttemptSuccessInput"},
      {"array of nine", json::array({"a1", "p", "m", nullptr, nullptr, nullptr, nullptr, nullptr, "t"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto d = deserialize_settle_ai_call_attempt_success_struct(c.input);
    EXPECT_EQ(d ? std::string() : d.error(), c.error);
  }
  auto usage = deserialize_settle_ai_call_attempt_success_struct(plus(success_min(), "usage", {10, 20, 30}));
  EXPECT_EQ(usage->usage->total_tokens, 30);
  auto empty_usage = deserialize_settle_ai_call_attempt_success_struct(plus(success_min(), "usage", json::object()));
  // An empty usage object differs from a null one: usage is present and its counts are absent. The
  // assertion must stop the test here, because the next line dereferences usage.
  ASSERT_TRUE(empty_usage->usage.has_value());
  EXPECT_FALSE(empty_usage->usage->input_tokens.has_value());
}

TEST(AiInputDecoding, FailurePrepareCreateAndRetryForms) {
  auto failure = deserialize_settle_ai_call_attempt_failure_struct(json::array({"a1", "timeout", nullptr, false, nullptr, "t"}));
  ASSERT_TRUE(failure.has_value());
  // One expression checks three results: both nulls became empty optionals, and the flag kept its
  // false.
  EXPECT_FALSE(failure->error_message || failure->provider_status || failure->error_retryable);
  // Dropping settledAt leaves five elements, which is refused; a null may fill an optional place
  // but does not shorten the array.
  EXPECT_FALSE(deserialize_settle_ai_call_attempt_failure_struct(json::array({"a1", "x", nullptr, false, nullptr})));
  // Null is refused for errorRetryable, unlike responseTruncated in a success settlement, where
  // null is allowed.
  EXPECT_EQ(deserialize_settle_ai_call_attempt_failure_struct(
                {{"attemptId", "a"}, {"errorCode", "c"}, {"errorRetryable", nullptr}, {"settledAt", "t"}})
                .error(),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(deserialize_settle_ai_call_attempt_failure_struct(
                {{"attemptId", "a"}, {"errorCode", "c"}, {"errorRetryable", true}, {"settledAt", "t"}, {"providerStatus", "500"}})
                .error(),
            "invalid type: string \"500\", expected i64");

  // These are 17 of the 18 positions. The last one, the authorized file ids, may be left off and
  // then decodes as an empty list.
  json prepare17 = json::array({"c1", "a1", "r1", "chat_response", nullptr, nullptr, nullptr, "p", "m", "k", "v",
                                json::array(), json::array(), nullptr, "pp", "t", "t"});
  auto p17 = deserialize_prepare_ai_call_attempt_struct(prepare17);
  ASSERT_TRUE(p17.has_value()) << p17.error();
  EXPECT_TRUE(p17->authorized_file_ref_ids.empty());
  json prepare18 = prepare17;
  // Null in the 18th place is not the same as leaving it off: a sequence is required once the
  // element is there.
  prepare18.push_back(nullptr);
  EXPECT_EQ(deserialize_prepare_ai_call_attempt_struct(prepare18).error(), "invalid type: null, expected a sequence");
  prepare18.back() = {"f1"};
  EXPECT_EQ(deserialize_prepare_ai_call_attempt_struct(prepare18)->authorized_file_ref_ids, std::vector<std::string>{"f1"});
  // With 16 elements a required position is missing too. The message names the full 18, although
  // 17 are enough.
  json prepare16 = prepare17;
  prepare16.erase(prepare16.size() - 1);
  EXPECT_EQ(deserialize_prepare_ai_call_attempt_struct(prepare16).error(),
            "invalid length 16, expected struct PrepareAICallAttemptInput with 18 elements");

  EXPECT_TRUE(deserialize_create_ai_conversation_input({{"id", ""}, {"stableKey", "k"}, {"createdAt", "t"}, {"x", 1}}));
  EXPECT_EQ(deserialize_create_ai_conversation_input({{"id", 1}, {"stableKey", "k"}, {"createdAt", "t"}}).error(),
            "invalid type: number, expected a string");
  // The snake_case spelling is just another unknown key and is skipped, so the error names the
  // absent stableKey, not the wrong key.
  EXPECT_EQ(deserialize_create_ai_conversation_input({{"id", "i"}, {"stable_key", "k"}, {"createdAt", "t"}}).error(),
            "missing field `stableKey`");
  // The array form takes exactly three elements; two and four are both refused.
  EXPECT_TRUE(deserialize_create_ai_conversation_input(json::array({"i", "k", "t"})));
  EXPECT_FALSE(deserialize_create_ai_conversation_input(json::array({"i", "k"})));
  EXPECT_FALSE(deserialize_create_ai_conversation_input(json::array({"i", "k", "t", "x"})));

  json retry17 = json::array({"c1", "a1", "a1", "retry", "m1", "s1", nullptr, "p", "m", "k", "v", json::array(),
                              json::array(), nullptr, "pp", "t", "t"});
  auto r17 = deserialize_prepare_ai_retry_regenerate_attempt_input(retry17);
  ASSERT_TRUE(r17.has_value()) << r17.error();
  EXPECT_FALSE(r17->expected_effective_message_id || r17->budget_summary);
  json retry16 = retry17;
  // Index 16 is the last of the 17 elements. This record has no last place that may be left off,
  // unlike the prepare input above.
  retry16.erase(16);
  EXPECT_FALSE(deserialize_prepare_ai_retry_regenerate_attempt_input(retry16));
}

TEST(AiInputDecoding, ActionIntentWords) {
  struct Case {
    json value;
    std::optional<AIChatAttemptActionIntent> intent;
  };
  // An intent is either a bare word in exact lower case or an object with that word as its one key
  // and null as its value. An empty object, two keys, or a value such as 1 are refused.
  for (const Case& c : {Case{"retry", AIChatAttemptActionIntent::retry}, Case{"regenerate", AIChatAttemptActionIntent::regenerate},
                        Case{"Retry", std::nullopt}, Case{{{"regenerate", nullptr}}, AIChatAttemptActionIntent::regenerate},
                        Case{{{"regenerate", 1}}, std::nullopt}, Case{json::object(), std::nullopt},
                        Case{{{"retry", nullptr}, {"regenerate", nullptr}}, std::nullopt}, Case{json(), std::nullopt}}) {
    SCOPED_TRACE(c.value.dump());
    auto d = deserialize_ai_chat_attempt_action_intent(c.value);
    EXPECT_EQ(d ? std::optional(*d) : std::nullopt, c.intent);
  }
  EXPECT_EQ(deserialize_ai_chat_attempt_action_intent("Retry").error(), "unknown variant `Retry`, expected `retry` or `regenerate`");
}

class AiInputBridge : public AiStoreTest {};

TEST_F(AiInputBridge, RefusalsComeFromTheBridgeBeforeTheDatabase) {
  // The database file is replaced by a folder: any open would fail with its own text.
  std::filesystem::remove(db_path_);
  // The file has to be removed first, since a directory cannot be created over a regular file.
  std::filesystem::create_directories(db_path_);
  // The path can no longer be opened as a database, yet the answer is about errorCode. Decoding
  // therefore fails before an open is tried.
  auto refused = call_input("db_settle_ai_call_attempt_failure", {{"attemptId", "a1"}});
  EXPECT_EQ(error_text(refused),
            "invalid args `input` for command `db_settle_ai_call_attempt_failure`: missing field `errorCode`");
  EXPECT_EQ(error_text(call("db_create_ai_conversation")),
            "invalid args `input` for command `db_create_ai_conversation`: command db_create_ai_conversation missing "
            "required key input");
  // This input decodes and so reaches the open, which fails. It proves that the folder does block
  // the database; without it the two refusals above would show nothing about order.
  auto opened = call_input("db_settle_ai_call_attempt_failure", failure_input());
  EXPECT_NE(error_text(opened).find("code=DB_INITIALIZATION_FAILED"), std::string::npos) << error_text(opened);
  // A blank attemptId is still a string, so it decodes. The order is thus decode, open, then
  // checks on the values, and moving those checks ahead of the open would change this error.
  auto invalid = call_input("db_settle_ai_call_attempt_failure", {{"attemptId", " "}, {"errorCode", "x"}, {"errorRetryable", true}, {"settledAt", "t"}});
  EXPECT_NE(error_text(invalid).find("code=DB_INITIALIZATION_FAILED"), std::string::npos)
      << "the open failure wins over an invalid input";
}

}  // namespace

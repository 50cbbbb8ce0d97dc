// A key repeated within a command's input is malformed input: refused with the family's
// "invalid args" text before the command runs, so nothing is written.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_process.h"

namespace {

TEST(RepeatedKey, RefusedForEveryFamilyBeforeAnyCommandRuns) {
  auto dir = std::filesystem::temp_directory_path() / ("marlune-repeated-key-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct Case {
    const char* command;
    const char* payload;  // raw text: the repeated key cannot be built as a JSON value
    const char* reply;
  };
  const Case cases[] = {
      {"db_create_ai_conversation",
       R"({"input":{"id":"c1","stableKey":"k","stableKey":"k2","createdAt":"2026-01-01T00:00:00.000Z"}})",
       "invalid args `input` for command `db_create_ai_conversation`: duplicate field `stableKey`"},
      {"stream_ai_text", R"({"request":{"promptEnvelope":{"a":[{"x":1,"x":2}]}},"onEvent":"__CHANNEL__:1"})",
       "invalid args `request` for command `stream_ai_text`: duplicate field `x`"},
      {"provisioning_mainline_begin", R"({"input":{"ownerType":"project","ownerType":"project"}})",
       "invalid args `input` for command `provisioning_mainline_begin`: duplicate field `ownerType`"},
      {"prepare_review_lifecycle_action", R"({"input":{"reviewId":"r","reviewId":"r"}})",
       "invalid args `input` for command `prepare_review_lifecycle_action`: duplicate field `reviewId`"},
      {"db_write_manuscript_binding", R"({"input":{"operation":"set","operation":"clear"}})",
       "invalid args `input` for command `db_write_manuscript_binding`: duplicate field `operation`"},
      // A repeated argument itself, and one in a command that takes plain arguments.
      {"db_create_ai_conversation", R"({"input":{},"input":{}})",
       "invalid args `input` for command `db_create_ai_conversation`: duplicate field `input`"},
  };
  std::string input;
  int id = 1;
  for (const auto& c : cases)
    input += "{\"id\":" + std::to_string(id++) + ",\"cmd\":\"" + c.command + "\",\"payload\":" + c.payload + "}\n";
  input += "{\"id\":" + std::to_string(id) + ",\"cmd\":\"db_list_ai_conversations\"}\n";
  input += "{\"id\":99,\"cmd\":\"app_health\",\"cmd\":\"app_health\"}\n";
  auto r = test_support::run_headless(dir, input);
  auto replies = test_support::replies_by_id(r);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].command);
    EXPECT_EQ(replies[i + 1], (nlohmann::json{{"id", i + 1}, {"err", cases[i].reply}}));
  }
  EXPECT_EQ(replies[std::size(cases) + 1]["ok"], nlohmann::json::array());
  EXPECT_EQ(replies[99]["err"], "invalid request: repeated key `cmd`");
  std::filesystem::remove_all(dir);
}

}  // namespace

// Reading the page's bridge messages and writing the answering scripts.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.h"
#include "shell/bridge_message.h"

namespace {

// The parser returns a variant inside an expected. Each has_value assertion must come before the
// dereference, and std::get throws, failing the test, if the message was read as another kind.
TEST(BridgeMessage, ReadsEachKind) {
  auto invoke = shell::parse_bridge_message(R"({"kind":"invoke","id":7,"cmd":"db_get_record","payload":{"id":"t1"}})");
  ASSERT_TRUE(invoke.has_value());
  auto& i = std::get<shell::BridgeInvoke>(*invoke);
  EXPECT_EQ(i.id, 7);
  EXPECT_EQ(i.cmd, "db_get_record");
  EXPECT_EQ(i.payload, nlohmann::json({{"id", "t1"}}));

  // A missing payload and a null one both become an empty object, so code that handles a command
  // can look up arguments without a separate null case.
  for (std::string_view absent : {R"({"kind":"invoke","id":1,"cmd":"app_health"})",
                                  R"({"kind":"invoke","id":1,"cmd":"app_health","payload":null})"}) {
    SCOPED_TRACE(absent);
    auto r = shell::parse_bridge_message(absent);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<shell::BridgeInvoke>(*r).payload, nlohmann::json::object());
  }

  auto listen = shell::parse_bridge_message(R"({"kind":"listen","event":"shell://close-requested","id":3})");
  ASSERT_TRUE(listen.has_value());
  EXPECT_EQ(std::get<shell::BridgeListen>(*listen).event, "shell://close-requested");
  EXPECT_EQ(std::get<shell::BridgeListen>(*listen).id, 3);

  auto unlisten = shell::parse_bridge_message(R"({"kind":"unlisten","id":3})");
  ASSERT_TRUE(unlisten.has_value());
  EXPECT_EQ(std::get<shell::BridgeUnlisten>(*unlisten).id, 3);

  auto emit = shell::parse_bridge_message(R"({"kind":"emit","event":"x","payload":[1]})");
  ASSERT_TRUE(emit.has_value());
  EXPECT_EQ(std::get<shell::BridgeEmit>(*emit).payload, nlohmann::json::array({1}));
}

TEST(BridgeMessage, RefusesMalformedMessagesAndKeepsTheIdToAnswer) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> id;  // the page still gets a rejection for this id
  };
  // The id is reported only once it has been read as a valid one. Missing, negative, fractional
  // and 9007199254740992 (2 to the power 53) all leave it empty, because no pending call could be
  // matched. With a good id, a wrong cmd, a payload that is not an object or an unknown kind still
  // returns that id. A message without any kind reports no id even though it carries one.
  for (const Case& c : {
           Case{"not json", std::nullopt},
           Case{"[1,2]", std::nullopt},
           Case{R"({"id":1,"cmd":"x"})", std::nullopt},
           Case{R"({"kind":"invoke","cmd":"x"})", std::nullopt},
           Case{R"({"kind":"invoke","id":-1,"cmd":"x"})", std::nullopt},
           Case{R"({"kind":"invoke","id":1.5,"cmd":"x"})", std::nullopt},
           Case{R"({"kind":"invoke","id":9007199254740992,"cmd":"x"})", std::nullopt},
           Case{R"({"kind":"invoke","id":4,"cmd":17})", 4},
           Case{R"({"kind":"invoke","id":4,"cmd":"x","payload":[1]})", 4},
           Case{R"({"kind":"invoke","id":4,"cmd":"x","payload":"text"})", 4},
           Case{R"({"kind":"listen","id":5})", 5},
           Case{R"({"kind":"emit"})", std::nullopt},
           Case{R"({"kind":"teleport","id":6})", 6},
       }) {
    SCOPED_TRACE(c.text);
    auto r = shell::parse_bridge_message(c.text);
    ASSERT_FALSE(r.has_value());
    // Compares optionals, so an empty id has to be empty and not merely zero.
    EXPECT_EQ(r.error().id, c.id);
    EXPECT_FALSE(r.error().text.empty());
  }
}

TEST(BridgeMessage, ARepeatedKeyIsMarkedInThePayloadAndRefusedOutsideIt) {
  auto r = shell::parse_bridge_message(R"({"kind":"invoke","id":2,"cmd":"c","payload":{"input":{"a":1,"a":2}}})");
  ASSERT_TRUE(r.has_value());
  const auto& invoke = std::get<shell::BridgeInvoke>(*r);
  // The marker is the path from the payload down to the repeated key. Here the first step, input,
  // is the argument and the last, a, is the duplicate field, and the error text is built from
  // those two.
  EXPECT_EQ(invoke.repeated_key, (std::vector<std::string>{"input", "a"}));
  EXPECT_EQ(shell::repeated_key_text(invoke.cmd, invoke.repeated_key),
            "invalid args `input` for command `c`: duplicate field `a`");
  // Outside the payload a repeat makes the message itself ambiguous, as with two cmd values here,
  // so it is refused outright, yet id 3 is still reported for the answer.
  auto outside = shell::parse_bridge_message(R"({"kind":"invoke","id":3,"cmd":"c","cmd":"d"})");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().id, 3);
}

// 9007199254740991 is 2 to the power 53 minus 1, the last integer a JavaScript number holds
// without sharing its value with a neighbour. One more is refused in the malformed cases.
TEST(BridgeMessage, LargestExactIdIsAccepted) {
  auto r = shell::parse_bridge_message(R"({"kind":"invoke","id":9007199254740991,"cmd":"x"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<shell::BridgeInvoke>(*r).id, 9007199254740991);
}

TEST(BridgeScripts, WriteValuesAsJsonAndSurviveBadText) {
  // The ordered type keeps b before a, while plain nlohmann::json would sort the keys, so the
  // expected texts also prove that insertion order survives the writing.
  nlohmann::ordered_json value;
  value["b"] = 1;
  value["a"] = "</script>\"'\n";
  // A reply is a two-element array, the success flag and then the value. Quotes and line breaks
  // are escaped as JSON requires, while </script> goes through unchanged.
  EXPECT_EQ(shell::reply_text(true, value), R"([true,{"b":1,"a":"</script>\"'\n"}])");
  EXPECT_EQ(shell::reply_text(false, nlohmann::ordered_json("Command nope not found")),
            R"([false,"Command nope not found"])");
  // A list written as its JSON text reaches the page as the same text.
  EXPECT_EQ(shell::reply_text(true, core::raw_json(R"([{"a":1}])")), R"([true,[{"a":1}]])");
  EXPECT_EQ(shell::channel_script(2, nlohmann::json{{"event", "delta"}}),
            R"(window.__MARLUNE__.__channel(2,{"event":"delta"});)");
  EXPECT_EQ(shell::event_script("shell://close-requested", nullptr),
            R"(window.__MARLUNE__.__event("shell://close-requested",null);)");
  EXPECT_EQ(shell::ordered_channel_script(2, value), R"(window.__MARLUNE__.__channel(2,{"b":1,"a":"</script>\"'\n"});)");
  EXPECT_EQ(shell::ordered_event_script("e", value), R"(window.__MARLUNE__.__event("e",{"b":1,"a":"</script>\"'\n"});)");
  // A reply holding bytes that are not UTF-8 still answers, with replacement characters.
  EXPECT_EQ(shell::reply_text(true, nlohmann::ordered_json(std::string("a\xff"))), "[true,\"a\xEF\xBF\xBD\"]");
}

TEST(BridgeMessage, PageRepliesAreNarrowUnlessMostlyWide) {
  // The page reads the same value either way; only the form of the text differs.
  const std::string mixed = "Task 1 — 任务, a line of text long enough to outweigh its escapes 😀";
  const std::string chinese = "一个几乎全是中文的标题和描述";
  struct Case {
    nlohmann::ordered_json value;
    bool ok;
    bool escaped;
  };
  const std::vector<Case> cases = {
      {nlohmann::ordered_json::array({{{"title", mixed}}, {{"title", mixed}}}), true, true},
      {nlohmann::ordered_json("Command 无此命令 😀 not found"), false, true},
      {nlohmann::ordered_json(chinese), true, false},
      {nlohmann::ordered_json("ascii only"), true, false},
      {nlohmann::ordered_json(std::string("a\xff b c d e f")), true, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    std::string plain = shell::reply_text(c.ok, c.value);
    std::string page = shell::page_reply_text(c.ok, c.value);
    EXPECT_EQ(nlohmann::json::parse(page), nlohmann::json::parse(plain));
    EXPECT_EQ(page != plain, c.escaped);
    if (c.escaped) {
      // An escaped reply must be ASCII throughout: one byte with the high bit set would make the
      // whole text wide again.
      EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](char b) { return (b & 0x80) == 0; }));
    }
  }
}

}  // namespace

// The page's messages to the shell and the scripts that answer them. The page sends one JSON
// text per message through the "marlune" script message handler; the shell answers by calling
// the injected bridge object's functions.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

struct BridgeInvoke {
  std::int64_t id = 0;
  std::string cmd;
  nlohmann::json payload = nlohmann::json::object();
  // A key the payload repeats: the payload member holding it, ..., the repeated key. Such a
  // call is malformed: it is refused before any command runs.
  std::vector<std::string> repeated_key;
};
struct BridgeListen {
  std::int64_t id = 0;  // the request id; it also names the listener
  std::string event;
};
struct BridgeUnlisten {
  std::int64_t id = 0;
};
struct BridgeEmit {
  std::string event;
  nlohmann::json payload;
};
using BridgeMessage = std::variant<BridgeInvoke, BridgeListen, BridgeUnlisten, BridgeEmit>;

struct BridgeMessageError {
  std::optional<std::int64_t> id;  // present when the page waits for an answer to this message
  std::string text;
};

// Reads one message. Ids are integers the page can hold exactly (0 to 2^53 - 1); an invoke
// payload is an object (absent or null reads as {}). A repeated key outside the payload makes the
// message malformed. `spare`: readable bytes past the text's end (see core::parse_json).
std::expected<BridgeMessage, BridgeMessageError> parse_bridge_message(std::string_view text, std::size_t spare = 0);

// The answer to a message that waits for one (invoke, listen), returned as the reply of the page's
// postMessage: the JSON text of [true, value] or [false, rejection], which the page parses with
// JSON.parse. Text that is not UTF-8 is replaced rather than refused, so every call still answers.
std::string reply_text(bool ok, const nlohmann::ordered_json& value);
// reply_text as the web view carries it best. The page's copy is a JavaScript string, one byte a
// character while every character is ASCII and two once one is not; made, carried to the page and
// parsed, the narrow string costs about half. So the characters past ASCII are written as \u
// escapes (read back by JSON.parse to the same value) whenever that makes the text smaller than
// the wide string; text mostly in Chinese stays as it is.
std::string page_reply_text(bool ok, const nlohmann::ordered_json& value);
// Scripts for webkit_web_view_evaluate_javascript, for what the backend sends unasked. Values are
// written as JSON, which is valid script.
std::string channel_script(std::int64_t channel, const nlohmann::json& message);
// Members in the order given (named apart: a null argument would match both forms).
std::string ordered_channel_script(std::int64_t channel, const nlohmann::ordered_json& message);
std::string event_script(std::string_view event, const nlohmann::json& payload);
// The refusal of a call whose payload repeats a key (`repeated_key` as in BridgeInvoke).
std::string repeated_key_text(std::string_view command, const std::vector<std::string>& repeated_key);
std::string ordered_event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace shell

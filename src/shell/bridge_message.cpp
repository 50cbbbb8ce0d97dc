/*
 * Translates between the page's JSON messages and the program. parse_bridge_message turns incoming
 * text into an invoke, listen, unlisten or emit value, or an error that carries the message's id
 * where one could be read. In the other direction, the reply functions build an [ok, value] array
 * as text, and the script functions build a call on window.__MARLUNE__ for channels and events.
 * Nothing is kept between calls.
 */
#include "shell/bridge_message.h"

#include <algorithm>

#include "core/ascii_json.h"
#include "core/json.h"
#include "shell/command.h"

namespace shell {
namespace {

// 9007199254740991, the largest integer up to which a JavaScript number holds each whole value
// exactly.
constexpr std::int64_t max_safe_integer = (std::int64_t{1} << 53) - 1;

std::optional<std::int64_t> read_id(const nlohmann::json& message) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  // The limit is compared while the value is still unsigned: converted first, a number above the
  // signed range could turn negative. A fraction or "1.0" is no integer and was refused above.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max_safe_integer)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

std::optional<std::string> read_text(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class Json>
std::string dump(const Json& value) {
  return core::dump_json(value);
}

// first goes into the script as it stands, so it must already be valid JavaScript, such as a
// number or a dumped string; second is dumped here.
template <class Json>
std::string call(std::string_view fn, const std::string& first, const Json& second) {
  std::string script = "window.__MARLUNE__.";
  script.append(fn).append("(").append(first).append(",").append(dump(second)).append(");");
  return script;
}

// Ordered values are written straight into the script, without a second copy of their text.
std::string call(std::string_view fn, const std::string& first, const nlohmann::ordered_json& second) {
  std::string script = "window.__MARLUNE__.";
  script.append(fn).append("(").append(first).append(",");
  core::append_json(second, script);
  script.append(");");
  return script;
}

}  // namespace

std::expected<BridgeMessage, BridgeMessageError> parse_bridge_message(std::string_view text, std::size_t spare) {
  std::vector<std::string> repeated;
  auto parsed = core::parse_json(text, repeated, spare);
  if (!parsed) return std::unexpected(BridgeMessageError{std::nullopt, "bridge message is not JSON: " + parsed.error()});
  nlohmann::json& message = *parsed;
  if (!message.is_object()) return std::unexpected(BridgeMessageError{std::nullopt, "bridge message is not an object"});
  auto kind = read_text(message, "kind");
  if (!kind) return std::unexpected(BridgeMessageError{std::nullopt, "bridge message has no kind"});
  auto id = read_id(message);
  // repeated is used as a key path from the outermost key to the repeated one. A path that leads
  // below payload is passed on with an invoke; one outside it, or payload itself repeated, is
  // refused here.
  const bool in_payload = repeated.size() >= 2 && repeated.front() == "payload";
  if (!repeated.empty() && !in_payload)
    return std::unexpected(BridgeMessageError{id, "bridge message repeats the key `" + repeated.back() + "`"});

  if (*kind == "invoke" || *kind == "listen") {
    // The id is checked before the other fields, so later errors of these two kinds can name the
    // message they belong to.
    if (!id) return std::unexpected(BridgeMessageError{std::nullopt, "bridge " + *kind + " message has no valid id"});
    if (*kind == "listen") {
      auto event = read_text(message, "event");
      if (!event || event->empty()) return std::unexpected(BridgeMessageError{id, "listen needs an event name"});
      return BridgeListen{*id, std::move(*event)};
    }
    auto cmd = read_text(message, "cmd");
    if (!cmd) return std::unexpected(BridgeMessageError{id, "invoke needs a command name"});
    BridgeInvoke invoke{*id, std::move(*cmd), nlohmann::json::object()};
    // A missing or null payload leaves the empty object set above, so a command without arguments
    // needs no payload.
    if (auto p = message.find("payload"); p != message.end() && !p->is_null()) {
      if (!p->is_object()) return std::unexpected(BridgeMessageError{id, "invoke payload must be an object"});
      invoke.payload = std::move(*p);  // not copied: it may hold a whole manuscript
    }
    // Drops the leading "payload": the path payload, input, title becomes input, title, the form
    // repeated_key_text expects.
    if (in_payload) invoke.repeated_key.assign(repeated.begin() + 1, repeated.end());
    return invoke;
  }
  if (*kind == "unlisten") {
    if (!id) return std::unexpected(BridgeMessageError{std::nullopt, "unlisten needs a listener id"});
    return BridgeUnlisten{*id};
  }
  if (*kind == "emit") {
    auto event = read_text(message, "event");
    if (!event || event->empty()) return std::unexpected(BridgeMessageError{std::nullopt, "emit needs an event name"});
    auto p = message.find("payload");
    // An emit without a payload passes null on.
    return BridgeEmit{std::move(*event), p == message.end() ? nlohmann::json() : std::move(*p)};
  }
  return std::unexpected(BridgeMessageError{id, "unknown bridge message kind " + dump(nlohmann::json(*kind))});
}

std::string reply_text(bool ok, const nlohmann::ordered_json& value) {
  std::string text = ok ? "[true," : "[false,";
  core::append_json(value, text);
  text.push_back(']');
  return text;
}

// Picks the smaller form of a reply: the plain text, or the same JSON with non-ASCII characters
// escaped. Escaping wins when the ASCII bytes outnumber four times the characters of two or three
// bytes plus eight times those of four.
std::string page_reply_text(bool ok, const nlohmann::ordered_json& value) {
  std::string text = reply_text(ok, value);
  // Bytes of the escaped text against the two bytes a UTF-16 unit of the wide string: a character
  // of two or three bytes becomes one \uXXXX, one of four bytes a pair of them. The bytes are
  // counted in short runs with byte-sized counters, which the compiler turns into vector steps:
  // a reply may carry a whole manuscript.
  std::size_t ascii = 0, leads = 0, long_leads = 0;
  for (std::size_t i = 0; i < text.size();) {
    // 255 is the most an unsigned char can count; a run of 256 ASCII bytes would wrap its counter
    // to 0.
    const std::size_t end = std::min(text.size(), i + 255);
    unsigned char run_ascii = 0, run_leads = 0, run_long_leads = 0;
    for (; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      run_ascii += c < 0x80;
      // Continuation bytes, 0x80 to 0xbf, fall into none of the counters, so each character counts
      // once. Four-byte leads are also in this count and are subtracted below.
      run_leads += c >= 0xc0;
      run_long_leads += c >= 0xf0;
    }
    ascii += run_ascii, leads += run_leads, long_leads += run_long_leads;
  }
  // For [true,"é"] there are 9 ASCII bytes and 1 lead: 15 escaped against 20 wide, so it is
  // escaped. With three such letters it is 27 against 24 and the text stays as it is.
  const std::size_t escaped = ascii + 6 * (leads - long_leads) + 12 * long_leads;
  const std::size_t wide = 2 * ascii + 2 * (leads - long_leads) + 4 * long_leads;
  if (leads == 0 || escaped >= wide) return text;
  auto narrow = core::escape_non_ascii(text);
  // If escaping fails, the unescaped text is returned instead of an error.
  return narrow ? std::move(*narrow) : text;
}

std::string channel_script(std::int64_t channel, const nlohmann::json& message) {
  return call("__channel", std::to_string(channel), message);
}

std::string ordered_channel_script(std::int64_t channel, const nlohmann::ordered_json& message) {
  return call("__channel", std::to_string(channel), message);
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  // Dumping the event name quotes and escapes it, so a quote inside it cannot end the script's
  // string early.
  return call("__event", dump(nlohmann::json(std::string(event))), payload);
}

std::string ordered_event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return call("__event", dump(nlohmann::json(std::string(event))), payload);
}

// repeated_key must not be empty. Its first entry is reported as the argument and its last as the
// duplicate field; with a single entry both are the same key.
std::string repeated_key_text(std::string_view command, const std::vector<std::string>& repeated_key) {
  return invalid_args_text(repeated_key.front(), command, "duplicate field `" + repeated_key.back() + "`");
}

}  // namespace shell

/*
 * Stores and reads the converted arguments of one command call. The setters append pairs to two
 * lists, one for JSON values and one for channels, and the typed readers look a key up by linear
 * scan. A missing key or a value of another kind reads as null, empty, false, zero or nullopt, so
 * a command need not check before it reads.
 */
#include "shell/command.h"

namespace shell {
namespace {
const nlohmann::json& null_json() {
  static const nlohmann::json null_value;
  return null_value;
}
}  // namespace

// The first entry with the key wins. The reference points into values_, so a later set_value may
// leave it dangling.
const nlohmann::json& CommandCall::value(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  return null_json();
}

std::string CommandCall::text(std::string_view key) const {
  const auto& v = value(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string CommandCall::take_text(std::string_view key) {
  for (auto& [k, v] : values_) {
    if (k != key || !v.is_string()) continue;
    std::string out = std::move(v.get_ref<std::string&>());
    // Moving leaves the string's content unspecified; null makes later reads definite.
    v = nullptr;
    return out;
  }
  return {};
}

std::optional<std::string> CommandCall::opt_text(std::string_view key) const {
  const auto& v = value(key);
  // An empty string is still a value here, which text() cannot tell from a missing one.
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool CommandCall::boolean(std::string_view key) const {
  const auto& v = value(key);
  return v.is_boolean() && v.get<bool>();
}

std::uint64_t CommandCall::number(std::string_view key) const { return opt_number(key).value_or(0); }

std::optional<std::uint64_t> CommandCall::opt_number(std::string_view key) const {
  const auto& v = value(key);
  // A number held as floating point, such as 3.0, gives nullopt.
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::shared_ptr<Channel> CommandCall::channel(std::string_view key) const {
  for (const auto& [k, c] : channels_)
    if (k == key) return c;
  return nullptr;
}

nlohmann::json CommandCall::invalid_args(std::string_view key, std::string_view detail) const {
  return invalid_args_text(key, command_, detail);
}

void CommandCall::set_value(std::string_view key, nlohmann::json value) {
  values_.emplace_back(std::string(key), std::move(value));
}

void CommandCall::set_channel(std::string_view key, std::shared_ptr<Channel> channel) {
  channels_.emplace_back(std::string(key), std::move(channel));
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

}  // namespace shell

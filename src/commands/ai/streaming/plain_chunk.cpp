#include "commands/ai/streaming/plain_chunk.h"

#include <optional>
#include <string>

#include "core/json_pull.h"

namespace ai::streaming {
namespace {

// One JSON string at the very start of `text`, checked as the general reader checks it; `text`
// is moved past it.
std::optional<std::string> leading_string(std::string_view& text) {
  if (!text.starts_with('"')) return std::nullopt;
  core::JsonPull in(text);
  auto value = in.string();
  if (!value) return std::nullopt;
  text.remove_prefix(in.offset());
  return std::move(*value);
}

bool take(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

bool read_plain_delta_chunk(std::string_view data, StreamItem& item) {
  if (!take(data, R"({"choices":[{"delta":{"content":)")) return false;
  auto content = leading_string(data);
  if (!content || !take(data, "}")) return false;
  std::optional<std::string> finish_reason;
  if (take(data, R"(,"finish_reason":)")) {
    if (!take(data, "null")) {
      finish_reason = leading_string(data);
      if (!finish_reason) return false;
    }
  }
  if (data != "}]}") return false;
  item = StreamItem{};
  item.content = std::move(content);
  item.finish_reason = std::move(finish_reason);
  return true;
}

}  // namespace ai::streaming

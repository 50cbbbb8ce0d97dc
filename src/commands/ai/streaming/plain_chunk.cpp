#include "commands/ai/streaming/plain_chunk.h"

#include <cstring>

#include "core/json_pull.h"

namespace ai::streaming {
namespace {

// One JSON string at the very start of `text`, checked as the general reader checks it; `text`
// is moved past it.
bool leading_string(std::string_view& text, std::string& out) {
  if (!text.starts_with('"')) return false;
  core::JsonPull in(text);
  if (!in.string(out)) return false;
  text.remove_prefix(in.offset());
  return true;
}

bool take(std::string_view& text, std::string_view literal) {
  if (text.size() < literal.size() || std::memcmp(text.data(), literal.data(), literal.size()) != 0) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

bool read_plain_delta_chunk(std::string_view data, std::string& content, std::optional<std::string>& finish_reason) {
  if (!take(data, R"({"choices":[{"delta":{"content":)") || !leading_string(data, content) || !take(data, "}")) {
    return false;
  }
  finish_reason.reset();
  if (take(data, R"(,"finish_reason":)") && !take(data, "null")) {
    if (!leading_string(data, finish_reason.emplace())) return false;
  }
  return data == "}]}";
}

}  // namespace ai::streaming

#include "commands/ai/streaming/sse_decoder.h"

#include "commands/ai/chat_records.h"
#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/text.h"

namespace ai::streaming {

std::string invalid_stream_response_error() {
  return safe_ai_error_json("invalid_response", "The AI provider returned an invalid streaming response.", false);
}

std::expected<std::vector<StreamItem>, std::string> SseDecoder::feed(std::string_view piece) {
  pending_.append(piece);
  std::vector<StreamItem> items;
  std::size_t start = 0;
  for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string_view line(pending_.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!parse_line(line, items)) return std::unexpected(invalid_stream_response_error());
  }
  pending_.erase(0, start);
  return items;
}

std::expected<std::vector<StreamItem>, std::string> SseDecoder::finish() {
  std::vector<StreamItem> items;
  if (!pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    if (!parse_line(last, items)) return std::unexpected(invalid_stream_response_error());
  }
  if (has_data_ && !dispatch(items)) return std::unexpected(invalid_stream_response_error());
  return items;
}

bool SseDecoder::parse_line(std::string_view line, std::vector<StreamItem>& items) {
  if (line.empty()) return dispatch(items);
  if (!line.starts_with("data:")) return true;
  line.remove_prefix(5);
  if (line.starts_with(' ')) line.remove_prefix(1);
  // The buffer is reused from event to event.
  if (has_data_) data_.push_back('\n');
  else data_.clear();
  data_.append(line);
  has_data_ = true;
  return true;
}

bool SseDecoder::dispatch(std::vector<StreamItem>& items) {
  if (!has_data_) return true;
  has_data_ = false;
  std::string_view data = data_;
  if (!core::is_valid_utf8(data)) return false;
  auto trimmed = core::trim_white_space_view(data);
  if (trimmed == "[DONE]") {
    items.push_back(StreamItem{.done = true});
    return true;
  }
  if (trimmed.empty()) return true;
  auto chunk = read_chat_completions_stream_chunk(data);
  if (!chunk) return false;
  StreamItem item;
  item.usage = chunk->usage;
  item.model = std::move(chunk->model);
  if (!chunk->choices.empty()) {
    auto& choice = chunk->choices.front();
    if (!item.usage) item.usage = choice.usage;
    if (choice.delta) item.content = std::move(choice.delta->content);
    item.finish_reason = std::move(choice.finish_reason);
  }
  items.push_back(std::move(item));
  return true;
}

}  // namespace ai::streaming

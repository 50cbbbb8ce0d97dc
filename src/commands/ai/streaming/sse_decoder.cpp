#include "commands/ai/streaming/sse_decoder.h"

#include "commands/ai/chat_records.h"
#include "commands/ai/streaming/plain_chunk.h"
#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/text.h"

namespace ai::streaming {

namespace {
constexpr std::size_t max_spare_text = 1024, max_spare_texts = 4096;
}  // namespace

std::string invalid_stream_response_error() {
  return safe_ai_error_json("invalid_response", "The AI provider returned an invalid streaming response.", false);
}

std::expected<std::vector<StreamItem>, std::string> SseDecoder::feed(std::string_view piece) {
  std::vector<StreamItem> items;
  if (auto fed = feed(piece, items); !fed) return std::unexpected(fed.error());
  return items;
}

std::expected<void, std::string> SseDecoder::feed(std::string_view piece, std::vector<StreamItem>& items) {
  // The texts of the previous batch lend their room to this one's: a long read holds a thousand
  // chunks, and a fresh string for each costs the allocator more than the decoding. Only small
  // ones are kept, so what the decoder holds on to stays small whatever the provider sends.
  for (auto& item : items)
    if (item.content) keep_spare(std::move(*item.content));
  items.clear();
  // A line cut by the previous piece is completed first; the rest is read in place, uncopied.
  if (!pending_.empty()) {
    std::size_t lf = piece.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(piece);
      return {};
    }
    pending_.append(piece.substr(0, lf + 1));
    auto done = parse_lines(pending_, items);
    if (!done) return std::unexpected(done.error());
    pending_.clear();
    piece.remove_prefix(lf + 1);
  }
  auto done = parse_lines(piece, items);
  if (!done) return std::unexpected(done.error());
  pending_.assign(piece.substr(*done));
  return {};
}

std::expected<std::size_t, std::string> SseDecoder::parse_lines(std::string_view text, std::vector<StreamItem>& items) {
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!parse_line(line, items)) return std::unexpected(invalid_stream_response_error());
  }
  // An event still open keeps its line past the text it was read from.
  if (in_place_) {
    data_.assign(line_in_place_);
    in_place_ = false;
  }
  return start;
}

std::expected<std::vector<StreamItem>, std::string> SseDecoder::finish() {
  std::vector<StreamItem> items;
  // Alive until the pending event is dispatched: its line may be read in place.
  std::string last = std::move(pending_);
  pending_.clear();
  if (!last.empty() && !parse_line(last, items)) return std::unexpected(invalid_stream_response_error());
  if (has_data_ && !dispatch(items)) return std::unexpected(invalid_stream_response_error());
  return items;
}

bool SseDecoder::parse_line(std::string_view line, std::vector<StreamItem>& items) {
  if (line.empty()) return dispatch(items);
  if (!line.starts_with("data:")) return true;
  line.remove_prefix(5);
  if (line.starts_with(' ')) line.remove_prefix(1);
  if (!has_data_) {
    line_in_place_ = line;
    has_data_ = in_place_ = true;
    return true;
  }
  if (in_place_) {
    data_.assign(line_in_place_);  // the buffer is reused from event to event
    in_place_ = false;
  }
  data_.push_back('\n');
  data_.append(line);
  return true;
}

void SseDecoder::keep_spare(std::string&& text) {
  if (text.capacity() <= max_spare_text && spare_texts_.size() < max_spare_texts) spare_texts_.push_back(std::move(text));
}

bool SseDecoder::read_plain(std::string_view data, std::vector<StreamItem>& items) {
  std::string text;
  if (!spare_texts_.empty()) {
    text = std::move(spare_texts_.back());
    spare_texts_.pop_back();
  }
  std::optional<std::string> finish_reason;
  if (!read_plain_delta_chunk(data, text, finish_reason)) {
    keep_spare(std::move(text));
    return false;
  }
  StreamItem& item = items.emplace_back();
  item.content = std::move(text);
  item.finish_reason = std::move(finish_reason);
  return true;
}

bool SseDecoder::dispatch(std::vector<StreamItem>& items) {
  if (!has_data_) return true;
  has_data_ = false;
  std::string_view data = in_place_ ? line_in_place_ : std::string_view(data_);
  in_place_ = false;
  // A chunk starts with its brace: the strict reader checks every byte of it (UTF-8 inside
  // strings, JSON grammar outside), so the text needs no separate pass first.
  if (!data.starts_with('{')) {
    if (!core::is_valid_utf8(data)) return false;
    auto trimmed = core::trim_white_space_view(data);
    if (trimmed == "[DONE]") {
      items.push_back(StreamItem{.done = true});
      return true;
    }
    if (trimmed.empty()) return true;
  }
  if (read_plain(data, items)) return true;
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

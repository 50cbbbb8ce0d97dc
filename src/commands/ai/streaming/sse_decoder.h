// Turns a streamed chat-completions body into items, piece by piece: lines split on raw bytes,
// data lines collected per event, text decoded only when an event is dispatched.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai/streaming/delivery.h"

namespace ai::streaming {

std::string invalid_stream_response_error();

class SseDecoder {
 public:
  // Error: the invalid_response SafeAIError JSON; the items of the failing piece are dropped.
  std::expected<std::vector<StreamItem>, std::string> feed(std::string_view piece);
  // The same into `items` (cleared first), so a caller can keep one buffer for a whole stream.
  std::expected<void, std::string> feed(std::string_view piece, std::vector<StreamItem>& items);
  // Once, at the end of the body: the unterminated last line and a pending event.
  std::expected<std::vector<StreamItem>, std::string> finish();

 private:
  bool parse_line(std::string_view line, std::vector<StreamItem>& items);
  // Parses every complete line of `text`; the offset after the last line feed.
  std::expected<std::size_t, std::string> parse_lines(std::string_view text, std::vector<StreamItem>& items);
  bool dispatch(std::vector<StreamItem>& items);
  // The plain delta chunk, read into a spare text; false leaves the chunk to the general reader.
  bool read_plain(std::string_view data, std::vector<StreamItem>& items);
  void keep_spare(std::string&& text);

  std::string pending_;
  // The pending event's data: its only line, read in place while the text it lies in is alive;
  // otherwise its lines joined by line feeds in one reused buffer.
  std::string_view line_in_place_;
  std::string data_;
  bool has_data_ = false, in_place_ = false;
  std::vector<std::string> spare_texts_;  // emptied texts whose room the next chunks reuse
};

}  // namespace ai::streaming

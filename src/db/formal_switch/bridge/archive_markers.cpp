/*
 * Finds the lines that fence an archived outline and cuts them out of a text. text_line_at splits
 * the bytes into lines, marker_kind compares each line's content with the fixed forms, and the
 * parser records the offsets that remove_archive_marker_lines then skips. Those offsets hold only
 * for the bytes they were parsed from.
 */
#include "db/formal_switch/bridge/archive_markers.h"

namespace db::formal_switch {
namespace {

constexpr std::string_view begin_plain = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
constexpr std::string_view begin_prefix = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 | ";
constexpr std::string_view end_line = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";
constexpr std::string_view closing = " -->";

const char* marker_kind(std::string_view line) {
  if (line == begin_plain) return "BEGIN";
  if (line == end_line) return "END";
  // The length test demands at least one byte of text and keeps the prefix and the closing from
  // sharing a single space.
  if (line.size() >= begin_prefix.size() + 1 + closing.size() && line.starts_with(begin_prefix) &&
      line.ends_with(closing)) {
    auto text = line.substr(begin_prefix.size(), line.size() - begin_prefix.size() - closing.size());
    if (text.find("--") == std::string_view::npos) return "BEGIN";
  }
  return nullptr;
}

}  // namespace

TextLine text_line_at(std::string_view bytes, std::size_t pos) {
  TextLine line{pos, bytes.find_first_of("\r\n", pos), bytes.size()};
  if (line.end == std::string_view::npos) {
    line.end = bytes.size();
  } else {
    line.next = line.end + 1;
    // CR LF counts as one terminator: a line "ab" ended by CR LF at offset 0 gives end 2 and next
    // 4.
    if (bytes[line.end] == '\r' && line.next < bytes.size() && bytes[line.next] == '\n') ++line.next;
  }
  return line;
}

std::vector<StructuredOutlineArchiveMarker> parse_structured_outline_archive_markers(std::string_view bytes) {
  std::vector<StructuredOutlineArchiveMarker> out;
  std::size_t pos = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (pos < bytes.size()) {
    auto line = text_line_at(bytes, pos);
    if (const char* kind = marker_kind(bytes.substr(pos, line.end - pos))) out.push_back({kind, pos, line.next});
    pos = line.next;
  }
  return out;
}

std::string remove_archive_marker_lines(std::string_view bytes,
                                        const std::vector<StructuredOutlineArchiveMarker>& markers) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t from = 0;
  for (const auto& m : markers) {
    // Markers must ascend without overlap, or this unsigned length would wrap.
    out.append(bytes.substr(from, m.line_start_byte - from));
    from = m.owned_end_byte;
  }
  out.append(bytes.substr(from));
  return out;
}

}  // namespace db::formal_switch

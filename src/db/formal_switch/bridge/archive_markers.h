// Structured-outline archive marker lines: the begin and end lines that fence an archived outline
// inside a manuscript, found by an exact byte comparison of whole lines.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace db::formal_switch {

struct StructuredOutlineArchiveMarker {
  std::string marker_kind;  // "BEGIN" or "END"
  std::uint64_t line_start_byte = 0;
  std::uint64_t owned_end_byte = 0;  // just past the line terminator
  bool operator==(const StructuredOutlineArchiveMarker&) const = default;
};

struct TextLine {
  std::size_t start = 0;
  std::size_t end = 0;   // the terminator's first byte, or the content's end
  std::size_t next = 0;  // just past the terminator (LF, CR LF or a lone CR)
};
// The line that starts at `pos` (< bytes.size()).
TextLine text_line_at(std::string_view bytes, std::size_t pos);

// In file order; offsets count a leading byte order mark. Never fails.
std::vector<StructuredOutlineArchiveMarker> parse_structured_outline_archive_markers(std::string_view bytes);

// The bytes outside the marker lines, in order.
std::string remove_archive_marker_lines(std::string_view bytes,
                                        const std::vector<StructuredOutlineArchiveMarker>& markers);

}  // namespace db::formal_switch

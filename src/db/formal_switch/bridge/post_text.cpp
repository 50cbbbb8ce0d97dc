#include "db/formal_switch/bridge/post_text.h"

#include <array>
#include <cstdint>

#include "core/text.h"
#include "db/formal_switch/bridge/archive_markers.h"

namespace db::formal_switch {
namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

// Exactly one begin line followed by one end line.
bool one_block(const std::vector<StructuredOutlineArchiveMarker>& markers) {
  return markers.size() == 2 && markers[0].marker_kind == "BEGIN" && markers[1].marker_kind == "END";
}

bool appended_form(std::string_view old_bytes, std::string_view post) {
  std::string kept = remove_archive_marker_lines(old_bytes, parse_structured_outline_archive_markers(old_bytes));
  if (!post.starts_with(kept)) return false;
  std::string_view rest = post.substr(kept.size());
  std::size_t breaks = rest.find_first_not_of("\r\n");
  if (breaks == std::string_view::npos) return false;
  // The begin marker must start a line of the whole text.
  bool at_line_start = kept.empty() || kept == bom || kept.ends_with('\n') || kept.ends_with('\r') || breaks > 0;
  std::string_view block = rest.substr(breaks);
  auto markers = parse_structured_outline_archive_markers(block);
  return at_line_start && one_block(markers) && markers[0].line_start_byte == 0 &&
         markers[1].owned_end_byte == block.size();
}

// The title of a level-2 heading line, or nothing.
std::optional<std::string_view> level_two_title(std::string_view line) {
  if (!line.starts_with("## ")) return std::nullopt;
  return core::trim_white_space_view(line.substr(3));
}

bool header_title(std::string_view title) {
  static constexpr std::array<std::string_view, 4> titles = {"实验上下文摘要", "结构化纲要", "结构化摘要", "文稿正文"};
  for (auto t : titles)
    if (title == t) return true;
  return false;
}

// Where the body starts after a leading context header: leading blank lines, then consecutive
// level-2 sections with the header's titles, the body-heading section ending at its heading and the
// blank lines after it. Nothing when the text has no such header.
std::optional<std::size_t> context_header_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    auto line = text_line_at(text, pos);
    if (!core::is_blank(text.substr(pos, line.end - pos))) break;
    pos = line.next;
  }
  bool found = false;
  while (pos < text.size()) {
    auto line = text_line_at(text, pos);
    auto title = level_two_title(text.substr(pos, line.end - pos));
    if (!title || !header_title(*title)) break;
    found = true;
    pos = line.next;
    if (*title == "文稿正文") {
      while (pos < text.size()) {
        auto after = text_line_at(text, pos);
        if (!core::is_blank(text.substr(pos, after.end - pos))) break;
        pos = after.next;
      }
      break;
    }
    while (pos < text.size()) {
      auto inner = text_line_at(text, pos);
      if (level_two_title(text.substr(pos, inner.end - pos))) break;
      pos = inner.next;
    }
  }
  if (!found) return std::nullopt;
  return pos;
}

bool header_form(std::string_view old_bytes, std::string_view post) {
  std::size_t start = post.starts_with(bom) ? bom.size() : 0;
  auto post_end = context_header_end(post, start);
  if (!post_end) return false;
  std::size_t old_start = old_bytes.starts_with(bom) ? bom.size() : 0;
  std::size_t old_end = context_header_end(old_bytes, old_start).value_or(old_start);
  if (post.substr(*post_end) != old_bytes.substr(old_end)) return false;
  return one_block(parse_structured_outline_archive_markers(post.substr(start, *post_end - start)));
}

}  // namespace

std::expected<void, std::string> check_formal_switch_post_text(std::string_view old_bytes, std::string_view post_text,
                                                               bool context_header_form) {
  if (post_text.size() > formal_switch_manuscript_byte_limit) return std::unexpected("MANUSCRIPT_FILE_TOO_LARGE");
  if (appended_form(old_bytes, post_text) || (context_header_form && header_form(old_bytes, post_text))) return {};
  return std::unexpected("FORMAL_SWITCH_POST_TEXT_NOT_DERIVED");
}

}  // namespace db::formal_switch

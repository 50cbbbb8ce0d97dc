/*
 * Builds SQL text and brings stored SQL into a comparable form. Literal lists quote each item
 * through sql_literal, and an empty list gives an empty string. Folding asks white_space_length_at
 * at each position and copies whatever is not white space byte by byte.
 */
#include "db/schema/schema_sql_text.h"

#include "core/text.h"

namespace db::schema {

std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string sql_literal_list(std::span<const std::string_view> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += sql_literal(items[i]);
  }
  return out;
}

std::string sql_literal_list(std::initializer_list<std::string_view> items, std::string_view separator) {
  return sql_literal_list(std::span<const std::string_view>(items.begin(), items.size()), separator);
}

std::size_t white_space_length_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return core::is_white_space(lead) ? 1 : 0;
  // The lead byte gives the sequence length: U+00A0 is C2 A0, so 2. A stray continuation byte or a
  // cut-off sequence returns 0 and counts as ordinary text.
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  auto decoded = core::decode_utf8(text.substr(at, length));
  return decoded && decoded->size() == 1 && core::is_white_space((*decoded)[0]) ? length : 0;
}

std::string fold_schema_sql(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t blank = white_space_length_at(text, i)) {
      // Leading white space is dropped because `out` is still empty, and a trailing run is never
      // written: " CREATE\n  TABLE " becomes "create table".
      pending_blank = !out.empty();
      i += blank;
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += core::ascii_lower(text[i++]);
  }
  return out;
}

bool contains(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }

std::string joined_sql(std::initializer_list<std::string_view> pieces) {
  std::string sql;
  for (std::string_view piece : pieces) sql.append(piece);
  return sql;
}

}  // namespace db::schema

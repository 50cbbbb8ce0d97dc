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

namespace {
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string fold_schema_sql(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (unsigned char c : text) {
    if (is_space(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += core::ascii_lower(static_cast<char>(c));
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

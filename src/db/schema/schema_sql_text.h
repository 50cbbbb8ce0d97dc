// Small text helpers for the schema statements and checks: SQL literals of compiled-in words and
// the whitespace folding that the stored-statement checks compare with.
#pragma once
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace db::schema {

// 'text' with every single quote doubled.
std::string sql_literal(std::string_view text);
// The literals of `items` joined by `separator` (", " or ",").
std::string sql_literal_list(std::span<const std::string_view> items, std::string_view separator);
std::string sql_literal_list(std::initializer_list<std::string_view> items, std::string_view separator);
// The byte length of the Unicode White_Space character that starts at `at` (U+00A0 and U+2028 as
// much as a blank or a tab), or 0 when another character starts there.
std::size_t white_space_length_at(std::string_view text, std::size_t at);
// Splits at every run of white space, joins the pieces with one blank and lowers ASCII letters.
std::string fold_schema_sql(std::string_view text);
bool contains(std::string_view text, std::string_view fragment);
// The pieces one after another: a statement written from column blocks that several tables share.
std::string joined_sql(std::initializer_list<std::string_view> pieces);

}  // namespace db::schema

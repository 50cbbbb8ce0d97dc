/*
 * Runs a query and turns its rows into JSON, as a value tree or directly as text, and converts
 * JSON values into ones SQLite can bind. Both forms prepare through prepare_rows and take their
 * member order from sorted_columns, and their cell converters, sqlite_value_to_json and
 * append_cell, must change together for the two outputs to stay equal. Text that is not valid
 * UTF-8 is repaired by lossy_utf8 on the way out. The text form can also check rows while they are
 * read.
 */
#include "db/records/row_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/json.h"
#include "core/text.h"

namespace db::records {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed;
// `*bad` then receives the length of its maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t* bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // `s` must not be empty; the loop condition in lossy_utf8 sees to that.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the first continuation byte only. The narrowed ones refuse overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4); later bytes use 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) break;
    const unsigned char first_lo = i == 1 ? lo : 0x80, first_hi = i == 1 ? hi : 0xBF;
    if (b(i) < first_lo || b(i) > first_hi) break;
  }
  // All continuation bytes fitted. Otherwise `i` counts the bytes that did, lead byte included: E2
  // 82 41 stops at i = 2, so those two bytes are replaced as one and the 41 is read afresh.
  if (i == need + 1) return i;
  *bad = i;
  return 0;
}

nlohmann::ordered_json sqlite_value_to_json(const Statement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case SQLITE_INTEGER: return stmt.column_int(column);
    case SQLITE_FLOAT: {
      double d = stmt.column_double(column);
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case SQLITE_TEXT: {
      std::string text = stmt.column_text(column);
      if (core::is_valid_utf8(text)) return text;
      return lossy_utf8(text);
    }
    case SQLITE_BLOB: {
      auto v = stmt.column_value(column);
      return lossy_utf8(std::get<Blob>(v).bytes);
    }
    default: return nullptr;
  }
}

}  // namespace

// Each invalid subpart becomes one U+FFFD. Every pass removes at least one byte, so the loop ends;
// the result may outgrow the reserved size, as one bad byte turns into three.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, &bad);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(bad);
    }
  }
  return out;
}

// Booleans are bound as 1 or 0, and arrays and objects as their JSON text.
Value json_to_sql_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return nullptr;
    case T::boolean: return std::int64_t{value.get<bool>() ? 1 : 0};
    case T::number_integer: return value.get<std::int64_t>();
    case T::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // An unsigned value fits up to 9223372036854775807. Above that it becomes a double and may
      // lose digits: 9223372036854775809 turns into 9223372036854775808.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case T::number_float: return value.get<double>();
    case T::string: return value.get<std::string>();
    default: return core::dump_json(value);
  }
}

namespace {

// Columns in byte order of their names, a repeated name keeping its last column, so each row is
// built already sorted instead of being sorted per row.
std::vector<std::pair<std::string, int>> sorted_columns(const Statement& stmt) {
  std::vector<std::pair<std::string, int>> columns;
  for (int i = 0; i < stmt.column_count(); ++i) columns.emplace_back(stmt.column_name(i), i);
  // The sort must be stable for the last duplicate to win: columns a, b, a sort to a(0), a(2),
  // b(1), and erasing the earlier of each equal pair leaves a(2), b(1). After an erase `i` stays
  // put, so a third repeat is caught too.
  std::stable_sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i + 1 < columns.size();) {
    if (columns[i].first == columns[i + 1].first) {
      columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return columns;
}

std::expected<Statement, std::string> prepare_rows(Connection& conn, std::string_view sql,
                                                   const std::optional<Value>& param) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected("failed to prepare SQLite query: " + stmt.error().message);
  if (param) {
    if (auto r = stmt->bind(1, *param); !r) return std::unexpected("failed to query SQLite records: " + r.error().message);
  }
  return std::move(*stmt);
}

// One cell as its compact JSON, exactly as sqlite_value_to_json's value is written.
void append_cell(const Statement& stmt, int column, std::string& out) {
  switch (stmt.column_type(column)) {
    case SQLITE_INTEGER: {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, stmt.column_int(column)).ptr;
      out.append(digits, end);
      return;
    }
    case SQLITE_FLOAT: {
      double d = stmt.column_double(column);
      out += std::isfinite(d) ? core::dump_json(nlohmann::ordered_json(d)) : std::string("null");
      return;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // The view is used up before the next step, which would invalidate it. Valid text is escaped
      // straight from it, without a copy.
      std::string_view text = stmt.column_text_view(column);
      if (core::is_valid_utf8(text)) core::append_json_string(text, out);
      else core::append_json_string(lossy_utf8(text), out);
      return;
    }
    default: out += "null"; return;
  }
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> query_records_as_json(Connection& conn, std::string_view sql,
                                                                         const std::optional<Value>& param) {
  auto stmt = prepare_rows(conn, sql, param);
  if (!stmt) return std::unexpected(stmt.error());
  const auto columns = sorted_columns(*stmt);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected("failed to read SQLite records: " + more.error().message);
    if (!*more) break;
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so the sorted column list is what sorts the members.
    auto& members = row.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(columns.size());
    for (const auto& [name, index] : columns) members.emplace(name, sqlite_value_to_json(*stmt, index));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Soft-deleted rows are found too. `table` goes into the SQL text as it stands, so it must be a
// known table name; only the id is bound.
std::expected<std::optional<nlohmann::ordered_json>, std::string> read_row_by_id(Connection& conn,
                                                                                 std::string_view table,
                                                                                 const Value& id) {
  // IS: an id bound as NULL finds its row too, as the upsert stored it.
  auto rows = query_records_as_json(conn, "SELECT * FROM " + std::string(table) + " WHERE id IS ?1 LIMIT 1", id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<nlohmann::ordered_json>();
  return std::optional<nlohmann::ordered_json>(std::move((*rows)[0]));
}

std::expected<std::string, std::string> query_records_as_json_text(Connection& conn, std::string_view sql,
                                                                   const std::optional<Value>& param,
                                                                   const RowCheck& check) {
  auto stmt = prepare_rows(conn, sql, param);
  if (!stmt) return std::unexpected(stmt.error());
  const auto columns = sorted_columns(*stmt);
  // Each member's key with its quotes and colon, written once.
  std::vector<std::string> keys;
  for (const auto& [name, index] : columns) keys.push_back(core::dump_json(nlohmann::ordered_json(name)) + ":");

  // Texts a check asks for, kept only while it looks at one row.
  std::deque<std::string> looked_up;
  const RowTextLookup text_of = [&](const char* key) -> const std::string* {
    // The binary search depends on the byte order sorted_columns left.
    auto it = std::lower_bound(columns.begin(), columns.end(), std::string_view(key),
                               [](const auto& column, std::string_view k) { return column.first < k; });
    if (it == columns.end() || it->first != key) return nullptr;
    int type = stmt->column_type(it->second);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) return nullptr;
    // Growing a deque at its end leaves earlier elements in place, so the pointers already given
    // to the check stay valid until looked_up is cleared.
    return &looked_up.emplace_back(lossy_utf8(stmt->column_text_view(it->second)));
  };
  std::optional<std::string> refused;

  std::string out = "[";
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected("failed to read SQLite records: " + more.error().message);
    if (!*more) break;
    // After the first refusal no further row is checked, but stepping goes on, so a read error in
    // a later row is reported instead of the refusal. That matches read_rows, which checks only
    // once its query has finished.
    if (check && !refused) {
      if (auto r = check(text_of); !r) refused = r.error();
      looked_up.clear();
    }
    // Size 1 means only the "[" is there, so the first row gets no comma and a query without rows
    // gives "[]".
    if (out.size() > 1) out += ',';
    out += '{';
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ',';
      out += keys[i];
      append_cell(*stmt, columns[i].second, out);
    }
    out += '}';
  }
  // A row the check refused fails the read, after every row was read as the JSON form does.
  if (refused) return std::unexpected(*refused);
  out += ']';
  return out;
}

}  // namespace db::records

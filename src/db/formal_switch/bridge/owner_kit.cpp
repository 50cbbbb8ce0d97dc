/*
 * Checks replacement sets and timestamps, and turns owner rows into digests, raw values or texts.
 * Reads are layered: read_owner_deleted_at builds its query and calls read_owner_texts, which
 * calls read_owner_row_values and then checks the type of each value. Failures travel back as
 * strings, with the caller's code put in front once, at the level where the failure arises. The
 * digest path encodes the values into one buffer and hashes that.
 */
#include "db/formal_switch/bridge/owner_kit.h"

#include <bit>
#include <set>

#include "core/sha256.h"
#include "core/time.h"
#include "db/column_reader.h"

namespace db::formal_switch {
namespace {

constexpr std::int64_t first_ms = -62167219200000;   // 0000-01-01T00:00:00.000Z
constexpr std::int64_t last_ms = 253402300799999;    // 9999-12-31T23:59:59.999Z

// The length is in bytes and comes before the content, so a ';' or a tag letter inside the content
// cannot be taken for the end of the value: "a;b" under tag T becomes T3:a;b;
void append_len(std::string& out, char tag, std::string_view bytes) {
  out += tag;
  out += std::to_string(bytes.size());
  out += ':';
  out.append(bytes);
  out += ';';
}

}  // namespace

std::expected<std::map<std::string, std::optional<std::string>>, std::string> admit_owner_replacement_set(
    std::span<const ReplacementItemV1> replacements, std::span<const std::string_view> expected) {
  auto invalid = std::unexpected(std::string("FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID"));
  if (replacements.size() != expected.size()) return invalid;
  std::map<std::string, std::optional<std::string>> out;
  // emplace keeps the first of two equal keys and drops the second, so a duplicate shows up below
  // as a map smaller than the input. With equal sizes and distinct keys, finding each expected key
  // proves there are no others; this relies on `expected` having no repeats.
  for (const auto& r : replacements) out.emplace(r.stable_key, r.value);
  if (out.size() != replacements.size()) return invalid;
  for (auto key : expected)
    if (!out.contains(std::string(key))) return invalid;
  return out;
}

std::expected<std::string, std::string> format_formal_switch_timestamp(std::int64_t epoch_ms) {
  if (epoch_ms < first_ms || epoch_ms > last_ms) return std::unexpected("FORMAL_SWITCH_TIMESTAMP_INVALID");
  return core::format_iso8601_ms(epoch_ms);
}

void append_canonical_sql_value(std::string& out, const Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) {
    out += "N;";
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out.append("I").append(std::to_string(*i)).append(";");
  } else if (const auto* d = std::get_if<double>(&value)) {
    // The bit pattern avoids decimal rounding and keeps 0.0 apart from -0.0. Real 1.0 gives
    // R4607182418800017408; while integer 1 gives I1;
    out.append("R").append(std::to_string(std::bit_cast<std::uint64_t>(*d))).append(";");
  } else if (const auto* t = std::get_if<std::string>(&value)) {
    append_len(out, 'T', *t);
  } else {
    append_len(out, 'B', std::get<Blob>(value).bytes);
  }
}

// Values are hashed in column order and without names, so reordering a query's columns changes the
// digest.
Digest compute_owner_row_digest(std::span<const Value> row) {
  std::string buffer;
  for (const auto& v : row) append_canonical_sql_value(buffer, v);
  return core::sha256(buffer);
}

std::expected<std::vector<Value>, std::string> read_owner_row_values(Connection& conn, std::string_view sql,
                                                                    std::string_view owner_id, int columns,
                                                                    std::string_view code) {
  auto fail = [&](std::string_view message) { return std::unexpected(std::string(code) + ":" + std::string(message)); };
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error().message);
  if (auto b = stmt->bind(1, std::string(owner_id)); !b) return fail(b.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  // A missing owner is a failure here, not an empty result.
  if (!*row) return fail(query_returned_no_rows);
  // The count is also the index of the first missing column: two wanted and one present reports
  // index 1. Extra columns are ignored.
  if (stmt->column_count() < columns) return fail("Invalid column index: " + std::to_string(stmt->column_count()));
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) out.push_back(stmt->column_value(i));
  return out;
}

std::expected<std::string, std::string> value_text(const Value& v, int index) {
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  return std::unexpected(std::string(invalid_column_type) + " " + std::to_string(v.index()) +
                         " at index: " + std::to_string(index));
}

std::expected<std::optional<std::string>, std::string> value_opt_text(const Value& v, int index) {
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  auto t = value_text(v, index);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(*t);
}

std::expected<std::vector<std::optional<std::string>>, std::string> read_owner_texts(
    Connection& conn, std::string_view sql, std::string_view owner_id, std::initializer_list<OwnerColumn> columns,
    std::string_view code) {
  auto row = read_owner_row_values(conn, sql, owner_id, static_cast<int>(columns.size()), code);
  // This error already carries the code from read_owner_row_values, unlike the value_text error
  // below, which gets it here.
  if (!row) return std::unexpected(row.error());
  std::vector<std::optional<std::string>> texts;
  int index = 0;
  for (OwnerColumn column : columns) {
    const Value& v = (*row)[static_cast<std::size_t>(index)];
    if (column == OwnerColumn::nullable_text && std::holds_alternative<std::nullptr_t>(v)) {
      texts.emplace_back();
    } else {
      auto text = value_text(v, index);
      if (!text) return owner_failure(code, text.error());
      texts.emplace_back(std::move(*text));
    }
    ++index;
  }
  return texts;
}

std::expected<std::optional<std::string>, std::string> read_owner_deleted_at(Connection& conn, std::string_view table,
                                                                              std::string_view owner_id,
                                                                              std::string_view code) {
  // A table name cannot be a bound parameter, so it is joined into the SQL and only the id is
  // bound. An empty result means deleted_at is NULL, since a missing row is a failure.
  auto row = read_owner_texts(conn, "SELECT deleted_at FROM " + std::string(table) + " WHERE id=?1", owner_id,
                              {OwnerColumn::nullable_text}, code);
  if (!row) return std::unexpected(row.error());
  return std::move((*row)[0]);
}

}  // namespace db::formal_switch

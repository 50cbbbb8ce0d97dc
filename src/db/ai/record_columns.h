// A stored AI record described once, as its columns in table order:
//
//   constexpr auto message_columns = [](auto& m, auto&& col) {
//     col("id", "id", m.id);
//     col("action_type", "actionType", m.action_type);
//     col("payload_json", "payload", m.payload, "message_payload");  // JSON text, with its label
//   };
//
// Each entry names the stored column, the key the record answers under and the member; a JSON
// column adds the label its decoding failure names. From that one list come the select list, the
// row reader and the JSON writer, so the three cannot drift apart. An absent optional is left out
// of the JSON object, as the page expects.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/ai/foundation.h"
#include "db/column_reader.h"

namespace db::ai::columns {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool is_json_member =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, std::optional<nlohmann::json>>;

// "SELECT a,b,... FROM table".
template <class Record, class Columns>
std::string select_list(Columns columns, std::string_view table) {
  Record probe{};
  std::string names;
  columns(probe, [&](std::string_view column, std::string_view, const auto&, std::string_view = {}) {
    if (!names.empty()) names += ',';
    names += column;
  });
  return "SELECT " + names + " FROM " + std::string(table);
}

// The texts of a row's JSON columns, in column order, until they are decoded.
using JsonTexts = std::vector<std::optional<std::string>>;

// Reads the current row into `record`, its JSON columns into `json_texts`; a column of the wrong
// storage class fails the row.
template <class Record, class Columns>
AiResult<void> read_columns(const Statement& st, Columns columns, Record& record, JsonTexts& json_texts) {
  ColumnReader r(st);
  int i = 0;
  columns(record, [&](std::string_view, std::string_view, auto& member, std::string_view = {}) {
    using T = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_same_v<T, nlohmann::json>) json_texts.emplace_back(r.text(i));
    else if constexpr (std::is_same_v<T, std::optional<nlohmann::json>>) json_texts.push_back(r.opt_text(i));
    else if constexpr (std::is_same_v<T, std::string>) member = r.text(i);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) member = r.opt_text(i);
    else if constexpr (std::is_same_v<T, std::int64_t>) member = r.integer(i);
    else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) member = r.opt_integer(i);
    else if constexpr (std::is_same_v<T, std::optional<bool>>) member = r.opt_flag(i);
    else static_assert(!sizeof(T), "no column reader for this member type");
    ++i;
  });
  if (r.error()) return std::unexpected(ai_durable_read_error(*r.error()));
  return {};
}

// Decodes `json_texts` into the record's JSON members, in column order; the first failure wins.
template <class Record, class Columns>
AiResult<void> decode_json_columns(Record& record, Columns columns, const JsonTexts& json_texts) {
  std::size_t next = 0;
  AiResult<void> decoded;
  columns(record, [&](std::string_view, std::string_view, auto& member, std::string_view label = {}) {
    using T = std::remove_cvref_t<decltype(member)>;
    if constexpr (is_json_member<T>) {
      const std::optional<std::string>& text = json_texts[next++];
      if (!decoded || !text) return;
      auto value = decode_ai_json_column(*text, label);
      if (!value) decoded = std::unexpected(value.error());
      else member = std::move(*value);
    }
  });
  return decoded;
}

// Both steps on one row.
template <class Record, class Columns>
AiResult<void> read_row(const Statement& st, Columns columns, Record& record, JsonTexts& json_texts) {
  json_texts.clear();
  if (auto r = read_columns(st, columns, record, json_texts); !r) return r;
  return decode_json_columns(record, columns, json_texts);
}

// The record's JSON object with room for `extra` members the caller appends. Members are appended
// in their fixed order without operator[]'s search of the members so far: the snapshot writes
// some ten thousand of them.
template <class Record, class Columns>
nlohmann::ordered_json record_json(const Record& record, Columns columns, std::size_t extra = 0) {
  auto j = nlohmann::ordered_json::object();
  auto& members = j.get_ref<nlohmann::ordered_json::object_t&>();
  std::size_t count = extra;
  columns(record, [&](std::string_view, std::string_view, const auto&, std::string_view = {}) { ++count; });
  members.reserve(count);
  columns(record, [&](std::string_view, std::string_view key, const auto& member, std::string_view = {}) {
    using T = std::remove_cvref_t<decltype(member)>;
    if constexpr (is_optional<T>::value) {
      if (member)
        members.Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                        std::forward_as_tuple(*member));
    } else {
      members.Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                      std::forward_as_tuple(member));
    }
  });
  return j;
}

}  // namespace db::ai::columns

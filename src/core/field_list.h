// One list of a record's fields serves each of its forms. A record lists its members once, in
// order, as a generic visitor
//
//   constexpr auto receipt_fields = [](auto& r, auto&& v) { v("operationId", r.operation_id); ... };
//
// and from that list come its JSON object (the same keys in the same order, an absent value as
// null) and its fields on the decoding frame (record_frame.h), bound by the member's type.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_frame.h"

namespace core {

template <class T>
nlohmann::ordered_json field_json(const T& value) {
  return nlohmann::ordered_json(value);
}
template <class T>
nlohmann::ordered_json field_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

template <class Record, class Fields>
nlohmann::ordered_json fields_json(const Record& record, Fields fields) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The keys are distinct by construction: each member is appended without the ordered map's
  // linear search for an existing key, which a list of a thousand rows would pay per key.
  auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
  std::size_t count = 0;
  fields(record, [&](std::string_view, const auto&) { ++count; });
  members.reserve(count);
  fields(record, [&](std::string_view key, const auto& value) {
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(field_json(value)));
  });
  return out;
}

// Binds each visited member by its type: an optional member may be absent or null and then
// stays empty; every other member is required. A record with members of its own types derives
// from it and adds their binders.
struct FieldBind {
  std::vector<RecordField>& out;
  void operator()(std::string_view key, std::string& member);
  void operator()(std::string_view key, std::int64_t& member);
  void operator()(std::string_view key, bool& member);
  void operator()(std::string_view key, std::optional<std::string>& member);
  void operator()(std::string_view key, std::optional<std::int64_t>& member);
};

template <class Bind = FieldBind, class Record, class Fields>
std::vector<RecordField> bound_fields(Record& record, Fields fields) {
  std::vector<RecordField> out;
  fields(record, Bind{out});
  return out;
}

}  // namespace core

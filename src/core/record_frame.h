// The one decoding frame for typed command inputs.
//
// A record is a JSON object read by key, or a JSON array holding exactly its values by position.
// Required keys must be present; enum fields take only their exact texts; integers are signed
// 64-bit unless a field says otherwise; keys the record does not name are ignored unless the
// record refuses them. A record is a list of fields, each a key, a presence and a binder that
// stores the value into its place:
//
//   Input in;
//   auto r = core::decode_record(value, "Input", core::RecordFamily::standard,
//                                {{"id", core::Presence::required, core::field::text(in.id)},
//                                 {"count", core::Presence::optional, core::field::opt_i64(in.count)}});
//
// Each command family words its faults its own way; `RecordFamily` picks its row of the wording
// table. The error is the detail of the bridge's "invalid args" text.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record_reader.h"

namespace core {

enum class RecordFamily { standard, ai, prompt_envelope, provisioning, reviews, manuscript_binding, save_as_finalization, declared_order };

enum class Presence {
  required,   // absent: "missing field"; null goes to the binder
  optional,   // absent or null: the place keeps its value
  defaulted,  // absent: the place keeps its value; null goes to the binder
};

// Stores one present value into its place; the wording is the family's.
using FieldRead = std::function<std::expected<void, std::string>(const nlohmann::json&, TypeWording)>;

struct RecordField {
  std::string_view key;
  Presence presence = Presence::required;
  FieldRead read;
};

using RecordFields = std::vector<RecordField>;

struct RecordRules {
  bool refuse_unknown = false;  // a key the record does not name is a fault (in declaration order: before any field)
  std::size_t min_array = 0;    // an array may stop after this many values (0: all required)
};

std::expected<void, std::string> decode_record(const nlohmann::json& value, std::string_view record,
                                               RecordFamily family, const std::vector<RecordField>& fields,
                                               RecordRules rules = {});

// Decodes into a fresh T through `fields_of(T&)`, which lists the fields bound to it.
template <class T, class Fields>
std::expected<T, std::string> decode_record_as(const nlohmann::json& value, std::string_view record,
                                               RecordFamily family, Fields fields_of, RecordRules rules = {}) {
  T out{};
  if (auto r = decode_record(value, record, family, fields_of(out), rules); !r) return std::unexpected(r.error());
  return out;
}

// Binders. The `opt_` forms read null as none, for `defaulted` fields.
namespace field {
FieldRead text(std::string& out);
FieldRead opt_text(std::optional<std::string>& out);
FieldRead i64(std::int64_t& out);
FieldRead opt_i64(std::optional<std::int64_t>& out);
FieldRead u64(std::uint64_t& out);
FieldRead boolean(bool& out);
FieldRead opt_boolean(std::optional<bool>& out);
FieldRead value(nlohmann::json& out);
FieldRead opt_value(std::optional<nlohmann::json>& out);
FieldRead texts(std::vector<std::string>& out);
// One of the exact texts; stores its position in `variants`.
FieldRead one_of(std::size_t& out, std::vector<std::string_view> variants);

// A value read by `decode(json) -> expected<T, string>` (a nested record, a custom type).
template <class T, class Decode>
FieldRead with(T& out, Decode decode) {
  return [&out, decode](const nlohmann::json& v, TypeWording) -> std::expected<void, std::string> {
    auto d = decode(v);
    if (!d) return std::unexpected(d.error());
    out = std::move(*d);
    return {};
  };
}
// A JSON array whose items are read by `decode`.
template <class T, class Decode>
FieldRead list(std::vector<T>& out, Decode decode) {
  return [&out, decode](const nlohmann::json& v, TypeWording types) -> std::expected<void, std::string> {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence", types));
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      auto d = decode(item);
      if (!d) return std::unexpected(d.error());
      out.push_back(std::move(*d));
    }
    return {};
  };
}
}  // namespace field

}  // namespace core

// Typed reading of an input record's fields in declared order, for the review command decoders.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/record_frame.h"

namespace db::reviews {

// Binds the record's keys, in order, to typed places; texts, integers and booleans are required.
class Fields {
 public:
  explicit Fields(std::initializer_list<std::string_view> keys) : keys_(keys) {}
  Fields& text(std::string& out) { return bind(core::Presence::required, core::field::text(out)); }
  Fields& opt(std::optional<std::string>& out) { return bind(core::Presence::optional, core::field::opt_text(out)); }
  Fields& i64(std::int64_t& out) { return bind(core::Presence::required, core::field::i64(out)); }
  Fields& boolean(bool& out) { return bind(core::Presence::required, core::field::boolean(out)); }
  const std::vector<core::RecordField>& fields() const { return fields_; }

 private:
  Fields& bind(core::Presence presence, core::FieldRead read) {
    fields_.push_back({keys_[fields_.size()], presence, std::move(read)});
    return *this;
  }
  std::vector<std::string_view> keys_;
  std::vector<core::RecordField> fields_;
};

// Decodes `value` as the record `name` (an object by key, or an array of the values in order),
// with `fill` binding its fields.
template <class T, class Fill>
std::expected<T, std::string> decode_record(const nlohmann::json& value, std::string_view name,
                                            std::initializer_list<std::string_view> keys, Fill fill) {
  T out;
  Fields f(keys);
  fill(f, out);
  if (auto r = core::decode_record(value, name, core::RecordFamily::reviews, f.fields()); !r)
    return std::unexpected(r.error());
  return out;
}

}  // namespace db::reviews

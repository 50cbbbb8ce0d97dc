// Typed reading of an input record's fields in declared order, for the review command decoders.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/record_reader.h"

namespace db::reviews {

// Reads the fields in order into typed places; the first fault is the error.
class Fields {
 public:
  explicit Fields(const core::RecordReader& r) : r_(r) {}
  Fields& text(std::string& out) { return take(r_.text(i_), out); }
  Fields& opt(std::optional<std::string>& out) { return take(r_.opt_text(i_), out); }
  Fields& i64(std::int64_t& out) { return take(r_.i64(i_), out); }
  Fields& boolean(bool& out) { return take(r_.boolean(i_), out); }
  std::expected<void, std::string> done() const {
    if (!error_.empty()) return std::unexpected(error_);
    return {};
  }

 private:
  template <class V, class T>
  Fields& take(std::expected<V, std::string> v, T& out) {
    ++i_;
    if (!error_.empty()) return *this;
    if (!v) error_ = v.error();
    else out = std::move(*v);
    return *this;
  }
  const core::RecordReader& r_;
  std::size_t i_ = 0;
  std::string error_;
};

// Opens `value` as the record `name` (an object by key, or an array of the values in order) and
// lets `fill` read its fields.
template <class T, class Fill>
std::expected<T, std::string> decode_record(const nlohmann::json& value, std::string_view name,
                                            std::initializer_list<std::string_view> keys, Fill fill) {
  auto r = core::RecordReader::open(value, name, keys, core::ArrayLengthWording::fewer_elements);
  if (!r) return std::unexpected(r.error());
  T out;
  Fields f(*r);
  fill(f, out);
  if (auto d = f.done(); !d) return std::unexpected(d.error());
  return out;
}

}  // namespace db::reviews

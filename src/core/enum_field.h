// Binders for enum fields on the decoding frame (record_frame.h): the value is one of the exact
// texts and is stored as the enumerator at that text's position, so the texts list the
// enumerators in declaration order.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record_frame.h"

namespace core::field {

template <class Enum>
FieldRead enumerator(Enum& out, std::vector<std::string_view> texts) {
  return [&out, texts = std::move(texts)](const nlohmann::json& v, TypeWording types) {
    std::size_t at = 0;
    auto r = one_of(at, texts)(v, types);
    if (r) out = static_cast<Enum>(at);
    return r;
  };
}

// Null reads as none, for `defaulted` fields.
template <class Enum>
FieldRead opt_enumerator(std::optional<Enum>& out, std::vector<std::string_view> texts) {
  return [&out, texts = std::move(texts)](const nlohmann::json& v, TypeWording types) {
    if (v.is_null()) {
      out.reset();
      return std::expected<void, std::string>{};
    }
    Enum value{};
    auto r = enumerator(value, texts)(v, types);
    if (r) out = value;
    return r;
  };
}

}  // namespace core::field

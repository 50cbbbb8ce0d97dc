// Decoding of the review commands' input records from one list of their fields
// (core/field_list.h): texts, integers and booleans are required, optional texts may be absent or
// null, and the faults are worded as the review family words them.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/field_list.h"
#include "core/record_frame.h"

namespace db::reviews {

// Decodes `value` as the record `name` (an object by key, or an array of the values in list order).
template <class T, class Fields>
std::expected<T, std::string> decode_input(const nlohmann::json& value, std::string_view name, Fields fields) {
  return core::decode_record_as<T>(value, name, core::RecordFamily::reviews,
                                   [&](T& out) { return core::bound_fields(out, fields); });
}

}  // namespace db::reviews

// Removal of named entries from the custom_fields JSON arrays of experiments and runs.
#pragma once
#include <string>
#include <string_view>

namespace db::schema {
// An UPDATE of `table` that drops the entries whose "name" is one of `quoted_names` (SQL
// literals joined by commas). Rows whose custom_fields is not a JSON array are left alone.
std::string remove_custom_fields_sql(std::string_view table, std::string_view quoted_names);
}  // namespace db::schema

// The tables the generic record commands may touch, each with its fixed, ordered column list.
#pragma once
#include <optional>
#include <span>
#include <string_view>

namespace db::records {

using Columns = std::span<const std::string_view>;

// The column list of an allow-listed table; nullopt for any other name. The match is exact
// (same bytes, case-sensitive, no trimming), so only these compiled-in names ever reach SQL text.
std::optional<Columns> record_table_columns(std::string_view table);

// The two tables whose lifecycle belongs to the experiment-run lifecycle commands.
bool is_experiment_table(std::string_view table);

}  // namespace db::records

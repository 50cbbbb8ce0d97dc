// The six-field form of the experiments table: its creating statement, which the planning
// relation compares stored statements with, and the shared texts of the experiment tables.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace db::schema {

// Name of the work table the six-field rebuild creates and renames to experiments.
inline constexpr std::string_view six_field_work_table = "experiments_vx12_4_a1_six_field";

// The creating statement of the six-field experiments table under the work table's name,
// beginning and ending with a line feed, its last line before ");" the task foreign key.
std::string_view six_field_experiments_table_sql();

// Column definitions of the creation-local date and time, each line ending with a comma.
std::string_view created_local_columns_sql();
// The experiment columns every form since migration 23 shares: id to title, and status to
// next_action (the outline fields stand between them). Each line ends with a comma.
std::string_view experiment_columns_head_sql();
std::string experiment_columns_body_sql();

// The index and trigger statements of experiments, indexes first, each kind by name; a rebuild
// runs them again on the new table.
std::expected<std::vector<std::string>, DbError> read_experiments_dependent_sql(Connection& conn);

// The database layer's refusal of a query, used as the answer of a failed shape condition.
inline DbError invalid_query_error() { return DbError{21 /* SQLITE_MISUSE */, std::string(query_not_read_only)}; }

}  // namespace db::schema

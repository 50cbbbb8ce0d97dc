// The experiment-run write guards: records that belong to a run change only while the run and
// its parent experiment are active. Each guard looks a row up with the very value that the write
// will bind, so a number given for a text id cannot slip past it.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace db::records {

using GuardResult = std::expected<void, std::string>;

// require_active_experiment_run for the value the caller binds.
GuardResult require_active_run(Connection& conn, const Value& run_id);

// The experiment exists, belongs to `project_id` and is not soft-deleted.
GuardResult require_experiment_run_parent(Connection& conn, const Value& experiment_id, std::string_view project_id);

// For a stored result metric, file reference or manuscript binding owned by a run: that run is
// active. Other tables, and ids without a row, pass without reading a run.
GuardResult require_experiment_run_owner_active(Connection& conn, std::string_view table, const Value& id);

// The same rule for the JSON object about to be written.
GuardResult require_payload_run_owner_active(Connection& conn, std::string_view table, const nlohmann::json& record);

// Prepares `sql`, binds `key` as ?1 and steps once: the statement on its first row, or nullopt
// when there is none. The error is the database message.
std::expected<std::optional<Statement>, std::string> read_first_row(Connection& conn, std::string_view sql,
                                                                    const Value& key);

// Reads column `i` as text; NULL or another storage class is a read failure naming the column.
std::expected<std::string, std::string> read_text_column(const Statement& stmt, int i);
// Reads column `i` as text or NULL; another storage class is a read failure.
std::expected<std::optional<std::string>, std::string> read_optional_text_column(const Statement& stmt, int i);

// Reads column `i` as a 64-bit integer; another storage class is a read failure.
std::expected<std::int64_t, std::string> read_integer_column(const Statement& stmt, int i);

}  // namespace db::records

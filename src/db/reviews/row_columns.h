// Typed column reads for the review tables: a NULL where a value is required, or a value of
// another storage class, is a database error (its text is what the commands append).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/database.h"

namespace db::reviews {

std::expected<std::string, std::string> column_text(const Statement& s, int i);
std::expected<std::optional<std::string>, std::string> column_opt_text(const Statement& s, int i);
std::expected<std::int64_t, std::string> column_i64(const Statement& s, int i);

// Prepares, binds ?1.., and steps once: the statement positioned on its first row, or nullopt.
std::expected<std::optional<Statement>, std::string> first_row(Connection& conn, std::string_view sql,
                                                             const std::vector<Value>& params);

}  // namespace db::reviews

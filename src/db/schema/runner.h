// The migration driver: decides from the version stamp what the file is and what may be done.
#pragma once
#include <cstdint>
#include <expected>

#include "db/database.h"
#include "db/schema/schema_error.h"

namespace db::schema {

// A new empty file is created in one transaction and stamped 59; a version-58 file gets the
// planning relation rebuild; a version-59 file is only checked. Every other file is refused
// untouched. Runs on the start-up connection.
std::expected<void, SchemaError> run_migrations(Connection& conn);

// Every step of the catalogue in order, inside the transaction run_migrations opened.
std::expected<void, SchemaError> apply_numbered_migrations(Connection& conn, std::int64_t start_version);

}  // namespace db::schema

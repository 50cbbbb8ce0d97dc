// The complete check of the finished schema, run at every start.
#pragma once
#include <expected>

#include "db/database.h"
#include "db/schema/schema_error.h"

namespace db::schema {

// Success, or the SchemaError of the first expectation that failed. Reads only; never opens a
// transaction or changes a pragma.
std::expected<void, SchemaError> verify_schema_invariants(Connection& conn);

}  // namespace db::schema

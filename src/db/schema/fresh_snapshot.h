// The finished schema of a new database as one SQL batch: every stored CREATE statement in the
// order the migration chain left them, each table's rows right after it, the version stamp last.
// Generated at build time by running the chain itself; empty inside that generator.
#pragma once
#include <string_view>

namespace db::schema {
std::string_view fresh_schema_snapshot();
}  // namespace db::schema

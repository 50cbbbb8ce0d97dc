// The generator has only the chain: a new database there is built by the chain itself.
#include "db/schema/fresh_snapshot.h"

namespace db::schema {
std::string_view fresh_schema_snapshot() { return {}; }
}  // namespace db::schema

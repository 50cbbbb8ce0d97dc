// The numbered migration steps and the schema checks that the runner and the verifier call.
// Each step runs inside the creating transaction on the start-up connection; the first failure
// is returned with the step's key, version and table.
#pragma once
#include <expected>

#include "db/database.h"
#include "db/schema/schema_error.h"

namespace db::schema {

using StepResult = std::expected<void, SchemaError>;

// ---- generic, output, audit, AI and review tables (schema core) ----------------------------
StepResult migration_1(Connection& conn);
// ... further declarations are added by the owner of each group, in catalogue order.

// ---- file references, experiments, runs, literature, switch recovery (schema files) -------

// ---- provisioning, save-as, review lifecycle, formal switch (schema operations) -----------

}  // namespace db::schema

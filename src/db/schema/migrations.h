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
// Probes and step helpers for every step: db/schema/probes.h and db/schema/steps.h.
StepResult migration_1(Connection& conn);
StepResult migration_6(Connection& conn);
StepResult migration_8(Connection& conn);
StepResult migration_9(Connection& conn);
StepResult migration_10(Connection& conn);
StepResult migration_11(Connection& conn);
StepResult migration_12(Connection& conn);
StepResult migration_13(Connection& conn);
StepResult migration_14(Connection& conn);
StepResult migration_15(Connection& conn);
StepResult migration_16(Connection& conn);
StepResult migration_54(Connection& conn);
StepResult migration_55(Connection& conn);
StepResult migration_56(Connection& conn);
StepResult migration_57(Connection& conn);
StepResult migration_58(Connection& conn);

// ---- file references, experiments, runs, literature, switch recovery (schema files) -------

// ---- provisioning, save-as, review lifecycle, formal switch (schema operations) -----------

}  // namespace db::schema

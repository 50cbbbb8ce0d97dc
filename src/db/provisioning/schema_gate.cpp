/*
 * Reports the schema version and whether the provisioning tables match their expected layout, so
 * callers can refuse to read first.
 */
#include "db/provisioning/schema_gate.h"

#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/verifier.h"

namespace db::provisioning {

SchemaUserVersion read_schema_user_version(Connection& conn) {
  auto version = db::schema::read_user_version(conn);
  // Zero is also a version a database can hold, so test the failure flag before using the number.
  if (!version) return {true, 0};
  return {false, *version};
}

ProvisioningSchemaCapability check_provisioning_schema_capability(Connection& conn) {
  if (!db::schema::verify_schema_invariants(conn) || !db::schema::verify_user_version(conn))
    return ProvisioningSchemaCapability::invalid;
  auto exact = db::schema::verify_provisioning_step_progress_schema(conn);
  if (!exact) return ProvisioningSchemaCapability::read_error;
  return *exact ? ProvisioningSchemaCapability::valid : ProvisioningSchemaCapability::invalid;
}

}  // namespace db::provisioning

// The provisioning runtime's schema gate: may this database hold provisioning work at all?
#pragma once
#include <cstdint>

#include "db/database.h"

namespace db::provisioning {

struct SchemaUserVersion {
  bool read_failed = false;
  std::int64_t version = 0;  // meaningless when read_failed
};
SchemaUserVersion read_schema_user_version(Connection& conn);

enum class ProvisioningSchemaCapability { valid, invalid, read_error };
// The schema invariants and user version 59, then the exact step progress schema check.
ProvisioningSchemaCapability check_provisioning_schema_capability(Connection& conn);

}  // namespace db::provisioning

// The one stored managed-root setting (the row "managed-root" of managed_root_settings), read the
// same way by every subsystem that needs the configured root.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/database.h"

namespace db {

struct ManagedRootSetting {
  std::string id;
  std::string configured_root;
  std::int64_t schema_version = 0;
  bool deleted = false;
};

// The row whether deleted or not; nullopt when there is none. A column of another storage class
// than the table declares is the column's type error (db/column_reader.h).
std::expected<std::optional<ManagedRootSetting>, DbError> read_managed_root_setting(Connection& conn);
// The configured root of the live (not deleted) setting; nullopt when none is configured.
std::expected<std::optional<std::string>, DbError> read_configured_managed_root(Connection& conn);

}  // namespace db

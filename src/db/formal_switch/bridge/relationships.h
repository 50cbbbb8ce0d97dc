// The owner's project and parent, read for the recovery items.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "db/database.h"
#include "db/formal_switch/codec/canonical_reader.h"

namespace db::formal_switch {

struct FormalSwitchOwnerRelationship {
  std::optional<std::string> parent_owner_id;
  std::optional<std::string> project_id;
};

std::expected<FormalSwitchOwnerRelationship, std::string> read_formal_switch_owner_relationship(
    Connection& conn, ManuscriptOwnerType owner, std::string_view owner_id);

}  // namespace db::formal_switch

// The file references a switch names (old current, default, target) and the manuscripts behind them.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "db/database.h"
#include "db/file_ref_row.h"
#include "db/formal_switch/codec/envelope.h"
#include "manuscripts/switch_io.h"

namespace db::formal_switch {

struct FormalSwitchFileRef : FileRefRow {
  std::string file_name;
  std::optional<std::string> managed_root;  // managed references only
  std::optional<std::string> deleted_at;
};

// "FORMAL_SWITCH_FILE_REF_READ_FAILED:{db}", "FORMAL_SWITCH_FILE_REF_IDENTITY_INVALID",
// "FORMAL_SWITCH_MANAGED_ROOT_READ_FAILED:{db}", "FORMAL_SWITCH_MANAGED_ROOT_UNAVAILABLE".
std::expected<FormalSwitchFileRef, std::string> read_formal_switch_file_ref(Connection& conn,
                                                                           ManuscriptOwnerType owner,
                                                                           ManuscriptChannel channel,
                                                                           std::string_view owner_id,
                                                                           std::string_view file_ref_id);
// Bare MANUSCRIPT_ codes on refusal.
std::expected<manuscripts::SwitchManuscriptRead, std::string> read_formal_switch_manuscript_file(
    const FormalSwitchFileRef& ref);

}  // namespace db::formal_switch

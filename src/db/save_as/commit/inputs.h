// Readers of the D2 commands' `input` records: an object by key (other keys ignored) or an
// array of exactly the field values in order. The error is the detail of the argument text.
#pragma once
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/save_as/commit/d2.h"

namespace db::save_as {

struct SaveAsTerminalIntegrityInput {
  std::string operation_id;
};

std::expected<SaveAsD2AtomicCommitInput, std::string> read_save_as_d2_atomic_commit_input(const nlohmann::json& v);
std::expected<SaveAsD2ContainmentInput, std::string> read_save_as_d2_containment_input(const nlohmann::json& v);
std::expected<SaveAsD2ConfirmInput, std::string> read_save_as_d2_confirm_input(const nlohmann::json& v);
std::expected<SaveAsD2DismissInput, std::string> read_save_as_d2_dismiss_input(const nlohmann::json& v);
std::expected<SaveAsTerminalIntegrityInput, std::string> read_save_as_d2_terminal_integrity_input(
    const nlohmann::json& v);

}  // namespace db::save_as

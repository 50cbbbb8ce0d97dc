// The file effect of the create-new phase: a new file made exclusively in a parent folder that
// is still the observed one, every byte written and synced, the folder synced after it.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace db::save_as {

// The steps at which the effect can fail, with the code each failure reports.
struct D1FileFailure {
  std::string_view code;
  bool file_created = false;  // true once the exclusive create succeeded: the effect is in doubt
};

// Never follows a link at the target, never replaces or truncates an entry. `parent_path` is
// opened as a folder and must still hash to `parent_physical_identity_hash`.
std::expected<void, D1FileFailure> create_new_file_durably(const std::string& parent_path, const std::string& name,
                                                          std::string_view parent_physical_identity_hash,
                                                          std::string_view bytes);

}  // namespace db::save_as

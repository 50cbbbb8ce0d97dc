// The D2 commands' implementations: the producer's atomic commit, and the containment,
// confirmation, dismissal, listings and terminal audit of a D2 whose outcome is unknown. Each
// opens its own connection. `actor` is the running process's generation (the save-as target
// guard authority's); `clock` feeds the operation timestamps.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/clock.h"
#include "db/save_as/commit/result.h"
#include "db/save_as/create/record/expectation.h"

namespace shell {
class Shell;
}

namespace db::save_as {

struct SaveAsD2AtomicCommitInput {
  std::string operation_id;
  SaveAsOperationExpectation expected;
};
struct SaveAsD2ContainmentInput {
  std::string operation_id;
  SaveAsOperationExpectation expected;
  std::string action_id;
};
struct SaveAsD2ConfirmInput {
  std::string operation_id;
  SaveAsOperationExpectation expected;
  std::string containment_fence_token;
  std::string action_id;
};
struct SaveAsD2DismissInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::int64_t expected_fence_revision = 0;
  std::string containment_fence_token;
  std::string action_id;
};

struct SaveAsD2TerminalIntegrityResult {
  SaveAsOperationRecord operation;
  std::optional<std::string> incident_code;  // nullopt: verified
};
nlohmann::ordered_json serialize_save_as_d2_integrity(const SaveAsD2TerminalIntegrityResult& result);

using D2Result = std::expected<SaveAsD2CommandResult, SaveAsAuthorityRejection>;

D2Result atomic_commit_save_as_d2(const shell::Shell& shell, const std::string& actor,
                                  const SaveAsD2AtomicCommitInput& input, const core::WallClock& clock);
D2Result contain_unknown_save_as_d2(const shell::Shell& shell, const std::string& actor,
                                    const SaveAsD2ContainmentInput& input, const core::WallClock& clock);
D2Result confirm_contained_save_as_d2(const shell::Shell& shell, const std::string& actor,
                                      const SaveAsD2ConfirmInput& input, const core::WallClock& clock);
D2Result dismiss_contained_save_as_d2_notice(const shell::Shell& shell, const std::string& actor,
                                             const SaveAsD2DismissInput& input, const core::WallClock& clock);
std::expected<SaveAsD2TerminalIntegrityResult, SaveAsAuthorityRejection> audit_terminal_save_as_d2_integrity(
    const shell::Shell& shell, const std::string& actor, const std::string& operation_id,
    const core::WallClock& clock);

// The rows as the reply's JSON array text (each row's object as save_as_operation_to_json gives
// it). Errors: the opening text unchanged, else "SAVE_AS_J0_RESPONSE_LOSS".
std::expected<std::string, std::string> list_visible_save_as_d2_containment(const shell::Shell& shell,
                                                                            std::uint64_t limit);
std::expected<std::string, std::string> list_reconciled_terminal_save_as_d2_operations(const shell::Shell& shell,
                                                                                       std::uint64_t limit);

}  // namespace db::save_as

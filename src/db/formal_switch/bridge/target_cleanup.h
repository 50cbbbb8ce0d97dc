// Removing archive marker lines from a switch's target before its activation: at most once, only
// for an operation this process prepared, and only exactly as the backend's own scan plans it.
#pragma once
#include <expected>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/breakable_mutex.h"
#include "db/formal_switch/bridge/request.h"

namespace db::formal_switch {

// Process-wide and never persisted: after a restart no operation qualifies for clean-up. A holder
// that fails while holding the lock poisons it for the life of the process.
class TargetCleanupProcessState {
 public:
  static TargetCleanupProcessState& instance();

  enum class Gate : std::uint8_t { poisoned, passed, refused };
  // Begin: the operation qualifies (again) for one clean-up. False when poisoned.
  bool register_prepared(const std::string& operation_id);
  // cleanupTarget: passes, and spends the one attempt, only for a registered operation not yet
  // attempted and standing in activation_pending.
  Gate try_attempt(const std::string& operation_id, bool activation_pending);

  void poison_for_testing() { mu_.break_for_testing(); }

 private:
  core::BreakableMutex mu_;
  std::unordered_set<std::string> prepared_operation_ids_;   // guarded by mu_
  std::unordered_set<std::string> attempted_operation_ids_;  // guarded by mu_
};

std::expected<nlohmann::ordered_json, std::string> cleanup_target_action(Connection& conn,
                                                                         const bridge_request::CleanupTarget& request);

}  // namespace db::formal_switch

// The permanent removal of a soft-deleted experiment's or run's database metadata against a
// one-time preflight token. Files and folders that its file references name stay untouched.
#pragma once
#include <expected>
#include <string>

#include "db/experiments/lifecycle_mutation.h"
#include "db/experiments/lifecycle_token_store.h"

namespace shell {
class Shell;
}

namespace db::experiments {

struct HardMetadataDeleteInput {
  std::string preflight_token;
  std::string occurred_at;
  std::string operation_id;
};

// Reads the clock, spends the token, then in one immediate transaction on a fresh connection:
// census, blocking code, digest comparison, the deletes, the log row, COMMIT; then counts again.
// Every failure after the token was found leaves it spent. Errors: the clock's, the store's, the
// open's, the census's, a blocking code, "LIFECYCLE_OWNER_CHANGED",
// "LIFECYCLE_TRANSACTION_FAILED: {db}", and "LIFECYCLE_POST_COMMIT_VERIFY_FAILED[: {db}]" after a
// commit that stays.
std::expected<LifecycleMutationResult, std::string> confirm_hard_metadata_delete(const shell::Shell& shell,
                                                                                 LifecycleTokenStore& store,
                                                                                 const HardMetadataDeleteInput& input);

}  // namespace db::experiments

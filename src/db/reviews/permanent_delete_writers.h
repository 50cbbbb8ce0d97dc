// The three writers of a permanent delete: prepare (records the action and its pinned targets),
// the planning commit, and the finalization that removes the review's metadata in one
// transaction. Each opens its own connection, runs in one BEGIN IMMEDIATE transaction, reads
// back what it wrote before COMMIT, and changes nothing when it fails.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/reviews/permanent_delete_records.h"
#include "db/reviews/permanent_delete_terminal.h"

namespace shell {
class Shell;
}

namespace db::reviews {

// The action a later permanent-delete step works on: at this revision, with this plan digest.
struct PinnedPermanentAction {
  std::string lifecycle_action_id;
  std::int64_t expected_revision = 0;
  std::string impact_digest;
};

struct RecordPermanentPlanningCommitInput : PinnedPermanentAction {
  std::string committed_planning_epoch, committed_planning_revision;
};

struct FinalizePermanentDeleteInput : PinnedPermanentAction {
  std::string terminal_at;
};

// Decoders of the commands' `input`: an object by key (other keys ignored) or an array of the
// values in declared order. The error is the detail of the invalid-args text.
std::expected<PreparePermanentDeleteInput, std::string> decode_prepare_permanent_delete_input(
    const nlohmann::json& value);
std::expected<RecordPermanentPlanningCommitInput, std::string> decode_permanent_planning_commit_input(
    const nlohmann::json& value);
std::expected<FinalizePermanentDeleteInput, std::string> decode_finalize_permanent_delete_input(
    const nlohmann::json& value);

using PermanentActionResult = std::expected<ReviewPermanentDeleteActionRecord, std::string>;

PermanentActionResult prepare_review_permanent_delete_action(const shell::Shell& shell,
                                                             const PreparePermanentDeleteInput& input);
PermanentActionResult record_review_permanent_delete_planning_commit(const shell::Shell& shell,
                                                                     const RecordPermanentPlanningCommitInput& input);
std::expected<PermanentDeleteFinalizationResult, std::string> finalize_review_permanent_delete_metadata(
    const shell::Shell& shell, const FinalizePermanentDeleteInput& input);

}  // namespace db::reviews

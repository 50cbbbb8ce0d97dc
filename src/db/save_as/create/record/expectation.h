// What a caller believes the durable operation row holds, and the comparison that decides the
// first difference as a structured rejection.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/save_as/create/record/record.h"
#include "db/save_as/create/record/rejection.h"

namespace db::save_as {

// The nineteen fields that never change after creation, as the caller believes them.
using SaveAsOperationIdentityExpectation = SaveAsOperationIdentity;

struct SaveAsOperationExpectation {
  std::int64_t revision = 0;
  std::int64_t commit_fence_revision = 0;
  SaveAsOperationStage stage = SaveAsOperationStage::pre_d1_claimed;
  SaveAsCommitState d1_commit_state = SaveAsCommitState::not_started;
  SaveAsCommitState d2_commit_state = SaveAsCommitState::not_started;
  SaveAsReconciliationState reconciliation_state = SaveAsReconciliationState::not_required;
  std::optional<std::string> claim_token;
  std::optional<std::int64_t> claim_revision;
  std::optional<std::string> claim_process_generation;
  std::optional<std::int64_t> observation_generation;
  std::optional<std::int64_t> observation_revision;
  SaveAsOperationIdentityExpectation identity;

  bool operator==(const SaveAsOperationExpectation&) const = default;
};

SaveAsOperationIdentityExpectation build_save_as_identity_expectation(const SaveAsOperationRecord& record);
SaveAsOperationExpectation build_save_as_operation_expectation(const SaveAsOperationRecord& record);

// The composite state text over the expectation's own members.
std::string format_save_as_composite_state(const SaveAsOperationExpectation& expected);

// Nothing when the record matches; otherwise the rejection of the first differing group.
std::optional<SaveAsAuthorityRejection> check_save_as_operation_expectation(const SaveAsOperationRecord& record,
                                                                            const SaveAsOperationExpectation& expected);

// The operation row as the caller expects it, read on the caller's connection: a lost response
// "{readback} failed" when it cannot be read, the not-found rejection when there is none, else
// the rejection of the first differing group.
std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> read_expected_save_as_operation(
    Connection& conn, std::string_view operation_id, const SaveAsOperationExpectation& expected,
    std::string_view readback);

// An object by key (extra keys ignored) or the twelve (identity: nineteen) values by position.
std::expected<SaveAsOperationExpectation, std::string> deserialize_save_as_operation_expectation(
    const nlohmann::json& value);

}  // namespace db::save_as

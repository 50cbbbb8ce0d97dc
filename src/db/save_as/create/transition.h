// One step of an operation through its stages: the expectation checked, the intent's legality,
// a compare-and-set write and its read-back, all in one immediate transaction.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "db/database.h"
#include "db/save_as/create/record/expectation.h"

namespace db::save_as {

struct EnterD1CommitUnknown {};
struct ConfirmD1 {
  std::string d1_physical_identity_hash;
  std::string d1_readback_sha256;
  std::string d1_readback_revision;
  std::int64_t d1_byte_length = 0;
  std::int64_t d1_proof_generation = 0;
};
struct ClosePreD1 {
  SaveAsFailureCode blocking_code{};
};
struct EnterD2CommitUnknown {};
struct EnterR3ActivationPending {};
struct EnterP4PresentationPending {};
struct BlockReconciliation {
  SaveAsFailureCode blocking_code{};
};
using SaveAsOperationMutation = std::variant<EnterD1CommitUnknown, ConfirmD1, ClosePreD1, EnterD2CommitUnknown,
                                             EnterR3ActivationPending, EnterP4PresentationPending, BlockReconciliation>;

struct SaveAsOperationTransitionInput {
  std::string operation_id;
  SaveAsOperationExpectation expected;
  SaveAsOperationMutation mutation;
};

std::expected<SaveAsOperationTransitionInput, std::string> deserialize_save_as_transition_input(
    const nlohmann::json& value);

// The caller owns the connection, outside any transaction; none is left open on return.
std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> apply_save_as_transition(
    Connection& conn, const SaveAsOperationTransitionInput& input, const core::WallClock& clock);

// The compare-and-set write of `applied` under `expected`: the number of rows changed.
std::expected<std::int64_t, DbError> compare_and_set_save_as_operation(Connection& conn,
                                                                      const SaveAsOperationRecord& applied,
                                                                      const SaveAsOperationExpectation& expected);

}  // namespace db::save_as

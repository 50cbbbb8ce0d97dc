// The observation claim: a process takes over the reconciliation of an operation whose file
// effect is in doubt, under the full expectation and a compare-and-set of its composite state.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "db/database.h"
#include "db/save_as/create/record/expectation.h"

namespace db::save_as {

struct SaveAsObservationClaimInput {
  std::string operation_id;
  SaveAsOperationExpectation expected;
  std::int64_t observation_generation = 0;
};

std::expected<SaveAsObservationClaimInput, std::string> deserialize_save_as_observation_claim_input(
    const nlohmann::json& value);

// `process_generation` is the claiming process's (the save-as target guard authority's).
std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> claim_save_as_operation_observation(
    Connection& conn, const SaveAsObservationClaimInput& input, std::string_view process_generation,
    const core::WallClock& clock);

}  // namespace db::save_as

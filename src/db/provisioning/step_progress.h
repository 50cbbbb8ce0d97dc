// Moving one planned step forward boundary by boundary, under the attempt's active claim, with a
// compare-and-set on its progress revision. An exact repeat of a recorded move writes nothing.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/provisioning/records.h"

namespace db::provisioning {

struct StepProgressRequest {
  std::string operation_id, plan_id, step_id, claim_id, claim_owner_token, recorded_at;
  std::int64_t expected_progress_revision = 0;
};

namespace transition {
struct Start {};
struct ProveNoEffect {};
struct ObserveEffect {
  std::string effect_outcome;  // created, reused, updated or preserved
  std::string observed_identity_hash;
  std::optional<std::string> resource_record_id;
};
struct VerifyReadback {};
struct Converge {};
}  // namespace transition
using StepProgressTransition = std::variant<transition::Start, transition::ProveNoEffect, transition::ObserveEffect,
                                            transition::VerifyReadback, transition::Converge>;

struct StepProgressOutcome {
  ProvisioningStepProgress step;
  bool replayed = false;
};

std::expected<std::optional<ProvisioningStepProgress>, ProvisioningOperationError> read_provisioning_step_progress(
    Connection& conn, std::string_view operation_id, std::string_view plan_id, std::string_view step_id);
// Its own BEGIN IMMEDIATE transaction; the connection must be outside one.
std::expected<StepProgressOutcome, ProvisioningOperationError> record_provisioning_step_progress(
    Connection& conn, const StepProgressRequest& request, std::optional<std::int64_t> expected_claim_revision,
    const StepProgressTransition& move);

}  // namespace db::provisioning

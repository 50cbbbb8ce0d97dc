/*
 * Turns the stored rows of one attempt into the JSON answer of the commands, and supplies the
 * timestamp text they record. The plan contributes the identity hashes and the steps the evidence
 * list, while status and classification come from the attempt handed in.
 */
#include "provisioning/mainline/result.h"

#include "core/time.h"
#include "db/provisioning/repository.h"

namespace provisioning::mainline {
namespace {
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string mainline_now(const db::provisioning::RuntimeContext& context) {
  // A context without a clock falls back to a wall clock made on the spot.
  auto ms = context.wall_clock ? context.wall_clock->now_unix_ms() : core::WallClock().now_unix_ms();
  // A clock before 1970 cannot be written as an admitted timestamp; the epoch keeps the text valid.
  return core::format_iso8601_ms(ms ? *ms : 0);
}

// The attempt itself is not read again, so after a terminal write the caller must pass the row
// that write returned, or the answer shows the old status.
MainlineAnswer build_mainline_operation_result(db::Connection& conn,
                                               const db::provisioning::ProvisioningOperationAttempt& attempt,
                                               bool resumed) {
  auto plan = db::provisioning::read_provisioning_attempt_plan(conn, attempt.operation_id);
  if (!plan) return std::unexpected(provisioning_operation_error_code(plan.error()));
  if (!*plan) return std::unexpected(std::string("PROVISIONING_MAINLINE_PLAN_MISSING"));
  auto steps = db::provisioning::list_provisioning_attempt_steps(conn, attempt.operation_id);
  if (!steps) return std::unexpected(provisioning_operation_error_code(steps.error()));

  // Starting from an explicit array makes an attempt without steps answer with an empty list
  // instead of null.
  auto evidence = nlohmann::ordered_json::array();
  for (const auto& s : *steps)
    evidence.push_back({{"stepKind", s.step_kind},
                        {"stepScope", s.step_scope},
                        {"boundary", s.boundary},
                        {"effectOutcome", s.effect_outcome},
                        {"observedIdentityHash", text_or_null(s.observed_identity_hash)},
                        {"resourceRecordId", text_or_null(s.resource_record_id)}});
  // An attempt without a root id is reported as its own root. Readiness follows the stored status
  // alone: terminal-partial gives false, whatever the caller claimed.
  return nlohmann::ordered_json{
      {"operationId", attempt.operation_id},
      {"rootOperationId", attempt.root_operation_id.value_or(attempt.operation_id)},
      {"intent", attempt.intent},
      {"operationStatus", attempt.operation_status},
      {"resultClassification", text_or_null(attempt.result_classification)},
      {"nextAction", text_or_null(attempt.next_action)},
      {"ready", attempt.operation_status == "terminal-completed"},
      {"resumed", resumed},
      {"canonicalResourceIdentityHash", (*plan)->canonical_resource_identity_hash},
      {"canonicalPlacementIdentityHash", (*plan)->canonical_placement_identity_hash},
      {"steps", std::move(evidence)}};
}

}  // namespace provisioning::mainline

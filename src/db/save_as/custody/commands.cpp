// Wrappers of the custody commands: read the input, run, answer the receipt or the bare code.
#include "db/save_as/save_as.h"

#include "db/save_as/custody/custody.h"
#include "shell/command_frame.h"

namespace db::save_as {
namespace {

// Each writing command is a wrapper that names an input type, its reader and its body, and run()
// ties them together. The reader turns the call's "input" argument into the typed record, the body
// works on the database, and custody_reply turns the outcome into the reply. Read-back goes its
// own way, because it takes a bare operationId and has a third outcome, no receipt. The clock is
// shared by the writing commands; read-back needs none.
const core::WallClock custody_clock;

// The receipt, or the bare code as a JSON string.
shell::Reply custody_reply(const CustodyResult& receipt) {
  // Bare codes and the text of a failed database opening take this same path, each as a plain JSON
  // string with no object around it.
  if (!receipt) return std::unexpected(nlohmann::ordered_json(receipt.error()));
  return custody_receipt_json(*receipt);
}

// Reader and body have to agree on Input, so a wrapper that pairs the wrong two does not compile.
template <class Input>
shell::Reply run(shell::CommandCall& call, std::expected<Input, std::string> (*read)(const nlohmann::json&),
                 CustodyResult (*body)(const shell::Shell&, const Input&, const core::WallClock&)) {
  // The lambda supplies the shell and the clock, which leaves the bodies free to be called with
  // another clock.
  return shell::run_input_command(
      call, "input", read, [&](const Input& in) { return body(call.shell(), in, custody_clock); }, custody_reply);
}

}  // namespace

shell::Reply plan_save_as_candidate_custody_command(shell::CommandCall& call) {
  return run<PlanCandidateCustodyInput>(call, read_plan_candidate_custody_input, plan_save_as_candidate_custody);
}

shell::Reply readback_save_as_candidate_custody_command(shell::CommandCall& call) {
  auto receipt = readback_save_as_candidate_custody(call.shell(), call.text("operationId"));
  if (!receipt) return std::unexpected(nlohmann::ordered_json(receipt.error()));
  // The read succeeded and found no row, so the reply is a JSON null and not an error.
  if (!*receipt) return nlohmann::ordered_json();
  return custody_receipt_json(**receipt);
}

shell::Reply record_save_as_candidate_activation_command(shell::CommandCall& call) {
  return run<RecordCandidateActivationInput>(call, read_record_candidate_activation_input,
                                             record_save_as_candidate_activation);
}

shell::Reply record_save_as_candidate_recovery_activation_command(shell::CommandCall& call) {
  return run<RecordCandidateRecoveryActivationInput>(call, read_record_candidate_recovery_activation_input,
                                                     record_save_as_candidate_recovery_activation);
}

shell::Reply transfer_save_as_candidate_custody_command(shell::CommandCall& call) {
  return run<TransferCandidateCustodyInput>(call, read_transfer_candidate_custody_input,
                                            transfer_save_as_candidate_custody);
}

shell::Reply claim_save_as_candidate_cleanup_command(shell::CommandCall& call) {
  return run<ClaimCandidateCleanupInput>(call, read_claim_candidate_cleanup_input, claim_save_as_candidate_cleanup);
}

shell::Reply record_save_as_candidate_cleanup_command(shell::CommandCall& call) {
  return run<RecordCandidateCleanupInput>(call, read_record_candidate_cleanup_input, record_save_as_candidate_cleanup);
}

}  // namespace db::save_as

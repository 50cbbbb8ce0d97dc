// Readers of the custody commands' input records.
#include "db/save_as/custody_inputs.h"

#include <nlohmann/json.hpp>

#include "core/record_reader.h"

namespace db::save_as {
namespace {

// Reads field `i` into `out`, keeping the first error.
class Fields {
 public:
  // Keeps a reference, so the record reader must outlive this object; each function below declares
  // the reader first.
  explicit Fields(const core::RecordReader& r) : r_(r) {}
  // The index is a position in the key list passed to open, so keys and indices have to be changed
  // together. A shifted index between two text fields would compile and fill the wrong member.
  void text(std::size_t i, std::string& out) { take(r_.text(i), out); }
  void opt_text(std::size_t i, std::optional<std::string>& out) { take(r_.opt_text(i), out); }
  void i64(std::size_t i, std::int64_t& out) { take(r_.i64(i), out); }
  void opt_i64(std::size_t i, std::optional<std::int64_t>& out) { take(r_.opt_i64(i), out); }
  template <class T>
  std::expected<T, std::string> done(T value) const {
    // The one place where a kept error comes out. A function that returned its struct without
    // calling this would hand back half-filled input as a success.
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  template <class R, class T>
  void take(R&& r, T& out) {
    // Once an error is kept, later fields are still looked up by the caller's expression, but
    // their results are dropped and their targets keep their initial values.
    if (error_) return;
    // Calls run in index order, so if fields 1 and 3 are both bad, the error of field 1 is the one
    // reported.
    if (!r) error_ = r.error();
    else out = std::move(*r);
  }
  const core::RecordReader& r_;
  // Empty as long as each field taken so far was readable.
  std::optional<std::string> error_;
};

}  // namespace

std::expected<PlanCandidateCustodyInput, std::string> read_plan_candidate_custody_input(const nlohmann::json& v) {
  auto r = core::RecordReader::open(
      v, "PlanCandidateCustodyInput",
      {"operationId", "expectedOperationRevision", "candidateFileRefId", "runtimeConsumerId"});
  // An error from opening the record passes on unchanged, before a single field is read.
  if (!r) return std::unexpected(r.error());
  PlanCandidateCustodyInput in;
  Fields f(*r);
  f.text(0, in.operation_id);
  f.i64(1, in.expected_operation_revision);
  f.text(2, in.candidate_file_ref_id);
  f.text(3, in.runtime_consumer_id);
  return f.done(std::move(in));
}

// Positions 0 to 2 carry the operation, revision and receipt id in the same order as in the
// transfer reader; the recovery reader below orders them differently.
std::expected<RecordCandidateActivationInput, std::string> read_record_candidate_activation_input(
    const nlohmann::json& v) {
  auto r = core::RecordReader::open(
      v, "RecordCandidateActivationInput",
      {"operationId", "expectedCustodyRevision", "receiptId", "runtimeHandle", "runtimeGeneration"});
  if (!r) return std::unexpected(r.error());
  RecordCandidateActivationInput in;
  Fields f(*r);
  f.text(0, in.operation_id);
  f.i64(1, in.expected_custody_revision);
  f.text(2, in.receipt_id);
  f.text(3, in.runtime_handle);
  f.i64(4, in.runtime_generation);
  return f.done(std::move(in));
}

std::expected<TransferCandidateCustodyInput, std::string> read_transfer_candidate_custody_input(
    const nlohmann::json& v) {
  auto r = core::RecordReader::open(v, "TransferCandidateCustodyInput",
                                    {"operationId", "expectedCustodyRevision", "receiptId", "nextAuthority"});
  if (!r) return std::unexpected(r.error());
  TransferCandidateCustodyInput in;
  Fields f(*r);
  f.text(0, in.operation_id);
  f.i64(1, in.expected_custody_revision);
  f.text(2, in.receipt_id);
  // Taken as plain text here. Whether it names a possible holder is decided later by
  // custody_transfer_target_valid, so a wrong name passes this reader.
  f.text(3, in.next_authority);
  return f.done(std::move(in));
}

// Here receiptId is at 1 and expectedCustodyRevision at 2, the reverse of the other readers that
// take both, so index lines can't be copied across. The record names two runtimes: positions 7 to
// 9 the expected one, 10 to 12 the one being recorded.
std::expected<RecordCandidateRecoveryActivationInput, std::string> read_record_candidate_recovery_activation_input(
    const nlohmann::json& v) {
  auto r = core::RecordReader::open(
      v, "RecordCandidateRecoveryActivationInput",
      {"operationId", "receiptId", "expectedCustodyRevision", "ownerType", "ownerId", "channel", "candidateFileRefId",
       "expectedRuntimeHandle", "expectedRuntimeConsumerId", "expectedRuntimeGeneration", "runtimeHandle",
       "runtimeConsumerId", "runtimeGeneration"});
  if (!r) return std::unexpected(r.error());
  RecordCandidateRecoveryActivationInput in;
  Fields f(*r);
  f.text(0, in.operation_id);
  f.text(1, in.receipt_id);
  f.i64(2, in.expected_custody_revision);
  f.text(3, in.owner_type);
  f.text(4, in.owner_id);
  f.text(5, in.channel);
  f.text(6, in.candidate_file_ref_id);
  // The expected handle and generation may be absent, while the expected consumer id between them
  // is read as required text.
  f.opt_text(7, in.expected_runtime_handle);
  f.text(8, in.expected_runtime_consumer_id);
  f.opt_i64(9, in.expected_runtime_generation);
  f.text(10, in.runtime_handle);
  f.text(11, in.runtime_consumer_id);
  f.i64(12, in.runtime_generation);
  return f.done(std::move(in));
}

// A claim is identified by operation and revision alone; this record has no receipt id or claim
// token.
std::expected<ClaimCandidateCleanupInput, std::string> read_claim_candidate_cleanup_input(const nlohmann::json& v) {
  auto r = core::RecordReader::open(v, "ClaimCandidateCleanupInput", {"operationId", "expectedCustodyRevision"});
  if (!r) return std::unexpected(r.error());
  ClaimCandidateCleanupInput in;
  Fields f(*r);
  f.text(0, in.operation_id);
  f.i64(1, in.expected_custody_revision);
  return f.done(std::move(in));
}

std::expected<RecordCandidateCleanupInput, std::string> read_record_candidate_cleanup_input(const nlohmann::json& v) {
  auto r = core::RecordReader::open(v, "RecordCandidateCleanupInput",
                                    {"operationId", "expectedCustodyRevision", "receiptId", "cleanupClaimToken",
                                     "cycle", "result", "errorCode"});
  if (!r) return std::unexpected(r.error());
  RecordCandidateCleanupInput in;
  Fields f(*r);
  f.text(0, in.operation_id);
  f.i64(1, in.expected_custody_revision);
  f.text(2, in.receipt_id);
  // An absent token stays an empty optional instead of becoming empty text, so the command can
  // tell the two apart; the error code at position 6 works the same way.
  f.opt_text(3, in.cleanup_claim_token);
  f.text(4, in.cycle);
  // Neither the cycle nor the result word is compared with a list of known values at this stage.
  f.text(5, in.result);
  f.opt_text(6, in.error_code);
  return f.done(std::move(in));
}

}  // namespace db::save_as

// Cleanup of a candidate: the explicit cycle's claim and the record of one closing attempt of
// either cycle. The closing itself happened in the interface before the record arrives.
#include <algorithm>
#include <array>

#include "core/uuid.h"
#include "db/save_as/custody/custody.h"
#include "db/save_as/custody/support.h"

namespace db::save_as {
namespace {

using namespace custody_detail;

struct ResultRule {
  std::string_view result;
  std::string_view state;      // custody_state written
  bool resolves;               // ends custody under `resolved`
  bool counts_attempt;         // a close attempt for the counters
};
constexpr std::array<ResultRule, 6> result_rules = {{
    {"closed", "cleanup_resolved", true, true},
    {"not_activated", "cleanup_resolved", true, false},
    {"already_absent", "cleanup_resolved", true, true},
    {"cleanup_blocked", "cleanup_blocked", false, true},
    {"retryable_failure", "cleanup_retryable", false, true},
    {"process_generation_retired", "process_generation_retired", true, false},
}};

const ResultRule* rule_of(std::string_view result) {
  auto it = std::ranges::find(result_rules, result, &ResultRule::result);
  return it == result_rules.end() ? nullptr : &*it;
}

// The cycle rule, judged on the receipt as read; the update's revision check covers it.
bool cycle_admits(const RecordCandidateCleanupInput& in, const SaveAsCandidateCustodyReceipt& receipt) {
  if (in.cycle == "explicit") return in.cleanup_claim_token == receipt.cleanup_claim_token;
  return !in.cleanup_claim_token && receipt.initial_automatic_attempt_count <= 1;
}

}  // namespace

CustodyResult claim_save_as_candidate_cleanup(const shell::Shell& shell, const ClaimCandidateCleanupInput& in,
                                              const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  auto token = core::new_uuid_v4();
  if (!token) return fail(custody_storage_failed);
  auto now = now_text(clock);
  if (!now) return std::unexpected(now.error());
  return update_one_and_read_back(*conn,
                                  "UPDATE manuscript_save_as_candidate_custody SET revision=revision+1,"
                                  "current_custody_authority='durable_cleanup',custody_state='cleanup_claimed',"
                                  "cleanup_claim_token=?1,explicit_cleanup_cycle_count=explicit_cleanup_cycle_count+1,"
                                  "updated_at=?2 WHERE operation_id=?3 AND revision=?4 AND cleanup_claim_token IS NULL "
                                  "AND custody_state IN ('residual_unclaimed','cleanup_retryable','cleanup_blocked')",
                                  {*token, *now, in.operation_id, in.expected_custody_revision}, cleanup_claim_conflict,
                                  in.operation_id);
}

// Recorded from whatever state the receipt is in: a record accepted on a resolved receipt
// reopens it when its result is not terminal.
CustodyResult record_save_as_candidate_cleanup(const shell::Shell& shell, const RecordCandidateCleanupInput& in,
                                               const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  if (in.cycle != "explicit" && in.cycle != "automatic") return fail(cleanup_cycle_invalid);
  const ResultRule* rule = rule_of(in.result);
  if (!rule) return fail(cleanup_result_invalid);
  auto current = read_present_custody_receipt(*conn, in.receipt.operation_id);
  if (!current) return std::unexpected(current.error());
  const SaveAsCandidateCustodyReceipt& receipt = *current;
  if (receipt.revision != in.receipt.expected_custody_revision || receipt.receipt_id != in.receipt.receipt_id)
    return fail(custody_revision_conflict);
  if (!cycle_admits(in, receipt)) return fail(custody_revision_conflict);

  auto now = now_text(clock);
  if (!now) return std::unexpected(now.error());
  const bool automatic = in.cycle == "automatic";
  const Value resolved_text = rule->resolves ? Value(in.result) : Value(nullptr);
  Value handle = rule->resolves ? Value(nullptr) : value_or_null(receipt.runtime_handle);
  // An explicit cycle ends with its record; an automatic one keeps whatever token is held.
  Value token = (rule->resolves || !automatic) ? Value(nullptr) : value_or_null(receipt.cleanup_claim_token);
  return update_expected_receipt(
      *conn,
      "UPDATE manuscript_save_as_candidate_custody SET revision=revision+1,current_custody_authority=?1,"
      "custody_state=?2,runtime_handle=?3,cleanup_claim_token=?4,"
      "initial_automatic_attempt_count=initial_automatic_attempt_count+?5,"
      "total_close_attempt_count=total_close_attempt_count+?6,last_attempt_at=?7,last_error_code=?8,"
      "final_close_result=?9,resolved_reason=?10,updated_at=?11,resolved_at=?12 "
      "WHERE operation_id=?13 AND revision=?14 AND receipt_id=?15",
      {std::string(rule->resolves ? "resolved" : "durable_cleanup"), std::string(rule->state), handle, token,
       std::int64_t{automatic && rule->counts_attempt ? 1 : 0}, std::int64_t{rule->counts_attempt ? 1 : 0}, *now,
       value_or_null(in.error_code), resolved_text, resolved_text, *now, rule->resolves ? Value(*now) : Value(nullptr)},
      in.receipt);
}

}  // namespace db::save_as

// Hand-over of an activated candidate from its present holder to the next one.
#include <algorithm>
#include <array>

#include "db/save_as/custody/custody.h"
#include "db/save_as/custody/support.h"

namespace db::save_as {
namespace {

using namespace custody_detail;

// The holder r3_authority is missing here on purpose of the rule: it appears below only as a
// source, so custody can't be handed back to it.
constexpr std::array<std::string_view, 5> transfer_targets = {"shared_recovery", "outputs_adapter",
                                                              "outputs_lifecycle", "installed_session",
                                                              "durable_cleanup"};

struct HandOver {
  std::string_view from, to;
};
// Each pair works in one direction only. From shared_recovery, durable_cleanup is reachable only
// by way of outputs_adapter or outputs_lifecycle, and installed_session and durable_cleanup have
// no outgoing pair, so custody stays there as far as transfers go.
constexpr std::array<HandOver, 9> allowed_hand_overs = {{
    {"r3_authority", "shared_recovery"},
    {"r3_authority", "outputs_adapter"},
    {"r3_authority", "outputs_lifecycle"},
    {"shared_recovery", "outputs_adapter"},
    {"shared_recovery", "outputs_lifecycle"},
    {"outputs_adapter", "outputs_lifecycle"},
    {"outputs_adapter", "durable_cleanup"},
    {"outputs_lifecycle", "installed_session"},
    {"outputs_lifecycle", "durable_cleanup"},
}};

}  // namespace

bool custody_transfer_target_valid(std::string_view next_authority) {
  return std::ranges::find(transfer_targets, next_authority) != transfer_targets.end();
}

// Equal names give false, because no pair names the same holder twice; the transfer has to answer
// that case before it asks here.
bool custody_transfer_allowed(std::string_view from, std::string_view to) {
  return std::ranges::any_of(allowed_hand_overs, [&](const HandOver& h) { return h.from == from && h.to == to; });
}

// Runs without a transaction: the update's WHERE clause repeats revision, receipt id, runtime
// binding and eligible states, so a receipt changed after the read is never overwritten.
CustodyResult transfer_save_as_candidate_custody(const shell::Shell& shell, const TransferCandidateCustodyInput& in,
                                                 const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  // Tested before the row is read, so an unknown name is reported as an invalid authority and not
  // as a forbidden hand-over.
  if (!custody_transfer_target_valid(in.next_authority)) return fail(custody_authority_invalid);
  auto current = read_present_custody_receipt(*conn, in.receipt.operation_id);
  if (!current) return std::unexpected(current.error());
  const SaveAsCandidateCustodyReceipt& receipt = *current;
  // Comes before the retry answer, so a caller holding another receipt id isn't told that its
  // transfer succeeded.
  if (receipt.receipt_id != in.receipt.receipt_id) return fail(custody_revision_conflict);
  // A retry after a lost answer: the holder already is the one asked for.
  if (receipt.current_custody_authority == in.next_authority) return receipt;
  // Must follow the retry answer. A first call expecting revision 4 leaves the row at 5, so its
  // repeat would fail here although the hand-over was done.
  if (receipt.revision != in.receipt.expected_custody_revision) return fail(custody_revision_conflict);
  if (!custody_transfer_allowed(receipt.current_custody_authority, in.next_authority))
    return fail(custody_transfer_invalid);
  auto now = now_text(clock);
  if (!now) return std::unexpected(now.error());
  // The list fills ?1 and ?2, and the helper appends the rest. A row with no runtime handle or in
  // another state also matches nothing, so that caller gets a revision conflict even if its
  // revision was right.
  return update_expected_receipt(*conn,
                                 "UPDATE manuscript_save_as_candidate_custody SET revision=revision+1,"
                                 "current_custody_authority=?1,custody_state='transferred',updated_at=?2 "
                                 "WHERE operation_id=?3 AND revision=?4 AND receipt_id=?5 "
                                 "AND runtime_handle IS NOT NULL "
                                 "AND custody_state IN ('activated_held','transfer_pending','transferred')",
                                 {in.next_authority, *now}, in.receipt);
}

}  // namespace db::save_as

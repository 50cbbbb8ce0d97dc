/*
 * Closes leftover claims in two passes: it first gathers the ids of matching rows, then re-reads
 * each row and sends it through the ordinary transition with an expectation built from that fresh
 * read. The inner block ends the select's statement before the first write, so no cursor is open
 * on the table being changed.
 */
#include "db/save_as/save_as.h"

#include <vector>

#include "db/save_as/create/record/row.h"
#include "db/save_as/create/transition.h"

namespace db::save_as {

std::expected<int, std::string> close_earlier_pre_d1_claims(Connection& conn, std::string_view process_generation,
                                                            const core::WallClock& clock) {
  std::vector<std::string> ids;
  {
    // IS NOT also matches a NULL claim_process_generation, which <> would skip.
    auto st = conn.prepare(
        "SELECT operation_id FROM manuscript_save_as_operations"
        " WHERE stage='pre_d1_claimed' AND claim_process_generation IS NOT ?1"
        " ORDER BY updated_at, operation_id COLLATE BINARY");
    if (!st || !st->bind(1, std::string(process_generation))) return std::unexpected("SAVE_AS_J0_RESPONSE_LOSS");
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected("SAVE_AS_J0_RESPONSE_LOSS");
      if (!*more) break;
      ids.push_back(st->column_text(0));
    }
  }
  int closed = 0;
  for (const auto& id : ids) {
    auto row = read_save_as_operation_row(conn, id);
    if (!row) return std::unexpected(row.error());
    // The row may have gone or left pre_d1_claimed since the select; it is then passed over and
    // not counted.
    if (!*row || (*row)->stage != SaveAsOperationStage::pre_d1_claimed) continue;
    SaveAsOperationTransitionInput input{id, build_save_as_operation_expectation(**row),
                                         ClosePreD1{SaveAsFailureCode::cancelled_pre_d1}};
    auto applied = apply_save_as_transition(conn, input, clock);
    // A refused expectation means another writer moved the row first: it is no longer ours to close.
    if (!applied && applied.error().category == "storage") return std::unexpected(applied.error().code);
    if (applied) ++closed;
  }
  return closed;
}

}  // namespace db::save_as

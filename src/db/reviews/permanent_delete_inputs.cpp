/*
 * Decodes JSON into the three typed inputs of a permanent delete: prepare, planning commit and
 * finalize. Each decoder hands decode_input the target type, a name and its own field table, so a
 * change to the members being read belongs in that table.
 */
#include <nlohmann/json.hpp>

#include "db/reviews/permanent_delete_writers.h"
#include "db/reviews/record_fields.h"

namespace db::reviews {

std::expected<PreparePermanentDeleteInput, std::string> decode_prepare_permanent_delete_input(
    const nlohmann::json& value) {
  // The quoted name is a plain string, so renaming the type does not change it.
  return decode_input<PreparePermanentDeleteInput>(value, "PreparePermanentDeleteInput",
                                                   prepare_permanent_delete_input_fields);
}

std::expected<RecordPermanentPlanningCommitInput, std::string> decode_permanent_planning_commit_input(
    const nlohmann::json& value) {
  return decode_input<RecordPermanentPlanningCommitInput>(value, "RecordPermanentPlanningCommitInput",
                                                          permanent_planning_commit_input_fields);
}

std::expected<FinalizePermanentDeleteInput, std::string> decode_finalize_permanent_delete_input(
    const nlohmann::json& value) {
  return decode_input<FinalizePermanentDeleteInput>(value, "FinalizePermanentDeleteInput",
                                                    finalize_permanent_delete_input_fields);
}

}  // namespace db::reviews

// What a standard result may act on: the canonical target of each record family and action, and
// the ties between a result and what its parse attempt had in view (the user's selection, the
// frozen context source refs, a quick analysis target, or a parent proposed earlier in the batch).
// Pure checks over the decoded inputs; none reads the database.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/ai/foundation.h"
#include "db/ai/inputs.h"
#include "db/ai/records.h"

namespace db::ai {

// How a target of the literature or experiment-run family is read: `plain` for every other
// family, `quick` for a new manuscript started from a quick analysis, `issue` when validation
// issues were found and the full keys are missing, `full` otherwise.
enum class TargetForm { plain, quick, issue, full };

// The number of keys of the canonical target of (module, action, form); nullopt when the rule has
// no such target (a route manuscript, an unknown module, a form the family does not use).
std::optional<std::size_t> canonical_target_key_count(std::string_view module, std::string_view action,
                                                      TargetForm form);

// The target's required keys and its canonical key set. A missing required text is
// AI_STANDARD_RESULT_INVALID "Standard Result {key} is required", any other miss is the canonical
// target message.
AiResult<void> check_standard_result_target(const NewAIStandardResultInput& result);
// The quick analysis target of the source, where it applies.
bool check_source_quick_analysis_target(const NewAIStandardResultInput& result);
// The selection ties of experiment, experiment-run and literature targets; `index` is the
// result's position in `batch`.
bool check_target_selection(const NewAIStandardResultBatchInput& batch, std::size_t index);
// The ties of a route or output UPDATE/DELETE_SUGGESTION to the attempt's frozen refs.
bool check_parse_context(const AICallAttempt& attempt, const NewAIStandardResultInput& result);

// A non-blank text of at most 200 bytes equal to the project.
bool matches_target_project(std::string_view project_id, const nlohmann::json* value);
// The array holds exactly one element, the text.
bool is_single_text_array(std::string_view text, const nlohmann::json* array);
// An earlier experiment CREATE of the same project whose envelope has `parent_ref` as its
// proposal reference.
bool find_batch_local_parent(const NewAIStandardResultBatchInput& batch, std::size_t index,
                             std::string_view project_id, std::string_view parent_ref);

}  // namespace db::ai

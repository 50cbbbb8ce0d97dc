// What a context request's follow-up call may receive: the approved candidates' contributions, the
// file bodies it is explicitly authorized to read and, for a Quick Analysis run, the run's frozen
// scope and its typed receipts. Reads inside the approval's transaction; writes nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/ai/foundation.h"
#include "db/ai/inputs.h"
#include "db/ai/records.h"

namespace db::ai {

// The run authorization receipt of a Quick Analysis call, as its call attempt carries it.
struct QuickAnalysisRunAuthorization {
  std::string run_id, authorization_source, project_id, owner_type, owner_id, channel, source_file_ref_id,
      source_directory_file_ref_id, whitelist_fingerprint, context_capability_state;
  std::uint64_t remaining_auto_context_budget = 0;
};

// The one "quickAnalysisRunAuthorization" entry of `context_source_refs`, nullopt when there is
// none; a malformed or doubled entry fails AI_CONTEXT_REQUEST_SOURCE_STALE (not an array:
// AI_CONTEXT_REQUEST_FOLLOWUP_INVALID).
AiResult<std::optional<QuickAnalysisRunAuthorization>> check_quick_analysis_followup_provenance(
    const nlohmann::json& context_source_refs);

// The file references the follow-up attempt is to be authorized for (always the normalized ids),
// or the reason the approved contributions and the authorizations do not fit.
AiResult<std::vector<std::string>> check_context_request_followup_contributions(
    Session& s, const PrepareAIContextRequestFollowupInput& input, const AIContextRequest& request,
    const AICallAttempt& source, const std::vector<std::string>& authorized_ids);

}  // namespace db::ai

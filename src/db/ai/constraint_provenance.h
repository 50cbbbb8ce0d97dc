// The frozen constraint descriptor inside a call attempt's contextSourceRefs: found once, and
// fitting the call's purpose, before any covered provider call is recorded.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/ai/foundation.h"

namespace db::ai {

// An object whose `field` is "constraintDescriptor" or that has any descriptor member.
bool is_constraint_descriptor_entry(const nlohmann::json& entry);
// The single descriptor entry or nullopt; fails when the refs are not an array or hold two or
// more descriptors (AI_CONSTRAINT_PROVENANCE_INVALID).
AiResult<std::optional<nlohmann::json>> find_constraint_descriptor(const nlohmann::json& context_source_refs);
std::vector<nlohmann::json> collect_quick_analysis_run_authorization_refs(const nlohmann::json& entries);
bool descriptor_has_constraint_ref(const nlohmann::json& descriptor, std::string_view expected_ref);
bool all_non_blank_strings(const nlohmann::json& array);
// Succeeds when the descriptor (or its absence, for action drafts) fits the purpose.
AiResult<void> check_constraint_provenance(const nlohmann::json& context_source_refs, std::string_view purpose);

}  // namespace db::ai

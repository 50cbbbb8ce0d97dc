// File references that a call attempt may read as attachments: id rules, resolution against the
// active file references and the disk, the stored authorizations and their live availability.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/ai/foundation.h"
#include "db/ai/records.h"
#include "manuscripts/local_path_probe.h"

namespace db::ai {

inline constexpr std::size_t max_attachment_file_refs = 10;

// The distinct ids in ascending byte order. The first id that is empty, padded, over 200
// characters or holds a control character fails AI_ATTACHMENT_ID_INVALID before more than 10
// distinct ids fail AI_ATTACHMENT_COUNT_EXCEEDED.
AiResult<std::vector<std::string>> normalize_attachment_file_ref_ids(const std::vector<std::string>& ids);
// One authorization per normalized id, in order, each an active, available file now.
AiResult<std::vector<AIFileRefAuthorization>> resolve_attachment_authorizations(Session& s,
                                                                                const std::vector<std::string>& ids);
// Database failures are AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED.
AiResult<void> insert_attempt_file_ref_authorizations(Session& s, std::string_view attempt_id,
                                                      std::string_view authorized_at,
                                                      const std::vector<AIFileRefAuthorization>& records);
// Ascending by file reference id, availability computed now.
AiResult<std::vector<AIFileRefAuthorization>> list_attempt_file_ref_authorizations(Session& s,
                                                                                   std::string_view attempt_id);
AiResult<std::vector<AIFileRefAuthorization>> list_attempt_file_ref_authorizations(
    Session& s, std::string_view attempt_id, const std::optional<std::string>& managed_root);
// Fills the authorizations of all of a conversation's attempts with one query (the same lists
// as one read per attempt).
AiResult<void> attach_conversation_authorizations(Session& s, std::string_view conversation_id,
                                                  std::vector<AICallAttempt>& attempts);
// The configured managed root as stored; nullopt when no active setting exists.
AiResult<std::optional<std::string>> read_ai_managed_root_path(Session& s);

// "available" or "unavailable"; the disk is inspected only for an active file whose managed
// placement (if any) has a root.
std::string attachment_availability(std::string_view resource_kind, const std::string& path,
                                    std::string_view location_mode, bool active,
                                    const std::optional<std::string>& managed_root);
// The disk inspection behind attachment_availability ("available" exactly when its status is),
// nullopt when the reference is decided unavailable without looking at the disk.
std::optional<manuscripts::LocalPathInspection> inspect_attachment_path(std::string_view resource_kind,
                                                                        const std::string& path,
                                                                        std::string_view location_mode, bool active,
                                                                        const std::optional<std::string>& managed_root);
// The last path segment (split at '/' and '\') that is not blank once control characters are
// removed, trimmed and cut to 160 characters.
std::optional<std::string> path_leaf_name(std::string_view text);
// Up to 80 characters without control characters or separators, trimmed; "unknown" when empty.
std::string bounded_display_name(std::string_view text);
// The leaf of the title, else of the path, else "Attachment".
std::string attachment_display_name(std::string_view title, std::string_view path);

}  // namespace db::ai

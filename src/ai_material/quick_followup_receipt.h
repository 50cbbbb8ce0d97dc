// The typed receipt that a Quick Analysis context follow-up attempt carries among its context
// source references: which Context Request it answers, which file bodies and metadata references
// it may use, and the run, project, owner and channel they belong to.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai_material/material.h"

namespace ai::material {

inline constexpr std::string_view quick_followup_receipt_field = "quickAnalysisContextFollowupAuthorization";

struct QuickFollowupBodyAuthorizationEntry {
  std::string file_ref_id, material_use;
  std::vector<std::string> authorization_origins;
  std::string project_id, owner_type, owner_id, channel;
  MaterialFreshnessReceipt source_freshness_identity;
  std::vector<std::string> context_request_ids;
  bool operator==(const QuickFollowupBodyAuthorizationEntry&) const = default;
};

struct QuickFollowupMetadataReferenceEntry {
  std::string ref_kind, ref_id, contribution_kind, project_id, context_request_id;
  bool operator==(const QuickFollowupMetadataReferenceEntry&) const = default;
};

struct QuickFollowupAuthorizationReceipt {
  std::string run_id, context_request_id, project_id, owner_type, owner_id, channel;
  std::vector<QuickFollowupBodyAuthorizationEntry> body_entries;
  std::vector<QuickFollowupMetadataReferenceEntry> metadata_entries;
  bool operator==(const QuickFollowupAuthorizationReceipt&) const = default;
};

struct QuickFollowupReceiptAbsent {};
struct QuickFollowupReceiptMalformed {};
using QuickFollowupReceiptParse =
    std::variant<QuickFollowupReceiptAbsent, QuickFollowupReceiptMalformed, QuickFollowupAuthorizationReceipt>;

// `context_source_refs` is the parsed contextSourceRefs of a call attempt. Anything but an array,
// two receipt entries, or one that breaks a rule is malformed; no receipt entry is absent.
QuickFollowupReceiptParse parse_quick_followup_authorization_receipt(const nlohmann::json& context_source_refs);

}  // namespace ai::material

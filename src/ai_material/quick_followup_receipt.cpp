/*
 * Finds the one follow-up receipt among a call attempt's context source references and turns it
 * into a typed value. The scan first settles whether there is no receipt, one or several; only a
 * single one is read. Reading checks the fixed markers, then the request id, the two entry lists
 * and the scope texts, and stops at the first fault. The faults found on the way are reduced to an
 * empty optional, which the caller sees as malformed, without a reason.
 */
#include "ai_material/quick_followup_receipt.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/record_frame.h"
#include "core/text.h"

namespace ai::material {
namespace {

namespace field = core::field;
constexpr auto R = core::Presence::required;

// Not blank and without white space at either end; no length or character rule.
std::optional<std::string> canonical_text(const nlohmann::json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || core::trim_white_space_view(text).size() != text.size()) return std::nullopt;
  return text;
}

// A missing key or a value of another type counts as unequal, so callers need no separate check
// for presence.
bool is_string_equal(const nlohmann::json& entry, std::string_view key, std::string_view expected) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A record of only the named members (or an array of exactly their values); any fault refuses it.
template <class T, class FieldsOf>
std::optional<T> strict_record(const nlohmann::json& value, FieldsOf fields_of) {
  // With refuse_unknown an extra member fails the entry. The receipt object around the entries is
  // looser: read_receipt looks up the keys it needs and ignores others.
  auto decoded = core::decode_record_as<T>(value, "entry", core::RecordFamily::declared_order, fields_of,
                                           {.refuse_unknown = true});
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<QuickFollowupBodyAuthorizationEntry> body_entry(const nlohmann::json& value) {
  return strict_record<QuickFollowupBodyAuthorizationEntry>(value, [](QuickFollowupBodyAuthorizationEntry& e) {
    return std::vector<core::RecordField>{
        {"fileRefId", R, field::text(e.file_ref_id)},
        {"materialUse", R, field::text(e.material_use)},
        {"authorizationOrigins", R, field::texts(e.authorization_origins)},
        {"projectId", R, field::text(e.project_id)},
        {"ownerType", R, field::text(e.owner_type)},
        {"ownerId", R, field::text(e.owner_id)},
        {"channel", R, field::text(e.channel)},
        {"sourceFreshnessIdentity", R, field::with(e.source_freshness_identity, material_freshness_receipt_from_json)},
        {"contextRequestIds", R, field::texts(e.context_request_ids)}};
  });
}

std::optional<QuickFollowupMetadataReferenceEntry> metadata_entry(const nlohmann::json& value) {
  return strict_record<QuickFollowupMetadataReferenceEntry>(value, [](QuickFollowupMetadataReferenceEntry& e) {
    return std::vector<core::RecordField>{{"refKind", R, field::text(e.ref_kind)},
                                          {"refId", R, field::text(e.ref_id)},
                                          {"contributionKind", R, field::text(e.contribution_kind)},
                                          {"projectId", R, field::text(e.project_id)},
                                          {"contextRequestId", R, field::text(e.context_request_id)}};
  });
}

// An empty array is accepted and adds nothing, while a missing key or a non-array fails. On a bad
// item `out` keeps the items read before it, so the caller must drop the whole receipt, as
// read_receipt does.
template <class Entry, class Read>
bool read_list(const nlohmann::json& entry, std::string_view key, std::vector<Entry>& out, Read read) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return false;
  for (const auto& item : *it) {
    auto e = read(item);
    if (!e) return false;
    out.push_back(std::move(*e));
  }
  return true;
}

std::optional<QuickFollowupAuthorizationReceipt> read_receipt(const nlohmann::json& entry) {
  if (!is_string_equal(entry, "module", "ai") || !is_string_equal(entry, "entityType", "system") ||
      !is_string_equal(entry, "sourceKind", "systemGenerated"))
    return std::nullopt;
  auto verified = entry.find("isVerified");
  // Only the JSON boolean true passes; false, the string "true" and a missing member are all
  // refused.
  if (verified == entry.end() || !verified->is_boolean() || !verified->get<bool>()) return std::nullopt;
  QuickFollowupAuthorizationReceipt receipt;
  auto request = canonical_text(entry, "quickAnalysisFollowupContextRequestId");
  // The request id appears twice in the record, and both copies must match exactly. The comparison
  // has to come before the move below, which empties `request`.
  if (!request || !is_string_equal(entry, "entityId", *request)) return std::nullopt;
  receipt.context_request_id = std::move(*request);
  if (!read_list(entry, "quickAnalysisFollowupBodyAuthorizationEntries", receipt.body_entries, body_entry) ||
      !read_list(entry, "quickAnalysisFollowupMetadataReferenceEntries", receipt.metadata_entries, metadata_entry))
    return std::nullopt;
  // Pairs each key with the member it fills, so the five scope texts share one rule: present, a
  // string, not blank and without outer white space. A new scope member needs a row here.
  const std::pair<std::string_view, std::string*> scope[] = {
      {"quickAnalysisRunId", &receipt.run_id},       {"quickAnalysisProjectId", &receipt.project_id},
      {"quickAnalysisOwnerType", &receipt.owner_type}, {"quickAnalysisOwnerId", &receipt.owner_id},
      {"quickAnalysisChannel", &receipt.channel}};
  for (const auto& [key, place] : scope) {
    auto text = canonical_text(entry, key);
    if (!text) return std::nullopt;
    *place = std::move(*text);
  }
  return receipt;
}

}  // namespace

QuickFollowupReceiptParse parse_quick_followup_authorization_receipt(const nlohmann::json& context_source_refs) {
  if (!context_source_refs.is_array()) return QuickFollowupReceiptMalformed{};
  const nlohmann::json* found = nullptr;
  for (const auto& element : context_source_refs) {
    // Other elements are skipped whatever their shape, so [5, {"field":"x"}] ends as absent, not
    // malformed.
    if (!element.is_object() || !is_string_equal(element, "field", quick_followup_receipt_field)) continue;
    // A second receipt makes the whole list malformed even if it equals the first, so neither is
    // preferred by position.
    if (found != nullptr) return QuickFollowupReceiptMalformed{};
    found = &element;
  }
  if (found == nullptr) return QuickFollowupReceiptAbsent{};
  auto receipt = read_receipt(*found);
  if (!receipt) return QuickFollowupReceiptMalformed{};
  return std::move(*receipt);
}

}  // namespace ai::material

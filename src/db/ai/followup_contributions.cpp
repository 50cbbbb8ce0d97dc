/*
 * Decides which file bodies the follow-up call of an approved context request may carry, and
 * returns the given id list unchanged or an error. The approved candidates are checked first and
 * their body file ids collected in an ordered set. The provenance of the source attempt and of the
 * follow-up then picks the route: with no quick analysis authorization in either, the set must
 * equal the authorized ids; with one in both, run, receipt, stored authorizations and current
 * files must all agree; with one alone, the request is refused. The authorized ids must arrive
 * ascending and without duplicates. Nothing is written to the database.
 */
#include "db/ai/followup_contributions.h"

#include <algorithm>
#include <set>

#include "ai_material/material.h"
#include "ai_material/quick_followup_receipt.h"
#include "core/text.h"
#include "db/ai/attachments.h"
#include "db/ai/standard_result_terms.h"
#include "db/column_reader.h"

namespace db::ai {
namespace {

using nlohmann::json;
namespace material = ::ai::material;

AiError error(std::string_view code, std::string_view message) { return ai_durable_error(code, message); }
AiError body_required(std::string_view message) {
  return error("AI_CONTEXT_REQUEST_BODY_AUTHORIZATION_REQUIRED", message);
}
// Used when the run, its stored authorizations or a file no longer fit, whereas body_required
// reports a wrong id list or receipt.
AiError source_stale(std::string_view message) { return error("AI_CONTEXT_REQUEST_SOURCE_STALE", message); }

// A ref id that is not blank, equal to its trimmed form and at most 200 characters.
bool canonical_ref_id(const json& candidate) {
  // An id of two spaces trims to nothing and fails the equality, but an empty id equals its own
  // trimmed form and so needs the separate empty test.
  auto id = member_text(candidate, "refId");
  return id && !id->empty() && core::trim_white_space_view(*id) == *id && core::scalar_count(*id) <= 200;
}

bool is_one_of(const json& o, std::string_view key, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return member_is(o, key, w); });
}

struct ScopeRow {
  std::string owner_type, owner_id, manuscript_channel, path, resource_kind;
  // A value here makes check_quick_followup refuse the file.
  std::optional<std::string> deleted_at;
};

// Has three outcomes: an error for a failed read, an empty optional for an unknown id, and the
// row. Callers must test both levels before using it.
AiResult<std::optional<ScopeRow>> read_file_ref_scope_row(Session& s, const std::string& id) {
  auto st = s.prepare("SELECT owner_type,owner_id,manuscript_channel,path,resource_kind,deleted_at FROM file_refs WHERE id=?1");
  if (!st) return std::unexpected(ai_durable_read_error(st.error()));
  if (auto b = (*st)->bind(1, id); !b) return std::unexpected(ai_durable_read_error(b.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(ai_durable_read_error(row.error()));
  if (!*row) return std::optional<ScopeRow>();
  ColumnReader r(**st);
  // The initializers follow the member order of ScopeRow and the column order of the SELECT, so
  // all three must change together. Column errors surface only through r.error(), which is why it
  // is tested before the row is returned.
  ScopeRow out{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.opt_text(5)};
  if (r.error()) return std::unexpected(ai_durable_read_error(*r.error()));
  (*st)->reset();
  return std::optional<ScopeRow>(std::move(out));
}

// What the candidate check hands on: the file ids approved with their body. A file listed twice
// counts once.
struct Approved {
  std::set<std::string> body;  // ordered: ascending bytes
};

// Stops at the first bad candidate, so a single unavailable or malformed one refuses the whole
// approval. Metadata candidates are checked too but leave no id in the result.
AiResult<Approved> check_candidates(const json& approved) {
  auto candidates = require_bounded_json_array(approved, "contextRequest.reviewedCandidates", 8);
  if (!candidates) return std::unexpected(candidates.error());
  Approved out;
  for (const json& c : *candidates) {
    if (!c.is_object())
      return std::unexpected(error("AI_CONTEXT_REQUEST_INVALID", "A reviewed Context Request candidate is malformed"));
    if (!member_is(c, "availability", "available"))
      return std::unexpected(error("AI_CONTEXT_REQUEST_CANDIDATE_UNAVAILABLE",
                                   "An unavailable Context Request candidate cannot be approved"));
    if (!is_one_of(c, "refKind", {"FILE_REF", "AI_RESEARCH_OBJECT"}) ||
        !is_one_of(c, "contributionKind", {"IDENTITY_METADATA", "BODY_CONTENT"}) || !canonical_ref_id(c))
      return std::unexpected(error("AI_CONTEXT_REQUEST_INVALID",
                                   "A reviewed Context Request candidate has an invalid canonical identity"));
    if (member_is(c, "contributionKind", "BODY_CONTENT")) {
      // An AI_RESEARCH_OBJECT with BODY_CONTENT passes the kind test above and is refused here, as
      // is a file whose candidate does not state that its body needs authorization.
      if (!member_is(c, "refKind", "FILE_REF") || !member_is_bool(c, "fileBodyAuthorizationRequired", true))
        return std::unexpected(error("AI_CONTEXT_REQUEST_CONTRIBUTION_UNSUPPORTED",
                                     "BODY_CONTENT is supported only through explicit FileRef authorization"));
      // Reading refId without a test is sound because canonical_ref_id has already found it to be
      // text.
      out.body.insert(std::string(*member_text(c, "refId")));
    }
  }
  return out;
}

// Compares in sequence: the set {a, b} matches the list [a, b], but not [b, a] or [a, a, b].
bool same_ids(const std::set<std::string>& a, const std::vector<std::string>& b) {
  return std::ranges::equal(a, b);
}

// The route for a follow-up to a quick analysis run. The caller has made sure that run and derived
// both exist, while receipt may still be null. The checks go from the frozen scope to the id
// union, then the receipt's ledgers, and last the files as they are now.
AiResult<std::vector<std::string>> check_quick_followup(Session& s, const PrepareAIContextRequestFollowupInput& in,
                                                        const AIContextRequest& request, const AICallAttempt& source,
                                                        const QuickAnalysisRunAuthorization& run,
                                                        const QuickAnalysisRunAuthorization& derived,
                                                        const material::QuickFollowupAuthorizationReceipt* receipt,
                                                        const Approved& approved,
                                                        const std::vector<std::string>& authorized_ids) {
  // The run may spend one automatic context step: its budget goes from 1 to 0 and its state from
  // CONTEXT_ALLOWED to CONTEXT_EXHAUSTED, while all scope fields stay equal. A follow-up stored
  // with budget 0 therefore fails this test when it is itself used as the source of another.
  bool scope = run.remaining_auto_context_budget == 1 && run.context_capability_state == "CONTEXT_ALLOWED" &&
               derived.authorization_source == "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION" &&
               derived.remaining_auto_context_budget == 0 && derived.context_capability_state == "CONTEXT_EXHAUSTED" &&
               derived.run_id == run.run_id && derived.project_id == run.project_id &&
               derived.owner_type == run.owner_type && derived.owner_id == run.owner_id &&
               derived.channel == run.channel && derived.source_file_ref_id == run.source_file_ref_id &&
               derived.source_directory_file_ref_id == run.source_directory_file_ref_id &&
               derived.whitelist_fingerprint == run.whitelist_fingerprint &&
               member_is(request.source, "projectId", run.project_id);
  if (!scope) return std::unexpected(source_stale("The Quick Context follow-up scope does not exactly match its durable frozen run"));

  // Each tuple holds ref kind, ref id, contribution kind, project and request id. The receipt's
  // entries are put into the same order below, or the two sets could not be compared.
  std::set<std::tuple<std::string, std::string, std::string, std::string, std::string>> expected_metadata;
  for (const json& c : in.approved_refs) {
    // Tested before the metadata filter, so body candidates must belong to the run's project too.
    if (!member_is(c, "projectId", run.project_id))
      return std::unexpected(error("AI_CONTEXT_REQUEST_CROSS_PROJECT",
                                   "A Context Request candidate crosses the frozen Quick Analysis Project"));
    // Body candidates are accounted for by the id union below, not by the metadata set.
    if (!member_is(c, "contributionKind", "IDENTITY_METADATA")) continue;
    auto id = member_text(c, "refId");
    if (!is_one_of(c, "refKind", {"FILE_REF", "AI_RESEARCH_OBJECT"}) || !id || !is_non_blank(*id) ||
        core::trim_white_space_view(*id) != *id)
      return std::unexpected(error("AI_CONTEXT_REQUEST_INVALID", "A metadata-only Context Request candidate is malformed"));
    expected_metadata.emplace(std::string(*member_text(c, "refKind")), std::string(*id), "IDENTITY_METADATA",
                              run.project_id, request.id);
  }

  auto frozen = list_attempt_file_ref_authorizations(s, source.id);
  if (!frozen) return std::unexpected(frozen.error());
  // One unavailable file spoils the whole frozen set, and the run's own source file has to be
  // among the authorizations of the source attempt.
  bool frozen_ok = !frozen->empty() &&
                   std::ranges::all_of(*frozen, [](const auto& a) { return a.availability_status == "available"; }) &&
                   std::ranges::any_of(*frozen, [&](const auto& a) { return a.file_ref_id == run.source_file_ref_id; });
  if (!frozen_ok) return std::unexpected(source_stale("The original Quick frozen source authorization is unavailable"));
  // scope_ids starts with the approved bodies and gains the frozen ids. With frozen a and b and
  // approved b and c it becomes a, b, c, and authorized_ids must be exactly that. frozen_ids stays
  // separate because the origins of each entry are worked out from it later.
  std::set<std::string> frozen_ids, scope_ids = approved.body;
  for (const auto& a : *frozen) {
    frozen_ids.insert(a.file_ref_id);
    scope_ids.insert(a.file_ref_id);
  }
  if (!same_ids(scope_ids, authorized_ids))
    return std::unexpected(body_required("The follow-up BODY authorization must exactly equal frozen Quick source UNION "
                                         "approved Context Request BODY entries"));
  // Past this point the receipt is dereferenced freely.
  if (!receipt)
    return std::unexpected(body_required("The Quick Context follow-up is missing its typed BODY authorization receipt"));

  std::set<std::tuple<std::string, std::string, std::string, std::string, std::string>> listed;
  bool unique = true;
  // The emplace stands to the left of && unique, so it still runs after a duplicate has been seen
  // and listed ends up with every distinct entry.
  for (const auto& m : receipt->metadata_entries)
    unique = listed.emplace(m.ref_kind, m.ref_id, m.contribution_kind, m.project_id, m.context_request_id).second && unique;
  // The equal sizes are what makes authorized_ids[i] in the loop below stay in range. Missing,
  // extra and repeated metadata entries all fail here.
  bool ledgers = receipt->run_id == run.run_id && receipt->context_request_id == request.id &&
                 receipt->project_id == run.project_id && receipt->owner_type == run.owner_type &&
                 receipt->owner_id == run.owner_id && receipt->channel == run.channel &&
                 receipt->body_entries.size() == authorized_ids.size() && unique && listed == expected_metadata;
  if (!ledgers)
    return std::unexpected(body_required(
        "The typed Quick follow-up authorization receipt does not match the canonical BODY/metadata ledgers"));

  const AiError changed =
      source_stale("The typed Quick follow-up BODY scope or freshness identity changed before durable prepare");
  // Entries are matched by position, so the receipt must list its bodies in the same ascending
  // order as authorized_ids.
  for (std::size_t i = 0; i < receipt->body_entries.size(); ++i) {
    const auto& entry = receipt->body_entries[i];
    auto row = read_file_ref_scope_row(s, entry.file_ref_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(source_stale("A Quick follow-up FileRef is no longer canonical"));
    // The order is fixed, frozen source first, because the vectors are compared element by
    // element. A file that is both frozen and approved needs both origins; one that is only frozen
    // has a single origin and an empty request list.
    std::vector<std::string> origins;
    if (frozen_ids.contains(entry.file_ref_id)) origins.emplace_back("RUN_SCOPED_FROZEN_SOURCE");
    bool approved_body = approved.body.contains(entry.file_ref_id);
    if (approved_body) origins.emplace_back("CONTEXT_REQUEST_APPROVAL");
    std::vector<std::string> request_ids;
    if (approved_body) request_ids.push_back(request.id);
    // Taken now from the path in the current row, not from anything the receipt says. A file
    // altered since the receipt was made gives another identity and is refused.
    auto fresh = material::read_material_freshness_receipt((*row)->path, entry.file_ref_id);
    // The receipt's entry and the current row are each held against the run, so a file that has
    // since moved to another owner or channel, been deleted or is not of kind file fails even if
    // the receipt still looks right.
    bool ok = entry.file_ref_id == authorized_ids[i] && entry.material_use == "BODY_CONTENT" &&
              entry.authorization_origins == origins && entry.project_id == run.project_id &&
              entry.owner_type == run.owner_type && entry.owner_id == run.owner_id && entry.channel == run.channel &&
              entry.context_request_ids == request_ids &&
              entry.source_freshness_identity.file_ref_id == entry.file_ref_id &&
              (*row)->owner_type == run.owner_type && (*row)->owner_id == run.owner_id &&
              (*row)->manuscript_channel == run.channel && (*row)->resource_kind == "file" && !(*row)->deleted_at &&
              fresh && *fresh == entry.source_freshness_identity;
    if (!ok) return std::unexpected(changed);
  }
  return authorized_ids;
}

}  // namespace

// Candidates are checked before the route is chosen, so their rules hold for plain and quick
// follow-ups alike.
AiResult<std::vector<std::string>> check_context_request_followup_contributions(
    Session& s, const PrepareAIContextRequestFollowupInput& in, const AIContextRequest& request,
    const AICallAttempt& source, const std::vector<std::string>& authorized_ids) {
  auto approved = check_candidates(in.approved_refs);
  if (!approved) return std::unexpected(approved.error());
  // The outer result carries a malformed provenance as an error; an empty inner optional means
  // there is no quick run authorization, which is normal for a plain follow-up.
  auto run = check_quick_analysis_followup_provenance(source.context_source_refs);
  if (!run) return std::unexpected(run.error());
  auto derived = check_quick_analysis_followup_provenance(in.context_source_refs);
  if (!derived) return std::unexpected(derived.error());
  auto parsed = material::parse_quick_followup_authorization_receipt(in.context_source_refs);
  // Refused on either route, even when no quick run is involved.
  if (std::holds_alternative<material::QuickFollowupReceiptMalformed>(parsed))
    return std::unexpected(body_required("The typed Quick Context follow-up authorization receipt is malformed"));
  // Null when no receipt was found. Otherwise it points into parsed, which must therefore live
  // until the quick check has returned.
  const auto* receipt = std::get_if<material::QuickFollowupAuthorizationReceipt>(&parsed);
  // In the plain route a receipt is itself an error, and each authorized id needs an approved
  // body. If only b is approved, [b] passes while [a, b] and an empty list fail.
  if (!*run && !*derived) {
    if (receipt || !same_ids(approved->body, authorized_ids))
      return std::unexpected(body_required(
          "Every BODY_CONTENT FileRef requires exact explicit per-call authorization, with no extras"));
    return authorized_ids;
  }
  // From here at least one side carries an authorization, so a missing one means that source and
  // follow-up disagree about the run.
  if (!*run) return std::unexpected(source_stale("The durable source CallAttempt does not carry the Quick run authorization"));
  if (!*derived)
    return std::unexpected(source_stale("The Quick Context follow-up does not carry its derived run authorization"));
  return check_quick_followup(s, in, request, source, **run, **derived, receipt, *approved, authorized_ids);
}

}  // namespace db::ai

/*
 * Checks an envelope's Context Request data and Quick Analysis capability, and counts the
 * characters of a parse call's software-made context. The typed envelope is compared with loosely
 * typed JSON refs through is_text_member and is_integer_member, which answer false for a missing
 * key or a wrong type. The checks stop at the first broken rule; most report it as error JSON,
 * while check_parse_supplemental_context gives a bare yes or no. The measurement returns its total
 * without comparing it to a limit.
 */
#include "commands/ai/streaming/envelope_context_checks.h"

#include <unordered_set>

#include "ai_material/material.h"
#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/saturating.h"
#include "core/text.h"

namespace ai::streaming {
namespace {

using nlohmann::json;
using Failure = std::unexpected<std::string>;

// Every failure here carries the same code and is marked as not retryable; only the message tells
// them apart.
Failure fail(std::string_view message) {
  return Failure(safe_ai_error_json("material_prompt_assembly_failed", message, false));
}

bool canonical(std::string_view text, std::size_t limit) { return material::is_bounded_canonical_text(text, limit); }
bool is_ref_kind(std::string_view kind) { return kind == "FILE_REF" || kind == "AI_RESEARCH_OBJECT"; }
bool is_contribution_kind(std::string_view kind) { return kind == "BODY_CONTENT" || kind == "IDENTITY_METADATA"; }

// Ending each part with a separator keeps {"a", "bc"} and {"ab", "c"} apart, which would otherwise
// both become "abc".
std::string key_of(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (auto part : parts) {
    key += part;
    key.push_back('\0');  // texts cannot hold NUL once checked, so the join is unambiguous
  }
  return key;
}

// Compact JSON in the record's own key order; nullopt when the writer refuses the value.
std::optional<std::string> compact(const nlohmann::ordered_json& value) {
  // The strict handler throws on invalid UTF-8. Catching it here lets the caller return an
  // ordinary error instead of letting an exception escape.
  try {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool is_integer_member(const json& object, std::string_view key, std::uint64_t n) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == n;
  // A value built from a signed integer is stored as signed even when it is positive, so it needs
  // its own branch. The sign is tested first because the cast would turn -1 into 2^64 - 1.
  if (it->is_number_integer()) return it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) == n;
  return false;
}

bool is_text_member(const json& object, std::string_view key, std::string_view text) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

std::expected<void, std::string> check_context_request_contract(const ProviderContextRequestResponseContract& c) {
  // The kinds are compared by position, so the same two in reverse order are refused. An empty
  // requestable list is refused too, which the second loop relies on; an empty supplied list is
  // allowed.
  if (c.contract != "VORLIX_CONTEXT_REQUEST_V1" || c.wrapper_start != "<vorlix_context_request>" ||
      c.wrapper_end != "</vorlix_context_request>" ||
      c.contribution_kinds != std::vector<std::string>{"IDENTITY_METADATA", "BODY_CONTENT"} ||
      c.requestable_refs.empty() || c.requestable_refs.size() > 64 || c.already_supplied_refs.size() > 64)
    return fail("The typed Context Request response contract is unknown or outside its exact bounds.");

  std::unordered_set<std::string> pairs;
  const std::string* project = nullptr;
  for (const auto& row : c.requestable_refs) {
    bool kinds_ok = !row.allowed_contribution_kinds.empty() && row.allowed_contribution_kinds.size() <= 2;
    for (const auto& kind : row.allowed_contribution_kinds) kinds_ok = kinds_ok && is_contribution_kind(kind);
    if (!is_ref_kind(row.ref_kind) || !canonical(row.ref_id, 200) || !canonical(row.project_id, 200) ||
        !canonical(row.label, 160) || !kinds_ok)
      return fail("The typed Context Request requestable index is malformed.");
    // A research object may offer its identity metadata but not its body; the supplied rows below
    // follow the same rule.
    if (row.ref_kind == "AI_RESEARCH_OBJECT")
      for (const auto& kind : row.allowed_contribution_kinds)
        if (kind == "BODY_CONTENT") return fail("AI Research Objects cannot expose BODY_CONTENT through Context Request.");
    // Comparing each row with the one before is enough, since equality carries along the list. The
    // first row has nothing to compare with and sets the project.
    if (project && row.project_id != *project) return fail("The typed Context Request index cannot cross Project scope.");
    project = &row.project_id;
    // The project is left out of the key because all rows accepted so far share it.
    if (!pairs.insert(key_of({row.ref_kind, row.ref_id})).second)
      return fail("The typed Context Request index contains a duplicate canonical ref.");
  }

  std::unordered_set<std::string> triples;
  for (const auto& row : c.already_supplied_refs) {
    // project is not null here, because the requestable list had at least one row. The insert
    // stands last so that only a row that passed the other tests enters the set. The key includes
    // the kind, so one ref may appear once for its metadata and once for its body.
    if (!is_ref_kind(row.ref_kind) || !canonical(row.ref_id, 200) || !canonical(row.project_id, 200) ||
        !is_contribution_kind(row.contribution_kind) ||
        (row.ref_kind == "AI_RESEARCH_OBJECT" && row.contribution_kind == "BODY_CONTENT") ||
        row.project_id != *project || !triples.insert(key_of({row.ref_kind, row.ref_id, row.contribution_kind})).second)
      return fail("The typed Context Request already-supplied index is malformed or crosses Project scope.");
  }

  // A file already supplied with IDENTITY_METADATA may still be offered for BODY_CONTENT, but not
  // for IDENTITY_METADATA again.
  for (const auto& row : c.requestable_refs)
    for (const auto& kind : row.allowed_contribution_kinds)
      if (triples.contains(key_of({row.ref_kind, row.ref_id, kind})))
        return fail("The typed Context Request index re-advertises an already-supplied contribution.");
  return {};
}

std::expected<void, std::string> check_quick_analysis_capability(const ProviderPromptEnvelope& e, bool policy,
                                                                 const json& refs) {
  // These point into refs, which must stay unchanged while they are used.
  std::vector<const json*> receipts;
  if (refs.is_array())
    for (const auto& entry : refs)
      if (is_text_member(entry, "field", "quickAnalysisRunAuthorization") &&
          entry.contains("quickAnalysisContextCapabilityState"))
        receipts.push_back(&entry);
  // Without a capability there must be no receipt either; having neither is the normal case for
  // other calls and passes.
  if (!e.quick_analysis_context_capability) {
    if (!receipts.empty())
      return fail("A Quick Analysis capability receipt cannot execute without its typed capability.");
    return {};
  }
  const auto& cap = *e.quick_analysis_context_capability;
  const bool has_contract = e.context_request_response_contract.has_value();
  // Only two pairs are legal: 1 left with CONTEXT_ALLOWED, or 0 left with CONTEXT_EXHAUSTED. A
  // mixed pair such as 0 with CONTEXT_ALLOWED makes both flags false and is refused.
  const bool allowed = cap.remaining == 1 && cap.state == "CONTEXT_ALLOWED";
  const bool exhausted = cap.remaining == 0 && cap.state == "CONTEXT_EXHAUSTED";
  const auto& category = e.constraint_descriptor.category;
  // While a request is left, the contract must be present exactly when the policy asks for it, so
  // neither being there is fine. Once the budget is spent, both must be absent.
  bool valid = (allowed && has_contract == policy) || (exhausted && !policy && !has_contract);
  // Requiring exactly one receipt also guarantees that front() below has an element.
  valid = valid && (category == "PARSE_DRAFT" || category == "QUICK_ANALYSIS") && canonical(cap.run_id, 200) &&
          cap.whole_run_budget_limit == 1 && receipts.size() == 1;
  if (!valid) return fail("The run-scoped Quick Analysis Context capability is invalid or unsupported.");
  const json& r = *receipts.front();
  // The run id must appear in both places of the receipt, and the remaining count and state must
  // equal the capability's, so an envelope cannot claim a budget that the recorded run does not
  // show.
  if (!is_text_member(r, "entityId", cap.run_id) || !is_text_member(r, "quickAnalysisRunId", cap.run_id) ||
      !is_integer_member(r, "quickAnalysisAutoContextBudgetLimit", 1) ||
      !is_integer_member(r, "quickAnalysisAutoContextBudgetRemaining", cap.remaining) ||
      !is_text_member(r, "quickAnalysisContextCapabilityState", cap.state))
    return fail("The Provider capability does not match the committed Quick Analysis run receipt.");
  return {};
}

bool check_parse_supplemental_context(const json& refs) {
  if (!refs.is_array()) return false;
  const json* found = nullptr;
  for (const auto& entry : refs) {
    if (!is_text_member(entry, "field", "parseSupplementalContextWorkflow")) continue;
    // Two workflow entries would leave it unclear which one counts, so a second one fails the
    // whole check.
    if (found) return false;
    found = &entry;
  }
  if (!found) return false;
  const json& w = *found;
  // A missing or non-string value becomes an empty text here, so the comparisons below need no
  // separate lookup.
  const auto text_of = [&](std::string_view key) -> std::string {
    auto it = w.find(key);
    return it != w.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto is_bool = [&](std::string_view key, bool value) {
    auto it = w.find(key);
    return it != w.end() && it->is_boolean() && it->get<bool>() == value;
  };
  // Each of these is also compared with a second field of the record: the logical attempt id with
  // the source call attempt id, and the fingerprint with entityId.
  const std::string logical = text_of("parseSupplementalContextLogicalAttemptId");
  const std::string fingerprint = text_of("parseSupplementalContextProjectionFingerprint");
  auto projections = w.find("parseSupplementalContextProjections");
  // Limit 1, remaining 0 and continuation count 1 together say that the single automatic request
  // has been used. The test against end() must come before the iterator is dereferenced. Between 1
  // and 24 projections are accepted.
  return is_text_member(w, "module", "ai") && is_text_member(w, "entityType", "system") &&
         is_text_member(w, "sourceKind", "systemGenerated") && is_bool("isUserAuthored", false) &&
         is_bool("isAiGenerated", false) && is_bool("isVerified", true) &&
         is_text_member(w, "parseSupplementalContextWorkflowKind", "PARSE_DRAFT") &&
         is_text_member(w, "parseSupplementalContextPhase", "PHASE_B_AUTOMATIC") && canonical(logical, 200) &&
         is_text_member(w, "parseSupplementalContextSourceCallAttemptId", logical) && canonical(fingerprint, 200) &&
         is_text_member(w, "entityId", fingerprint) && is_integer_member(w, "parseSupplementalContextRequestLimit", 1) &&
         is_integer_member(w, "parseSupplementalContextRequestRemaining", 0) &&
         is_integer_member(w, "parseSupplementalContextAutomaticContinuationCount", 1) &&
         projections != w.end() && projections->is_array() && !projections->empty() && projections->size() <= 24;
}

std::expected<std::uint64_t, std::string> measure_parse_dynamic_context(const ProviderPromptEnvelope& e) {
  using ordered = nlohmann::ordered_json;
  // Missing budget metadata is an error, whereas the other optional parts below simply add nothing
  // when absent.
  if (!e.parse_dynamic_context_budget)
    return fail("PARSE_DRAFT does not carry the canonical dynamic-context budget metadata.");
  std::uint64_t total = core::scalar_count(e.research_context);
  // Saturating keeps a huge sum at the maximum; wrapping round would make it look small.
  const auto add = [&](std::uint64_t n) { total = core::saturating_add(total, n); };
  if (!e.conversation_history.empty()) {
    add(31);  // "## Prior Canonical Conversation"
    // A user turn adds 11 whatever its length, and an assistant turn of 100 characters adds 16 +
    // 100 = 116. With the title, one of each makes 31 + 11 + 116 = 158.
    for (const auto& m : e.conversation_history) {
      // "\n\n" + "### " + label + "\n"; only the assistant's own words are software context.
      add(m.role == "user" ? 2 + 9 : 2 + 14);
      if (m.role == "assistant") add(core::scalar_count(m.content));
    }
  }
  for (const auto& segment : e.parse_dynamic_context_budget->run_scoped_dynamic_segments)
    add(core::scalar_count(segment));
  if (const auto& c = e.context_request_response_contract) {
    // The rows are counted as compact JSON, so key names, quotes and brackets count too, and
    // renaming a key changes the total. An empty supplied list still adds 2 for its brackets.
    ordered requestable = ordered::array(), supplied = ordered::array();
    for (const auto& r : c->requestable_refs)
      requestable.push_back(ordered{{"refKind", r.ref_kind}, {"refId", r.ref_id}, {"projectId", r.project_id},
                                    {"label", r.label}, {"allowedContributionKinds", r.allowed_contribution_kinds}});
    for (const auto& r : c->already_supplied_refs)
      supplied.push_back(ordered{{"refKind", r.ref_kind}, {"refId", r.ref_id}, {"projectId", r.project_id},
                                 {"contributionKind", r.contribution_kind}});
    auto a = compact(requestable);
    if (!a) return fail("The typed requestable-ref index could not be serialized for Parse budgeting.");
    auto b = compact(supplied);
    if (!b) return fail("The typed supplied-ref index could not be serialized for Parse budgeting.");
    add(core::scalar_count(*a));
    add(core::scalar_count(*b));
  }
  if (const auto& q = e.quick_analysis_context_capability) {
    // For run id "r1", limit 1, remaining 1 and state CONTEXT_ALLOWED this text is 78 characters
    // long.
    auto text = compact(ordered{{"runId", q->run_id}, {"wholeRunBudgetLimit", q->whole_run_budget_limit},
                                {"remaining", q->remaining}, {"state", q->state}});
    if (!text) return fail("The typed Quick Analysis capability could not be serialized for Parse budgeting.");
    add(core::scalar_count(*text));
  }
  if (const auto& f = e.context_request_followup_state) {
    // Counted in the same way as the capability, with its four keys included.
    auto text = compact(ordered{{"scope", f->scope}, {"limit", f->limit}, {"remaining", f->remaining}, {"state", f->state}});
    if (!text) return fail("The typed Context Request follow-up state could not be serialized for Parse budgeting.");
    add(core::scalar_count(*text));
  }
  return total;
}

}  // namespace ai::streaming

/*
 * Decides whether a recorded call attempt may be sent to a provider and, if so, builds its prompt
 * text. The database is opened read-only and yields a snapshot of the attempt, which serves as the
 * reference for the caller's envelope. The envelope's budgets, constraint descriptor, contracts,
 * texts and material references are checked against it before a material file is opened. Then the
 * files are read, the prompt is assembled and its size is measured. The first failed step ends the
 * call with an error text, and nothing is shortened to make it fit.
 */
#include "commands/ai/streaming/prompt_authorization.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "ai_material/quick_followup_receipt.h"
#include "commands/ai/streaming/envelope_context_checks.h"
#include "commands/ai/streaming/material_reading.h"
#include "commands/ai/streaming/prompt_text.h"
#include "commands/ai/streaming/standard_result_contract.h"
#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/saturating.h"
#include "core/text.h"
#include "db/database.h"

namespace ai::streaming {

// check_texts compares a Parse envelope's question with this text byte for byte, so an edit here
// makes envelopes that carry the former wording fail.
const std::string_view parse_user_question =
    "Parse the exact frozen CURRENT PARSE DELTA, durable Conversation context, selected Context, and currently "
    "authorized materials into one current typed Parse Draft outcome. Follow the active PARSE_DRAFT category policy, "
    "injected typed response contracts, and run-scoped directive as the sole semantic and machine-shape authorities; "
    "this instruction does not redefine them. Natural Chat is ordinary content, never write authority. Preserve every "
    "explicit currently supported business-object intent in original order, use only frozen Context and authorized "
    "material, and never guess identities or silently drop a supported intent. If the paired Context Request "
    "capability is active, Phase A may request context once only under the sole canonical Context Request policy; "
    "after the correlated continuation, return the final outcome and never request again. Return exactly one typed "
    "outcome without Markdown, prose, or extra carrier keys. The user retains the final decision, and every write "
    "still requires the existing explicit confirmation flow.";

namespace {

using nlohmann::json;
using Failure = std::unexpected<std::string>;
using Checked = std::expected<void, std::string>;

// Counted in Unicode scalar values, not bytes, and applied to each text separately rather than to
// their sum.
constexpr std::uint64_t prompt_text_max_characters = 45'000;
constexpr std::string_view shared_invariant_ref = "vorlix.ai.constraint.shared_invariant";

Failure authorization_fail(std::string_view code, std::string_view message, bool retryable = false) {
  return Failure(safe_ai_error_json(code, message, retryable));
}
// Envelope mismatches share this one code and are not retryable; the message alone tells them
// apart.
Failure assembly(std::string_view message) { return authorization_fail("material_prompt_assembly_failed", message); }

bool is_blank(std::string_view text) { return core::trim_white_space_view(text).empty(); }
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The constraint identity accepted for one category. A descriptor may use one of the listed
// versions, but its policy references must equal the whole list, order included.
struct CategoryRow {
  std::string_view category, constraint_ref;
  std::vector<std::uint64_t> versions;
  std::vector<std::string> bounded_policy_refs;
};
// Returns the same static vector on each call. descriptor_is_known relies on that, as it compares
// an iterator from one call with the end from another.
const std::vector<CategoryRow>& category_rows() {
  static const std::vector<CategoryRow> rows = {
      {"NORMAL_QA", "vorlix.ai.constraint.normal_qa", {16}, {"vorlix.ai.policy.normal_qa.presentation"}},
      {"PARSE_DRAFT", "vorlix.ai.constraint.parse_draft", {26}, {}},
      {"QUICK_ANALYSIS", "vorlix.ai.constraint.quick_analysis", {2, 3, 4}, {}},
  };
  return rows;
}

// none means that the descriptor lists no executable policy. unknown covers whatever
// identify_policy does not recognize, and check_envelope_against_attempt refuses it.
enum class Policy { none, context_request, literature_outline, parse_correction, unknown };

// A policy is recognized by id and exact version together, so a context_request policy of version
// 4 or 6 is unknown. Two or more policies are unknown as well, even if each would be recognized
// alone.
Policy identify_policy(const ProviderConstraintDescriptor& d) {
  const auto& p = d.executable_bounded_policies;
  if (p.empty()) return Policy::none;
  if (p.size() != 1) return Policy::unknown;
  const auto& [id, version] = std::tie(p[0].document_id, p[0].semantic_version);
  if (id == "vorlix.ai.policy.context_request" && version == 5) return Policy::context_request;
  if (id == "vorlix.ai.policy.literature_objective_outline" && version == 1) return Policy::literature_outline;
  if (id == "vorlix.ai.policy.parse_semantic_correction" && version == 1) return Policy::parse_correction;
  return Policy::unknown;
}

// The pointers refer into `refs`, which must outlive them and stay unmodified. A value that is not
// an array gives an empty list.
std::vector<const json*> entries_with_field(const json& refs, std::string_view field) {
  std::vector<const json*> out;
  if (refs.is_array())
    for (const auto& entry : refs)
      if (is_text_member(entry, "field", field)) out.push_back(&entry);
  return out;
}

// Needs exactly one run authorization. Two entries give false even if both name the literature
// outline, because the scope would no longer be a single one.
bool literature_outline_scope(const json& refs) {
  auto runs = entries_with_field(refs, "quickAnalysisRunAuthorization");
  return runs.size() == 1 && is_text_member(*runs[0], "quickAnalysisOwnerType", "literature") &&
         is_text_member(*runs[0], "quickAnalysisChannel", "literature_outline");
}

// The budgets the envelope declares.
Checked check_budgets(const ProviderPromptEnvelope& e, bool parse) {
  // The envelope has to repeat the fixed limit exactly; a smaller value is refused just like a
  // larger one. build_authorized_provider_prompt later measures the prompt against this field.
  if (e.final_prompt_hard_budget != final_prompt_hard_budget)
    return assembly("The typed Provider envelope does not carry the canonical absolute technical safety guard.");
  const auto& budget = e.parse_dynamic_context_budget;
  if (parse) {
    bool ok = budget && budget->classification == "PARSE_DYNAMIC_CONTEXT_BUDGET" && budget->max_characters == 45'000;
    if (ok)
      for (const auto& s : budget->run_scoped_dynamic_segments)
        ok = ok && !s.empty() && core::trim_white_space_view(s).size() == s.size() && !has_nul(s);
    if (!ok) return assembly("PARSE_DRAFT does not carry the canonical dynamic-context budget metadata.");
  } else if (budget) {
    return assembly("Parse dynamic-context budget metadata is restricted to PARSE_DRAFT.");
  }
  return {};
}

// Each field has to match the category's row. For example, QUICK_ANALYSIS is accepted with version
// 3 but not with 5, and a right version does not help if the lifecycle is not ACTIVE.
bool descriptor_is_known(const ProviderConstraintDescriptor& d) {
  auto row = std::find_if(category_rows().begin(), category_rows().end(),
                          [&](const CategoryRow& r) { return r.category == d.category; });
  return row != category_rows().end() && d.constraint_ref == row->constraint_ref &&
         std::ranges::find(row->versions, d.constraint_version) != row->versions.end() &&
         d.bounded_policy_refs == row->bounded_policy_refs && d.lifecycle == "ACTIVE" &&
         d.shared_invariant_ref == shared_invariant_ref && d.shared_invariant_version == 2;
}

bool segment_text_ok(const ProviderConstraintSemanticSegment& s) {
  return !is_blank(s.text) && !has_nul(s.text) && core::scalar_count(s.text) <= prompt_text_max_characters;
}

// The constraint segments mirror the descriptor and the policy.
Checked check_segments(const ProviderPromptEnvelope& e, Policy policy) {
  const auto& d = e.constraint_descriptor;
  const auto& s = e.constraint_segments;
  // The order is fixed: shared invariant, category policy, then the bounded policy if there is
  // one. This count must be checked first, because the code below indexes s[0], s[1] and s[2]
  // directly.
  if (s.size() != (policy == Policy::none ? 2u : 3u))
    return assembly("The provider envelope constraint segment count does not match the frozen descriptor.");
  bool first = s[0].kind == "shared_invariant" && !s[0].category && s[0].ref == shared_invariant_ref &&
               s[0].version == 2 && s[0].bounded_policy_refs.empty() && segment_text_ok(s[0]);
  bool second = s[1].kind == "category_policy" && s[1].category == d.category && s[1].ref == d.constraint_ref &&
                s[1].version == d.constraint_version && s[1].bounded_policy_refs == d.bounded_policy_refs &&
                segment_text_ok(s[1]);
  if (!first || !second) return assembly("The typed provider constraint segments do not match the frozen descriptor.");
  if (policy != Policy::none) {
    // Index 0 exists here, because identify_policy gives none for an empty list.
    const auto& p = d.executable_bounded_policies[0];
    if (s[2].kind != "bounded_policy" || s[2].category || s[2].ref != p.document_id ||
        s[2].version != p.semantic_version || !s[2].bounded_policy_refs.empty() || !segment_text_ok(s[2]))
      return assembly("The executable bounded policy segment is missing or incompatible.");
  }
  return {};
}

// Returns a reference in both cases, hence the static empty array. A missing or wrongly typed
// member counts as an empty list, so it matches a descriptor that lists no entries and fails the
// size comparison against one that does.
const json& member_or_empty_array(const json& entry, std::string_view key) {
  static const json empty = json::array();
  auto it = entry.find(key);
  return it != entry.end() && it->is_array() ? *it : empty;
}

// The one recorded constraint descriptor is the envelope's.
Checked check_provenance_entry(const ProviderConstraintDescriptor& d, const json& refs) {
  const json* entry = nullptr;
  int count = 0;
  for (const auto& e : refs)
    if (is_constraint_descriptor_entry(e)) {
      entry = &e;
      ++count;
    }
  // A second descriptor entry is refused even if it is identical, so there is never a choice of
  // which record to compare.
  if (count != 1) return assembly("The durable CallAttempt must contain exactly one constraint descriptor.");
  const json& p = *entry;
  bool ok = is_text_member(p, "constraintCategory", d.category) &&
            is_text_member(p, "constraintLifecycle", d.lifecycle) && is_text_member(p, "constraintRef", d.constraint_ref) &&
            is_integer_member(p, "constraintVersion", d.constraint_version) &&
            is_text_member(p, "sharedInvariantRef", shared_invariant_ref) && is_integer_member(p, "sharedInvariantVersion", 2);
  const json& refs_array = member_or_empty_array(p, "boundedPolicyRefs");
  // Equal sizes keep the index valid for both lists in the loop, and the comparison by position
  // makes the order of the references matter.
  ok = ok && refs_array.size() == d.bounded_policy_refs.size();
  for (std::size_t i = 0; ok && i < refs_array.size(); ++i)
    ok = refs_array[i].is_string() && refs_array[i].get_ref<const std::string&>() == d.bounded_policy_refs[i];
  const json& documents = member_or_empty_array(p, "boundedPolicyDocuments");
  ok = ok && documents.size() == d.executable_bounded_policies.size();
  for (std::size_t i = 0; ok && i < documents.size(); ++i)
    ok = is_text_member(documents[i], "documentId", d.executable_bounded_policies[i].document_id) &&
         is_integer_member(documents[i], "semanticVersion", d.executable_bounded_policies[i].semantic_version);
  if (!ok) return assembly("The provider envelope does not match the committed CallAttempt constraint descriptor.");
  return {};
}

// The name, type and content rules for the one-shot attachment.
bool attachment_is_valid(const ProviderOneShotLocalAttachment& a) {
  const auto& name = a.safe_leaf_name;
  if (is_blank(name) || name.size() > 255 || name.find_first_of("/\\") != std::string::npos) return false;
  auto decoded = core::decode_utf8(name);
  if (!decoded) return false;
  for (char32_t c : *decoded)
    if (c < 32 || (c >= 127 && c <= 159)) return false;
  auto dot = name.rfind('.');
  // A dot at position 0 is refused, so \".md\" is not a valid name. Only the last dot counts:
  // \"notes.v2.MD\" gives the extension \"md\" after lowering.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = core::ascii_lower(std::string_view(name).substr(dot + 1));
  bool type_ok = (extension == "txt" && a.media_type == "text/plain") || (extension == "md" && a.media_type == "text/markdown");
  std::uint64_t characters = core::scalar_count(a.content);
  // The declared character count must equal the one computed here, so later steps can use either.
  return type_ok && a.size_bytes >= 1 && a.size_bytes <= 65'536 && !a.content.empty() && !has_nul(a.content) &&
         a.content.size() <= 65'536 && characters <= 32'000 && a.content_characters == characters;
}

// The texts of the envelope.
Checked check_texts(const ProviderPromptEnvelope& e, const db::ai::CallAttemptAuthorizationSnapshot& snapshot, bool parse) {
  if (is_blank(e.user_question) || has_nul(e.user_question) ||
      core::scalar_count(e.user_question) > prompt_text_max_characters)
    return assembly("The provider user question is invalid or exceeds the backend hard limit.");
  // A Parse call has no length limit on the research context at this point; its size limit is the
  // dynamic-context measurement in build_authorized_provider_prompt.
  bool research_ok = !has_nul(e.research_context) &&
                     (parse || core::scalar_count(e.research_context) <= prompt_text_max_characters);
  // Outside Parse the question must be the one recorded with the attempt, so a caller cannot send
  // other words under an attempt already committed.
  bool question_ok = parse ? e.user_question == parse_user_question : e.user_question == snapshot.source_question;
  if (!research_ok || !question_ok)
    return assembly("The typed provider envelope does not match the committed canonical user message.");
  if (e.run_scoped_directive && is_invalid_prompt_text(parse, *e.run_scoped_directive))
    return assembly("The typed Provider envelope contains an invalid run-scoped directive.");
  // A Parse call refuses an attachment outright, however well formed it is.
  if (e.one_shot_local_attachment && (parse || !attachment_is_valid(*e.one_shot_local_attachment)))
    return assembly("The typed Provider envelope contains an invalid one-shot local attachment.");
  const auto& preference = e.output_detail_preference;
  if (preference != "CONCISE" && preference != "STANDARD" && preference != "DETAILED" && preference != "UNRESTRICTED")
    return assembly("The typed Provider envelope contains an invalid output detail preference.");
  if (e.conversation_history.size() > 12)
    return assembly("The typed provider envelope exceeds the bounded history message count.");
  std::uint64_t characters = 0;
  for (const auto& m : e.conversation_history) {
    if ((m.role != "user" && m.role != "assistant") || is_blank(m.content) || has_nul(m.content))
      return assembly("The typed provider envelope contains an invalid history message.");
    characters = core::saturating_add(characters, core::scalar_count(m.content));
  }
  // The limit is on the sum over the whole history: one message of 4,000 characters passes, and so
  // do twelve short ones, but 4,001 in total fails. The sum saturates, so it cannot wrap round to
  // a small number.
  if (characters > 4'000) return assembly("The typed provider envelope exceeds the bounded history character count.");
  return {};
}

// A follow-up is exactly one exhausted round.
Checked check_followup_state(const ProviderPromptEnvelope& e, const db::ai::CallAttemptAuthorizationSnapshot& snapshot,
                             Policy policy) {
  const bool approved = snapshot.reached_through_approved_followup;
  const auto& state = e.context_request_followup_state;
  if (!state) {
    if (approved) return assembly("A same-Conversation Context Request follow-up requires its exact exhausted state.");
    return {};
  }
  bool scope_ok = false;
  // The scopes exclude each other through `approved`. An automatic follow-up needs an attempt that
  // was not approved as one, the PARSE_DRAFT category and supplemental context that passes its own
  // check. An unknown scope leaves scope_ok false.
  if (state->scope == "SAME_CONVERSATION_APPROVED_FOLLOWUP") scope_ok = approved;
  if (state->scope == "SAME_PARSE_ATTEMPT_AUTOMATIC_FOLLOWUP")
    scope_ok = !approved && e.constraint_descriptor.category == "PARSE_DRAFT" &&
               check_parse_supplemental_context(snapshot.context_source_refs);
  const auto& capability = e.quick_analysis_context_capability;
  // With a limit of 1 and 0 remaining, the single context request is spent. The policy and the
  // response contract for asking must therefore both be absent, or the provider would be offered a
  // second round.
  bool ok = scope_ok && state->limit == 1 && state->remaining == 0 && state->state == "CONTEXT_EXHAUSTED" &&
            policy != Policy::context_request && !e.context_request_response_contract &&
            (!capability || capability->state == "CONTEXT_EXHAUSTED");
  if (!ok) return assembly("The Context Request follow-up state does not match the committed one-round approval.");
  return {};
}

// The envelope names exactly the authorized files, in order.
Checked check_material_refs(const ProviderPromptEnvelope& e, const db::ai::CallAttemptAuthorizationSnapshot& snapshot) {
  const auto& refs = e.current_call_authorized_material_refs;
  const auto& files = snapshot.authorized_files;
  if (refs.size() != files.size())
    return assembly("The Provider material receipt does not match the committed authorization set.");
  for (std::size_t i = 0; i < refs.size(); ++i)
    if (refs[i].ordinal != i + 1 || refs[i].ref_id != files[i].file_ref_id ||
        !material::is_bounded_canonical_text(refs[i].ref_id, 200))
      return assembly("The Provider material receipt has a noncanonical FileRef identity or ordinal.");
  return {};
}

// The eight primary owner types accept just the \"primary\" channel, and literature accepts just
// its own two. \"literature\" with \"primary\" is therefore refused, as is an owner type not named
// here.
bool is_quick_owner_channel(std::string_view owner_type, std::string_view channel) {
  static const std::set<std::string_view> primary_owners = {"experiment", "experimentRun",  "review",
                                                            "finding",    "outputCandidate", "outputGap",
                                                            "researchOutput", "resultItem"};
  if (primary_owners.contains(owner_type)) return channel == "primary";
  return owner_type == "literature" && (channel == "dedicated_notes" || channel == "literature_outline");
}

// The Quick follow-up receipt pairs one to one with the files and the request receipts.
Checked check_quick_receipt(const material::QuickFollowupAuthorizationReceipt& r,
                            const db::ai::CallAttemptAuthorizationSnapshot& snapshot,
                            const std::vector<material::MaterialFreshnessReceipt>& receipts) {
  const auto& files = snapshot.authorized_files;
  const auto canonical = [](const std::string& t) { return material::is_bounded_canonical_text(t, 200); };
  // The count comparisons come first because the loop below uses one index for the files, the body
  // entries and the request receipts.
  if (receipts.size() != files.size() || r.body_entries.size() != files.size() || !canonical(r.run_id) ||
      !canonical(r.context_request_id) || !canonical(r.project_id) || !canonical(r.owner_id) ||
      !is_quick_owner_channel(r.owner_type, r.channel))
    return assembly(
        "The typed Quick Context follow-up BODY receipt does not match the authorized material cardinality or scope.");
  using Origins = std::vector<std::string>;
  // The whole list is compared, so with both origins present the frozen source must come first;
  // the reverse order or a repeated origin fails.
  static const std::vector<Origins> origin_forms = {
      {"RUN_SCOPED_FROZEN_SOURCE"}, {"CONTEXT_REQUEST_APPROVAL"}, {"RUN_SCOPED_FROZEN_SOURCE", "CONTEXT_REQUEST_APPROVAL"}};
  std::set<std::vector<std::string>> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& b = r.body_entries[i];
    const auto& id = b.source_freshness_identity;
    // Ties each entry to the file, the run's scope and the request's receipt at the same position.
    // On this path the receipts must therefore be in file order, although check_receipts accepts
    // them in another order. The insert stands last so that an entry is recorded only after its
    // other fields have passed; a false result marks a duplicate.
    bool ok = b.file_ref_id == files[i].file_ref_id && b.material_use == "BODY_CONTENT" &&
              std::ranges::find(origin_forms, b.authorization_origins) != origin_forms.end() &&
              (b.context_request_ids.empty() || b.context_request_ids == Origins{r.context_request_id}) &&
              b.project_id == r.project_id && b.owner_type == r.owner_type && b.owner_id == r.owner_id &&
              b.channel == r.channel && id.file_ref_id == b.file_ref_id && id.receipt_version == material::receipt_version &&
              id == receipts[i] &&
              seen.insert({b.file_ref_id, b.project_id, b.owner_type, b.owner_id, b.channel, id.source_token, b.material_use})
                  .second;
    if (!ok) return assembly("The durable typed Quick BODY receipt and Provider material set are not exactly equal.");
  }
  std::set<std::vector<std::string>> metadata;
  for (const auto& m : r.metadata_entries) {
    // Metadata entries may contribute identity and nothing more: another contribution kind,
    // project or context request fails, as does a repeated entry. An empty list passes.
    bool ok = (m.ref_kind == "FILE_REF" || m.ref_kind == "AI_RESEARCH_OBJECT") &&
              m.contribution_kind == "IDENTITY_METADATA" && m.project_id == r.project_id &&
              m.context_request_id == r.context_request_id && canonical(m.ref_id) &&
              metadata.insert({m.ref_kind, m.ref_id, m.contribution_kind, m.project_id, m.context_request_id}).second;
    if (!ok) return assembly("The Quick Context follow-up metadata ledger is malformed or escalated.");
  }
  return {};
}

// The receipt is there exactly on the Quick follow-up path.
Checked check_quick_followup(const db::ai::CallAttemptAuthorizationSnapshot& snapshot,
                             const std::vector<material::MaterialFreshnessReceipt>& receipts) {
  const json& refs = snapshot.context_source_refs;
  // Both conditions are needed. An approved follow-up without a Quick run entry is off this path
  // and must carry no receipt.
  const bool on_path =
      snapshot.reached_through_approved_followup && !entries_with_field(refs, "quickAnalysisRunAuthorization").empty();
  auto parsed = material::parse_quick_followup_authorization_receipt(refs);
  // Tested before the path is considered, so a malformed receipt fails even a call that needs
  // none, instead of passing as absent.
  if (std::holds_alternative<material::QuickFollowupReceiptMalformed>(parsed))
    return assembly("The typed Quick Context follow-up authorization receipt is malformed.");
  const auto* receipt = std::get_if<material::QuickFollowupAuthorizationReceipt>(&parsed);
  if (on_path && !receipt) return assembly("A Quick Context follow-up requires one durable typed BODY authorization receipt.");
  if (!on_path && receipt) return assembly("A typed Quick Context follow-up receipt is outside its canonical call path.");
  if (!receipt) return {};
  return check_quick_receipt(*receipt, snapshot, receipts);
}

std::expected<std::string, std::string> build_authorized_provider_prompt(
    db::Connection& conn, std::string_view call_attempt_id, std::string_view conversation_id,
    std::string_view trigger_message_id, const std::vector<material::MaterialFreshnessReceipt>& receipts,
    const ProviderPromptEnvelope& envelope) {
  db::ai::Session session(conn);
  auto read = db::ai::read_call_attempt_authorization_snapshot(session, call_attempt_id, conversation_id, trigger_message_id);
  if (auto* rejection = std::get_if<db::ai::SnapshotRejection>(&read)) {
    // Each case returns. A new SnapshotRejection value needs its own case, or control would reach
    // the std::get below, which throws when the variant holds a rejection.
    switch (*rejection) {
      case db::ai::SnapshotRejection::not_authorized:
        return authorization_fail("material_not_authorized", "The canonical CallAttempt does not authorize this provider start identity.");
      case db::ai::SnapshotRejection::attempt_not_active:
        return authorization_fail("material_attempt_not_active",
                    "The canonical CallAttempt is already terminal and cannot be started again.");
      case db::ai::SnapshotRejection::material_unavailable:
        return authorization_fail("material_unavailable", "An authorized material is no longer an active canonical FileRef.");
      case db::ai::SnapshotRejection::read_failed:
        return authorization_fail("material_read_failed", "The canonical material authorization could not be read safely.", true);
    }
  }
  const auto& snapshot = std::get<db::ai::CallAttemptAuthorizationSnapshot>(read);
  // Must come before the files are read: an envelope that does not match the attempt fails without
  // a material being opened.
  if (auto checked = check_envelope_against_attempt(snapshot, receipts, envelope); !checked)
    return Failure(checked.error());

  auto segment = read_authorized_materials(snapshot.authorized_files, snapshot.managed_root_path, receipts);
  if (!segment) return Failure(segment.error());
  std::optional<std::string> segment_text;
  // The outer level of `segment` is success or failure and the inner one is whether there are
  // files. Without files segment_text stays empty, and the prompt is assembled without a material
  // segment.
  if (*segment) segment_text = material::serialize_material_prompt_segment(**segment);
  std::string prompt = assemble_provider_prompt_text(envelope, envelope.conversation_history, segment_text);
  // A Parse call is held to its dynamic part, where exactly 45,000 still passes, and other calls
  // to the length of the whole assembled prompt. In both cases an excess fails the call.
  if (snapshot.purpose == "parse_draft") {
    auto measured = measure_parse_dynamic_context(envelope);
    if (!measured) return Failure(measured.error());
    if (*measured > 45'000)
      return authorization_fail("technical_capacity_or_safety_error",
                  "The Parse software dynamic context exceeds PARSE_DYNAMIC_CONTEXT_BUDGET. Fixed system content and "
                  "user-explicit content were not counted, removed, or trimmed.");
  } else if (core::scalar_count(prompt) > envelope.final_prompt_hard_budget) {
    return authorization_fail("technical_capacity_or_safety_error",
                "The complete Provider request exceeds the absolute technical safety guard. No user input, authorized "
                "material, conversation history, constraint, protocol, or research context was removed.");
  }
  return prompt;
}

}  // namespace

// A Parse text is exempt from the length limit but not from the blank and NUL tests.
bool is_invalid_prompt_text(bool parse, std::string_view text) {
  return is_blank(text) || has_nul(text) || (!parse && core::scalar_count(text) > prompt_text_max_characters);
}

// The order matters: the descriptor and policy must be known before the segments are compared with
// them, and the steps after that use the policy found here. Whether this is a Parse call is taken
// from the recorded purpose, not from the envelope. The first failure is returned as it stands.
Checked check_envelope_against_attempt(const db::ai::CallAttemptAuthorizationSnapshot& snapshot,
                                       const std::vector<material::MaterialFreshnessReceipt>& receipts,
                                       const ProviderPromptEnvelope& e) {
  const bool parse = snapshot.purpose == "parse_draft";
  const json& refs = snapshot.context_source_refs;
  const auto& d = e.constraint_descriptor;
  if (auto r = check_budgets(e, parse); !r) return r;
  if (!refs.is_array()) return assembly("The durable CallAttempt constraint provenance is invalid.");
  if (!descriptor_is_known(d))
    return assembly("The frozen provider constraint descriptor is unknown, unsupported, or not ACTIVE.");
  const Policy policy = identify_policy(d);
  const bool outline = literature_outline_scope(refs);
  // Version 4 is for the literature outline alone, and version 3 for the other scopes. Version 2
  // is accepted with either.
  if (d.category == "QUICK_ANALYSIS" &&
      ((d.constraint_version == 4 && !outline) || (d.constraint_version == 3 && outline)))
    return assembly("The active Quick constraint version does not match the exact frozen owner/channel.");
  if (policy == Policy::unknown) return assembly("The executable bounded policy identity is unknown or unsupported.");
  if (policy == Policy::parse_correction && d.category != "PARSE_DRAFT")
    return assembly("The Parse semantic-correction bounded policy is outside PARSE_DRAFT.");
  // A matching category is not enough: the recorded references must also hold the single
  // literature outline run.
  if (policy == Policy::literature_outline && !((d.category == "QUICK_ANALYSIS" || d.category == "PARSE_DRAFT") && outline))
    return assembly("The Literature objective-outline bounded policy is outside its exact Quick owner/channel scope.");
  if (d.category == "PARSE_DRAFT") {
    // The contract is tied to the category in both directions: required for PARSE_DRAFT and
    // refused elsewhere.
    if (!e.standard_result_response_contract)
      return assembly("PARSE_DRAFT requires the typed Standard Result outcome contract.");
    if (auto r = check_standard_result_contract(*e.standard_result_response_contract); !r) return r;
  } else if (e.standard_result_response_contract) {
    return assembly("The Standard Result outcome contract cannot execute outside PARSE_DRAFT.");
  }
  if (auto r = check_segments(e, policy); !r) return r;
  const bool context_policy = policy == Policy::context_request;
  // The policy and its contract must appear together or not at all, since one describes when
  // context may be requested and the other the shape of that response.
  if (context_policy) {
    if (!e.context_request_response_contract)
      return assembly("The Context Request bounded policy requires its typed response contract.");
    if (auto r = check_context_request_contract(*e.context_request_response_contract); !r) return r;
  } else if (e.context_request_response_contract) {
    return assembly("A typed Context Request response contract cannot execute without its bounded policy.");
  }
  if (auto r = check_quick_analysis_capability(e, context_policy, refs); !r) return r;
  if (auto r = check_provenance_entry(d, refs); !r) return r;
  if (auto r = check_texts(e, snapshot, parse); !r) return r;
  if (auto r = check_followup_state(e, snapshot, policy); !r) return r;
  if (auto r = check_material_refs(e, snapshot); !r) return r;
  return check_quick_followup(snapshot, receipts);
}

std::expected<std::string, std::string> authorize_provider_prompt(
    const std::filesystem::path& database_path, std::string_view call_attempt_id, std::string_view conversation_id,
    std::string_view trigger_message_id, const std::vector<material::MaterialFreshnessReceipt>& receipts,
    const ProviderPromptEnvelope& envelope) {
  const std::string& name = database_path.native();
  // Starts out as an error, so a path that is not valid UTF-8 skips the opening and ends in the
  // same retryable failure as a database that cannot be opened.
  std::expected<db::Connection, db::DbError> conn = std::unexpected(db::DbError{});
  if (core::is_valid_utf8(name)) conn = db::Connection::open(database_path, /*read_only=*/true);
  if (!conn)
    return authorization_fail("material_read_failed", "The canonical durable authorization database could not be opened safely.", true);
  // The connection closes when it leaves scope, whatever the outcome.
  return build_authorized_provider_prompt(*conn, call_attempt_id, conversation_id, trigger_message_id, receipts,
                                          envelope);
}

}  // namespace ai::streaming

// Manuscript effect receipts: a new managed manuscript of an owner record, written beside its
// current and default manuscripts without moving the owner's binding. Either a proposal's own
// NEW_MANUSCRIPT effect, or one manuscript effect requested by a parent proposal.
#include <algorithm>
#include <limits>

#include "db/ai/effect_receipts.h"
#include "db/ai/standard_result_terms.h"

namespace db::ai {
namespace {

using nlohmann::json;
using opt_text = std::optional<std::string_view>;

// Every listed key has to pass on its own; the first one that does not ends the search. An empty
// list passes, as all_of does on an empty range.
bool all_true(const json& o, std::initializer_list<std::string_view> keys) {
  return std::ranges::all_of(keys, [&](std::string_view k) { return member_is_bool(o, k, true); });
}
// Not the negation of all_true: each key must itself pass the check for false, so one true flag
// among several false ones refuses the list.
bool all_false(const json& o, std::initializer_list<std::string_view> keys) {
  return std::ranges::all_of(keys, [&](std::string_view k) { return member_is_bool(o, k, false); });
}
// Both halves of a pair are views, so a std::string used as an expected value must outlive the
// call. The callers keep theirs, such as effect_id and body_fp, in locals.
bool all_texts(const json& o, std::initializer_list<std::pair<std::string_view, std::string_view>> expected) {
  return std::ranges::all_of(expected, [&](const auto& kv) { return member_is(o, kv.first, kv.second); });
}
// An absent expectation fails instead of matching an absent member, which is the opposite of
// echoes_target. quick_candidate_rule relies on this when it later dereferences the target's
// project.
bool is_text_member(const json& o, std::string_view key, opt_text expected) {
  return expected && member_is(o, key, *expected);
}
// A non-empty text (blank allowed).
bool non_empty_text(const json& o, std::string_view key) {
  auto t = member_text(o, key);
  return t && !t->empty();
}
// Stricter than non_empty_text: a text made of spaces passes that check but not this one.
bool non_blank_text(const json& o, std::string_view key) {
  auto t = member_text(o, key);
  return t && is_non_blank(*t);
}
// A string equal to the target's member, or absent when the target has none.
bool echoes_target(const json& rb, std::string_view key, const json& target, std::string_view target_key) {
  auto expected = member_text(target, target_key);
  if (!expected) return !has_member(rb, key);
  return member_is(rb, key, *expected);
}
// The readback's confirmed payload fingerprint is the claim's, or neither has one.
bool payload_fingerprint_echo(const json& rb, const AIStandardResult& r) {
  if (!has_member(rb, "confirmedPayloadFingerprint")) return !r.confirmed_payload_fingerprint;
  return is_text_member(rb, "confirmedPayloadFingerprint", r.confirmed_payload_fingerprint);
}
// Looks at the form of the value only. No digest is recomputed here, so a caller that needs a
// particular value has to compare it as well.
bool digest(const json& o, std::string_view key) {
  auto t = member_text(o, key);
  return t && is_short_fingerprint(*t);
}
// Joins the three parts with colons: prefix "a14-run-man", id "r7" and authorization "au1" give
// "a14-run-man:r7:au1". Receipts are compared with this text exactly, so the order and the
// separator are part of the contract.
std::string operation_key(std::string_view prefix, std::string_view id, std::string_view authorization) {
  return std::string(prefix) + ":" + std::string(id) + ":" + std::string(authorization);
}
// The generation key when the readback names a generation from one to `max`.
std::optional<std::string> generation_key(const json& rb, std::string_view key,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  // The pointer may be null and goes to is_positive_integer as it is. That test has to stay ahead
  // of both get calls, because it keeps out a missing value and also a negative one that would
  // convert to a huge unsigned number.
  const json* g = member(rb, "operationGeneration");
  if (!is_positive_integer(g) || g->get<std::uint64_t>() > max) return std::nullopt;
  return format_generation_key(key, g->get<std::uint64_t>());
}
// candidateRequestId is the generation key, or not a text when there is none.
bool request_is_generation(const json& rb, const std::optional<std::string>& g) {
  if (!g) return !member_text(rb, "candidateRequestId");
  return member_is(rb, "candidateRequestId", *g);
}
// Shared by the parent-requested and the own save-as rules of experiment, experiment run and
// literature, so a changed text here changes what both routes accept. The review branch and the
// quick candidate rule do not use it.
bool fixed_save_as_texts(const json& rb) {
  return all_texts(rb, {{"resourceKind", "file"},
                        {"fileRole", "manuscript"},
                        {"targetLocationMode", "managed"},
                        {"operationStage", "completed"},
                        {"d1CommitState", "confirmed"},
                        {"d2CommitState", "confirmed"}});
}
// Used by the run and literature rules for a proposal's own effect. The experiment rule tests the
// encoding and the line ending itself and does not ask for the other two texts.
bool document_texts(const json& rb) {
  return all_texts(rb, {{"physicalEncoding", "utf-8"},
                        {"bodyNormalization", "CRLF_TO_LF"},
                        {"documentLineEnding", "LF"},
                        {"documentTerminalNewline", "one LF for the complete Vorlix Markdown document"}});
}
// The directory must be the path up to, but not including, its last slash: "a/b/c.md" needs "a/b".
// A path without a forward slash is refused, and only that character counts as a separator.
bool cut_before_last_slash(const json& rb, std::string_view key, std::string_view dir_key) {
  auto path = member_text(rb, key);
  if (!path) return false;
  auto slash = path->rfind('/');
  return slash != std::string_view::npos && member_is(rb, dir_key, path->substr(0, slash));
}

// ---- a parent's requested manuscript effects ----

bool check_candidate_binding_before(opt_text owner_type, std::string_view owner, std::string_view channel,
                                    const json& rb, const json& binding) {
  // The binding must have exactly eight members, and its file references have to agree with the
  // flat fields of the same readback. A snapshot that names one current file while the flat field
  // names another is refused.
  return is_object_of_size(&binding, 8) && optional_text_match(binding, "ownerType", owner_type) &&
         member_is(binding, "ownerId", owner) && member_is(binding, "manuscriptChannel", channel) &&
         texts_agree(binding, "defaultFolderFileRefId", rb, "defaultFolderFileRefId") &&
         both_absent_or_equal(binding, "currentFileRefId", rb, "currentFileRefIdBefore") &&
         both_absent_or_equal(binding, "defaultManuscriptFileRefId", rb, "defaultManuscriptFileRefIdBefore");
}

// Module and channel together are the lookup key. The service is compared with the receipt, the
// prefix starts the operation key and the state text closes the readback. parent_save_as_rule
// returns from its review branch before it reads the last two.
struct SaveAsAdapter {
  std::string_view module, channel, service, key_prefix, readback_state;
};
// Literature has two rows with the same service, told apart by channel. literature_save_as_rule
// reads its prefix and state from here, but the experiment and run rules for a proposal's own
// effect spell theirs out, so a change to those rows has to be made there too.
constexpr SaveAsAdapter save_as_adapters[] = {
    {"review", "primary", "reviewCandidateService.saveCandidate", "", ""},
    {"experiment", "primary", "experimentManuscriptSaveAsAdapter.saveAs", "a11-exp-man",
     "AUTHORITATIVE_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED"},
    {"experimentRun", "primary", "experimentRunManuscriptSaveAsAdapter.saveAs", "a14-run-man",
     "AUTHORITATIVE_RUN_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED"},
    {"literature", "dedicated_notes", "literatureManuscriptSaveAsAdapter.saveAs", "a18-lit-notes-man",
     "AUTHORITATIVE_LITERATURE_DEDICATED_NOTES_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED"},
    {"literature", "literature_outline", "literatureManuscriptSaveAsAdapter.saveAs", "a17-lit-outline-man",
     "AUTHORITATIVE_LITERATURE_OUTLINE_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED"},
};

// Answers null for a missing module and for a pair not in the table, such as review with
// "literature_outline". The result points into a constant table of static storage, so the caller
// may keep it and never frees it. A non-null result also proves that the module was present.
const SaveAsAdapter* find_adapter(opt_text module, std::string_view channel) {
  if (!module) return nullptr;
  for (const auto& a : save_as_adapters)
    if (a.module == *module && a.channel == channel) return &a;
  return nullptr;
}

// Owner binding readback of one channel: the literature's own, on `channel`.
bool literature_binding_readback(const json& rb, std::string_view key, std::string_view owner,
                                 std::string_view channel) {
  // Tests only whose binding this is, by owner type, owner and channel. The file references inside
  // it are not looked at, so callers combine this with the preserved flags.
  const json* b = member(rb, key);
  return b && b->is_object() && member_is(*b, "ownerType", "literature") && member_is(*b, "ownerId", owner) &&
         member_is(*b, "manuscriptChannel", channel);
}

// The last step of check_manuscript_save_as_effect_receipt, which has already compared the file
// reference, the channel and the body fingerprints. Each adapter adds its own fields here, and the
// identifiers are built from the effect id, not from the parent's result id. The adapter came from
// find_adapter, so whatever passes the review, experiment and run branches is literature.
bool parent_save_as_rule(const SaveAsAdapter& a, const AIStandardResult& r, std::string_view authorization,
                         std::string_view owner, std::string_view channel, const std::string& effect_id,
                         const std::string& payload_fp, std::string_view file_ref, const json& rb) {
  const json& target = r.target;
  // For a review the effect id serves directly as operation id and request id; no authorization or
  // generation is worked into either.
  if (a.module == "review")
    return member_is(rb, "reviewId", owner) && member_is(rb, "operationId", effect_id) &&
           member_is(rb, "candidateRequestId", effect_id) && both_absent_or_equal(rb, "bindingBefore", rb, "bindingAfter");
  // With parent result "r7", channel "primary" and authorization "au1", the effect id is
  // "r7:manuscript:primary", and an experiment's key becomes
  // "a11-exp-man:r7:manuscript:primary:au1". For generation 2 the request id is that key followed
  // by ":2".
  std::string key = operation_key(a.key_prefix, effect_id, authorization);
  // An empty result is not a refusal by itself on this route. request_is_generation then demands
  // that the readback has no text as its request id.
  auto g = generation_key(rb, key);
  bool identity = member_is(rb, "resultId", effect_id) && member_is(rb, "authorizationId", authorization) &&
                  member_is(rb, "confirmedPayloadFingerprint", payload_fp);
  // Returns before the shared block below, so an experiment readback needs neither the
  // authorization fingerprint nor the artifact association asked of runs and literature.
  if (a.module == "experiment") {
    auto source = member_text(rb, "sourceFileRefId");
    auto candidate_key = member_text(rb, "candidatePathIdentityKey");
    // The source and the new file must differ both by file reference and by path key, while their
    // directory keys must agree: a second file in the same directory, not the source written over.
    return member_is(rb, "experimentId", owner) && identity && member_is(rb, "operationId", key) &&
           request_is_generation(rb, g) && is_bounded_text_entry(rb, "candidateOccurredAt", 80) && source &&
           is_distinct_text(*source, file_ref) && non_blank_text(rb, "sourcePathIdentityKey") && candidate_key &&
           is_non_blank(*candidate_key) && !member_is(rb, "sourcePathIdentityKey", *candidate_key) &&
           both_absent_or_equal(rb, "sourceDirectoryPathIdentityKey", rb, "candidateDirectoryPathIdentityKey") &&
           fixed_save_as_texts(rb) && both_absent_or_equal(rb, "bindingBefore", rb, "bindingAfter") &&
           member_is_bool(rb, "bindingPreserved", true) && member_is_bool(rb, "defaultChanged", false) &&
           member_is(rb, "readbackState", a.readback_state);
  }
  // What runs and literature have in common, evaluated once before the owner-specific part. The
  // visible source body and the confirmed body must carry the same fingerprint, which ties the
  // saved file to the text that was on view.
  bool shared = identity && digest(rb, "authorizationFingerprint") && member_is(rb, "operationId", key) &&
                request_is_generation(rb, g) &&
                both_absent_or_equal(rb, "latestVisibleSourceBodyFingerprint", rb, "confirmedBodyFingerprint") &&
                member_is(rb, "artifactAssociation", "INDEPENDENT_MANAGED_MANUSCRIPT") &&
                digest(rb, "targetIdentityDigest") && fixed_save_as_texts(rb) &&
                member_is_bool(rb, "defaultChanged", false) && member_is(rb, "readbackState", a.readback_state);
  if (!shared) return false;
  if (a.module == "experimentRun") {
    const json* binding = member(rb, "bindingReadback");
    // previousCurrentFileRefId is the anchor: the operation's source and the current file in the
    // binding readback both have to agree with it, so the binding still points where it did before
    // the save. The null and object tests on the binding must come before it is dereferenced.
    return member_is(rb, "runId", owner) && both_absent_or_equal(rb, "parentExperimentId", target, "parentExperimentId") &&
           texts_agree(rb, "preservationOperationSourceFileRefId", rb, "previousCurrentFileRefId") && binding &&
           binding->is_object() && texts_agree(*binding, "currentFileRefId", rb, "previousCurrentFileRefId") &&
           member_is(*binding, "ownerType", "experimentRun") && member_is(*binding, "ownerId", owner) &&
           member_is(*binding, "manuscriptChannel", "primary") && member_is_bool(rb, "bindingPreserved", true);
  }
  // Only the two literature channels reach this line, because find_adapter admits no other, so
  // anything but dedicated notes is the outline.
  std::string_view previous =
      channel == "dedicated_notes" ? "previousDedicatedNotesCurrentFileRefId" : "previousOutlineCurrentFileRefId";
  // The source is compared with the previous file of the channel being written, but the bindings
  // and preserved flags of both channels are required. A save into the notes must show that the
  // outline was left alone, and the other way round.
  return member_is(rb, "literatureId", owner) && both_absent_or_equal(rb, "primaryProjectId", target, "primaryProjectId") &&
         texts_agree(rb, "preservationOperationSourceFileRefId", rb, previous) &&
         literature_binding_readback(rb, "outlineBindingReadback", owner, "literature_outline") &&
         literature_binding_readback(rb, "dedicatedNotesBindingReadback", owner, "dedicated_notes") &&
         all_true(rb, {"outlineBindingPreserved", "dedicatedNotesPreserved"});
}

// ---- a proposal's own NEW_MANUSCRIPT effect ----

bool quick_candidate_rule(const json& receipt, const json& rb, const AIStandardResult& r, std::string_view authorization) {
  const json& target = r.target;
  auto module = member_text(receipt, "module");
  auto file_ref = member_text(receipt, "entityId");
  // The module has to appear as both module and entity type of the target. The readback must have
  // exactly 39 members, so an extra key is refused just like a dropped one.
  if (!module || !file_ref || !member_is(target, "module", *module) || !member_is(target, "entityType", *module) ||
      !is_object_of_size(&rb, 39))
    return false;
  auto target_entity = member_text(target, "entityId");
  auto target_channel = member_text(target, "manuscriptChannel");
  auto project = member_text(target, "projectId");
  // Owner and channel may be missing if the target has none, but the project must exist on both
  // sides. That is also what allows *project to be dereferenced further down.
  if (!echoes_target(rb, "ownerId", target, "entityId") || !member_is(rb, "ownerType", *module) ||
      !is_text_member(rb, "projectId", project) || !echoes_target(rb, "manuscriptChannel", target, "manuscriptChannel") ||
      !is_supported_manuscript_owner_channel(*module, target_channel))
    return false;
  auto source_file = member_text(rb, "sourceFileRefId");
  auto source_dir = member_text(rb, "sourceDirectoryFileRefId");
  // The analysis target comes from the proposal's stored source, not from the receipt. Matching
  // the readback against it stops a receipt from naming its own source file or directory.
  const json* quick = member(r.source, "quickAnalysisTarget");
  if (!quick || !quick->is_object() ||
      !check_quick_analysis_target(*module, target_entity, target_channel, *project, source_file, source_dir, *quick))
    return false;
  // The authorization must be derivable from the run: run "q5" needs exactly
  // "quick-analysis-run-authorization:q5". A receipt therefore cannot pair a valid authorization
  // with another run's id.
  auto run = member_text(rb, "quickAnalysisRunId");
  if (!member_is(rb, "resultId", r.id) || !member_is(rb, "authorizationId", authorization) || !run ||
      !is_non_blank(*run) ||
      !member_is(rb, "authorizationSource", "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION") ||
      authorization != "quick-analysis-run-authorization:" + std::string(*run))
    return false;
  // No generation takes part here: the request id is the result id itself, and the operation key
  // adds only the prefix and the authorization. For result "r7" it starts with "qa-candidate:r7:".
  if (!member_is(rb, "operationId", operation_key("qa-candidate", r.id, authorization)) ||
      !member_is(rb, "candidateRequestId", r.id) || !member_is(rb, "fileRefId", *file_ref) ||
      !all_texts(rb, {{"resourceKind", "file"}, {"fileRole", "manuscript"}, {"locationMode", "managed"}}))
    return false;
  // The target check above receives both source references as optionals; from here on they are
  // mandatory, and the source may not be the new file itself.
  if (!source_file || !is_distinct_text(*source_file, *file_ref) || !source_dir || !is_non_blank(*source_dir))
    return false;
  auto candidate_dir = member_text(rb, "candidateDirectoryPathIdentityKey");
  auto token = member_text(rb, "sourceFreshnessTokenBefore");
  const json* before = member(rb, "bindingBefore");
  // Three things must hold still: the directory is shared by source and candidate, the source's
  // freshness token is the same before and after, and the binding is unchanged. The pointer and
  // optional tests come first in each group because the later operands dereference them.
  if (!candidate_dir || !is_non_blank(*candidate_dir) || !member_is(rb, "sourceDirectoryPathIdentityKey", *candidate_dir) ||
      !member_is(rb, "candidateTerminalCommitState", "POST_PUBLISH_READBACK_CONFIRMED") ||
      !all_true(rb, {"candidateDirectoryAgreement", "sourceFreshnessPreserved"}) || !token || !is_non_blank(*token) ||
      !member_is(rb, "sourceFreshnessTokenAfter", *token) || !before || !before->is_object() ||
      !check_quick_analysis_binding_before(*module, target_entity, target_channel, source_dir, source_file, *file_ref,
                                           *before) ||
      !both_absent_or_equal(rb, "bindingBefore", rb, "bindingAfter"))
    return false;
  // A literature record has two channels, so the one not written is checked too. For
  // "dedicated_notes" the sibling is "literature_outline" and the reverse; a channel outside this
  // pair has no sibling and is refused. The sibling's binding must be equal before and after and
  // belong to the same owner.
  if (*module == "literature") {
    std::string_view sibling = target_channel == "dedicated_notes"      ? "literature_outline"
                               : target_channel == "literature_outline" ? "dedicated_notes"
                                                                        : "";
    const json* sibling_before = member(rb, "literatureSiblingBindingBefore");
    if (sibling.empty() || !member_is(rb, "literatureSiblingChannel", sibling) || !sibling_before ||
        !sibling_before->is_object() ||
        !both_absent_or_equal(rb, "literatureSiblingBindingBefore", rb, "literatureSiblingBindingAfter") ||
        !check_literature_sibling_binding(target_entity, sibling, *sibling_before))
      return false;
  } else {
    // Other modules have no sibling channel, but the three keys must still be there and hold JSON
    // null. Leaving them out fails here, in line with the fixed member count demanded above.
    for (auto key : {"literatureSiblingChannel", "literatureSiblingBindingBefore", "literatureSiblingBindingAfter"}) {
      const json* v = member(rb, key);
      if (!v || !v->is_null()) return false;
    }
  }
  // This rule is given no manuscript text, so the body is checked by agreement: the fingerprint of
  // the physical file has to equal the confirmed one, and the payload fingerprint has to echo the
  // claim.
  auto body = member_text(rb, "confirmedBodyFingerprint");
  return all_true(rb, {"bindingPreserved", "literatureSiblingBindingPreserved"}) &&
         all_false(rb, {"currentChanged", "defaultChanged", "formalSwitchInvoked"}) && payload_fingerprint_echo(rb, r) &&
         body && is_non_blank(*body) && member_is(rb, "physicalBodyFingerprint", *body) &&
         member_is(rb, "physicalEncoding", "utf-8") && is_positive_integer(member(rb, "physicalSizeBytes")) &&
         member_is(rb, "readbackState", "CANDIDATE_FILE_REF_PHYSICAL_BODY_SOURCE_AND_BINDING_PRESERVED");
}

// The common close of the three save-as adapters: the new file beside an untouched binding.
bool save_as_common(const json& rb, const AIStandardResult& r, std::string_view authorization) {
  // Compares with the plain result id, so it suits a proposal's own effect only; parent-requested
  // effects carry a derived effect id. The body fingerprint merely has to be non-empty here, and
  // each caller ties the physical file to it through body_echoes.
  return member_is(rb, "resultId", r.id) && member_is(rb, "authorizationId", authorization) &&
         fixed_save_as_texts(rb) && payload_fingerprint_echo(rb, r) && non_empty_text(rb, "confirmedBodyFingerprint") &&
         all_false(rb, {"currentChanged", "defaultChanged", "formalSwitchInvoked"});
}

// Each listed fingerprint must equal the confirmed one in the same readback. If the confirmed one
// is not a text the answer is false, whatever the list holds.
bool body_echoes(const json& rb, std::initializer_list<std::string_view> keys) {
  auto body = member_text(rb, "confirmedBodyFingerprint");
  return body && std::ranges::all_of(keys, [&](std::string_view k) { return member_is(rb, k, *body); });
}

// The rule for a proposal's own experiment save. Unlike the parent route it insists on a
// generation, so a readback without a usable operationGeneration is refused. The key is built from
// the result id: "r7" and "au1" give "a11-exp-man:r7:au1", and generation 3 needs the request id
// "a11-exp-man:r7:au1:3".
bool experiment_save_as_rule(const json& rb, const AIStandardResult& r, std::string_view authorization,
                             std::string_view file_ref) {
  const json& target = r.target;
  std::string key = operation_key("a11-exp-man", r.id, authorization);
  // The experiment's save-as generation is a signed 64-bit integer.
  auto g = generation_key(rb, key, std::numeric_limits<std::int64_t>::max());
  auto source = member_text(rb, "sourceFileRefId");
  auto source_key = member_text(rb, "sourcePathIdentityKey");
  auto candidate_key = member_text(rb, "candidatePathIdentityKey");
  auto source_dir = member_text(rb, "sourceDirectoryPathIdentityKey");
  // The order of the operands carries the null handling: each optional is tested before its value
  // is used. The path keys must differ while the directory keys match, so the new file lies next
  // to its source.
  return member_is(target, "module", "experiment") && member_is(target, "entityType", "experiment") &&
         echoes_target(rb, "experimentId", target, "entityId") && member_is(target, "manuscriptChannel", "primary") &&
         member_is(rb, "manuscriptChannel", "primary") && g && member_is(rb, "operationId", key) &&
         member_is(rb, "candidateRequestId", *g) && is_bounded_text_entry(rb, "candidateOccurredAt", 80) &&
         member_is(rb, "fileRefId", file_ref) && source && is_distinct_text(*source, file_ref) && source_key &&
         is_non_blank(*source_key) && candidate_key && is_distinct_text(*candidate_key, *source_key) && source_dir &&
         is_non_blank(*source_dir) && member_is(rb, "candidateDirectoryPathIdentityKey", *source_dir) &&
         save_as_common(rb, r, authorization) && body_echoes(rb, {"physicalBodyFingerprint"}) &&
         member_is(rb, "physicalEncoding", "utf-8") && member_is(rb, "documentLineEnding", "LF") &&
         member_is_bool(rb, "bindingPreserved", true) &&
         member_is(rb, "readbackState", "AUTHORITATIVE_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED");
}

// Unlike the experiment and literature rules for an own effect, this one accepts a readback
// without a generation. It compensates by a longer proof that the run's binding still names the
// earlier file and that the new file is neither its current nor its default one.
bool run_save_as_rule(const json& rb, const AIStandardResult& r, std::string_view authorization,
                      std::string_view file_ref) {
  const json& target = r.target;
  std::string key = operation_key("a14-run-man", r.id, authorization);
  auto g = generation_key(rb, key);
  auto previous = member_text(rb, "previousCurrentFileRefId");
  const json* binding = member(rb, "bindingReadback");
  opt_text binding_default;
  // The binding may be absent, so its default is read only after a null test; whether it is an
  // object is settled in the final expression. A binding without a default manuscript text leaves
  // this empty and is refused there.
  if (binding) binding_default = member_text(*binding, "defaultManuscriptFileRefId");
  // With a generation the request id must be the generated key; without one the readback may not
  // have a request id. This is tighter than request_is_generation, which refuses only a text in
  // that case.
  auto g_request = g ? member_is(rb, "candidateRequestId", *g) : !has_member(rb, "candidateRequestId");
  auto baseline = member_text(rb, "preEffectBaselineSource");
  // The presence of both preservation references is tested separately, because the comparison
  // after it would also accept two absent ones. Together with the binding's current file they form
  // a chain of equal references. The new file has to stand outside that chain and differ from the
  // binding's default.
  return member_is(target, "module", "experimentRun") && member_is(target, "entityType", "experimentRun") &&
         echoes_target(rb, "runId", target, "entityId") &&
         both_absent_or_equal(rb, "parentExperimentId", target, "parentExperimentId") &&
         member_is(target, "manuscriptChannel", "primary") && member_is(rb, "manuscriptChannel", "primary") &&
         digest(rb, "authorizationFingerprint") && member_is(rb, "operationId", key) && g_request &&
         member_is(rb, "fileRefId", file_ref) &&
         member_is(rb, "artifactAssociation", "INDEPENDENT_MANAGED_MANUSCRIPT") && digest(rb, "targetIdentityDigest") &&
         save_as_common(rb, r, authorization) &&
         body_echoes(rb, {"latestVisibleSourceBodyFingerprint", "physicalBodyFingerprint"}) && document_texts(rb) &&
         is_positive_integer(member(rb, "physicalSizeBytes")) &&
         member_is(rb, "preservationProofMode",
                   "CANONICAL_OPERATION_CONTRACT_NO_BINDING_WRITE_PLUS_EXACT_OPERATION_READBACK") &&
         has_member(rb, "preservationOperationSourceFileRefId") && has_member(rb, "previousCurrentFileRefId") &&
         both_absent_or_equal(rb, "preservationOperationSourceFileRefId", rb, "previousCurrentFileRefId") && binding &&
         binding->is_object() && both_absent_or_equal(*binding, "currentFileRefId", rb, "previousCurrentFileRefId") &&
         !(previous && *previous == file_ref) && binding_default && *binding_default != file_ref &&
         non_empty_text(*binding, "id") && member_is(*binding, "ownerType", "experimentRun") &&
         both_absent_or_equal(*binding, "ownerId", rb, "runId") && member_is(*binding, "manuscriptChannel", "primary") &&
         non_empty_text(rb, "previousCurrentBodyFingerprint") && baseline &&
         (*baseline == "CONFIRM_TIME_RUNTIME_BASELINE" || *baseline == "CANONICAL_NO_BINDING_WRITE_OPERATION_PROOF") &&
         member_is(rb, "firstProvisioningDisposition", "NOT_APPLICABLE_WITH_CURRENT_RUN_CREATION_CONTRACT") &&
         member_is_bool(rb, "bindingPreserved", true) && is_bounded_text_entry(rb, "candidateOccurredAt", 80) &&
         member_is(rb, "readbackState", "AUTHORITATIVE_RUN_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED");
}

// The rule for a proposal's own literature save. It works on two channels at once: the one that
// receives the file, and the other, which must be shown to be untouched. Which is which follows
// from the target's channel, and both bindings go through the same binding_ok check.
bool literature_save_as_rule(const json& rb, const AIStandardResult& r, std::string_view authorization,
                             std::string_view file_ref) {
  const json& target = r.target;
  auto channel = member_text(target, "manuscriptChannel");
  // The lookup also validates the channel: a non-null adapter means the channel is present and is
  // one of the two literature ones, so the later uses of *channel need no test of their own.
  const SaveAsAdapter* a = channel ? find_adapter("literature", *channel) : nullptr;
  if (!a || !member_is(target, "module", "literature") || !member_is(target, "entityType", "literature")) return false;
  bool notes = *channel == "dedicated_notes";
  std::string key = operation_key(a->key_prefix, r.id, authorization);
  auto g = generation_key(rb, key);
  auto outline_previous = member_text(rb, "previousOutlineCurrentFileRefId");
  auto notes_previous = member_text(rb, "previousDedicatedNotesCurrentFileRefId");
  // The earlier current file of the channel being written. It can be empty at this point; the
  // final expression dereferences it only after both previous references are known to be
  // non-empty.
  auto channel_previous = notes ? notes_previous : outline_previous;
  // A binding passes if it still points to the file that was current before the save and its
  // default is a non-empty reference other than the new file. An absent previous reference fails,
  // so a channel without a current manuscript cannot pass.
  auto binding_ok = [&](std::string_view binding_key, opt_text previous, std::string_view binding_channel) {
    const json* b = member(rb, binding_key);
    if (!b || !b->is_object()) return false;
    auto default_ref = member_text(*b, "defaultManuscriptFileRefId");
    return previous && member_is(*b, "currentFileRefId", *previous) && default_ref && !default_ref->empty() &&
           *default_ref != file_ref && member_is(*b, "ownerType", "literature") &&
           both_absent_or_equal(*b, "ownerId", rb, "literatureId") && member_is(*b, "manuscriptChannel", binding_channel);
  };
  const json* outline_count = member(rb, "outlineManuscriptCount");
  const json* notes_count = member(rb, "dedicatedNotesManuscriptCount");
  // Must precede the two conversions below: get on a null pointer is undefined, and a negative
  // count would turn into a very large unsigned one and satisfy the minimums.
  if (!is_non_negative_integer(outline_count) || !is_non_negative_integer(notes_count)) return false;
  // The channel written to needs at least two manuscripts, the earlier one and the new one; the
  // other needs at least one. For a notes save, two notes and one outline pass, while one of each
  // is refused.
  std::uint64_t own = (notes ? notes_count : outline_count)->get<std::uint64_t>();
  std::uint64_t other = (notes ? outline_count : notes_count)->get<std::uint64_t>();
  auto baseline = member_text(rb, "preEffectBaselineSource");
  // Every group has to hold, and the operands are ordered so that optionals and bindings are
  // tested before use. The readback is also refused if it contains a body or a target path: the
  // text is represented by its fingerprints and the file by its reference.
  return echoes_target(rb, "literatureId", target, "entityId") &&
         both_absent_or_equal(target, "primaryProjectId", rb, "primaryProjectId") &&
         member_is(rb, "manuscriptChannel", *channel) && digest(rb, "authorizationFingerprint") && g &&
         member_is(rb, "operationId", key) && member_is(rb, "candidateRequestId", *g) &&
         is_bounded_text_entry(rb, "candidateOccurredAt", 80) && member_is(rb, "fileRefId", file_ref) &&
         member_is(rb, "artifactAssociation", "INDEPENDENT_MANAGED_MANUSCRIPT") && digest(rb, "targetIdentityDigest") &&
         save_as_common(rb, r, authorization) &&
         body_echoes(rb, {"latestVisibleSourceBodyFingerprint", "physicalBodyFingerprint"}) && document_texts(rb) &&
         is_positive_integer(member(rb, "physicalSizeBytes")) &&
         member_is(rb, "preservationProofMode",
                   "CANONICAL_OPERATION_CONTRACT_NO_BINDING_WRITE_PLUS_DUAL_CHANNEL_EXACT_READBACK") &&
         outline_previous && !outline_previous->empty() && notes_previous && !notes_previous->empty() &&
         member_is(rb, "preservationOperationSourceFileRefId", *channel_previous) && *outline_previous != file_ref &&
         binding_ok("outlineBindingReadback", outline_previous, "literature_outline") &&
         binding_ok("dedicatedNotesBindingReadback", notes_previous, "dedicated_notes") &&
         non_empty_text(rb, "previousOutlineCurrentBodyFingerprint") &&
         non_empty_text(rb, "previousDedicatedNotesCurrentBodyFingerprint") && own >= 2 && other >= 1 && baseline &&
         (*baseline == "CONFIRM_TIME_DUAL_CHANNEL_BASELINE" || *baseline == "CANONICAL_NO_BINDING_WRITE_OPERATION_PROOF") &&
         member_is(rb, "firstProvisioningDisposition", "NOT_APPLICABLE_WITH_CURRENT_CONTRACT") &&
         all_true(rb, {"outlineBindingPreserved", "dedicatedNotesPreserved"}) && !has_member(rb, "body") &&
         !has_member(rb, "targetPath") && member_is(rb, "readbackState", a->readback_state);
}

}  // namespace

// Appends the generation in plain decimal without padding: "a14-run-man:r7:au1" and 3 give
// "a14-run-man:r7:au1:3". generation_key uses it for the expected request id, so both sides must
// keep this form.
std::string format_generation_key(std::string_view key, std::uint64_t generation) {
  return std::string(key) + ":" + std::to_string(generation);
}

// The size of seven equals the number of keys read here, so there is no room for a key that goes
// unexamined. The whitelist fingerprint is only bounded to 200 and not compared, as no expected
// value is passed in.
bool check_quick_analysis_target(std::string_view owner_type, opt_text owner_id, opt_text channel,
                                 std::string_view project_or_scope_id, opt_text source_file_ref_id,
                                 opt_text source_directory_file_ref_id, const json& q) {
  return is_object_of_size(&q, 7) && member_is(q, "ownerType", owner_type) && optional_text_match(q, "ownerId", owner_id) &&
         optional_text_match(q, "channel", channel) && member_is(q, "projectOrScopeId", project_or_scope_id) &&
         optional_text_match(q, "sourceFileRefId", source_file_ref_id) &&
         optional_text_match(q, "sourceDirectoryFileRefId", source_directory_file_ref_id) &&
         is_bounded_text_entry(q, "whitelistFingerprint", 200);
}

// The caller passes the source directory as the default folder and the source file as the current
// file, so the binding must already have pointed at the analysed source. The candidate may be
// neither the current nor the default manuscript; a binding where one of these is not a text
// passes that last comparison.
bool check_quick_analysis_binding_before(std::string_view owner_type, opt_text owner_id, opt_text channel,
                                         opt_text default_folder_file_ref_id, opt_text current_file_ref_id,
                                         std::string_view candidate, const json& b) {
  auto current = member_text(b, "currentFileRefId");
  auto default_manuscript = member_text(b, "defaultManuscriptFileRefId");
  return is_object_of_size(&b, 8) && non_blank_text(b, "id") && member_is(b, "ownerType", owner_type) &&
         optional_text_match(b, "ownerId", owner_id) && optional_text_match(b, "manuscriptChannel", channel) &&
         optional_text_match(b, "defaultFolderFileRefId", default_folder_file_ref_id) &&
         optional_text_match(b, "currentFileRefId", current_file_ref_id) && non_blank_text(b, "updatedAt") &&
         !(current && *current == candidate) && !(default_manuscript && *default_manuscript == candidate);
}

// Confirms that the snapshot belongs to the sibling channel of the same literature record. Its
// file references are not compared here; that they did not move is shown by the caller's
// comparison of the before and after snapshots.
bool check_literature_sibling_binding(opt_text owner_id, std::string_view sibling_channel, const json& b) {
  return is_object_of_size(&b, 8) && non_blank_text(b, "id") && member_is(b, "ownerType", "literature") &&
         optional_text_match(b, "ownerId", owner_id) && optional_text_match(b, "manuscriptChannel", sibling_channel) &&
         non_blank_text(b, "updatedAt");
}

// Checks a manuscript effect that a parent proposal requested from the candidate service. The
// effect's identity and the body fingerprint are worked out from the arguments and then compared
// with the receipt, never taken from it. The checks run from identity through paths and bindings
// to the written bytes, and the first group that fails refuses the receipt.
bool check_candidate_manuscript_effect_receipt(const AIStandardResult& r, std::string_view authorization,
                                               std::string_view owner, std::string_view channel, std::string_view body,
                                               const json& receipt) {
  const json* rb = member(receipt, "canonicalReadback");
  // This test has to stay first: the readback pointer may be null, and everything after it
  // dereferences it freely. The two sizes are exact, so unexpected keys are refused as well.
  if (!is_object_of_size(&receipt, 6) || !is_object_of_size(rb, 39)) return false;
  const json& target = r.target;
  // The channel is part of the id, which keeps the effects of one parent apart: result "r7" yields
  // "r7:manuscript:primary" for the primary channel.
  std::string effect_id = r.id + ":manuscript:" + std::string(channel);
  // Fingerprints the body as a JSON string value, not as raw bytes. The same wrapping has to be
  // used wherever this fingerprint is compared.
  std::string body_fp = compute_short_fingerprint(json(std::string(body)));
  auto module = member_text(target, "module");
  auto file_ref = member_text(receipt, "entityId");
  if (!texts_agree(target, "module", target, "entityType") || !optional_text_match(receipt, "module", module) ||
      !file_ref || !member_is(receipt, "entityType", "fileRef") || !is_bounded_text_entry(receipt, "entityId", 200) ||
      !member_is(receipt, "operation", "NEW_MANUSCRIPT") ||
      !member_is(receipt, "service", "candidateManuscriptService.saveCandidate"))
    return false;
  // The readback names both the parent result and the derived effect, and its request id is the
  // effect id. The directory key is not accepted on its own word: it must be the candidate's path
  // key cut at the last slash.
  if (!optional_text_match(*rb, "projectId", member_text(target, "projectId")) ||
      !all_texts(*rb, {{"parentAction", r.action},
                       {"parentResultId", r.id},
                       {"effectResultId", effect_id},
                       {"parseCallAttemptId", r.parse_call_attempt_id},
                       {"authorizationId", authorization},
                       {"authorizationSource", "DERIVED_FROM_STANDARD_OPERATION_CONFIRMATION"}}) ||
      !optional_text_match(*rb, "ownerType", module) ||
      !all_texts(*rb, {{"ownerId", owner},
                       {"manuscriptChannel", channel},
                       {"candidateRequestId", effect_id},
                       {"candidateFileRefId", *file_ref}}) ||
      !is_bounded_text_entry(*rb, "candidatePath", 4000) || !is_bounded_text_entry(*rb, "candidatePathIdentityKey", 4000) ||
      !is_bounded_text_entry(*rb, "candidateDirectoryPathIdentityKey", 4000) ||
      !cut_before_last_slash(*rb, "candidatePathIdentityKey", "candidateDirectoryPathIdentityKey") ||
      !is_bounded_text_entry(*rb, "defaultFolderFileRefId", 200))
    return false;
  // Binding, current file and default file must each be the same before and after, and the new
  // file may be neither of the two existing ones. The snapshot is tested for presence before
  // check_candidate_binding_before dereferences it.
  const json* before = member(*rb, "bindingBefore");
  if (!both_absent_or_equal(*rb, "bindingBefore", *rb, "bindingAfter") || !before || !before->is_object() ||
      !check_candidate_binding_before(module, owner, channel, *rb, *before) ||
      !both_absent_or_equal(*rb, "currentFileRefIdBefore", *rb, "currentFileRefIdAfter") ||
      !both_absent_or_equal(*rb, "defaultManuscriptFileRefIdBefore", *rb, "defaultManuscriptFileRefIdAfter") ||
      !is_bounded_text_entry(*rb, "currentFileRefIdBefore", 200) ||
      !is_bounded_text_entry(*rb, "defaultManuscriptFileRefIdBefore", 200) ||
      member_is(*rb, "currentFileRefIdBefore", *file_ref) || member_is(*rb, "defaultManuscriptFileRefIdBefore", *file_ref))
    return false;
  // The bounded-text checks must come before the indexing: operator[] on a const JSON object
  // requires the key to exist. candidatePath was checked in an earlier group, and the other two
  // paths are checked just above their use. The candidate's path must differ from both.
  if (!both_absent_or_equal(*rb, "currentPathBefore", *rb, "currentPathAfter") ||
      !both_absent_or_equal(*rb, "defaultPathBefore", *rb, "defaultPathAfter") ||
      !is_bounded_text_entry(*rb, "currentPathBefore", 4000) || !is_bounded_text_entry(*rb, "defaultPathBefore", 4000) ||
      json_values_equal((*rb)["candidatePath"], (*rb)["currentPathBefore"]) ||
      json_values_equal((*rb)["candidatePath"], (*rb)["defaultPathBefore"]))
    return false;
  // Both the confirmed and the physical fingerprint are compared with the one computed from the
  // caller's body, so a receipt whose two values merely agree with each other is not enough.
  return all_true(*rb, {"currentExactBytesPreserved", "defaultExactBytesPreserved", "bindingPreserved",
                        "candidateDistinctFromCurrentAndDefault"}) &&
         all_false(*rb, {"currentChanged", "defaultChanged", "formalSwitchInvoked"}) &&
         all_texts(*rb, {{"confirmedBodyFingerprint", body_fp},
                         {"physicalBodyFingerprint", body_fp},
                         {"physicalEncoding", "utf-8"},
                         {"bodyNormalization", "CRLF_TO_LF_AT_STANDARD_RESULT_ADMISSION"},
                         {"terminalCommitState", "POST_PUBLISH_FILE_REF_PHYSICAL_AND_PROTECTED_BYTES_CONFIRMED"}}) &&
         is_positive_integer(member(*rb, "physicalSizeBytes"));
}

// The counterpart for effects carried out by a review or save-as service. The receipt must have
// six members, but the readback has no fixed size because its shape differs by adapter. The shared
// fields are compared here and the rest is left to parent_save_as_rule.
bool check_manuscript_save_as_effect_receipt(const AIStandardResult& r, std::string_view authorization,
                                             std::string_view owner, std::string_view channel, std::string_view body,
                                             const json& receipt) {
  const json* rb = member(receipt, "canonicalReadback");
  if (!is_object_of_size(&receipt, 6) || !rb || !rb->is_object()) return false;
  std::string effect_id = r.id + ":manuscript:" + std::string(channel);
  // Not interchangeable with the next one: this is the fingerprint of an object with a single
  // "body" member, while body_fp is that of the bare string. The first is compared with the
  // payload fingerprint, the second with the body fingerprints.
  std::string payload_fp = compute_short_fingerprint(json{{"body", std::string(body)}});
  std::string body_fp = compute_short_fingerprint(json(std::string(body)));
  auto module = member_text(r.target, "module");
  const SaveAsAdapter* a = find_adapter(module, channel);
  auto file_ref = member_text(receipt, "entityId");
  // The adapter test comes first because a found adapter implies a module, which the next operand
  // dereferences. The service must be the one listed for this module and channel, so a receipt
  // from another owner's adapter is refused.
  if (!a || !member_is(receipt, "module", *module) || !member_is(receipt, "entityType", "fileRef") || !file_ref ||
      !is_bounded_text_entry(receipt, "entityId", 200) || !member_is(receipt, "operation", "NEW_MANUSCRIPT") ||
      !member_is(receipt, "service", a->service))
    return false;
  if (!optional_text_match(*rb, "projectId", member_text(r.target, "projectId")) ||
      !all_texts(*rb, {{"manuscriptChannel", channel},
                       {"fileRefId", *file_ref},
                       {"resourceKind", "file"},
                       {"fileRole", "manuscript"},
                       {"physicalEncoding", "utf-8"},
                       {"documentLineEnding", "LF"},
                       {"confirmedBodyFingerprint", body_fp},
                       {"physicalBodyFingerprint", body_fp}}) ||
      !all_false(*rb, {"currentChanged", "formalSwitchInvoked"}))
    return false;
  return parent_save_as_rule(*a, r, authorization, owner, channel, effect_id, payload_fp, *file_ref, *rb);
}

// The entry for a proposal's own manuscript effect: the service name in the receipt selects the
// rule. Since that name comes from the receipt, each rule also compares the module with the
// proposal's target, so naming another service does not help a receipt that belongs to a different
// kind of owner.
bool correlate_manuscript_effect(const json& receipt, const AIStandardResult& r, std::string_view authorization) {
  const json* rb = member(receipt, "canonicalReadback");
  auto service = member_text(receipt, "service");
  auto file_ref = member_text(receipt, "entityId");
  if (!rb || !service || !file_ref) return false;
  if (*service == "candidateManuscriptService.saveCandidate") return quick_candidate_rule(receipt, *rb, r, authorization);
  // The review case is short enough to stand here. Operation id and request id are the plain
  // result id, whereas the parent route expects the derived effect id in both.
  if (*service == "reviewCandidateService.saveCandidate")
    return member_is(r.target, "module", "review") && member_is(r.target, "entityType", "review") &&
           echoes_target(*rb, "reviewId", r.target, "entityId") && member_is(r.target, "manuscriptChannel", "primary") &&
           member_is(*rb, "manuscriptChannel", "primary") && member_is(*rb, "operationId", r.id) &&
           member_is(*rb, "candidateRequestId", r.id) && member_is(*rb, "fileRefId", *file_ref);
  if (*service == "experimentManuscriptSaveAsAdapter.saveAs") return experiment_save_as_rule(*rb, r, authorization, *file_ref);
  if (*service == "experimentRunManuscriptSaveAsAdapter.saveAs") return run_save_as_rule(*rb, r, authorization, *file_ref);
  if (*service == "literatureManuscriptSaveAsAdapter.saveAs")
    return literature_save_as_rule(*rb, r, authorization, *file_ref);
  // A service name not listed above is refused, so a new adapter is rejected until it gets its own
  // branch.
  return false;
}

}  // namespace db::ai

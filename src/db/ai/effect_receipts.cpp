/*
 * Decides whether a receipt reported for an AI standard result really matches that result. One
 * check looks up the reporting service, one compares the receipt and its canonical readback with
 * the result's target, and one examines the settlement that sums up a parent's business and
 * manuscript effects. The remaining functions tie a child result to the experiment proposed by an
 * earlier result of the same batch. They work on the passed values alone, keep no state between
 * calls, and answer with false or an empty optional without saying which condition failed.
 */
#include "db/ai/effect_receipts.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include "core/text.h"
#include "db/ai/standard_result_terms.h"

namespace db::ai {
namespace {

using nlohmann::json;

// Marks the receipt of a parent whose own record was not changed, where only manuscripts were
// asked for. It is missing from the service tables because is_known_effect_service accepts it by a
// rule of its own.
constexpr std::string_view aggregate_service = "aiStandardResultAdapterService.aggregateParentReceipt";
constexpr std::string_view proposal_protocol = "vorlix-standard-result-proposal-v1";

// The four columns are matched as a unit, so a row states both who executed and what that service
// may report.
struct ServiceRow {
  std::string_view module, entity_type, operation, service;
};

// The executing services and what each may report.
constexpr std::array<ServiceRow, 31> service_table = {{
    {"task", "task", "CREATE", "planningService.createTask"},
    {"task", "task", "UPDATE", "planningService.updateTask"},
    {"route", "routeNode", "CREATE", "planningService.createRouteNode"},
    {"route", "routeNode", "UPDATE", "planningService.updateRouteNode"},
    {"review", "review", "CREATE", "planningService.createReviewWithTargets"},
    {"review", "review", "UPDATE", "planningService.updateReview"},
    {"finding", "finding", "CREATE", "outputConversionService.createFinding"},
    {"finding", "finding", "UPDATE", "outputConversionService.updateFinding"},
    {"outputGap", "outputGap", "CREATE", "outputConversionService.createOutputGapForDeposition"},
    {"outputGap", "outputGap", "UPDATE", "outputConversionService.updateOutputGap"},
    {"resultItem", "resultItem", "CREATE", "outputConversionService.createResultItem"},
    {"resultItem", "resultItem", "UPDATE", "outputConversionService.updateResultItem"},
    {"outputCandidate", "outputCandidate", "CREATE", "outputConversionService.createOutputCandidate"},
    {"outputCandidate", "outputCandidate", "UPDATE", "outputConversionService.updateOutputCandidate"},
    {"researchOutput", "researchOutput", "CREATE", "outputService.create"},
    {"researchOutput", "researchOutput", "UPDATE", "outputService.update"},
    {"experiment", "experiment", "CREATE", "experimentService.createExperiment"},
    {"experiment", "experiment", "UPDATE", "experimentService.updateExperiment"},
    {"experimentRun", "experimentRun", "CREATE", "experimentRunService.createExperimentRun"},
    {"experimentRun", "experimentRun", "UPDATE", "experimentRunService.updateExperimentRun"},
    {"literature", "literature", "CREATE", "literatureService.createLiteratureWithOperation"},
    {"literature", "literature", "UPDATE", "literatureService.updateLiteratureWithExpectedUpdatedAtAndOperation"},
    {"review", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"},
    {"finding", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"},
    {"outputGap", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"},
    {"experiment", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"},
    {"literature", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"},
    {"resultItem", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"},
    {"experimentRun", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"},
    {"researchOutput", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"},
    {"outputCandidate", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"},
}};

// Further services that may report a new manuscript; a row from either table is enough, so a
// review manuscript may come from two services. The array size has to follow the number of rows,
// since too few initialisers would leave rows of empty texts.
constexpr std::array<ServiceRow, 4> save_as_rows = {{
    {"review", "fileRef", "NEW_MANUSCRIPT", "reviewCandidateService.saveCandidate"},
    {"experiment", "fileRef", "NEW_MANUSCRIPT", "experimentManuscriptSaveAsAdapter.saveAs"},
    {"experimentRun", "fileRef", "NEW_MANUSCRIPT", "experimentRunManuscriptSaveAsAdapter.saveAs"},
    {"literature", "fileRef", "NEW_MANUSCRIPT", "literatureManuscriptSaveAsAdapter.saveAs"},
}};

// Columns are not mixed between rows: a task CREATE reported by planningService.updateTask matches
// nothing, although each part occurs in the table.
bool in_rows(std::span<const ServiceRow> rows, std::string_view m, std::string_view t, std::string_view o,
             std::string_view s) {
  return std::ranges::any_of(
      rows, [&](const ServiceRow& r) { return r.module == m && r.entity_type == t && r.operation == o && r.service == s; });
}

// A missing expected text fails even when the member is missing too, unlike both_absent_or_equal.
bool text_equals(const json& o, std::string_view key, std::optional<std::string_view> expected) {
  return expected && member_is(o, key, *expected);
}

// The readback echoes the claim's confirmed payload fingerprint, or neither has one.
bool fingerprint_echo(const json& readback, const AIStandardResult& r) {
  if (!has_member(readback, "confirmedPayloadFingerprint")) return !r.confirmed_payload_fingerprint;
  return text_equals(readback, "confirmedPayloadFingerprint", r.confirmed_payload_fingerprint);
}

// CREATE names no existing record; UPDATE names the record the receipt changed.
bool target_identity(const json& target, std::string_view action, std::string_view entity_id) {
  auto target_entity = member_text(target, "entityId");
  if (action == "CREATE") return !target_entity;
  // Operations other than CREATE end up here, NEW_MANUSCRIPT included, so they too need a target
  // that names the receipt's entity.
  return target_entity && *target_entity == entity_id;
}

// These modules share one readback shape, which correlate_record_effect checks in a single branch.
bool is_output_family(std::string_view module) {
  static constexpr std::string_view family[] = {"finding", "outputGap", "resultItem", "researchOutput",
                                                "outputCandidate"};
  return std::ranges::find(family, module) != std::end(family);
}

// Strict byte order, a longer text with an equal beginning being the greater.
bool later_than(std::string_view a, std::string_view b) { return a.compare(b) > 0; }

// Ties the readback to the result through an operation key rebuilt from known parts: CREATE for
// result r1 under authorization a1 gives "a16-lit-create:r1:a1". After the common checks, an
// update must prove that it moved the record forward, and a creation must prove that the target
// named no record.
bool literature_rule(const json& rb, const EffectClaim& claim, std::string_view entity_id,
                     std::string_view operation) {
  const AIStandardResult& r = claim.result;
  const json& target = r.target;
  std::string key = "a16-lit-" + core::ascii_lower(operation) + ":" + r.id + ":" + std::string(claim.authorization_id);
  auto updated = member_text(rb, "updatedAt");
  // The order within this chain matters at its end: updatedAt is confirmed as bounded text before
  // *updated is dereferenced.
  bool ok = is_object_of_size(&rb, 21) && check_literature_structured_state(rb) && member_is(rb, "id", entity_id) &&
            text_equals(rb, "projectId", member_text(target, "projectId")) &&
            both_absent_or_equal(rb, "primaryProjectId", target, "primaryProjectId") &&
            member_is(rb, "operationKey", key) && member_is(rb, "resultId", r.id) &&
            member_is(rb, "authorizationId", claim.authorization_id) && fingerprint_echo(rb, r) &&
            is_bounded_text_entry(rb, "updatedAt", 80) && member_is(rb, "appliedUpdatedAt", *updated);
  if (!ok) return false;
  for (auto key_name : {"authorNames", "keywords", "tags"}) {
    const json* v = member(rb, key_name);
    if (!v || !v->is_array()) return false;
  }
  auto title = member_text(rb, "title");
  if (!title || !is_non_blank(*title)) return false;
  // The new updatedAt must be strictly later than the one the target expected; equal times fail.
  // The comparison is by bytes, so "10:00:05" is later than "10:00:04" as long as both are written
  // in the same format.
  if (operation == "UPDATE") {
    auto expected = member_text(target, "expectedUpdatedAt");
    return expected && later_than(*updated, *expected) && target_identity(target, "UPDATE", entity_id);
  }
  // Here primaryProjectId has to be present and null on both sides. The earlier
  // both_absent_or_equal check would also accept two missing members, or two equal non-null ones.
  const json* target_primary = member(target, "primaryProjectId");
  const json* readback_primary = member(rb, "primaryProjectId");
  return !has_member(target, "expectedUpdatedAt") && !has_member(target, "entityId") && target_primary &&
         target_primary->is_null() && readback_primary && readback_primary->is_null();
}

// Accepts a readback of exactly five members that repeats the parent's project, result id and
// target and states that no business effect was requested. The parent target is compared with the
// settlement's settledTarget, so the two parts of the receipt cannot disagree.
bool aggregate_rule(const json& receipt, const json& rb, const AIStandardResult& r, std::string_view entity_id) {
  const json& target = r.target;
  const json* settlement = member(receipt, "standardResultParentSettlement");
  // Stands in for a missing settlement, so that the comparison below has an object to look into.
  static const json no_settlement = json::object();
  const json* business = member(rb, "requestedBusinessEffect");
  return member_is(target, "entityId", entity_id) && is_object_of_size(&rb, 5) &&
         text_equals(rb, "projectId", member_text(target, "projectId")) && member_is(rb, "parentResultId", r.id) &&
         member_is(rb, "parentAction", "UPDATE") &&
         both_absent_or_equal(rb, "parentTarget", settlement ? *settlement : no_settlement, "settledTarget") &&
         business && business->is_boolean() && !business->get<bool>();
}

// ---- parent settlement ----

struct Effect {
  std::string_view channel, body;
};

// The manuscript effect ME[i]: exactly a channel not seen before and a bounded non-blank body.
std::optional<Effect> read_effect(const json& effect, std::set<std::string_view>& seen) {
  if (!is_object_of_size(&effect, 2)) return std::nullopt;
  auto channel = member_text(effect, "channel");
  // The insert doubles as the duplicate test: a second effect on the same channel fails here. The
  // set keeps views, so the payload has to outlive it.
  if (!channel || !seen.insert(*channel).second || !is_bounded_text_entry(effect, "body", 45000)) return std::nullopt;
  return Effect{*channel, *member_text(effect, "body")};
}

bool is_null_member(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return v && v->is_null();
}

// The settlement embeds the business receipt, which cannot contain the settlement itself, so
// comparisons use this copy. The caller's receipt stays unchanged.
json without_settlement(const json& receipt) {
  json copy = receipt;
  copy.erase("standardResultParentSettlement");
  return copy;
}

// Checks the settlement form that carries an outcomeClass and may report partial success. It first
// settles identity and whether a business effect was due, then walks the manuscript effects in
// order, and finally compares its own tallies with the reported count and class. For a CREATE with
// two effects, the first proven and the second failed, the count must be 2 (the record and one
// manuscript) and the class PROVEN_PARTIAL.
bool outcome_form(const AIStandardResult& r, std::string_view authorization, const json& receipt, const json& s) {
  if (!r.confirmed_payload) return false;
  const json& payload = *r.confirmed_payload;
  const json* me = member(payload, "manuscriptEffects");
  // The eleven members are the ones read below, so an additional unknown member makes the
  // settlement fail.
  if (!me || !me->is_array() || me->empty() || me->size() > 2 || !is_object_of_size(&s, 11)) return false;
  const std::size_t n = me->size();
  json rest = without_settlement(receipt);
  // Has to come before rest["entityId"], because operator[] on a non-const object would insert a
  // null for a missing key.
  if (!is_bounded_text_entry(rest, "entityId", 200)) return false;
  const std::string owner = rest["entityId"].get<std::string>();
  if (!optional_text_match(receipt, "module", member_text(r.target, "module")) ||
      !optional_text_match(receipt, "entityType", member_text(r.target, "entityType")) ||
      !member_is(receipt, "operation", r.action))
    return false;
  const json* rbe_value = member(s, "requestedBusinessEffect");
  if (!rbe_value || !rbe_value->is_boolean() || !payload.is_object()) return false;
  const bool rbe = rbe_value->get<bool>();
  // True when the payload holds a field besides manuscriptEffects: a title plus manuscriptEffects
  // makes 2 > 1.
  bool other_keys = payload.size() > (payload.contains("manuscriptEffects") ? 1u : 0u);
  // A CREATE must have requested the business effect, and an UPDATE must have done so exactly when
  // the payload has other fields. Another action gets past this line only with false, and then
  // fails in the business branch below, which demands UPDATE.
  if (r.action == "CREATE" ? !rbe : r.action == "UPDATE" ? rbe != other_keys : rbe) return false;
  // An UPDATE settles on the target it was given. A CREATE had no entity to name, so the id of the
  // new record is added before the comparison.
  json settled = r.target;
  if (r.action == "CREATE") {
    if (!settled.is_object()) return false;
    settled["entityId"] = owner;
  }
  const json* settled_target = member(s, "settledTarget");
  if (!member_is(s, "parentResultId", r.id) || !member_is(s, "productAction", r.action) || !settled_target ||
      !json_values_equal(*settled_target, settled))
    return false;
  const json* requested = member(s, "requestedManuscriptEffects");
  const json* outcomes = member(s, "manuscriptOutcomes");
  const json* receipts = member(s, "manuscriptReceipts");
  if (!requested || !requested->is_array() || requested->size() != n || !outcomes || !outcomes->is_array() ||
      outcomes->size() != n || !receipts || !receipts->is_array())
    return false;
  const json* business = member(s, "businessReceipt");
  // With a business effect, the embedded receipt must equal this receipt without its settlement,
  // and the service must not be the aggregate one. Without it, the embedded receipt is null and
  // the aggregate service must report for the entity the target names.
  if (rbe) {
    if (!member_is(s, "businessOutcome", "PROVEN_SUCCESS") || !business || !json_values_equal(*business, rest) ||
        member_is(receipt, "service", aggregate_service))
      return false;
  } else if (r.action != "UPDATE" || !member_is(s, "businessOutcome", "NOT_REQUESTED") || !business ||
             !business->is_null() || !member_is(receipt, "service", aggregate_service) ||
             !member_is(r.target, "entityId", owner)) {
    return false;
  }
  // The loop accepts one shape of history: some proven effects, then at most one failure, then
  // effects that were not reached. stopped is set by the failure and rules out a later success or
  // second failure.
  std::set<std::string_view> seen;
  std::size_t proven = 0, failed = 0, skipped = 0;
  bool stopped = false;
  for (std::size_t i = 0; i < n; ++i) {
    auto effect = read_effect((*me)[i], seen);
    if (!effect) return false;
    // Each manuscript effect has its own result id, derived from the parent: result r1 on channel
    // x gives "r1:manuscript:x".
    std::string effect_id = r.id + ":manuscript:" + std::string(effect->channel);
    const json& o = (*outcomes)[i];
    if (!is_object_of_size(&o, 6) || !(*requested)[i].is_string() ||
        (*requested)[i].get_ref<const std::string&>() != effect->channel || !member_is(o, "channel", effect->channel) ||
        !member_is(o, "effectResultId", effect_id))
      return false;
    auto outcome = member_text(o, "outcome");
    if (!outcome) return false;
    if (*outcome == "PROVEN_SUCCESS") {
      const json* rc = member(o, "receipt");
      // proven is also the index of the next entry in manuscriptReceipts, which lists successes
      // only and in effect order. The bound on it must be tested before that entry is read.
      if (stopped || !rc ||
          !check_candidate_manuscript_effect_receipt(r, authorization, owner, effect->channel, effect->body, *rc) ||
          !is_null_member(o, "failureCode") || !is_null_member(o, "failureMessage") || proven >= receipts->size())
        return false;
      const json& listed = (*receipts)[proven];
      const json* listed_receipt = member(listed, "receipt");
      if (!is_object_of_size(&listed, 2) || !member_is(listed, "channel", effect->channel) || !listed_receipt ||
          !json_values_equal(*listed_receipt, *rc))
        return false;
      ++proven;
    } else if (*outcome == "PROVEN_NO_EFFECT_FAILURE") {
      if (stopped || !is_null_member(o, "receipt") || !is_bounded_text_entry(o, "failureCode", 200) ||
          !is_bounded_text_entry(o, "failureMessage", 4000))
        return false;
      ++failed;
      // From here on the remaining effects can only be NOT_REACHED.
      stopped = true;
    } else if (*outcome == "NOT_REACHED") {
      // An effect may be skipped only after a failure, and it carries neither a receipt nor
      // failure details.
      if (!stopped || !is_null_member(o, "receipt") || !is_null_member(o, "failureCode") ||
          !is_null_member(o, "failureMessage"))
        return false;
      ++skipped;
    } else {
      return false;
    }
  }
  // Catches surplus receipts that belong to no proven outcome.
  if (proven != receipts->size()) return false;
  const json* count = member(s, "settledEffectCount");
  // The count covers the business effect, if requested, plus the proven manuscripts. It is
  // confirmed as a non-negative integer before being read as unsigned.
  if (!is_non_negative_integer(count) || count->get<std::uint64_t>() != (rbe ? 1u : 0u) + proven) return false;
  auto cls = member_text(s, "outcomeClass");
  if (cls && *cls == "FULL_SUCCESS") return failed == 0 && skipped == 0 && proven == n;
  // Partial needs one failure and at least one settled effect. A CREATE whose only manuscript
  // failed still qualifies with a count of 1, while a manuscript-only UPDATE whose first effect
  // failed has a count of 0 and does not.
  if (cls && *cls == "PROVEN_PARTIAL") return failed == 1 && count->get<std::uint64_t>() >= 1 && proven + skipped + 1 == n;
  return false;
}

// Checks the form without an outcomeClass, which can express complete success only. Each requested
// manuscript needs its receipt at the same index, and the count must be the manuscripts plus the
// business effect, so two manuscripts give 3. The manuscript receipts go through the save-as
// check, not the candidate check that outcome_form uses.
bool receipt_form(const AIStandardResult& r, std::string_view authorization, const json& receipt, const json& s,
                  const json& me) {
  const std::size_t n = me.size();
  if ((r.action != "CREATE" && r.action != "UPDATE") || n > 2 || !is_object_of_size(&s, 6)) return false;
  json rest = without_settlement(receipt);
  auto owner = member_text(rest, "entityId");
  const json* rbe = member(s, "requestedBusinessEffect");
  const json* count = member(s, "settledEffectCount");
  const json* business = member(s, "businessReceipt");
  if (!member_is(s, "productAction", r.action) || !rbe || !rbe->is_boolean() || !rbe->get<bool>() ||
      !is_non_negative_integer(count) || count->get<std::uint64_t>() != n + 1 || !business ||
      !json_values_equal(*business, rest) || !owner || !is_non_blank(*owner))
    return false;
  const json* requested = member(s, "requestedManuscriptEffects");
  const json* receipts = member(s, "manuscriptReceipts");
  if (!requested || !requested->is_array() || requested->size() != n || !receipts || !receipts->is_array() ||
      receipts->size() != n)
    return false;
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < n; ++i) {
    auto effect = read_effect(me[i], seen);
    if (!effect || !(*requested)[i].is_string() || (*requested)[i].get_ref<const std::string&>() != effect->channel)
      return false;
    const json& listed = (*receipts)[i];
    const json* rc = member(listed, "receipt");
    if (!is_object_of_size(&listed, 2) || !member_is(listed, "channel", effect->channel) || !rc ||
        !check_manuscript_save_as_effect_receipt(r, authorization, *owner, effect->channel, effect->body, *rc))
      return false;
  }
  return true;
}

// Both callers pass six keys, so the size test together with the presence test admits exactly
// those keys. A value may be null or a string of up to 45000 bytes, and an empty string is
// accepted.
bool channel_entry(const json* entry, std::initializer_list<std::string_view> keys) {
  if (!is_object_of_size(entry, 6)) return false;
  return std::ranges::all_of(keys, [&](std::string_view k) {
    const json* v = member(*entry, k);
    return v && (v->is_null() || (v->is_string() && v->get_ref<const std::string&>().size() <= 45000));
  });
}

// The envelope's integer ordinal equal to `ordinal` (2.0 is not an integer).
bool envelope_ordinal_is(const json& envelope, std::int64_t ordinal) {
  const json* v = member(envelope, "originalOrdinal");
  return v && v->is_number_integer() && json_values_equal(*v, json(ordinal));
}

}  // namespace

bool is_known_effect_service(std::string_view m, std::string_view t, std::string_view o, std::string_view s) {
  if (in_rows(service_table, m, t, o, s) || in_rows(save_as_rows, m, t, o, s)) return true;
  // The aggregate service reports only updates, and only where module and entity type are the same
  // text. A manuscript row, whose type is fileRef, therefore never passes here.
  return s == aggregate_service && o == "UPDATE" && m == t;
}

// Matches the receipt with the target's module and entity type first, then applies the readback
// rule of that module. A module without a branch is refused, so a new one needs a rule here as
// well as rows in the service table.
bool correlate_record_effect(const json& receipt, const EffectClaim& claim) {
  const AIStandardResult& r = claim.result;
  const json& target = r.target;
  auto module = member_text(receipt, "module");
  auto type = member_text(receipt, "entityType");
  auto entity = member_text(receipt, "entityId");
  auto operation = member_text(receipt, "operation");
  const json* rb = member(receipt, "canonicalReadback");
  if (!module || !type || !entity || !operation || !rb || !member_is(target, "module", *module) ||
      !member_is(target, "entityType", *type))
    return false;
  // Must come before the module branches: an aggregate receipt carries an ordinary module name,
  // but its five-member readback would fail that module's own rule.
  if (member_is(receipt, "service", aggregate_service)) return aggregate_rule(receipt, *rb, r, *entity);
  auto project = member_text(target, "projectId");
  bool identity = target_identity(target, *operation, *entity);
  // A task is judged by target and operation; the contents of its readback are not compared here.
  if (*module == "task") return *operation == "CREATE" || identity;
  if (*module == "route")
    return identity && is_object_of_size(rb, 15) && member_is(*rb, "id", *entity) && text_equals(*rb, "projectId", project);
  if (*module == "review") {
    if (!identity || !member_is(*rb, "id", *entity)) return false;
    // For a created review the id is enough. An update must also show the target's project and
    // this result's id as its correlation id.
    return *operation == "CREATE" || (text_equals(*rb, "projectId", project) && member_is(*rb, "resultCorrelationId", r.id));
  }
  if (is_output_family(*module)) {
    const json* summary = member(*rb, "structuredSummary");
    const json* brief = member(*rb, "brief");
    return identity && is_object_of_size(rb, 9) && member_is(*rb, "id", *entity) &&
           text_equals(*rb, "projectId", project) && member_is(*rb, "resultId", r.id) &&
           member_is(*rb, "authorizationId", claim.authorization_id) && fingerprint_echo(*rb, r) &&
           is_bounded_text_entry(*rb, "title", 800) && brief && brief->is_string() && summary && summary->is_array() &&
           is_bounded_text_entry(*rb, "updatedAt", 80);
  }
  // Both modules store the result's id as operationId, which links the record to the result that
  // caused it. Runs then need a further check on their parent experiment.
  if (*module == "experiment" || *module == "experimentRun") {
    bool common = identity && member_is(*rb, "id", *entity) && member_is(*rb, "operationId", r.id) &&
                  member_is(*rb, "authorizationId", claim.authorization_id) && fingerprint_echo(*rb, r);
    if (!common || *module == "experiment") return common;
    // For a new run the parent comes from the claim, not from the target: either both are absent
    // or both name the same experiment.
    if (*operation == "CREATE") {
      auto parent = member_text(*rb, "experimentId");
      if (!parent) return !claim.expected_parent_experiment;
      return claim.expected_parent_experiment && *parent == *claim.expected_parent_experiment;
    }
    // Both absent, or both texts and equal: a parent of another kind (null, a number) is neither.
    const json* readback_parent = member(*rb, "experimentId");
    const json* target_parent = member(target, "parentExperimentId");
    if (!readback_parent || !target_parent) return !readback_parent && !target_parent;
    return readback_parent->is_string() && target_parent->is_string() && *readback_parent == *target_parent;
  }
  if (*module == "literature") return literature_rule(*rb, claim, *entity, *operation);
  return false;
}

// The presence of outcomeClass selects the form. Without it, a result that has no manuscript
// effects must carry no settlement at all, and a member holding JSON null still counts as one. A
// result with effects must have a settlement in the success-only form.
bool check_standard_result_parent_settlement(const AIStandardResult& r, std::string_view authorization,
                                             const json& receipt) {
  const json* s = member(receipt, "standardResultParentSettlement");
  if (s && s->is_object() && s->contains("outcomeClass")) return outcome_form(r, authorization, receipt, *s);
  const json* me = r.confirmed_payload ? member(*r.confirmed_payload, "manuscriptEffects") : nullptr;
  if (!me || !me->is_array() || me->empty()) return s == nullptr;
  return s && receipt_form(r, authorization, receipt, *s, *me);
}

// The state consists of exactly these two groups. A key must be present even when it has no
// content, in which case it holds null.
bool check_literature_structured_state(const json& readback) {
  const json* state = member(readback, "structuredState");
  return is_object_of_size(state, 2) &&
         channel_entry(member(*state, "literature_outline"),
                       {"research_problem", "application_object", "method_overview", "main_conclusion", "limitations",
                        "other"}) &&
         channel_entry(member(*state, "dedicated_notes"), {"summary", "project_relevance", "related_objects",
                                                           "reusable_methods", "comparable_conclusions", "other"});
}

// Gives the reference a child uses to name its parent, or nothing if the envelope is absent or
// does not fit. The envelope's ordinal must equal the child's own, so an envelope copied from a
// result at another position is not accepted.
std::optional<std::string> parent_proposal_reference(const AIStandardResult& child) {
  const json* envelope = member(child.original_payload, "_vorlix");
  if (!envelope || !envelope->is_object() || !member_is(*envelope, "protocol", proposal_protocol) ||
      !envelope_ordinal_is(*envelope, child.ordinal) || !is_bounded_text_entry(*envelope, "parentProposalRef", 200))
    return std::nullopt;
  return std::string(*member_text(*envelope, "parentProposalRef"));
}

// Tests one possible parent; choosing among several matches is left to the caller. The parent must
// come from the same batch and parse attempt and have a lower ordinal, so a reference cannot point
// forward or at the child itself. A child at ordinal 3 with parentProposalRef "p1" fits a
// confirmed experiment CREATE at ordinal 1 whose proposalRef is "p1".
bool is_parent_proposal_candidate(const AIStandardResult& child, std::optional<std::string_view> child_project,
                                  std::string_view reference, const AIStandardResult& x) {
  const json* envelope = member(x.original_payload, "_vorlix");
  return x.id != child.id && x.batch_id == child.batch_id && x.parse_call_attempt_id == child.parse_call_attempt_id &&
         x.ordinal < child.ordinal && x.category == "DATA_OPERATION" && x.action == "CREATE" &&
         x.disposition == "CONFIRMED" && member_is(x.target, "module", "experiment") &&
         member_is(x.target, "entityType", "experiment") && optional_text_match(x.target, "projectId", child_project) &&
         envelope && envelope->is_object() && member_is(*envelope, "protocol", proposal_protocol) &&
         envelope_ordinal_is(*envelope, x.ordinal) && member_is(*envelope, "proposalRef", reference);
}

// Takes the experiment id from the parent's receipt once that receipt is shown to come from
// experimentService.createExperiment, with a readback that names the same id, the child's project
// and the parent result as its operation. An empty result therefore covers both a parent not yet
// executed and a receipt that does not fit.
std::optional<std::string> created_parent_experiment(const AIStandardResult& parent,
                                                     std::optional<std::string_view> child_project) {
  if (!parent.effect_receipt) return std::nullopt;
  const json& receipt = *parent.effect_receipt;
  const json* rb = member(receipt, "canonicalReadback");
  auto entity = member_text(receipt, "entityId");
  if (!member_is(receipt, "module", "experiment") || !member_is(receipt, "entityType", "experiment") ||
      !member_is(receipt, "operation", "CREATE") || !member_is(receipt, "service", "experimentService.createExperiment") ||
      !is_bounded_text_entry(receipt, "entityId", 200) || !rb || !rb->is_object() || !member_is(*rb, "id", *entity) ||
      !optional_text_match(*rb, "projectId", child_project) || !member_is(*rb, "operationId", parent.id))
    return std::nullopt;
  return std::string(*entity);
}

}  // namespace db::ai

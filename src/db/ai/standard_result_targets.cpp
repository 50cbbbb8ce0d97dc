/*
 * Decides whether a proposed standard result has a target of an exact canonical shape and whether
 * the recorded source and context support that target. For the shape, the module, action and
 * validation issues select one or two forms, each form leads to a row of a rule table, and the row
 * fixes both the extra keys and the total number of keys. The remaining checks compare the target
 * with the quick analysis target, the user's selection, earlier proposals of the batch and the
 * context references of the parse attempt. They are independent of one another and return a plain
 * yes or no, while the shape check returns an error. The rule table is the one piece of shared
 * state; it is built on first use and not changed afterwards.
 */
#include "db/ai/standard_result_targets.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "db/ai/standard_result_terms.h"

namespace db::ai {
namespace {

using nlohmann::json;

// One key a canonical target adds to its base keys, with the value it must hold.
enum class Key {
  channel_text,          // manuscriptChannel: required text of at most 200 bytes
  channel_any,           // manuscriptChannel: present, any value
  channel_primary,       // manuscriptChannel: "primary"
  channel_literature,    // manuscriptChannel: "dedicated_notes" or "literature_outline"
  primary_project,       // primaryProjectId: null or the target's project
  primary_project_null,  // primaryProjectId: null
  expected_updated_at,   // expectedUpdatedAt: required text of at most 80 bytes
  parent_id,             // parentExperimentId: required text of at most 200 bytes
  parent_label,          // parentExperimentLabel: required text of at most 300 bytes
  project_label,         // projectLabel: required text of at most 300 bytes
};

// The keys of a row must name different members, because the key count adds one for each. Two
// rules for manuscriptChannel in one row would count that single member twice.
struct TargetRule {
  std::string_view module, action;
  TargetForm form;
  std::vector<Key> keys;  // besides module, entityType, projectId and (except CREATE) entityId
};

constexpr std::string_view create = "CREATE", update = "UPDATE", delete_suggestion = "DELETE_SUGGESTION",
                           new_manuscript = "NEW_MANUSCRIPT";

// Gives each module its one permitted entity type; route with routeNode is the only pair whose
// names differ. A module missing here is refused before the rule table is consulted.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> entity_types = {{
    {"task", "task"},
    {"route", "routeNode"},
    {"review", "review"},
    {"finding", "finding"},
    {"outputGap", "outputGap"},
    {"resultItem", "resultItem"},
    {"researchOutput", "researchOutput"},
    {"outputCandidate", "outputCandidate"},
    {"experiment", "experiment"},
    {"experimentRun", "experimentRun"},
    {"literature", "literature"},
}};

// These modules share their target rows, the requirement of a quick analysis target for a new
// manuscript and the context check for updates and deletions. Adding a module here brings it under
// all three.
constexpr std::array<std::string_view, 5> output_modules = {"finding", "outputGap", "resultItem", "researchOutput",
                                                            "outputCandidate"};

bool is_output_module(std::string_view module) { return std::ranges::find(output_modules, module) != output_modules.end(); }

// The canonical target rule: one row per module, action and form. A missing row refuses.
const std::vector<TargetRule>& target_rules() {
  // The vector is filled once, in a function-local static, and then stays constant. That keeps the
  // row pointers handed out by find_rule valid for the rest of the program.
  static const std::vector<TargetRule> rules = [] {
    std::vector<TargetRule> r;
    // Adds three rows without extra keys, and a manuscript row if a channel rule is given. Without
    // that rule no manuscript row is added, so a NEW_MANUSCRIPT for a route finds no row and is
    // refused.
    auto plain_rows = [&](std::string_view module, std::optional<Key> manuscript) {
      for (auto action : {create, update, delete_suggestion}) r.push_back({module, action, TargetForm::plain, {}});
      if (manuscript) r.push_back({module, new_manuscript, TargetForm::plain, {*manuscript}});
    };
    // A task manuscript has no channel key, which plain_rows cannot express, so its row is added
    // by hand. Its target has exactly four keys: module, entityType, projectId and entityId.
    r.push_back({"task", new_manuscript, TargetForm::plain, {}});
    plain_rows("task", std::nullopt);
    plain_rows("route", std::nullopt);
    plain_rows("review", Key::channel_text);
    for (auto m : output_modules) plain_rows(m, Key::channel_primary);
    plain_rows("experiment", Key::channel_primary);

    // The quick form has manuscript rows only, since forms_of chooses it for no other action.
    r.push_back({"literature", new_manuscript, TargetForm::quick, {Key::channel_literature}});
    for (auto action : {create, update, delete_suggestion}) r.push_back({"literature", action, TargetForm::issue, {}});
    // In the issue form the channel must be present but may hold any value, whereas the quick and
    // full forms insist on one of the two literature channels.
    r.push_back({"literature", new_manuscript, TargetForm::issue, {Key::channel_any}});
    // A new literature entry must state its primary project explicitly as null; leaving the key
    // out is refused.
    r.push_back({"literature", create, TargetForm::full, {Key::primary_project_null}});
    r.push_back({"literature", update, TargetForm::full, {Key::primary_project, Key::expected_updated_at}});
    r.push_back({"literature", delete_suggestion, TargetForm::full, {Key::primary_project}});
    r.push_back({"literature", new_manuscript, TargetForm::full, {Key::primary_project, Key::channel_literature}});

    const std::vector<Key> parent = {Key::parent_id, Key::parent_label, Key::project_label};
    // Takes the key list by value, so the shared parent list stays at three keys for the rows that
    // follow.
    auto with = [&](std::vector<Key> keys, Key extra) {
      keys.push_back(extra);
      return keys;
    };
    r.push_back({"experimentRun", new_manuscript, TargetForm::quick, {Key::channel_primary}});
    // With validation issues a run target carries the base keys alone, even for a manuscript,
    // which then has no channel.
    for (auto action : {create, update, delete_suggestion, new_manuscript})
      r.push_back({"experimentRun", action, TargetForm::issue, {}});
    r.push_back({"experimentRun", create, TargetForm::full, parent});
    // The update row reaches the largest size in the table: three base keys, entityId, three
    // parent keys and expectedUpdatedAt make eight.
    r.push_back({"experimentRun", update, TargetForm::full, with(parent, Key::expected_updated_at)});
    r.push_back({"experimentRun", delete_suggestion, TargetForm::full, parent});
    r.push_back({"experimentRun", new_manuscript, TargetForm::full, with(parent, Key::channel_primary)});
    return r;
  }();
  return rules;
}

// A null result means that the combination of module, action and form is not permitted. apply_rule
// turns it into a refusal and canonical_target_key_count into an empty optional.
const TargetRule* find_rule(std::string_view module, std::string_view action, TargetForm form) {
  for (const auto& rule : target_rules())
    if (rule.module == module && rule.action == action && rule.form == form) return &rule;
  return nullptr;
}

AiError canonical_target_error() {
  return ai_durable_error("AI_STANDARD_RESULT_INVALID",
                          "Standard Results must use an exact canonical Route, Task, Finding, Review, Experiment, "
                          "ExperimentRun, Literature, or Outputs target");
}

// A required text of at most `limit` bytes: absent or blank is the required-key error.
AiResult<void> required_bounded(const json& target, std::string_view key, std::size_t limit) {
  auto t = require_standard_result_text(target, key);
  if (!t) return std::unexpected(t.error());
  if (t->size() > limit) return std::unexpected(canonical_target_error());
  return {};
}

// Checks presence and value of one extra key. A bounded text that is missing or blank gives the
// required-text error; the other failures give the general canonical target error.
AiResult<void> check_key(const json& target, Key key, std::string_view project_id) {
  auto refuse_unless = [](bool ok) -> AiResult<void> {
    if (ok) return {};
    return std::unexpected(canonical_target_error());
  };
  const json* primary = member(target, "primaryProjectId");
  switch (key) {
    case Key::channel_text: return required_bounded(target, "manuscriptChannel", 200);
    case Key::channel_any: return refuse_unless(has_member(target, "manuscriptChannel"));
    case Key::channel_primary: return refuse_unless(member_is(target, "manuscriptChannel", "primary"));
    case Key::channel_literature:
      return refuse_unless(member_is(target, "manuscriptChannel", "dedicated_notes") ||
                           member_is(target, "manuscriptChannel", "literature_outline"));
    // An absent key and a JSON null are different here: absence leaves the pointer null and is
    // refused, a stored null is accepted. Any other value must be the target's own project.
    case Key::primary_project:
      return refuse_unless(primary && (primary->is_null() || matches_target_project(project_id, primary)));
    case Key::primary_project_null: return refuse_unless(primary && primary->is_null());
    case Key::expected_updated_at: return required_bounded(target, "expectedUpdatedAt", 80);
    case Key::parent_id: return required_bounded(target, "parentExperimentId", 200);
    case Key::parent_label: return required_bounded(target, "parentExperimentLabel", 300);
    case Key::project_label: return required_bounded(target, "projectLabel", 300);
  }
  // Reached only for a value outside the enumeration, since the switch returns for each named key.
  // Such a value is refused.
  return std::unexpected(canonical_target_error());
}

// Expects the base keys to have been checked by the caller; otherwise the count could be met by an
// unknown key in place of a missing one. A task CREATE must have three keys, so a target that also
// carries entityId has four and is refused.
AiResult<void> apply_rule(const TargetRule* rule, const json& target, std::string_view project_id) {
  if (!rule) return std::unexpected(canonical_target_error());
  for (Key key : rule->keys)
    if (auto r = check_key(target, key, project_id); !r) return r;
  // Every key of the rule is present, so the count makes the key set exact.
  if (target.size() != *canonical_target_key_count(rule->module, rule->action, rule->form))
    return std::unexpected(canonical_target_error());
  return {};
}

bool has_any(const json& o, std::initializer_list<std::string_view> keys) {
  return std::ranges::any_of(keys, [&](std::string_view k) { return has_member(o, k); });
}

// The forms to try in order; the last one's verdict stands.
std::vector<TargetForm> forms_of(const NewAIStandardResultInput& r, std::string_view module) {
  // Modules other than these two have one form, so validation issues do not loosen what their
  // targets must contain.
  if (module != "literature" && module != "experimentRun") return {TargetForm::plain};
  const json* quick = member(r.source, "quickAnalysisTarget");
  // The quick form stands alone: if its row refuses the target, no other form is tried.
  if (r.action == new_manuscript && quick && quick->is_object()) return {TargetForm::quick};
  bool issues = r.validation_issues.is_array() && !r.validation_issues.empty();
  // One key of the full form is enough to demand all of it, even when there are validation issues.
  // A run target with issues that has projectLabel but no parentExperimentId is thus judged by the
  // full form and refused.
  bool full_keys = module == "literature"
                       ? has_any(r.target, {"primaryProjectId", "expectedUpdatedAt"})
                       : has_any(r.target, {"parentExperimentId", "parentExperimentLabel", "projectLabel",
                                            "expectedUpdatedAt"});
  // A literature target that fails the issue form is judged by the full form; a run's issue form
  // has the last word (the full form would refuse it for its missing parent keys anyway).
  if (issues && !full_keys)
    return module == "literature" ? std::vector{TargetForm::issue, TargetForm::full} : std::vector{TargetForm::issue};
  return {TargetForm::full};
}

// An empty array passes, so a caller that needs at least one entry has to test for that itself.
bool is_text_array_of_bounded(const json& array) {
  return array.is_array() && std::ranges::all_of(array, [](const json& e) { return is_bounded_text(&e, 200); });
}

bool contains_text(const json& array, std::string_view text) {
  return array.is_array() &&
         std::ranges::any_of(array, [&](const json& e) { return e.is_string() && e.get_ref<const std::string&>() == text; });
}

// For actions on an existing experiment, which must be among the selected ones. Other selected
// experiments do no harm.
bool check_experiment_selection(const NewAIStandardResultInput& r, const json& selected) {
  auto entity = member_text(r.target, "entityId");
  return selected.is_array() && !selected.empty() && is_text_array_of_bounded(selected) && entity &&
         contains_text(selected, *entity);
}

// Lets a new run rely on an experiment that is only proposed, earlier in the same batch. The
// envelope's ordinal must equal the ordinal of the result itself, so an envelope copied from
// another proposal does not fit.
bool envelope_names_batch_parent(const NewAIStandardResultBatchInput& batch, std::size_t index) {
  const NewAIStandardResultInput& r = batch.results[index];
  const json* envelope = member(r.original_payload, "_vorlix");
  if (!envelope || !envelope->is_object()) return false;
  const json* ordinal = member(*envelope, "originalOrdinal");
  auto parent_ref = member_text(*envelope, "parentProposalRef");
  auto project = member_text(r.target, "projectId");
  // The order of the conditions matters: the ordinal, the parent reference and the project are
  // each tested before they are dereferenced.
  return member_is(*envelope, "protocol", "vorlix-standard-result-proposal-v1") &&
         is_bounded_text_entry(*envelope, "proposalRef", 200) && is_non_negative_integer(ordinal) &&
         json_values_equal(*ordinal, json(r.ordinal)) && parent_ref && project &&
         find_batch_local_parent(batch, index, *project, *parent_ref);
}

// Checks the selected runs against their recorded parent relations. A CREATE must name the one
// parent that the selection implies; other actions must name a selected run together with its
// recorded parent.
bool check_experiment_run_selection(const NewAIStandardResultInput& r, const json& source, const json& run_ids) {
  const json& target = r.target;
  auto project = member_text(target, "projectId");
  const json* relations = member(source, "experimentRunParentRelations");
  // Besides the sizes, this makes sure that each run id is a text. The get_ref in the loop below
  // would throw on any other JSON type.
  if (!is_text_array_of_bounded(run_ids) || !project || !relations || !relations->is_array() ||
      relations->size() != run_ids.size())
    return false;
  for (const json& run : run_ids) {
    const auto& id = run.get_ref<const std::string&>();
    bool found = std::ranges::any_of(*relations, [&](const json& rel) {
      return member_is(rel, "runId", id) && is_bounded_text_entry(rel, "parentExperimentId", 200) &&
             member_is(rel, "projectId", *project) && is_non_negative_integer(member(rel, "selectionOrder"));
    });
    if (!found) return false;
  }
  if (r.action == create) {
    const json* experiments = member(source, "selectedExperimentIds");
    if (!experiments || !is_text_array_of_bounded(*experiments)) return false;
    // A repeated experiment id refuses the selection instead of being folded into one, so
    // ["e1","e1"] does not count as a single experiment.
    std::set<std::string> seen;
    for (const json& e : *experiments)
      if (!seen.insert(e.get<std::string>()).second) return false;
    // A set, because several runs may share a parent and the question is how many different
    // parents there are.
    std::set<std::string> parents;
    for (const json& rel : *relations) {
      auto p = member_text(rel, "parentExperimentId");
      if (!p) return false;
      parents.emplace(*p);
    }
    // One selected experiment decides the parent, whatever the relations say. With none selected,
    // relations that all name "e7" give "e7", while "e7" and "e8" together are refused, as are two
    // selected experiments.
    std::string parent;
    if (experiments->size() == 1) parent = (*experiments)[0].get<std::string>();
    else if (experiments->empty() && parents.size() == 1) parent = *parents.begin();
    else return false;
    return member_is(target, "parentExperimentId", parent);
  }
  auto entity = member_text(target, "entityId");
  if (!entity || !contains_text(run_ids, *entity)) return false;
  // The parent must come from a relation of the target's own run; the parent of another selected
  // run does not count.
  return std::ranges::any_of(*relations, [&](const json& rel) {
    return member_is(rel, "runId", *entity) && both_absent_or_equal(rel, "parentExperimentId", target, "parentExperimentId");
  });
}

// Walks the selected ids and the association tuples in step, so the tuple at position i must
// describe the id at position i. One unfit entry refuses the whole selection, even if the target
// is a different entry.
bool check_literature_selection(const NewAIStandardResultInput& r, const json& source, const json& ids) {
  const json& target = r.target;
  const json* tuples = member(source, "literatureAssociationTuples");
  auto project = member_text(target, "projectId");
  if (!tuples || !tuples->is_array() || !ids.is_array() || tuples->size() != ids.size() || !project) return false;
  const json* quick = member(source, "quickAnalysisTarget");
  bool quick_object = quick && quick->is_object();
  auto entity = member_text(target, "entityId");
  // Both ids and selection orders must be unique. Gaps are allowed: orders 0 and 5 pass, 3 and 3
  // do not.
  std::set<std::string> seen_ids;
  std::set<std::uint64_t> seen_orders;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const json& id = ids[i];
    const json& tuple = (*tuples)[i];
    if (!is_bounded_text(&id, 200) || !seen_ids.insert(id.get<std::string>()).second || !tuple.is_object()) return false;
    const auto& id_text = id.get_ref<const std::string&>();
    const json* canonical = member(tuple, "canonicalProjectId");
    // Two associations are accepted: no project at all, with an explicit null, or the target's own
    // project. Each must carry its matching eligibility value, so literature assigned to another
    // project is refused.
    bool association =
        (member_is(tuple, "projectAssociationKind", "projectless") && canonical && canonical->is_null() &&
         member_is(tuple, "conversationProjectEligibilityDisposition", "allowed_global_projectless")) ||
        (member_is(tuple, "projectAssociationKind", "assigned") && member_is(tuple, "canonicalProjectId", *project) &&
         member_is(tuple, "conversationProjectEligibilityDisposition", "allowed_same_project"));
    // The number is converted only after the test for a non-negative integer, and the conversion
    // must stay behind it in the condition.
    const json* order = member(tuple, "selectionOrder");
    if (!association || !member_is(tuple, "literatureId", id_text) ||
        !member_is(tuple, "lifecycleEligibility", "eligible") || !is_non_negative_integer(order) ||
        !seen_orders.insert(order->get<std::uint64_t>()).second ||
        !is_bounded_text_entry(tuple, "normalizedProjectionFingerprint", 200))
      return false;
    // Concerns only the tuple of the literature the target names. It is skipped with a quick
    // analysis target, because the quick form of the target has no primaryProjectId to compare.
    if (r.action != create && !quick_object && entity && *entity == id_text &&
        !both_absent_or_equal(tuple, "canonicalProjectId", target, "primaryProjectId"))
      return false;
  }
  // The overall verdict recorded in the source must agree as well; tuples that pass one by one are
  // not enough.
  if (!member_is(source, "literatureSelectionAggregateEligibility", "ALLOWED")) return false;
  // A CREATE names no entity, so it needs no entry of its own here and even passes with an empty
  // selection. The other actions must name one of the selected ids.
  return r.action == create || (entity && contains_text(ids, *entity));
}

// A reference counts as primary only if it was included in the context and is marked as verified;
// the role alone does not suffice.
bool is_primary_ref(const json& ref, std::string_view module, std::string_view entity_type) {
  return member_is(ref, "contextDisposition", "included") && member_is(ref, "contextRole", "primary") &&
         member_is(ref, "module", module) && member_is(ref, "entityType", entity_type) &&
         member_is_bool(ref, "isVerified", true);
}

// Requires that the parse attempt saw exactly the route node and project that the target names,
// and that its discussion reference agrees with the source on mode and fingerprints.
bool check_route_context(const AICallAttempt& attempt, const NewAIStandardResultInput& r) {
  const json& target = r.target;
  if (!member_is(target, "entityType", "routeNode") || !is_bounded_text_entry(target, "entityId", 200) ||
      !is_bounded_text_entry(target, "projectId", 200))
    return false;
  const std::string& entity = target["entityId"].get_ref<const std::string&>();
  const std::string& project = target["projectId"].get_ref<const std::string&>();
  // The selection must be this one node and nothing else, unlike the experiment check, where
  // further ids may be selected.
  if (!is_single_text_array(entity, member(r.source, "selectedRouteIds"))) return false;
  const json& refs = attempt.context_source_refs;
  if (!refs.is_array()) return false;
  // Primary and discussion references are counted one by one, projects by their distinct ids. Two
  // scope references to the same project still count as one, but two primary references to the
  // same node refuse the target.
  std::vector<const json*> primary, discussion;
  std::set<std::string> projects;
  for (const json& ref : refs) {
    if (is_primary_ref(ref, "route", "routeNode")) primary.push_back(&ref);
    if (member_is(ref, "contextDisposition", "included") && member_is(ref, "contextRole", "scope") &&
        member_is(ref, "module", "project") && member_is(ref, "entityType", "project") &&
        is_bounded_text_entry(ref, "entityId", 200))
      projects.insert(ref["entityId"].get<std::string>());
    if (member_is(ref, "module", "ai") && member_is(ref, "entityType", "system") &&
        member_is(ref, "field", "relevantEffectiveDiscussion"))
      discussion.push_back(&ref);
  }
  if (primary.size() != 1 || !member_is(*primary[0], "entityId", entity)) return false;
  if (projects.size() != 1 || *projects.begin() != project) return false;
  if (discussion.size() != 1) return false;
  // This reference ties the target to the discussion that was parsed. If the context or discussion
  // fingerprint in the source differs from it, the target is refused.
  const json& d = *discussion[0];
  return member_is(d, "parseProjectId", project) && is_single_text_array(entity, member(d, "parseRouteIds")) &&
         texts_agree(d, "parseContextMode", r.source, "contextMode") &&
         texts_agree(d, "parseContextReviewFingerprint", r.source, "contextReviewFingerprint") &&
         texts_agree(d, "parseDiscussionFingerprint", r.source, "discussionFingerprint");
}

// Collects distinct entity ids, so several verified references to the same output are accepted.
// References to two different outputs leave it open which one was meant and are refused.
bool check_output_context(const AICallAttempt& attempt, const NewAIStandardResultInput& r) {
  auto entity = member_text(r.target, "entityId");
  auto module = member_text(r.target, "module");
  const json& refs = attempt.context_source_refs;
  if (!entity || !module || !refs.is_array()) return false;
  // Context references use other module names than targets: a researchOutput is looked up under
  // "output", the other four under "outputConversion". The entity type keeps the target's module
  // name.
  std::string_view ref_module = *module == "researchOutput" ? "output" : "outputConversion";
  std::set<std::string> ids;
  for (const json& ref : refs)
    if (is_primary_ref(ref, ref_module, *module) && is_bounded_text_entry(ref, "entityId", 200))
      ids.insert(ref["entityId"].get<std::string>());
  return ids.size() == 1 && *ids.begin() == *entity;
}

}  // namespace

// Adds the three base keys, entityId unless the action is CREATE, and the extra keys of the row. A
// literature UPDATE in full form gives 3 + 1 + 2 = 6. An empty result means that there is no such
// row.
std::optional<std::size_t> canonical_target_key_count(std::string_view module, std::string_view action,
                                                      TargetForm form) {
  const TargetRule* rule = find_rule(module, action, form);
  if (!rule) return std::nullopt;
  return 3 + (action == create ? 0 : 1) + rule->keys.size();
}

// Missing base texts are reported first, each with its own error, then a wrong module or entity
// type, then the verdict of the forms. Callers can rely on the base texts being present once this
// succeeds.
AiResult<void> check_standard_result_target(const NewAIStandardResultInput& r) {
  const json& target = r.target;
  auto module = require_standard_result_text(target, "module");
  if (!module) return std::unexpected(module.error());
  auto entity_type = require_standard_result_text(target, "entityType");
  if (!entity_type) return std::unexpected(entity_type.error());
  auto project = require_standard_result_text(target, "projectId");
  if (!project) return std::unexpected(project.error());
  bool entity_fits = true;
  // An entityId that is too long is only noted here and refused below with the general target
  // error. For a CREATE the key is not looked at; the key count excludes it.
  if (r.action != create) {
    auto entity = require_standard_result_text(target, "entityId");
    if (!entity) return std::unexpected(entity.error());
    entity_fits = entity->size() <= 200;
  }
  auto type = std::ranges::find(entity_types, *module, &std::pair<std::string_view, std::string_view>::first);
  if (type == entity_types.end() || type->second != *entity_type || !entity_fits)
    return std::unexpected(canonical_target_error());
  // Starts as a refusal and is overwritten by each form tried, so the first form that accepts ends
  // the loop.
  AiResult<void> verdict = std::unexpected(canonical_target_error());
  for (TargetForm form : forms_of(r, *module)) {
    verdict = apply_rule(find_rule(*module, r.action, form), target, *project);
    if (verdict) break;
  }
  if (!verdict) return verdict;
  // The length of the project id is tested last, so a missing key of the rule is reported before
  // an oversized project.
  if (project->size() > 200) return std::unexpected(canonical_target_error());
  return {};
}

// Checks that the quick analysis target in the source speaks of the same owner, channel and
// project as the target itself.
bool check_source_quick_analysis_target(const NewAIStandardResultInput& r) {
  auto module = member_text(r.target, "module");
  // A new manuscript for an output module must have this object. Elsewhere it is optional, but
  // once the key is there it must pass in full, so a null value is refused too.
  bool applies = (r.action == new_manuscript && module && is_output_module(*module)) ||
                 has_member(r.source, "quickAnalysisTarget");
  if (!applies) return true;
  const json* quick = member(r.source, "quickAnalysisTarget");
  // Seven is the number of members checked below together with ownerType, which leaves no room for
  // an unknown one.
  if (!is_object_of_size(quick, 7) || !module || !member_is(*quick, "ownerType", *module)) return false;
  auto project = member_text(r.target, "projectId");
  auto channel = member_text(*quick, "channel");
  return optional_text_match(*quick, "ownerId", member_text(r.target, "entityId")) &&
         optional_text_match(*quick, "channel", member_text(r.target, "manuscriptChannel")) && project &&
         member_is(*quick, "projectOrScopeId", *project) && is_bounded_text_entry(*quick, "sourceFileRefId", 200) &&
         is_bounded_text_entry(*quick, "sourceDirectoryFileRefId", 200) &&
         is_bounded_text_entry(*quick, "whitelistFingerprint", 200) &&
         is_supported_manuscript_owner_channel(*module, channel);
}

// Needs the whole batch, not just the result, because a new run may depend on an experiment
// proposed before it. Modules without a case here have no selection rule in this function and
// pass.
bool check_target_selection(const NewAIStandardResultBatchInput& batch, std::size_t index) {
  const NewAIStandardResultInput& r = batch.results[index];
  auto module = member_text(r.target, "module");
  if (!module) return false;
  const json& source = r.source;
  if (*module == "experiment") {
    // A new experiment has no entity that could have been selected, so there is nothing to
    // compare.
    if (r.action == create) return true;
    const json* selected = member(source, "selectedExperimentIds");
    return selected && check_experiment_selection(r, *selected);
  }
  if (*module == "experimentRun") {
    // A new run can prove its parent in two ways. If the envelope does not lead to an experiment
    // in the batch, the recorded run selection is still tried.
    if (r.action == create && envelope_names_batch_parent(batch, index)) return true;
    const json* runs = member(source, "selectedExperimentRunIds");
    return runs && runs->is_array() && check_experiment_run_selection(r, source, *runs);
  }
  if (*module == "literature") {
    const json* selected = member(source, "selectedLiteratureIds");
    return selected && selected->is_array() && check_literature_selection(r, source, *selected);
  }
  return true;
}

// Applies to changes and deletions of existing route nodes and outputs. CREATE and NEW_MANUSCRIPT
// pass without a look at the context.
bool check_parse_context(const AICallAttempt& attempt, const NewAIStandardResultInput& r) {
  if (r.action != update && r.action != delete_suggestion) return true;
  auto module = member_text(r.target, "module");
  if (!module) return false;
  if (*module == "route") return check_route_context(attempt, r);
  if (is_output_module(*module)) return check_output_context(attempt, r);
  return true;
}

// The text test must come first, since get_ref throws on a value that is not a string.
bool matches_target_project(std::string_view project_id, const json* value) {
  return is_bounded_text(value, 200) && value->get_ref<const std::string&>() == project_id;
}

// Exactly one element is required, so a list that repeats the same text twice is refused.
bool is_single_text_array(std::string_view text, const json* array) {
  return array && array->is_array() && array->size() == 1 && (*array)[0].is_string() &&
         (*array)[0].get_ref<const std::string&>() == text;
}

// Searches only the proposals before the given index: a result at index 2 can refer to 0 and 1,
// the first one to none. A proposal can therefore be neither its own parent nor the child of a
// later one.
bool find_batch_local_parent(const NewAIStandardResultBatchInput& batch, std::size_t index,
                             std::string_view project_id, std::string_view parent_ref) {
  if (!is_non_blank(parent_ref) || parent_ref.size() > 200) return false;
  for (std::size_t i = 0; i < index && i < batch.results.size(); ++i) {
    const NewAIStandardResultInput& p = batch.results[i];
    const json* envelope = member(p.original_payload, "_vorlix");
    // The reference alone is not enough: the earlier proposal must create an experiment in the
    // same project as a data operation. A proposal that misses one of these points is passed over
    // and the search goes on.
    if (p.category == "DATA_OPERATION" && p.action == create && member_is(p.target, "module", "experiment") &&
        member_is(p.target, "entityType", "experiment") && member_is(p.target, "projectId", project_id) && envelope &&
        member_is(*envelope, "proposalRef", parent_ref))
      return true;
  }
  return false;
}

}  // namespace db::ai

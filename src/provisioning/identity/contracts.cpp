/*
 * Decides which ordered provisioning steps belong to an owner, scope and channel, and packs them
 * with derived ids into a descriptor. The scope picks one contract id and its step list, the
 * caller's expected id must match that choice, and the filled descriptor is checked as a whole
 * before it is handed out. The builders of the step lists also supply the reference order for that
 * check. Nothing is kept between calls; a scope or id that does not fit comes back as a refusal
 * value.
 */
#include "provisioning/identity/contracts.h"

#include <algorithm>
#include <set>

namespace provisioning::identity {
namespace {

using SS = StepScope;
using SK = StepKind;

std::vector<ContractStep> managed_primary_list() {
  return {{SS::primary, SK::ensure_directory},           {SS::primary, SK::ensure_manuscript},
          {SS::primary, SK::register_folder_fileref},    {SS::primary, SK::register_manuscript_fileref},
          {SS::primary, SK::establish_binding},          {SS::primary, SK::converge_default_current},
          {SS::primary, SK::converge_owner_metadata}};
}

// Every channel but literature_outline maps to dedicated_notes, primary included, so callers must
// rule out primary first.
StepScope channel_step_scope(ManuscriptChannel c) {
  return c == ManuscriptChannel::literature_outline ? SS::literature_outline : SS::dedicated_notes;
}

std::vector<ContractStep> channel_list(StepScope s) {
  return {{s, SK::ensure_manuscript}, {s, SK::register_manuscript_fileref}, {s, SK::establish_binding},
          {s, SK::converge_default_current}};
}

// Eleven steps: two for the shared folder, four for each of the two channels, and the owner
// metadata last, once both manuscripts have been dealt with.
std::vector<ContractStep> aggregate_list() {
  std::vector<ContractStep> steps = {{SS::literature_aggregate, SK::ensure_directory},
                                     {SS::literature_aggregate, SK::register_folder_fileref}};
  for (StepScope s : {SS::literature_outline, SS::dedicated_notes}) {
    auto part = channel_list(s);
    steps.insert(steps.end(), part.begin(), part.end());
  }
  steps.push_back({SS::literature_aggregate, SK::converge_owner_metadata});
  return steps;
}

// Literature without a channel must have the aggregate scope; with one it must have a channel or
// child scope, and the channel may not be primary. Other owners need the primary channel: an empty
// optional compares unequal to it, so a missing channel is rejected too.
bool scope_shape_valid(OwnerType owner, ScopeKind kind, std::optional<ManuscriptChannel> channel) {
  if (owner == OwnerType::literature) {
    if (!channel) return kind == ScopeKind::literature_aggregate;
    if (*channel == ManuscriptChannel::primary) return false;
    return kind == ScopeKind::channel || kind == ScopeKind::literature_child;
  }
  return channel == ManuscriptChannel::primary && kind == ScopeKind::channel;
}

// `steps` occur in `reference` in the same relative order.
bool in_relative_order(const std::vector<ContractStep>& steps, const std::vector<ContractStep>& reference) {
  auto from = reference.begin();
  for (const auto& step : steps) {
    // The search resumes just past the last match, so steps may be left out but not repeated or
    // moved back. Against the reference A, B, C the list A, C passes, while C, A fails because
    // nothing is left after C. An empty list passes.
    from = std::find(from, reference.end(), step);
    if (from == reference.end()) return false;
    ++from;
  }
  return true;
}

bool check_contract_step_order(const std::vector<ContractStep>& steps, PlanTemplateKind tk, ScopeKind kind,
                               std::optional<ManuscriptChannel> channel) {
  // Outside the aggregate one reference list settles the order. A template that does not fit the
  // scope or channel has no reference, and that counts as a failed check.
  if (!(tk == PlanTemplateKind::literature_aggregate && kind == ScopeKind::literature_aggregate)) {
    auto reference = provisioning_contract_steps(tk, kind, channel);
    return reference && in_relative_order(steps, *reference);
  }
  if (channel) return false;
  // The two channels may interleave, so no single reference list fits: steps are split by scope
  // and each part is compared with its own order. The loop itself checks only what crosses scopes:
  // folder steps come before the first channel step, and no channel step follows the owner
  // metadata.
  std::vector<ContractStep> aggregate, outline, notes;
  bool channel_seen = false, closed = false;
  for (const auto& step : steps) {
    // An aggregate step after the metadata gets past this test, but the comparison at the end
    // rejects it, since metadata is last in that reference.
    if (closed && step.scope != SS::literature_aggregate) return false;
    switch (step.scope) {
      case SS::primary:
        return false;
      case SS::literature_aggregate:
        if ((step.kind == SK::ensure_directory || step.kind == SK::register_folder_fileref) && channel_seen)
          return false;
        if (step.kind == SK::converge_owner_metadata) closed = true;
        aggregate.push_back(step);
        break;
      case SS::literature_outline:
        channel_seen = true;
        outline.push_back(step);
        break;
      case SS::dedicated_notes:
        channel_seen = true;
        notes.push_back(step);
        break;
    }
  }
  return in_relative_order(aggregate, {{SS::literature_aggregate, SK::ensure_directory},
                                       {SS::literature_aggregate, SK::register_folder_fileref},
                                       {SS::literature_aggregate, SK::converge_owner_metadata}}) &&
         in_relative_order(outline, channel_list(SS::literature_outline)) &&
         in_relative_order(notes, channel_list(SS::dedicated_notes));
}

bool step_set_valid(const std::vector<ContractStep>& steps) {
  if (steps.empty() || steps.size() > 32) return false;
  // Scope and kind together identify a step, so ensure_manuscript may occur once for each channel
  // but not twice in one.
  std::set<std::pair<int, int>> seen;
  for (const auto& s : steps)
    if (!seen.insert({static_cast<int>(s.scope), static_cast<int>(s.kind)}).second) return false;
  return true;
}

// Ties the template to the owner and scope it was chosen for. The primary channel of
// non-literature owners is not tested here because scope_shape_valid has already required it.
bool flags_agree(const ProvisioningContractDescriptor& d) {
  switch (d.scope_kind) {
    case ScopeKind::channel:
      switch (d.owner_type) {
        case OwnerType::experiment:
          return d.plan_template_kind == PlanTemplateKind::experiment_primary;
        case OwnerType::experiment_run:
          return d.plan_template_kind == PlanTemplateKind::experiment_run_primary;
        case OwnerType::literature:
          return d.manuscript_channel && *d.manuscript_channel != ManuscriptChannel::primary &&
                 d.plan_template_kind == PlanTemplateKind::literature_channel;
        default:
          return d.plan_template_kind == PlanTemplateKind::managed_primary;
      }
    case ScopeKind::literature_aggregate:
      return d.owner_type == OwnerType::literature && !d.manuscript_channel &&
             d.plan_template_kind == PlanTemplateKind::literature_aggregate;
    // A child scope can get a step list from provisioning_contract_steps, but no descriptor is
    // valid for it.
    case ScopeKind::literature_child:
      return false;
  }
  return false;
}

bool self_check(const ProvisioningContractDescriptor& d) {
  if (!scope_shape_valid(d.owner_type, d.scope_kind, d.manuscript_channel)) return false;
  for (const std::string* id : {&d.contract_id, &d.filename_contract_id, &d.placement_contract_id,
                                &d.port_contract_id, &d.readback_contract_id})
    if (!is_provisioning_identifier(*id)) return false;
  std::set<Intent> intents(d.allowed_intents.begin(), d.allowed_intents.end());
  // The list and the set must both hold three entries: the set alone would hide a duplicate, as it
  // drops repeats. With recover excluded as well, three distinct other intents remain.
  if (d.allowed_intents.size() != 3 || intents.size() != 3 || intents.contains(Intent::recover)) return false;
  return step_set_valid(d.steps) &&
         check_contract_step_order(d.steps, d.plan_template_kind, d.scope_kind, d.manuscript_channel) &&
         flags_agree(d);
}

// Strips each trailing version suffix so that derived ids carry just one: "managed-primary-v1"
// becomes "managed-primary", from which the caller makes "managed-primary-filename-v1".
std::string contract_base(std::string_view id) {
  while (id.ends_with("-v1")) id.remove_suffix(3);
  return std::string(id);
}

}  // namespace

// The owner id is tested first, so a scope with both faults reports owner_id_invalid. A bad shape
// is scope_conflict here, whereas provisioning_contract_descriptor reports the same shape as
// contract_unavailable.
OwnerScopeCheck check_provisioning_owner_scope(const ProvisioningScope& scope) {
  if (!is_provisioning_identifier(scope.owner_id)) return OwnerScopeCheck::owner_id_invalid;
  if (!scope_shape_valid(scope.owner_type, scope.scope_kind, scope.manuscript_channel))
    return OwnerScopeCheck::scope_conflict;
  return OwnerScopeCheck::valid;
}

std::expected<std::vector<ContractStep>, ContractRefusal> provisioning_contract_steps(
    PlanTemplateKind tk, ScopeKind kind, std::optional<ManuscriptChannel> channel) {
  const auto refused = std::unexpected(ContractRefusal::contract_unavailable);
  // The aggregate scope has no channel and is therefore refused here; its steps come from
  // aggregate_list directly.
  if (!channel) return refused;
  if (kind == ScopeKind::channel && *channel == ManuscriptChannel::primary &&
      (tk == PlanTemplateKind::managed_primary || tk == PlanTemplateKind::experiment_primary ||
       tk == PlanTemplateKind::experiment_run_primary))
    return managed_primary_list();
  if ((kind == ScopeKind::channel || kind == ScopeKind::literature_child) &&
      *channel != ManuscriptChannel::primary && tk == PlanTemplateKind::literature_channel)
    return channel_list(channel_step_scope(*channel));
  return refused;
}

std::expected<ProvisioningContractDescriptor, ContractRefusal> provisioning_contract_descriptor(
    const ProvisioningScope& scope, std::string_view expected_contract_id) {
  const auto unavailable = std::unexpected(ContractRefusal::contract_unavailable);
  if (!is_provisioning_identifier(scope.owner_id)) return std::unexpected(ContractRefusal::owner_id_invalid);
  if (!scope_shape_valid(scope.owner_type, scope.scope_kind, scope.manuscript_channel)) return unavailable;

  ProvisioningContractDescriptor d;
  // Points at string literals only, so the view stays valid for the whole function.
  std::string_view chosen;
  if (scope.owner_type != OwnerType::literature) {
    chosen = "managed-primary-v1";
    d.plan_template_kind = scope.owner_type == OwnerType::experiment       ? PlanTemplateKind::experiment_primary
                           : scope.owner_type == OwnerType::experiment_run ? PlanTemplateKind::experiment_run_primary
                                                                           : PlanTemplateKind::managed_primary;
    d.steps = managed_primary_list();
  } else if (scope.scope_kind == ScopeKind::channel) {
    chosen = "literature-channel-v1";
    d.plan_template_kind = PlanTemplateKind::literature_channel;
    auto steps = provisioning_contract_steps(d.plan_template_kind, scope.scope_kind, scope.manuscript_channel);
    if (!steps) return unavailable;
    d.steps = std::move(*steps);
  } else if (scope.scope_kind == ScopeKind::literature_aggregate) {
    chosen = "literature-aggregate-v1";
    d.plan_template_kind = PlanTemplateKind::literature_aggregate;
    d.steps = aggregate_list();
  } else {
    return unavailable;
  }
  // The scope alone decides the contract; the caller's id can only confirm it. An experiment scope
  // with "literature-channel-v1" is refused, not given the literature steps.
  if (expected_contract_id != chosen) return unavailable;

  d.contract_id = std::string(expected_contract_id);
  d.allowed_intents = {Intent::create_default, Intent::retry, Intent::repair};
  std::string base = contract_base(d.contract_id);
  d.filename_contract_id = base + "-filename-v1";
  d.placement_contract_id = base + "-placement-v1";
  d.port_contract_id = base + "-port-v1";
  d.readback_contract_id = base + "-readback-v1";
  d.scope_kind = scope.scope_kind;
  d.literature_aggregate = d.contract_id == "literature-aggregate-v1";
  d.manuscript_channel = scope.manuscript_channel;
  d.owner_type = scope.owner_type;
  // Runs after all fields are set, because it compares them with each other. A new contract or
  // step list must also be made known to these checks, or every request for it ends as
  // contract_unavailable.
  if (!self_check(d)) return unavailable;
  return d;
}

}  // namespace provisioning::identity

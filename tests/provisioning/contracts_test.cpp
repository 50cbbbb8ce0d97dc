// The contract catalogue: which scope gets which plan, and what is refused.
#include <gtest/gtest.h>

#include "provisioning/identity/contracts.h"

namespace {

using namespace provisioning::identity;
using MC = ManuscriptChannel;

// Checks which plan a scope and a contract key select, and which refusal comes back when they
// select none. Both tests build scopes through this helper and hand them to the catalogue
// functions, comparing returned values only, so no state is shared and the tests can run in any
// order. The descriptor lookup needs scope and key to agree, the owner scope check looks at the
// scope alone, and the step lookup takes a template with a kind and channel. The helper reorders
// its arguments into the field order of the scope: id, kind, channel, owner type.
ProvisioningScope scope(OwnerType t, ScopeKind k, std::optional<MC> c, std::string id = "own-1") {
  return {std::move(id), k, c, t};
}

TEST(Contracts, ScopesGetTheirPlans) {
  struct Case {
    ProvisioningScope scope;
    std::string key;
    PlanTemplateKind kind;
    std::size_t steps;
  };
  // Order matters: the checks after the loop pick their scopes by position, 0 for the experiment,
  // 3 for the literature notes channel and 4 for the aggregate. Append new cases at the end.
  const Case cases[] = {
      {scope(OwnerType::experiment, ScopeKind::channel, MC::primary), "managed-primary-v1",
       PlanTemplateKind::experiment_primary, 7},
      {scope(OwnerType::experiment_run, ScopeKind::channel, MC::primary), "managed-primary-v1",
       PlanTemplateKind::experiment_run_primary, 7},
      {scope(OwnerType::research_output, ScopeKind::channel, MC::primary), "managed-primary-v1",
       PlanTemplateKind::managed_primary, 7},
      {scope(OwnerType::literature, ScopeKind::channel, MC::dedicated_notes), "literature-channel-v1",
       PlanTemplateKind::literature_channel, 4},
      {scope(OwnerType::literature, ScopeKind::literature_aggregate, std::nullopt), "literature-aggregate-v1",
       PlanTemplateKind::literature_aggregate, 11},
  };
  for (const auto& c : cases) {
    auto d = provisioning_contract_descriptor(c.scope, c.key);
    ASSERT_TRUE(d.has_value()) << c.key;
    EXPECT_EQ(d->plan_template_kind, c.kind);
    EXPECT_EQ(d->steps.size(), c.steps);
    // Vector equality fixes the order of the intents as well as the set, and Intent::recover is
    // not among them.
    EXPECT_EQ(d->allowed_intents, (std::vector<Intent>{Intent::create_default, Intent::retry, Intent::repair}));
  }
  // These lookups are dereferenced without a check because the loop has already asserted a value
  // for the same scope and key; a failed ASSERT there leaves the test.
  auto managed = *provisioning_contract_descriptor(cases[0].scope, "managed-primary-v1");
  EXPECT_EQ(managed.steps.front(), (ContractStep{StepScope::primary, StepKind::ensure_directory}));
  EXPECT_EQ(managed.filename_contract_id, "managed-primary-filename-v1");
  EXPECT_EQ(managed.readback_contract_id, "managed-primary-readback-v1");
  auto notes = *provisioning_contract_descriptor(cases[3].scope, "literature-channel-v1");
  EXPECT_EQ(notes.steps.front(), (ContractStep{StepScope::dedicated_notes, StepKind::ensure_manuscript}));
  auto aggregate = *provisioning_contract_descriptor(cases[4].scope, "literature-aggregate-v1");
  EXPECT_TRUE(aggregate.literature_aggregate);
  EXPECT_EQ(aggregate.steps[1], (ContractStep{StepScope::literature_aggregate, StepKind::register_folder_fileref}));
  EXPECT_EQ(aggregate.steps[2], (ContractStep{StepScope::literature_outline, StepKind::ensure_manuscript}));
  // The list has 11 steps, so indexes 9 and 10 are its end: the notes channel settles its default
  // before the owner metadata of the whole aggregate converges.
  EXPECT_EQ(aggregate.steps[9], (ContractStep{StepScope::dedicated_notes, StepKind::converge_default_current}));
  EXPECT_EQ(aggregate.steps[10], (ContractStep{StepScope::literature_aggregate, StepKind::converge_owner_metadata}));
}

TEST(Contracts, RefusalsAndScopeChecks) {
  auto exp = scope(OwnerType::experiment, ScopeKind::channel, MC::primary);
  auto child = scope(OwnerType::literature, ScopeKind::literature_child, MC::literature_outline);
  // A valid scope does not imply a contract: this literature child passes the scope check, yet the
  // channel contract is refused for it.
  EXPECT_EQ(check_provisioning_owner_scope(child), OwnerScopeCheck::valid);
  EXPECT_EQ(provisioning_contract_descriptor(child, "literature-channel-v1").error(),
            ContractRefusal::contract_unavailable);
  for (std::string key : {"literature-channel-v1", "managed-primary-v2", "Managed-primary-v1", ""})
    EXPECT_EQ(provisioning_contract_descriptor(exp, key).error(), ContractRefusal::contract_unavailable) << key;
  // 129 characters is one over the limit; the 128-character id further down is accepted.
  for (std::string id : {std::string(129, 'a'), std::string(), std::string("a/b"), std::string("a b")}) {
    auto bad = scope(OwnerType::literature, ScopeKind::channel, MC::primary, id);  // shape is wrong too
    EXPECT_EQ(check_provisioning_owner_scope(bad), OwnerScopeCheck::owner_id_invalid);
    // The key is unknown as well, so this also shows that the owner id is judged before the
    // contract.
    EXPECT_EQ(provisioning_contract_descriptor(bad, "x").error(), ContractRefusal::owner_id_invalid);
  }
  EXPECT_EQ(check_provisioning_owner_scope(scope(OwnerType::experiment, ScopeKind::channel, MC::primary,
                                                 std::string(128, 'a'))),
            OwnerScopeCheck::valid);
  const ProvisioningScope conflicts[] = {
      scope(OwnerType::literature, ScopeKind::channel, MC::primary),
      scope(OwnerType::literature, ScopeKind::channel, std::nullopt),
      scope(OwnerType::experiment, ScopeKind::channel, std::nullopt),
      scope(OwnerType::experiment, ScopeKind::channel, MC::dedicated_notes),
      scope(OwnerType::review, ScopeKind::literature_child, MC::primary),
  };
  for (const auto& s : conflicts) EXPECT_EQ(check_provisioning_owner_scope(s), OwnerScopeCheck::scope_conflict);

  EXPECT_FALSE(provisioning_contract_steps(PlanTemplateKind::literature_channel, ScopeKind::channel, std::nullopt));
  EXPECT_FALSE(provisioning_contract_steps(PlanTemplateKind::managed_primary, ScopeKind::channel, MC::dedicated_notes));
  // The step lookup accepts a literature child for the template whose descriptor was refused
  // above, and the first step takes its scope from the channel passed in.
  auto outline = provisioning_contract_steps(PlanTemplateKind::literature_channel, ScopeKind::literature_child,
                                             MC::literature_outline);
  ASSERT_TRUE(outline);
  EXPECT_EQ(outline->front().scope, StepScope::literature_outline);
}

}  // namespace

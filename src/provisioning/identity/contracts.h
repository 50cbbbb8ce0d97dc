// The three provisioning contracts: which plan an owner scope follows and the ordered steps of it.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioning/identity/scope.h"

namespace provisioning::identity {

struct ContractStep {
  StepScope scope;
  StepKind kind;
  bool operator==(const ContractStep&) const = default;
};

struct ProvisioningContractDescriptor {
  std::string contract_id;
  std::vector<Intent> allowed_intents;
  std::vector<ContractStep> steps;  // a step's ordinal is its position
  std::string filename_contract_id, placement_contract_id, port_contract_id, readback_contract_id;
  ScopeKind scope_kind;
  bool literature_aggregate = false;
  std::optional<ManuscriptChannel> manuscript_channel;
  PlanTemplateKind plan_template_kind;
  OwnerType owner_type;
};

enum class ContractRefusal { owner_id_invalid, contract_unavailable };
enum class OwnerScopeCheck { valid, owner_id_invalid, scope_conflict };

// The owner id rule first, then the scope shape rule.
OwnerScopeCheck check_provisioning_owner_scope(const ProvisioningScope& scope);
// The scope's contract, when `expected_contract_id` names it byte for byte.
std::expected<ProvisioningContractDescriptor, ContractRefusal> provisioning_contract_descriptor(
    const ProvisioningScope& scope, std::string_view expected_contract_id);
// The step list of a non-aggregate contract for the triple; aggregates are refused.
std::expected<std::vector<ContractStep>, ContractRefusal> provisioning_contract_steps(
    PlanTemplateKind template_kind, ScopeKind scope_kind, std::optional<ManuscriptChannel> channel);

}  // namespace provisioning::identity

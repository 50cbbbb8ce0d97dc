// The checks begin and finish make before they touch the database: the authority lease, the lease
// scope against the owner scope, and the identities the interface computed.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "authorities/owner_authority_lease.h"
#include "db/provisioning/records.h"
#include "provisioning/identity/mainline_identity.h"
#include "provisioning/mainline_input.h"

namespace provisioning::mainline {

namespace pid = ::provisioning::identity;

// The lease code alone ("AUTHORITY_LEASE_STALE", ...) when the lease check refuses.
std::expected<void, std::string> validate_mainline_authority(authorities::OwnerAuthorityLeaseRegistry& registry,
                                                             std::string_view window,
                                                             const MainlineAuthorityInput& authority);

// Reads of the managed root, the project and the owner, and writes on exactly the scope's channel
// set; else "PROVISIONING_MAINLINE_AUTHORITY_SCOPE_CONFLICT".
std::expected<void, std::string> check_mainline_authority_scope(
    const std::vector<authorities::AuthorityLeaseRequest>& requests, const pid::ProvisioningScope& scope);

// "literature-aggregate-v1", "literature-channel-v1" or "managed-primary-v1".
std::string mainline_descriptor_key(const pid::ProvisioningScope& scope);

// The begin input's owner id, vocabularies, scope rule, hash forms, resource identity and
// placement, in that order; the scope with the trimmed owner id, or the first failure's code.
std::expected<pid::ProvisioningScope, std::string> check_mainline_begin_identity(const MainlineBeginInput& input);

// The input's manuscript paths in the identity kit's form.
std::vector<pid::MainlineExpectedManuscriptPath> identity_paths(
    const std::vector<MainlineExpectedManuscriptPath>& paths);

// The scope a stored plan names (its words were checked when the row was read).
pid::ProvisioningScope plan_scope(const db::provisioning::ProvisioningStepPlan& plan);

}  // namespace provisioning::mainline

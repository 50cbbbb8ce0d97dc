// The records the two mainline commands take under `input`: read for shape only (JSON types and
// required keys); every content check belongs to begin and finish.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "authorities/owner_authority_lease.h"

namespace provisioning {

struct MainlineAuthorityInput {
  std::string token;
  std::vector<authorities::AuthorityLeaseRequest> requests;
};

struct MainlineExpectedManuscriptPath {
  std::string manuscript_channel;
  std::string path;
};

struct MainlineObservedStepInput {
  std::string step_kind, step_scope, effect_outcome, observed_identity_hash;
  std::optional<std::string> resource_record_id, readback_path;
};

struct MainlineBeginInput {
  std::string owner_type, owner_id, scope_kind;
  std::optional<std::string> manuscript_channel;
  std::string canonical_resource_identity_hash, canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  std::string expected_directory_path;
  std::vector<MainlineExpectedManuscriptPath> expected_manuscript_paths;
  MainlineAuthorityInput authority;
};

struct MainlineFinishInput {
  std::string operation_id;
  bool ready = false;
  bool effect_outcome_unknown = false;
  std::optional<std::string> cause_code;
  std::vector<MainlineObservedStepInput> steps;
  std::string expected_directory_path;
  std::vector<MainlineExpectedManuscriptPath> expected_manuscript_paths;
  MainlineAuthorityInput authority;
};

// Errors are the reason of the bridge's "invalid args `input`" refusal. Of several faults the
// wrong type of the member whose key sorts first wins; absent keys are reported afterwards, in
// declaration order.
std::expected<MainlineBeginInput, std::string> read_mainline_begin_input(const nlohmann::json& value);
std::expected<MainlineFinishInput, std::string> read_mainline_finish_input(const nlohmann::json& value);

}  // namespace provisioning

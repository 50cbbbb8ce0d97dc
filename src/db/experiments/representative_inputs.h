// The typed `input` records of the representative-run changes, read with the one strict record
// reader: an object by exact key (other keys ignored) or an array of exactly the values in order.
// An error is the detail of the bridge's "invalid args `input` ..." text.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace db::experiments {

struct AddRepresentativeRunInput {
  std::string relation_id;
  std::string experiment_id;
  std::string run_id;
  std::string occurred_at;
};

struct RemoveRepresentativeRunInput {
  std::string experiment_id;
  std::string run_id;
  std::string occurred_at;
};

struct SetRepresentativeRunOrderInput {
  std::string experiment_id;
  std::vector<std::string> ordered_run_ids;
  std::string occurred_at;
};

// The owner words are compared exactly: "experiment" or "experimentRun".
enum class RepresentativeRelationOwnerType { experiment, experiment_run };

struct CleanupRepresentativeRunRelationsInput {
  RepresentativeRelationOwnerType owner_type = RepresentativeRelationOwnerType::experiment;
  std::string owner_id;
  std::string occurred_at;  // required for both owner types, although only a run's clean-up writes it
};

std::expected<AddRepresentativeRunInput, std::string> read_add_representative_run_input(const nlohmann::json& value);
std::expected<RemoveRepresentativeRunInput, std::string> read_remove_representative_run_input(
    const nlohmann::json& value);
std::expected<SetRepresentativeRunOrderInput, std::string> read_set_representative_run_order_input(
    const nlohmann::json& value);
std::expected<CleanupRepresentativeRunRelationsInput, std::string> read_cleanup_representative_run_relations_input(
    const nlohmann::json& value);

}  // namespace db::experiments

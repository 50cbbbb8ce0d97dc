#include "db/experiments/representative_inputs.h"

#include <nlohmann/json.hpp>

#include "core/record_reader.h"

namespace db::experiments {

using core::RecordReader;

std::expected<AddRepresentativeRunInput, std::string> read_add_representative_run_input(const nlohmann::json& value) {
  auto r = RecordReader::open(value, "AddRepresentativeRunInput", {"relationId", "experimentId", "runId", "occurredAt"});
  if (!r) return std::unexpected(r.error());
  AddRepresentativeRunInput in;
  if (auto t = r->texts({&in.relation_id, &in.experiment_id, &in.run_id, &in.occurred_at}); !t)
    return std::unexpected(t.error());
  return in;
}

std::expected<RemoveRepresentativeRunInput, std::string> read_remove_representative_run_input(
    const nlohmann::json& value) {
  auto r = RecordReader::open(value, "RemoveRepresentativeRunInput", {"experimentId", "runId", "occurredAt"});
  if (!r) return std::unexpected(r.error());
  RemoveRepresentativeRunInput in;
  if (auto t = r->texts({&in.experiment_id, &in.run_id, &in.occurred_at}); !t) return std::unexpected(t.error());
  return in;
}

std::expected<SetRepresentativeRunOrderInput, std::string> read_set_representative_run_order_input(
    const nlohmann::json& value) {
  auto r = RecordReader::open(value, "SetRepresentativeRunOrderInput", {"experimentId", "orderedRunIds", "occurredAt"});
  if (!r) return std::unexpected(r.error());
  SetRepresentativeRunOrderInput in;
  if (auto t = r->texts({&in.experiment_id}); !t) return std::unexpected(t.error());
  auto ids = r->texts_array(1);
  if (!ids) return std::unexpected(ids.error());
  in.ordered_run_ids = std::move(*ids);
  auto occurred = r->text(2);
  if (!occurred) return std::unexpected(occurred.error());
  in.occurred_at = std::move(*occurred);
  return in;
}

std::expected<CleanupRepresentativeRunRelationsInput, std::string> read_cleanup_representative_run_relations_input(
    const nlohmann::json& value) {
  auto r = RecordReader::open(value, "CleanupRepresentativeRunRelationsInput", {"ownerType", "ownerId", "occurredAt"});
  if (!r) return std::unexpected(r.error());
  auto owner_type = r->variant(0, {"experiment", "experimentRun"});
  if (!owner_type) return std::unexpected(owner_type.error());
  CleanupRepresentativeRunRelationsInput in;
  in.owner_type = *owner_type == 0 ? RepresentativeRelationOwnerType::experiment
                                   : RepresentativeRelationOwnerType::experiment_run;
  auto owner_id = r->text(1);
  if (!owner_id) return std::unexpected(owner_id.error());
  in.owner_id = std::move(*owner_id);
  auto occurred = r->text(2);
  if (!occurred) return std::unexpected(occurred.error());
  in.occurred_at = std::move(*occurred);
  return in;
}

}  // namespace db::experiments

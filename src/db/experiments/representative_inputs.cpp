/*
 * Turns the JSON `input` of the four representative-run changes into typed structs. Each reader
 * hands the shared `decode` template a function that ties field names to the members of the struct
 * being filled, and gets back either the struct or an error text. Only the shape is judged here;
 * whether the ids exist or fit together is left to the command bodies, which run after a
 * successful read.
 */
#include "db/experiments/representative_inputs.h"

#include <nlohmann/json.hpp>

#include "core/record_frame.h"

namespace db::experiments {
namespace {

namespace field = core::field;
// Every field in these records is required, so each field list uses this one marker.
constexpr auto R = core::Presence::required;

// `fields_of` receives the record under construction and returns bindings to its members. The
// order of the bindings matters: input given as an array is matched to the fields by position.
template <class T, class Fields>
std::expected<T, std::string> decode(const nlohmann::json& value, std::string_view record, Fields fields_of) {
  return core::decode_record_as<T>(value, record, core::RecordFamily::declared_order, fields_of);
}

}  // namespace

std::expected<AddRepresentativeRunInput, std::string> read_add_representative_run_input(const nlohmann::json& value) {
  return decode<AddRepresentativeRunInput>(value, "AddRepresentativeRunInput", [](AddRepresentativeRunInput& in) {
    return std::vector<core::RecordField>{{"relationId", R, field::text(in.relation_id)},
                                          {"experimentId", R, field::text(in.experiment_id)},
                                          {"runId", R, field::text(in.run_id)},
                                          {"occurredAt", R, field::text(in.occurred_at)}};
  });
}

std::expected<RemoveRepresentativeRunInput, std::string> read_remove_representative_run_input(
    const nlohmann::json& value) {
  return decode<RemoveRepresentativeRunInput>(value, "RemoveRepresentativeRunInput", [](RemoveRepresentativeRunInput& in) {
    return std::vector<core::RecordField>{{"experimentId", R, field::text(in.experiment_id)},
                                          {"runId", R, field::text(in.run_id)},
                                          {"occurredAt", R, field::text(in.occurred_at)}};
  });
}

// Repeated ids and an empty list are not judged here; set_order compares the ids with the stored
// selection.
std::expected<SetRepresentativeRunOrderInput, std::string> read_set_representative_run_order_input(
    const nlohmann::json& value) {
  return decode<SetRepresentativeRunOrderInput>(
      value, "SetRepresentativeRunOrderInput", [](SetRepresentativeRunOrderInput& in) {
        return std::vector<core::RecordField>{{"experimentId", R, field::text(in.experiment_id)},
                                              {"orderedRunIds", R, field::texts(in.ordered_run_ids)},
                                              {"occurredAt", R, field::text(in.occurred_at)}};
      });
}

std::expected<CleanupRepresentativeRunRelationsInput, std::string> read_cleanup_representative_run_relations_input(
    const nlohmann::json& value) {
  // Receives the position of the matched word in the list below: 0 for "experiment", 1 for
  // "experimentRun". It is captured by reference, so it has to be declared outside the lambda.
  std::size_t owner = 0;
  auto in = decode<CleanupRepresentativeRunRelationsInput>(
      value, "CleanupRepresentativeRunRelationsInput", [&owner](CleanupRepresentativeRunRelationsInput& in) {
        return std::vector<core::RecordField>{{"ownerType", R, field::one_of(owner, {"experiment", "experimentRun"})},
                                              {"ownerId", R, field::text(in.owner_id)},
                                              {"occurredAt", R, field::text(in.occurred_at)}};
      });
  // The enum is set only after a successful decode, since `owner` means nothing otherwise. Any
  // index but 0 becomes experiment_run, so a further owner word would need its own case here.
  if (in) in->owner_type = owner == 0 ? RepresentativeRelationOwnerType::experiment
                                      : RepresentativeRelationOwnerType::experiment_run;
  return in;
}

}  // namespace db::experiments

// The field groups several save-as inputs carry whole, each with the one binder fragment that
// lists its fields in their wire order (the records stay flat on the wire: an object by key or
// an array by position).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/record_frame.h"

namespace db::save_as {

// The owner record and the manuscript channel.
struct SaveAsOwner {
  std::string owner_type;
  std::string owner_id;
  std::string channel;
};

// The lease under which the owner's mounted manuscript answers a finalization request.
struct FinalizationLease {
  std::string owner_instance_token;
  std::string mount_token;
  std::string lease_token;
  std::int64_t mount_generation = 0;
  std::int64_t replacement_generation = 0;
};

// The runtime that holds the opened candidate file.
struct CandidateRuntime {
  std::string handle;
  std::string consumer_id;
  std::int64_t generation = 0;
};

// Whether a row (or another input) names the same owner, lease or runtime as the group. Row
// members may be optional; an absent one matches nothing.
template <class Row>
bool same_owner(const Row& row, const SaveAsOwner& owner) {
  return row.owner_type == owner.owner_type && row.owner_id == owner.owner_id && row.channel == owner.channel;
}
template <class Row>
bool same_lease(const Row& row, const FinalizationLease& lease) {
  return row.owner_instance_token == lease.owner_instance_token && row.mount_token == lease.mount_token &&
         row.lease_token == lease.lease_token && row.mount_generation == lease.mount_generation &&
         row.replacement_generation == lease.replacement_generation;
}
template <class Row>
bool same_runtime(const Row& row, const CandidateRuntime& runtime) {
  return row.runtime_handle == runtime.handle && row.runtime_consumer_id == runtime.consumer_id &&
         row.runtime_generation == runtime.generation;
}

// "ownerType", "ownerId", "channel".
core::RecordFields owner_fields(SaveAsOwner& owner);
// "ownerInstanceToken", "mountToken", "leaseToken", "mountGeneration", "replacementGeneration".
core::RecordFields lease_fields(FinalizationLease& lease);
// The keys a runtime group goes by: the runtime taking the candidate, or the one expected to hold it.
struct RuntimeKeys {
  std::string_view handle, consumer_id, generation;
};
inline constexpr RuntimeKeys runtime_keys{"runtimeHandle", "runtimeConsumerId", "runtimeGeneration"};
inline constexpr RuntimeKeys expected_runtime_keys{"expectedRuntimeHandle", "expectedRuntimeConsumerId",
                                                   "expectedRuntimeGeneration"};
core::RecordFields runtime_fields(CandidateRuntime& runtime, const RuntimeKeys& keys);

}  // namespace db::save_as

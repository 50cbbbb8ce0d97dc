/*
 * Pairs the members of the owner, lease and runtime groups with their wire keys, so that several
 * input records can share one field list. The readers are built on the caller's own struct, which
 * therefore has to stay alive while the list is in use. List order is the positional order on the
 * wire, so reordering entries changes how array input is read.
 */
#include "db/save_as/field_groups.h"

#include <utility>

namespace db::save_as {
namespace {

// A group's fields are all required.
core::RecordField group_field(std::string_view key, core::FieldRead read) {
  return {key, core::Presence::required, std::move(read)};
}

}  // namespace

core::RecordFields owner_fields(SaveAsOwner& owner) {
  return {group_field("ownerType", core::field::text(owner.owner_type)),
          group_field("ownerId", core::field::text(owner.owner_id)),
          group_field("channel", core::field::text(owner.channel))};
}

core::RecordFields lease_fields(FinalizationLease& lease) {
  return {group_field("ownerInstanceToken", core::field::text(lease.owner_instance_token)),
          group_field("mountToken", core::field::text(lease.mount_token)),
          group_field("leaseToken", core::field::text(lease.lease_token)),
          group_field("mountGeneration", core::field::i64(lease.mount_generation)),
          group_field("replacementGeneration", core::field::i64(lease.replacement_generation))};
}

// The same three members serve both key sets: with expected_runtime_keys the handle is looked up
// as expectedRuntimeHandle, otherwise as runtimeHandle.
core::RecordFields runtime_fields(CandidateRuntime& runtime, const RuntimeKeys& keys) {
  return {group_field(keys.handle, core::field::text(runtime.handle)),
          group_field(keys.consumer_id, core::field::text(runtime.consumer_id)),
          group_field(keys.generation, core::field::i64(runtime.generation))};
}

}  // namespace db::save_as

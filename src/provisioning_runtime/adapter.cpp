/*
 * Builds the registry of recovery adapters, giving each a digest computed from a tag and an
 * ordered list of contract strings. Changing, adding or reordering any of those strings yields a
 * different digest.
 */
#include "provisioning_runtime/adapter.h"

#include "core/sha256.h"

namespace provisioning_runtime {

std::string adapter_descriptor_digest(std::string_view tag, const std::vector<std::string_view>& fields) {
  std::string message(tag);
  for (auto field : fields) {
    std::uint64_t n = field.size();
    // Writes the length from the highest byte down, so a 6-byte field gets seven zero bytes and
    // then 0x06. The prefix keeps field boundaries apart: {"ab", "c"} and {"a", "bc"} hash
    // different messages.
    for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<char>((n >> shift) & 0xff));
    message.append(field);
  }
  return core::sha256_hex_lower(message);
}

std::shared_ptr<const RecoveryAdapterRegistry> build_production_adapter_registry(const std::filesystem::path& db_path) {
  auto registry = std::make_shared<RecoveryAdapterRegistry>();
  registry->database_path = db_path;
  // The id and version appear both in the hashed list and as descriptor members; keep the two in
  // step.
  registry->adapters.push_back(
      {adapter_descriptor_digest("vorlix.review.primary.adapter-descriptor.v1",
                                 {"vorlix.review.primary.recovery", "review-primary-recovery@1", "review", "primary",
                                  "ensure-directory:primary", "ensure-manuscript:primary",
                                  "review-primary-target-identity@1", "review-primary-readback@1"}),
       "vorlix.review.primary.recovery", "review-primary-recovery@1", RecoveryAdapterKind::review});
  // Hashes one field more than the review adapter, naming the initial content contract.
  registry->adapters.push_back(
      {adapter_descriptor_digest("vorlix.experiment.primary.adapter-descriptor.v1",
                                 {"vorlix.experiment.primary.recovery", "experiment-primary-recovery@1", "experiment",
                                  "primary", "ensure-directory:primary", "ensure-manuscript:primary",
                                  "experiment-primary-target-identity@1", "experiment-primary-readback@1",
                                  "vorlix.experiment.canonical-initial-content.v1"}),
       "vorlix.experiment.primary.recovery", "experiment-primary-recovery@1", RecoveryAdapterKind::experiment});
  return registry;
}

}  // namespace provisioning_runtime

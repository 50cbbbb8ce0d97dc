// The two production recovery adapters, named by id, version and a digest of their contract.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace provisioning_runtime {

enum class RecoveryAdapterKind : std::uint8_t { review, experiment };

struct RecoveryAdapterDescriptor {
  std::string descriptor_digest, recovery_id, recovery_version;
  RecoveryAdapterKind kind = RecoveryAdapterKind::review;
};

struct RecoveryAdapterRegistry {
  std::filesystem::path database_path;
  std::vector<RecoveryAdapterDescriptor> adapters;  // review, then experiment
};

// SHA-256 of the tag, then each field as its 8-byte big-endian length and its bytes; lowercase hex.
std::string adapter_descriptor_digest(std::string_view tag, const std::vector<std::string_view>& fields);
std::shared_ptr<const RecoveryAdapterRegistry> build_production_adapter_registry(const std::filesystem::path& db_path);

}  // namespace provisioning_runtime

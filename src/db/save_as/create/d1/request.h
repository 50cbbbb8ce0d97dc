// What goes into and comes out of the create-new phase: the request restating the source
// snapshot, target and claim the operation row holds, and the proof of what landed on disk.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "authorities/save_as_target.h"

namespace db::save_as {

struct SaveAsD1SourceProof {
  std::string operation_id;
  std::int64_t operation_generation = 0;
  std::string process_generation;
  std::string source_path_identity_key;
  std::string source_revision;
  std::int64_t source_runtime_generation = 0;
  std::string snapshot_sha256;
  std::int64_t snapshot_byte_length = 0;
  std::string encoding_contract_version;
  std::string newline_contract_version;
};

struct SaveAsD1ClaimIdentity {
  std::string claim_token;
  std::int64_t claim_revision = 0;
  std::string claim_process_generation;
  std::int64_t observation_generation = 0;
  std::int64_t observation_revision = 0;
};

struct SaveAsD1Request {
  SaveAsD1SourceProof source;
  authorities::SaveAsTargetCandidate target;
  std::int64_t j0_revision = 0;
  SaveAsD1ClaimIdentity claim_identity;
  std::string guard_proof;
  std::string frozen_raw_text;
  std::optional<std::string> source_physical_identity_hash;
};

struct SaveAsD1Proof {
  std::string normalized_target_identity;
  std::string physical_target_identity_hash;
  std::string d1_readback_sha256;
  std::string d1_readback_revision;
  std::int64_t byte_length = 0;
  std::string encoding_contract_version;
  std::string newline_contract_version;
  std::int64_t proof_generation = 0;
};

struct SaveAsD1Result {
  SaveAsD1Proof proof;
  std::string readback_text;
  bool write_applied = true;
};

// Objects by key (extra keys ignored at every level); the frozen text is moved out of `value`.
std::expected<SaveAsD1Request, std::string> deserialize_save_as_d1_request(nlohmann::json& value);
nlohmann::ordered_json save_as_d1_result_json(SaveAsD1Result result);

}  // namespace db::save_as

// Manuscript writable admission: one window at a time may hold the right to write one manuscript
// file within one logical session. The file is looked at (never written) before any lock is
// taken; in memory only, bound to the window label and the process generation.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "authorities/breakable_mutex.h"

namespace authorities {

enum class AdmissionError : std::uint8_t {
  invalid_request,
  target_unavailable,
  target_conflict,
  logical_session_conflict,
  proof_stale,
  proof_not_owned,
  target_changed,
  internal_failure,
};
// "MANUSCRIPT_ADMISSION_INVALID_REQUEST" and the rest: the whole wire text.
std::string_view admission_error_code(AdmissionError error);

// The `target` argument as the page sends it.
struct WritableTargetRequest {
  std::string file_ref_id;
  std::string file_path;
  std::string expected_path_identity;
  std::string expected_file_name;
  std::string location_mode;
  std::optional<std::string> configured_root;
};
// Reads the `target` argument (a JSON object). Error: the reader's message.
std::expected<WritableTargetRequest, std::string> read_writable_target_request(const nlohmann::json& value);

struct WritableTargetIdentity {
  std::string file_ref_id;
  std::string canonical_path_identity;
  std::string physical_identity;
  bool operator==(const WritableTargetIdentity&) const = default;
};

struct WritableAdmissionGrant {
  std::string proof;
  std::string generation;
  std::string logical_session_key;
  std::string file_ref_id;
  std::string canonical_path_identity;
  std::uint32_t reference_count = 0;
  std::uint64_t renew_sequence = 0;
};

struct WritableAdmissionValidation {
  std::string generation;
  std::uint32_t reference_count = 0;
  std::uint64_t renew_sequence = 0;
};

// Shared with the save-as target guard's release.
struct ReferenceReleaseResult {
  bool released = false;
  bool final_release = false;
  std::uint32_t reference_count = 0;
};
nlohmann::ordered_json reference_release_json(const ReferenceReleaseResult& result);

// One per process, shared by reference count; thread-safe.
class ManuscriptWritableAdmissionAuthority {
 public:
  explicit ManuscriptWritableAdmissionAuthority(std::string process_instance_id);
  const std::string& generation() const { return generation_; }

  // A new admission, or the live one of the same window and requestId for the same session
  // and file (unchanged).
  std::expected<WritableAdmissionGrant, AdmissionError> admit(std::string_view caller_label,
                                                              std::string_view request_id,
                                                              std::string_view logical_session_key,
                                                              const WritableTargetRequest& target);
  std::expected<WritableAdmissionGrant, AdmissionError> retain(std::string_view caller_label, std::string_view proof);
  // The file at the target is still the one admitted. Changes nothing.
  std::expected<WritableAdmissionValidation, AdmissionError> validate(std::string_view caller_label,
                                                                      std::string_view proof,
                                                                      const WritableTargetRequest& target);
  // As validate, and counts a renewal. With `expected_revision`, the file is read and, when
  // its revision matches, the admission follows it to its new physical file.
  std::expected<WritableAdmissionValidation, AdmissionError> renew(std::string_view caller_label,
                                                                   std::string_view proof,
                                                                   const WritableTargetRequest& target,
                                                                   const std::optional<std::string>& expected_revision);
  std::expected<ReferenceReleaseResult, AdmissionError> release(std::string_view caller_label, std::string_view proof);
  // Ends every admission of the window, whatever its references; never fails (0 when broken).
  std::uint64_t detach_window(std::string_view window_label);

  void break_lock_for_testing() { mu_.break_for_testing(); }

 private:
  struct Admission {
    std::string holder_label;
    std::string request_id;
    std::string logical_session_key;
    std::string generation;
    WritableTargetIdentity target;
    std::uint64_t renew_sequence = 0;
    std::uint32_t reference_count = 1;
  };
  struct RequestKey {
    std::string label, request_id;
    bool operator==(const RequestKey&) const = default;
  };
  struct RequestKeyHash {
    std::size_t operator()(const RequestKey& k) const;
  };

  // Validate, and renew without a revision: the file must still be the one admitted.
  std::expected<WritableAdmissionValidation, AdmissionError> check_admission_against_target(
      std::string_view caller_label, std::string_view proof, const WritableTargetRequest& target, bool count_renewal);
  // The live admission of `proof` held by the caller in this generation (mu_ held).
  std::expected<Admission*, AdmissionError> owned_admission(std::string_view caller_label, std::string_view proof);
  void end_admission(std::unordered_map<std::string, Admission>::iterator it);
  WritableAdmissionGrant grant_of(const std::string& proof, const Admission& admission) const;

  const std::string generation_;
  BreakableMutex mu_;
  std::unordered_map<std::string, Admission> admissions_;                    // proof -> live admission
  std::unordered_map<RequestKey, std::string, RequestKeyHash> request_index_;  // (label, requestId) -> proof
  std::unordered_map<std::string, std::string> released_;                     // proof -> holder label, for good
};

std::shared_ptr<ManuscriptWritableAdmissionAuthority> new_writable_admission_authority(
    std::string_view process_instance_id);

}  // namespace authorities

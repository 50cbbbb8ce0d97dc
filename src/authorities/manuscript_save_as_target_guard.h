// The save-as target guard: reserves a target file for one save-as operation from the moment
// the user has chosen it until the create-new phase has created it. In memory only; bound to
// the window label and the process generation. Never touches the file system.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "authorities/breakable_mutex.h"
#include "authorities/manuscript_writable_admission.h"
#include "authorities/save_as_target.h"

namespace authorities {

// Each failure's whole wire text.
inline constexpr std::string_view save_as_guard_conflict = "SAVE_AS_GUARD_CONFLICT";
inline constexpr std::string_view save_as_guard_stale = "SAVE_AS_GUARD_STALE";
inline constexpr std::string_view save_as_guard_release_failed = "SAVE_AS_GUARD_RELEASE_FAILED";

struct SaveAsTargetGuardGrant {
  std::string operation_id;
  std::uint64_t operation_generation = 0;
  std::string process_generation;
  std::string proof;
  SaveAsTargetCandidate target;  // as given when the guard was created
};
nlohmann::ordered_json save_as_target_guard_grant_json(const SaveAsTargetGuardGrant& grant);

// One per process, shared by reference count; thread-safe. Errors are the texts above and
// save_as_candidate_invalid.
class ManuscriptSaveAsTargetGuardAuthority {
 public:
  explicit ManuscriptSaveAsTargetGuardAuthority(std::string process_instance_id);
  // Fixed at construction; read without the lock.
  const std::string& process_generation() const { return process_generation_; }

  // A new guard, or one more reference on the same operation's guard of the same target.
  std::expected<SaveAsTargetGuardGrant, std::string_view> acquire(std::string_view caller_label,
                                                                  std::string_view operation_id,
                                                                  std::uint64_t operation_generation,
                                                                  const SaveAsTargetCandidate& target);
  std::expected<SaveAsTargetGuardGrant, std::string_view> retain(std::string_view caller_label, std::string_view proof);
  std::expected<SaveAsTargetGuardGrant, std::string_view> validate(std::string_view caller_label,
                                                                   std::string_view proof,
                                                                   const SaveAsTargetCandidate& target);
  std::expected<ReferenceReleaseResult, std::string_view> release(std::string_view caller_label,
                                                                  std::string_view proof);
  // Removes the window's guards that the create-new phase has not claimed; never fails.
  std::uint64_t detach_window(std::string_view window_label);

  // claim_save_as_target_guard, for the create-new phase: marks the guard as its own, so a
  // closing window leaves it.
  std::expected<void, std::string_view> claim(std::string_view caller_label, std::string_view proof,
                                              const SaveAsTargetIdentity& identity);
  // consume_save_as_target_guard, for the create-new phase: removes the guard whatever its
  // references and claim.
  std::expected<void, std::string_view> consume(std::string_view caller_label, std::string_view proof);

  void break_lock_for_testing() { mu_.break_for_testing(); }

 private:
  struct Guard {
    SaveAsTargetIdentity identity;
    SaveAsTargetCandidate target;
    std::string operation_id;
    std::string process_generation;
    std::uint64_t operation_generation = 0;
    std::string holder_label;
    std::uint32_t reference_count = 1;
    bool create_new_claimed = false;
  };
  // The guard of `proof` held by the caller in this generation (mu_ held).
  Guard* owned_guard(std::string_view caller_label, std::string_view proof);
  // Runs `act` on that guard under the lock; a broken lock and a guard the caller does not hold
  // answer before it.
  template <class T, class Act>
  std::expected<T, std::string_view> with_owned_guard(std::string_view caller_label, std::string_view proof, Act&& act);
  SaveAsTargetGuardGrant grant_of(const std::string& proof, const Guard& guard) const;

  const std::string process_generation_;
  BreakableMutex mu_;
  std::unordered_map<std::string, Guard> guards_;  // proof -> live guard
};

std::shared_ptr<ManuscriptSaveAsTargetGuardAuthority> new_save_as_target_guard_authority(
    std::string_view process_instance_id);

}  // namespace authorities

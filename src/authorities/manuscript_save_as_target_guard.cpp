/*
 * Reserves save-as targets in one in-memory table, keyed by a random proof and guarded by one
 * mutex. A guard begins in acquire, which hands back the proof; retain, validate, release, claim
 * and consume then go through with_owned_guard, which takes the lock and finds the guard before
 * the method's own step runs. A guard ends with its last release, with consume, or with its
 * window's detach unless it was claimed. Both acquire and validate normalize their target before
 * locking, so bad input is refused without touching the table.
 */
#include "authorities/manuscript_save_as_target_guard.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "authorities/authority_text.h"
#include "core/field_list.h"

namespace authorities {
namespace {

// Looser than identity equality: the same name in the same folder reached by another path
// is the same file.
bool names_same_file(const SaveAsTargetIdentity& a, const SaveAsTargetIdentity& b) {
  // Equal path keys settle it at once. Otherwise the file names must match before the parents
  // count, or two files in one folder would collide. Two targets named x.md with different path
  // keys but equal parent physical hashes are one file.
  if (a.path_identity_key == b.path_identity_key) return true;
  if (a.normalized_final_filename != b.normalized_final_filename) return false;
  return a.parent_path_identity_key == b.parent_path_identity_key ||
         a.parent_physical_identity_hash == b.parent_physical_identity_hash;
}

}  // namespace

nlohmann::ordered_json save_as_target_guard_grant_json(const SaveAsTargetGuardGrant& g) {
  return core::fields_json(g, [](const auto& r, auto&& v) {
    v("operationId", r.operation_id);
    v("operationGeneration", r.operation_generation);
    v("processGeneration", r.process_generation);
    v("proof", r.proof);
    v("target", save_as_target_candidate_json(r.target));
  });
}

ManuscriptSaveAsTargetGuardAuthority::ManuscriptSaveAsTargetGuardAuthority(std::string process_instance_id)
    : process_generation_(std::move(process_instance_id)) {}

std::shared_ptr<ManuscriptSaveAsTargetGuardAuthority> new_save_as_target_guard_authority(
    std::string_view process_instance_id) {
  return std::make_shared<ManuscriptSaveAsTargetGuardAuthority>(std::string(process_instance_id));
}

// The target is the one stored at creation, so a later acquire or validate gets that one back, not
// its own.
SaveAsTargetGuardGrant ManuscriptSaveAsTargetGuardAuthority::grant_of(const std::string& proof, const Guard& g) const {
  return {g.operation_id, g.operation_generation, g.process_generation, proof, g.target};
}

// An unknown proof, another window's proof and another generation's proof all give null, so the
// caller sees one stale error for the three. The pointer leads into guards_ and is good only while
// mu_ is held and the guard is not erased.
ManuscriptSaveAsTargetGuardAuthority::Guard* ManuscriptSaveAsTargetGuardAuthority::owned_guard(
    std::string_view caller_label, std::string_view proof) {
  auto it = guards_.find(std::string(proof));
  if (it == guards_.end() || it->second.holder_label != caller_label ||
      it->second.process_generation != process_generation_) {
    return nullptr;
  }
  return &it->second;
}

template <class T, class Act>
std::expected<T, std::string_view> ManuscriptSaveAsTargetGuardAuthority::with_owned_guard(std::string_view caller_label,
                                                                                          std::string_view proof,
                                                                                          Act&& act) {
  auto guard = mu_.lock();
  if (guard.broken()) return std::unexpected(save_as_guard_release_failed);
  Guard* g = owned_guard(caller_label, proof);
  if (g == nullptr) return std::unexpected(save_as_guard_stale);
  return act(*g);
}

// If operation A at generation 1 holds the file, A at generation 1 with the same identity gets the
// same proof and a count of 2, while A at generation 2, or operation B, gets a conflict.
// Generation 0 is refused as invalid.
std::expected<SaveAsTargetGuardGrant, std::string_view> ManuscriptSaveAsTargetGuardAuthority::acquire(
    std::string_view caller_label, std::string_view operation_id, std::uint64_t operation_generation,
    const SaveAsTargetCandidate& target) {
  auto label = normalize_save_as_target_text(caller_label);
  if (!label) return std::unexpected(save_as_candidate_invalid);
  auto operation = normalize_save_as_target_text(operation_id);
  if (!operation || operation_generation == 0) return std::unexpected(save_as_candidate_invalid);
  auto identity = normalize_save_as_target_candidate(target);
  if (!identity) return std::unexpected(identity.error());
  auto proof = new_authority_token();
  if (!proof) return std::unexpected(save_as_guard_release_failed);

  auto guard = mu_.lock();
  if (guard.broken()) return std::unexpected(save_as_guard_release_failed);
  for (auto& [held_proof, held] : guards_) {
    if (!names_same_file(held.identity, *identity)) continue;
    // At most one live guard names this file, so the first found decides.
    if (held.operation_id != *operation || held.operation_generation != operation_generation ||
        held.process_generation != process_generation_ || held.identity != *identity) {
      return std::unexpected(save_as_guard_conflict);
    }
    // A wrap to 0 would make the next release drop the guard while references remain, so a full
    // count refuses instead.
    if (held.reference_count == std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(save_as_guard_release_failed);
    }
    ++held.reference_count;
    // All references share the first proof; the token made for this call is discarded.
    return grant_of(held_proof, held);
  }
  Guard created{std::move(*identity), target,        std::move(*operation), process_generation_,
                operation_generation, std::move(*label), 1,                   false};
  auto [it, inserted] = guards_.emplace(std::move(*proof), std::move(created));
  return grant_of(it->first, it->second);
}

std::expected<SaveAsTargetGuardGrant, std::string_view> ManuscriptSaveAsTargetGuardAuthority::retain(
    std::string_view caller_label, std::string_view proof) {
  return with_owned_guard<SaveAsTargetGuardGrant>(
      caller_label, proof, [&](Guard& g) -> std::expected<SaveAsTargetGuardGrant, std::string_view> {
        if (g.reference_count == std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(save_as_guard_release_failed);
        }
        ++g.reference_count;
        return grant_of(std::string(proof), g);
      });
}

std::expected<SaveAsTargetGuardGrant, std::string_view> ManuscriptSaveAsTargetGuardAuthority::validate(
    std::string_view caller_label, std::string_view proof, const SaveAsTargetCandidate& target) {
  auto identity = normalize_save_as_target_candidate(target);
  if (!identity) return std::unexpected(identity.error());
  return with_owned_guard<SaveAsTargetGuardGrant>(
      caller_label, proof, [&](Guard& g) -> std::expected<SaveAsTargetGuardGrant, std::string_view> {
        // The whole identity must match here; passing names_same_file alone is not enough.
        if (g.identity != *identity) return std::unexpected(save_as_guard_stale);
        return grant_of(std::string(proof), g);
      });
}

// A count of 2 falls to 1 and answers {true, false, 1}; a count of 1 erases the guard and answers
// {true, true, 0}. Releasing once more finds no guard and answers stale.
std::expected<ReferenceReleaseResult, std::string_view> ManuscriptSaveAsTargetGuardAuthority::release(
    std::string_view caller_label, std::string_view proof) {
  return with_owned_guard<ReferenceReleaseResult>(caller_label, proof, [&](Guard& g) {
    if (g.reference_count >= 2) {
      --g.reference_count;
      return ReferenceReleaseResult{true, false, g.reference_count};
    }
    guards_.erase(std::string(proof));
    return ReferenceReleaseResult{true, true, 0};
  });
}

// Takes whole guards whatever their reference count, so a guard with three references adds 1 to
// the result. A broken lock answers 0 and removes nothing.
std::uint64_t ManuscriptSaveAsTargetGuardAuthority::detach_window(std::string_view window_label) {
  auto guard = mu_.lock();
  if (guard.broken()) return 0;
  return std::erase_if(guards_, [&](const auto& entry) {
    return entry.second.holder_label == window_label && !entry.second.create_new_claimed;
  });
}

// The identity is compared as given, without the normalizing that validate does, so the caller
// must pass one already normalized. Claiming twice leaves the same state.
std::expected<void, std::string_view> ManuscriptSaveAsTargetGuardAuthority::claim(std::string_view caller_label,
                                                                                  std::string_view proof,
                                                                                  const SaveAsTargetIdentity& identity) {
  return with_owned_guard<void>(caller_label, proof, [&](Guard& g) -> std::expected<void, std::string_view> {
    if (g.identity != identity) return std::unexpected(save_as_guard_stale);
    g.create_new_claimed = true;
    return {};
  });
}

std::expected<void, std::string_view> ManuscriptSaveAsTargetGuardAuthority::consume(std::string_view caller_label,
                                                                                    std::string_view proof) {
  // Only ownership is checked, and a second consume answers stale because the guard is gone.
  return with_owned_guard<void>(caller_label, proof, [&](Guard&) -> std::expected<void, std::string_view> {
    guards_.erase(std::string(proof));
    return {};
  });
}

}  // namespace authorities

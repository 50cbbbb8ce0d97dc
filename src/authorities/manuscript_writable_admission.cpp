/*
 * Decides which window may write a manuscript, so that no two live admissions share a logical
 * session or a target. Callers' targets are first resolved against the disk, without the lock; the
 * tables are then read and changed under one mutex. admissions_ maps a proof to its admission,
 * request_index_ maps a window and request id to that proof, and released_ remembers who held an
 * ended proof. Admit fills the first two, and end_admission moves an entry out of them into the
 * third, which keeps the three in step. Retain, validate, renew and release need the proof and the
 * label of the window that holds it.
 */
#include "authorities/manuscript_writable_admission.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "authorities/authority_text.h"
#include "core/field_list.h"
#include "core/text.h"
#include "manuscripts/identity.h"
#include "manuscripts/manuscript_io.h"

namespace authorities {
using core::invalid_type;
namespace {

// Counted in bytes after trimming, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t admission_text_limit = 4096;
// 16 MiB, the limit handed to the read that renew makes when it must check a revision.
constexpr std::uint64_t renew_read_limit = 16u * 1024u * 1024u;
// Revision texts without this start are refused in renew before the disk is touched.
constexpr std::string_view revision_prefix = "manuscript-physical-v2:";

// Text that is empty after trimming, longer than 4096 bytes or holding a NUL becomes
// invalid_request.
std::expected<std::string, AdmissionError> normalize_admission_text(std::string_view text) {
  auto checked = checked_trimmed_text(text, admission_text_limit);
  if (!checked) return std::unexpected(AdmissionError::invalid_request);
  return std::move(*checked);
}

// Looks at the file before any lock is taken; the probe's own code is not passed on.
std::expected<WritableTargetIdentity, AdmissionError> resolve_writable_target(const WritableTargetRequest& target) {
  auto file_ref_id = normalize_admission_text(target.file_ref_id);
  if (!file_ref_id) return std::unexpected(file_ref_id.error());
  // The mode is compared exactly and is not trimmed, so " managed" with a leading space is
  // refused.
  if (target.location_mode != "managed" && target.location_mode != "external") {
    return std::unexpected(AdmissionError::invalid_request);
  }
  auto probe = manuscripts::probe_explicit_manuscript_identity(target.file_path, target.expected_path_identity,
                                                               target.expected_file_name, target.location_mode,
                                                               target.configured_root);
  if (!probe) return std::unexpected(AdmissionError::target_unavailable);
  // The reference id is the caller's word, while both identities come from the probe. Later
  // comparisons therefore use what the probe found and not what the request expected.
  return WritableTargetIdentity{std::move(*file_ref_id), std::move(probe->path_identity),
                                std::move(probe->physical_identity)};
}

// One match out of three is enough. Two requests with different reference ids and different paths
// still collide when their physical identity is equal, which keeps one file from being admitted
// twice under two names.
bool shares_target(const WritableTargetIdentity& a, const WritableTargetIdentity& b) {
  return a.file_ref_id == b.file_ref_id || a.physical_identity == b.physical_identity ||
         a.canonical_path_identity == b.canonical_path_identity;
}

}  // namespace

std::string_view admission_error_code(AdmissionError error) {
  // With no default label, a compiler can warn when a new enumerator has no case. The return after
  // the switch covers a value outside the enumeration.
  switch (error) {
    case AdmissionError::invalid_request: return "MANUSCRIPT_ADMISSION_INVALID_REQUEST";
    case AdmissionError::target_unavailable: return "MANUSCRIPT_ADMISSION_TARGET_UNAVAILABLE";
    case AdmissionError::target_conflict: return "MANUSCRIPT_ADMISSION_TARGET_CONFLICT";
    case AdmissionError::logical_session_conflict: return "MANUSCRIPT_ADMISSION_LOGICAL_SESSION_CONFLICT";
    case AdmissionError::proof_stale: return "MANUSCRIPT_ADMISSION_PROOF_STALE";
    case AdmissionError::proof_not_owned: return "MANUSCRIPT_ADMISSION_PROOF_NOT_OWNED";
    case AdmissionError::target_changed: return "MANUSCRIPT_ADMISSION_TARGET_CHANGED";
    case AdmissionError::internal_failure: return "MANUSCRIPT_ADMISSION_INTERNAL_FAILURE";
  }
  return "MANUSCRIPT_ADMISSION_INTERNAL_FAILURE";
}

std::expected<WritableTargetRequest, std::string> read_writable_target_request(const nlohmann::json& value) {
  // Anything but an object, such as an array or null, is answered here as a type error before the
  // fields are decoded.
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct WritableTargetRequest"));
  return core::decode_record_as<WritableTargetRequest>(value, "WritableTargetRequest", core::RecordFamily::declared_order,
                                                       [](WritableTargetRequest& t) {
                                                         // Pairs each JSON name with the member it fills; a
                                                         // member left out of this list keeps its default
                                                         // value.
                                                         return core::bound_fields(t, [](auto& r, auto&& v) {
                                                           v("fileRefId", r.file_ref_id);
                                                           v("filePath", r.file_path);
                                                           v("expectedPathIdentity", r.expected_path_identity);
                                                           v("expectedFileName", r.expected_file_name);
                                                           v("locationMode", r.location_mode);
                                                           v("configuredRoot", r.configured_root);
                                                         });
                                                       });
}

// The two flags are independent: releasing a proof that has already ended gives released false,
// finalRelease true and referenceCount 0.
nlohmann::ordered_json reference_release_json(const ReferenceReleaseResult& result) {
  nlohmann::ordered_json out;
  out["released"] = result.released;
  out["finalRelease"] = result.final_release;
  out["referenceCount"] = result.reference_count;
  return out;
}

// The factor 31 makes the order of the two texts count, so ("a", "b") and ("b", "a") do not hash
// alike by construction, as they would with a plain exclusive-or. A collision costs only time,
// because the map still compares the keys.
std::size_t ManuscriptWritableAdmissionAuthority::RequestKeyHash::operator()(const RequestKey& k) const {
  std::hash<std::string> h;
  return h(k.label) * 31u ^ h(k.request_id);
}

ManuscriptWritableAdmissionAuthority::ManuscriptWritableAdmissionAuthority(std::string process_instance_id)
    : generation_(std::move(process_instance_id)) {}

std::shared_ptr<ManuscriptWritableAdmissionAuthority> new_writable_admission_authority(
    std::string_view process_instance_id) {
  return std::make_shared<ManuscriptWritableAdmissionAuthority>(std::string(process_instance_id));
}

// The proof is passed in because it is the map's key. The values are positional and must follow
// the member order of WritableAdmissionGrant.
WritableAdmissionGrant ManuscriptWritableAdmissionAuthority::grant_of(const std::string& proof,
                                                                      const Admission& a) const {
  return {proof,        a.generation,      a.logical_session_key, a.target.file_ref_id,
          a.target.canonical_path_identity, a.reference_count, a.renew_sequence};
}

// An unknown proof is stale, but a known one asked for by another window is not owned, and that is
// decided before the generation is compared. The pointer leads into admissions_; adding entries
// leaves it valid, while end_admission on this entry does not, and it must not outlive the lock.
std::expected<ManuscriptWritableAdmissionAuthority::Admission*, AdmissionError>
ManuscriptWritableAdmissionAuthority::owned_admission(std::string_view caller_label, std::string_view proof) {
  auto it = admissions_.find(std::string(proof));
  if (it == admissions_.end()) return std::unexpected(AdmissionError::proof_stale);
  if (it->second.holder_label != caller_label) return std::unexpected(AdmissionError::proof_not_owned);
  if (it->second.generation != generation_) return std::unexpected(AdmissionError::proof_stale);
  return &it->second;
}

// Needs mu_ held. The first two steps read the label, request id and proof through the iterator,
// so the erase must come last. The label kept in released_ lets release recognize a repeated call
// from the same window.
void ManuscriptWritableAdmissionAuthority::end_admission(std::unordered_map<std::string, Admission>::iterator it) {
  request_index_.erase(RequestKey{it->second.holder_label, it->second.request_id});
  released_.insert_or_assign(it->first, it->second.holder_label);
  admissions_.erase(it);
}

// Text checks, the look at the disk and the token all come before the lock, so a slow file system
// does not hold up other windows. A repeat of a known request is answered next, and only a new one
// is tested for conflicts; otherwise a repeat would collide with its own admission.
std::expected<WritableAdmissionGrant, AdmissionError> ManuscriptWritableAdmissionAuthority::admit(
    std::string_view caller_label, std::string_view request_id, std::string_view logical_session_key,
    const WritableTargetRequest& target) {
  auto label = normalize_admission_text(caller_label);
  if (!label) return std::unexpected(label.error());
  auto request = normalize_admission_text(request_id);
  if (!request) return std::unexpected(request.error());
  auto session = normalize_admission_text(logical_session_key);
  if (!session) return std::unexpected(session.error());
  auto resolved = resolve_writable_target(target);
  if (!resolved) return std::unexpected(resolved.error());
  auto proof = new_authority_token();
  if (!proof) return std::unexpected(AdmissionError::internal_failure);

  auto guard = mu_.lock();
  if (guard.broken()) return std::unexpected(AdmissionError::internal_failure);
  RequestKey key{*label, *request};
  if (auto repeat = request_index_.find(key); repeat != request_index_.end()) {
    auto it = admissions_.find(repeat->second);
    // end_admission erases the index entry together with the admission, so this answers only if
    // the two tables ever disagree.
    if (it == admissions_.end()) return std::unexpected(AdmissionError::proof_stale);
    // The same request id must mean the same session and target. The target compared is the
    // current one, which a renewal may have moved on from the one first admitted.
    if (it->second.logical_session_key != *session || it->second.target != *resolved) {
      return std::unexpected(AdmissionError::invalid_request);
    }
    // A repeat returns the existing proof and leaves the reference count alone; only retain adds a
    // reference.
    return grant_of(it->first, it->second);
  }
  // The holder is not looked at, so a window can conflict with itself. If "main" holds session s1
  // on a file, a new request id for s1 gives a session conflict, and session s2 on that file gives
  // a target conflict.
  for (const auto& [other_proof, other] : admissions_) {
    if (other.logical_session_key == *session) return std::unexpected(AdmissionError::logical_session_conflict);
    if (shares_target(other.target, *resolved)) return std::unexpected(AdmissionError::target_conflict);
  }
  Admission admission{*label, *request, *session, generation_, std::move(*resolved), 0, 1};
  // The admission keeps its own copies of the label and request id, from which end_admission
  // rebuilds this key.
  request_index_.emplace(std::move(key), *proof);
  auto [it, inserted] = admissions_.emplace(*proof, std::move(admission));
  return grant_of(it->first, it->second);
}

// Works from the proof alone and does not look at the disk, so it says nothing about whether the
// file is still the one admitted.
std::expected<WritableAdmissionGrant, AdmissionError> ManuscriptWritableAdmissionAuthority::retain(
    std::string_view caller_label, std::string_view proof) {
  auto guard = mu_.lock();
  if (guard.broken()) return std::unexpected(AdmissionError::internal_failure);
  auto admission = owned_admission(caller_label, proof);
  if (!admission) return std::unexpected(admission.error());
  Admission& a = **admission;
  // Wrapping to 0 would let the next release end the admission while other references are still
  // out.
  if (a.reference_count == std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(AdmissionError::internal_failure);
  }
  ++a.reference_count;
  return grant_of(std::string(proof), a);
}

// Serves validate, and renew without a revision; only the latter advances the sequence. The target
// is resolved before the proof is looked up, so an unavailable file is reported even when the
// proof is stale as well.
std::expected<WritableAdmissionValidation, AdmissionError>
ManuscriptWritableAdmissionAuthority::check_admission_against_target(std::string_view caller_label,
                                                                     std::string_view proof,
                                                                     const WritableTargetRequest& target,
                                                                     bool count_renewal) {
  auto resolved = resolve_writable_target(target);
  if (!resolved) return std::unexpected(resolved.error());

  auto guard = mu_.lock();
  if (guard.broken()) return std::unexpected(AdmissionError::internal_failure);
  auto admission = owned_admission(caller_label, proof);
  if (!admission) return std::unexpected(admission.error());
  Admission& a = **admission;
  // All of the target must match, the physical identity included, so a file replaced under the
  // same path fails here. Renewing with a revision is the way past that.
  if (a.target != *resolved) return std::unexpected(AdmissionError::target_changed);
  if (count_renewal) {
    if (a.renew_sequence == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(AdmissionError::internal_failure);
    }
    ++a.renew_sequence;
  }
  return WritableAdmissionValidation{generation_, a.reference_count, a.renew_sequence};
}

std::expected<WritableAdmissionValidation, AdmissionError> ManuscriptWritableAdmissionAuthority::validate(
    std::string_view caller_label, std::string_view proof, const WritableTargetRequest& target) {
  return check_admission_against_target(caller_label, proof, target, false);
}

// Without a revision the target must be unchanged. With one, the file is read and its revision
// recomputed, and a match lets the admission move to a new physical file under the same reference
// id and path.
std::expected<WritableAdmissionValidation, AdmissionError> ManuscriptWritableAdmissionAuthority::renew(
    std::string_view caller_label, std::string_view proof, const WritableTargetRequest& target,
    const std::optional<std::string>& expected_revision) {
  if (!expected_revision) return check_admission_against_target(caller_label, proof, target, true);

  auto expected = normalize_admission_text(*expected_revision);
  if (!expected || !expected->starts_with(revision_prefix)) return std::unexpected(AdmissionError::invalid_request);
  auto resolved = resolve_writable_target(target);
  if (!resolved) return std::unexpected(resolved.error());
  // This opens the path a second time, after the probe in resolve_writable_target, so the next
  // check compares the two physical identities to catch a file swapped in between.
  auto read = manuscripts::read_manuscript_bytes_with_physical_identity(core::trim_white_space(target.file_path),
                                                                        renew_read_limit);
  if (!read) return std::unexpected(AdmissionError::target_unavailable);
  if (read->physical_identity != resolved->physical_identity) return std::unexpected(AdmissionError::target_changed);
  // Built from the path, physical identity, metadata and bytes of this one read, so it describes a
  // single file and not a mixture of two.
  std::string revision = manuscripts::format_manuscript_physical_revision(
      resolved->canonical_path_identity, read->physical_identity, read->metadata, read->bytes);
  if (revision != *expected) return std::unexpected(AdmissionError::target_changed);

  // The admission is looked up only now, since it may have been released or detached while the
  // file was being read.
  auto guard = mu_.lock();
  if (guard.broken()) return std::unexpected(AdmissionError::internal_failure);
  auto admission = owned_admission(caller_label, proof);
  if (!admission) return std::unexpected(admission.error());
  Admission& a = **admission;
  // The physical identity is not compared: this is how an admission follows its file to a new
  // physical file after an atomic replace.
  if (a.target.file_ref_id != resolved->file_ref_id ||
      a.target.canonical_path_identity != resolved->canonical_path_identity) {
    return std::unexpected(AdmissionError::target_changed);
  }
  // The new physical file may already belong to another admission. The admission's own entry must
  // be skipped, because it has the same reference id and would always count as a conflict.
  for (const auto& [other_proof, other] : admissions_) {
    if (other_proof != proof && shares_target(other.target, *resolved)) {
      return std::unexpected(AdmissionError::target_conflict);
    }
  }
  a.target = std::move(*resolved);
  if (a.renew_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(AdmissionError::internal_failure);
  }
  ++a.renew_sequence;
  return WritableAdmissionValidation{generation_, a.reference_count, a.renew_sequence};
}

// With three references, two calls answer {true, false, 2} and {true, false, 1}, and the third
// ends the admission with {true, true, 0}. A further call from the same window answers {false,
// true, 0} and not an error.
std::expected<ReferenceReleaseResult, AdmissionError> ManuscriptWritableAdmissionAuthority::release(
    std::string_view caller_label, std::string_view proof) {
  auto guard = mu_.lock();
  if (guard.broken()) return std::unexpected(AdmissionError::internal_failure);
  // Must come before owned_admission, which no longer knows an ended proof and would call it
  // stale.
  if (auto ended = released_.find(std::string(proof)); ended != released_.end()) {
    if (ended->second != caller_label) return std::unexpected(AdmissionError::proof_not_owned);
    return ReferenceReleaseResult{false, true, 0};
  }
  auto admission = owned_admission(caller_label, proof);
  if (!admission) return std::unexpected(admission.error());
  Admission& a = **admission;
  if (a.reference_count >= 2) {
    --a.reference_count;
    return ReferenceReleaseResult{true, false, a.reference_count};
  }
  // The reference a is dangling once this returns, so the answer is built from constants.
  end_admission(admissions_.find(std::string(proof)));
  return ReferenceReleaseResult{true, true, 0};
}

// Ends the window's admissions whatever their reference counts, and counts admissions, not
// references: one held three times adds 1. Their proofs go to released_, so a late release from
// that window still gets a normal answer. A broken lock gives 0.
std::uint64_t ManuscriptWritableAdmissionAuthority::detach_window(std::string_view window_label) {
  auto guard = mu_.lock();
  if (guard.broken()) return 0;
  std::uint64_t count = 0;
  for (auto it = admissions_.begin(); it != admissions_.end();) {
    // Taken before end_admission erases the entry and invalidates its iterator; erasing from an
    // unordered_map leaves the other iterators valid.
    auto next = std::next(it);
    if (it->second.holder_label == window_label) {
      end_admission(it);
      ++count;
    }
    it = next;
  }
  return count;
}

}  // namespace authorities

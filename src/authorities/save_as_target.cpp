/*
 * Turns a proposed save-as target into comparable data along two separate paths. A candidate
 * received as JSON is decoded, checked and reduced to an identity of four texts, without a look at
 * the disk. A raw path is first checked by its name, then looked up on disk and answered as an
 * observation with a hash over what was found. That hash includes a token made once per process
 * and shared behind a mutex, so the same unchanged file gives another proof in another run.
 */
#include "authorities/save_as_target.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "authorities/authority_text.h"
#include "core/hex.h"
#include "core/field_list.h"
#include "core/sha256.h"
#include "core/text.h"
#include "manuscripts/path_rules.h"
#include "manuscripts/physical_freshness.h"

namespace authorities {
using core::invalid_type;
namespace {

constexpr std::size_t save_as_text_limit = 4096;

// The candidate's seven texts in order, for its reader and its JSON form.
constexpr auto candidate_fields = [](auto& c, auto&& v) {
  // In the array form, position decides which field a text lands in. All seven are strings, so
  // swapping two of these lines would exchange their values without any type error.
  v("displayPath", c.display_path);
  v("normalizedPath", c.normalized_path);
  v("pathIdentityKey", c.path_identity_key);
  v("parentPathIdentityKey", c.parent_path_identity_key);
  v("parentPhysicalIdentityHash", c.parent_physical_identity_hash);
  v("normalizedFinalFilename", c.normalized_final_filename);
  v("locationMode", c.location_mode);
};

// The last component when only "/" separates (a backslash is an ordinary name character
// here); "." components and trailing separators are skipped, and ".." names no file.
std::optional<std::string_view> final_component_of(std::string_view path) {
  // Each pass returns or drops one "." from the end, so the loop ends. "/a/b.md/./" loses its
  // slash, then the ".", then the next slash, and yields "b.md"; "./" shrinks to nothing and
  // leaves the loop without a name.
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") {
      path.remove_suffix(last.size());
      continue;
    }
    // With the trailing slashes gone, an empty component means the whole rest was slashes, as for
    // "/".
    if (last.empty() || last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

}  // namespace

std::expected<SaveAsTargetCandidate, std::string> read_save_as_target_candidate(const nlohmann::json& value) {
  return core::decode_record_as<SaveAsTargetCandidate>(
      value, "SaveAsTargetCandidate", core::RecordFamily::declared_order,
      [](SaveAsTargetCandidate& c) { return core::bound_fields(c, candidate_fields); });
}

nlohmann::ordered_json save_as_target_candidate_json(const SaveAsTargetCandidate& c) {
  return core::fields_json(c, candidate_fields);
}

std::optional<std::string> normalize_save_as_target_text(std::string_view text) {
  return checked_trimmed_text(text, save_as_text_limit);
}

std::expected<SaveAsTargetIdentity, std::string_view> normalize_save_as_target_candidate(
    const SaveAsTargetCandidate& c) {
  const auto invalid = std::unexpected(save_as_candidate_invalid);
  // Compared as received, without trimming or case folding, so " managed" is refused.
  if (c.location_mode != "external" && c.location_mode != "managed") return invalid;
  // These two must be well formed but do not enter the identity: candidates that differ only in
  // them compare equal.
  if (!normalize_save_as_target_text(c.display_path) || !normalize_save_as_target_text(c.normalized_path)) {
    return invalid;
  }
  auto key = normalize_save_as_target_text(c.path_identity_key);
  if (!key) return invalid;
  auto parent_key = normalize_save_as_target_text(c.parent_path_identity_key);
  if (!parent_key) return invalid;
  auto parent_hash = normalize_save_as_target_text(c.parent_physical_identity_hash);
  // Upper-case digits are refused, not folded. Identities compare byte by byte, so a hash in
  // another case would never match its twin.
  if (!parent_hash || !core::is_lower_hex(*parent_hash, 64)) return invalid;
  auto file_name = normalize_save_as_target_text(c.normalized_final_filename);
  if (!file_name) return invalid;
  // Windows-form keys compare file names without case; POSIX ones keep it. The key is tested
  // as received, so a key with a space before its slash counts as a Windows form.
  if (!manuscripts::is_posix_rooted_path(c.path_identity_key)) *file_name = core::unicode_lower(*file_name);
  return SaveAsTargetIdentity{std::move(*key), std::move(*parent_key), std::move(*parent_hash), std::move(*file_name)};
}

bool save_as_target_identity_equals(const SaveAsTargetIdentity& a, const SaveAsTargetIdentity& b) { return a == b; }

std::expected<std::string, std::string> observation_process_generation() {
  static std::mutex mu;
  static std::optional<std::string> generation;
  std::lock_guard lock(mu);
  // The lock covers both the test and the making, so two first callers cannot end up with
  // different tokens. A failure stores nothing, and the next call tries again.
  if (!generation) {
    auto made = new_authority_token();
    if (!made) return std::unexpected(std::string("the random source failed"));
    generation = std::move(*made);
  }
  return *generation;
}

nlohmann::ordered_json save_as_target_observation_json(const SaveAsTargetObservation& o) {
  return core::fields_json(o, [](const auto& r, auto&& v) {
    v("normalizedTargetPath", r.normalized_target_path);
    v("proposedTargetPathIdentity", r.proposed_target_path_identity);
    v("canonicalParentPathIdentity", r.canonical_parent_path_identity);
    v("parentPhysicalIdentityHash", r.parent_physical_identity_hash);
    v("normalizedFinalFilename", r.normalized_final_filename);
    v("observationGeneration", r.observation_generation);
    v("observationProof", r.observation_proof);
    // Constant, because an observation is built only after the disk lookup succeeded and delivered
    // the parent's hash.
    v("parentExists", true);
    // Derived from the hash below, so the flag and the hash cannot contradict each other.
    v("targetExists", r.target_physical_identity_hash.has_value());
    v("targetPhysicalIdentityHash", r.target_physical_identity_hash);
  });
}

std::expected<SaveAsTargetObservation, std::string_view> observe_save_as_target(std::string_view target_path) {
  constexpr std::string_view path_invalid = "SAVE_AS_PATH_INVALID";
  // The name is judged before the disk lookup, so a path with an unsuitable name is refused
  // without reaching the file system.
  auto file_name = final_component_of(target_path);
  if (!file_name || core::trim_white_space(*file_name).empty()) return std::unexpected(path_invalid);
  // The lower-cased copy serves the extension test only: "Notes.MD" passes and keeps its capitals
  // in the answer.
  std::string lowered = core::unicode_lower(*file_name);
  if (!lowered.ends_with(".md") && !lowered.ends_with(".markdown")) return std::unexpected(path_invalid);

  auto physical = manuscripts::observe_target_physical_identity(target_path);
  if (!physical) {
    using K = manuscripts::PhysicalIdentityErrorKind;
    switch (physical.error()) {
      case K::PathInvalid: return std::unexpected(path_invalid);
      // Concerns the lookup as a whole. A target that does not exist yet is no error; it leaves
      // the target hash empty.
      case K::Unavailable: return std::unexpected("SAVE_AS_PARENT_MISSING");
      case K::ReparseBlocked:
      case K::WrongType: return std::unexpected(save_as_candidate_invalid);
    }
    return std::unexpected(save_as_candidate_invalid);
  }
  auto generation = observation_process_generation();
  if (!generation) return std::unexpected(save_as_candidate_invalid);

  SaveAsTargetObservation o;
  o.normalized_target_path = physical->normalized_target_path;
  // Both keys come from the paths the lookup returned, not from the text received, so spellings
  // that it normalises to one path share a key.
  o.proposed_target_path_identity = manuscripts::derive_path_identity_key(physical->normalized_target_path);
  o.canonical_parent_path_identity = manuscripts::derive_path_identity_key(physical->canonical_parent_path);
  o.parent_physical_identity_hash = physical->parent_physical_identity_hash;
  // Keeps the case of the received path, while normalize_save_as_target_candidate lower-cases the
  // name for Windows-form keys.
  o.normalized_final_filename = std::string(*file_name);
  o.observation_generation = *generation;
  o.target_physical_identity_hash = physical->target_physical_identity_hash;
  // Field order and separators are part of the proof, so changing either changes every hash. For
  // an absent target the text ends in "|false|missing"; once the file exists it ends in "|true|"
  // and the file's hash, which gives a different proof.
  std::string proof_text = o.observation_generation + "|" + o.proposed_target_path_identity + "|" +
                           o.canonical_parent_path_identity + "|" + o.parent_physical_identity_hash + "|" +
                           (o.target_physical_identity_hash ? "true" : "false") + "|" +
                           o.target_physical_identity_hash.value_or("missing");
  o.observation_proof = core::sha256_hex_lower(proof_text);
  return o;
}

}  // namespace authorities

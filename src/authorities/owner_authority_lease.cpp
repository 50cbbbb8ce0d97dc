/*
 * Grants windows in-memory read or write leases on sets of keys, and parses and writes the JSON
 * form of those keys. Requests are first brought to one canonical form, which both the clash check
 * on acquiring and the comparison on validating rely on. A lease lives in active_ under its token;
 * releasing it or detaching its window moves the token to released_ with the holder's label, so
 * later calls can tell a finished lease from someone else's. The registry's mutex guards both
 * maps, and a broken lock yields internal_failure, or 0 from the detach.
 */
#include "authorities/owner_authority_lease.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "authorities/authority_text.h"
#include "core/record_frame.h"

namespace authorities {
using core::invalid_type;
namespace {

// The position of each tag is the numeric value of its AuthorityKeyKind. Reading casts the index
// to the enum and writing indexes with the enum, so both must keep the same order.
constexpr std::string_view kind_tags[] = {"managedRoot", "project", "owner", "channelScope"};

// The member names of each kind, in the order their texts sit in key.fields. read_key fills that
// list by this order and authority_lease_request_json names the texts by it, so a change here
// affects both.
std::vector<std::string_view> kind_fields(AuthorityKeyKind kind) {
  switch (kind) {
    case AuthorityKeyKind::managed_root: return {};
    case AuthorityKeyKind::project: return {"projectId"};
    case AuthorityKeyKind::owner: return {"ownerType", "ownerId"};
    case AuthorityKeyKind::channel_scope: return {"ownerType", "ownerId", "scope"};
  }
  return {};
}

// Kind rank, then the texts in field order byte by byte (a proper prefix first), then write
// before read.
bool canonical_less(const AuthorityLeaseRequest& a, const AuthorityLeaseRequest& b) {
  if (a.key.kind != b.key.kind) return a.key.kind < b.key.kind;
  // Compares the lists text by text: {"a", "z"} comes before {"ab", "c"}, because the first texts
  // already decide.
  if (a.key.fields != b.key.fields) return a.key.fields < b.key.fields;
  return a.mode > b.mode;
}

// The first problem found is the one reported: the value's type, then the tag, then the members in
// kind_fields order. Members the kind does not name are ignored.
std::expected<AuthorityKey, std::string> read_key(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "internally tagged enum AuthorityKey"));
  auto kind_member = value.find("kind");
  if (kind_member == value.end()) return std::unexpected(std::string("missing field `kind`"));
  if (!kind_member->is_string()) return std::unexpected(invalid_type(*kind_member, "a string"));
  const auto& tag = kind_member->get_ref<const std::string&>();
  auto it = std::find(std::begin(kind_tags), std::end(kind_tags), tag);
  if (it == std::end(kind_tags)) {
    return std::unexpected("unknown variant `" + tag +
                           "`, expected one of `managedRoot`, `project`, `owner`, `channelScope`");
  }
  // The index found becomes the kind: "owner" is at index 2, so ownerType and ownerId are read
  // next.
  AuthorityKey key{static_cast<AuthorityKeyKind>(it - std::begin(kind_tags)), {}};
  for (std::string_view field : kind_fields(key.kind)) {
    auto m = value.find(field);
    if (m == value.end()) return std::unexpected("missing field `" + std::string(field) + "`");
    if (!m->is_string()) return std::unexpected(invalid_type(*m, "a string"));
    // Stored as sent; trimming waits for canonicalize_authority_lease_requests.
    key.fields.push_back(m->get<std::string>());
  }
  return key;
}

std::expected<AuthorityLeaseRequest, std::string> read_request(const nlohmann::json& value) {
  AuthorityLeaseRequest request;
  std::size_t mode = 0;
  // The mode arrives as an index into the listed names, so "write" gives 1 and the cast below
  // needs read and write to be 0 and 1 in the enum.
  auto read = core::decode_record(value, "AuthorityLeaseRequest", core::RecordFamily::declared_order,
                                  {{"key", core::Presence::required, core::field::with(request.key, read_key)},
                                   {"mode", core::Presence::required, core::field::one_of(mode, {"read", "write"})}});
  if (!read) return std::unexpected(read.error());
  request.mode = static_cast<AuthorityLeaseMode>(mode);
  return request;
}

}  // namespace

std::string_view authority_lease_error_code(AuthorityLeaseError error) {
  switch (error) {
    case AuthorityLeaseError::invalid_request: return "AUTHORITY_LEASE_INVALID_REQUEST";
    case AuthorityLeaseError::busy: return "AUTHORITY_LEASE_BUSY";
    case AuthorityLeaseError::conflict: return "AUTHORITY_LEASE_CONFLICT";
    case AuthorityLeaseError::not_owned: return "AUTHORITY_LEASE_NOT_OWNED";
    case AuthorityLeaseError::stale: return "AUTHORITY_LEASE_STALE";
    case AuthorityLeaseError::internal_failure: return "AUTHORITY_LEASE_INTERNAL_FAILURE";
  }
  // Reached only by a value outside the enumerators, which still gets a valid code.
  return "AUTHORITY_LEASE_INTERNAL_FAILURE";
}

OwnerAuthorityLeaseRegistry::OwnerAuthorityLeaseRegistry(std::string process_instance_id)
    : generation_(std::move(process_instance_id)) {}

std::shared_ptr<OwnerAuthorityLeaseRegistry> new_owner_authority_lease_registry(std::string_view process_instance_id) {
  return std::make_shared<OwnerAuthorityLeaseRegistry>(std::string(process_instance_id));
}

// Trims the texts, merges equal keys and sorts, so two lists that ask for the same thing compare
// equal. An empty list, or a single text that fails the check, refuses the whole list.
std::expected<std::vector<AuthorityLeaseRequest>, AuthorityLeaseError> canonicalize_authority_lease_requests(
    const std::vector<AuthorityLeaseRequest>& requests) {
  if (requests.empty()) return std::unexpected(AuthorityLeaseError::invalid_request);
  std::vector<AuthorityLeaseRequest> merged;
  for (const auto& request : requests) {
    AuthorityLeaseRequest trimmed{{request.key.kind, {}}, request.mode};
    for (const auto& text : request.key.fields) {
      auto checked = checked_trimmed_text(text);
      if (!checked) return std::unexpected(AuthorityLeaseError::invalid_request);
      trimmed.key.fields.push_back(std::move(*checked));
    }
    // Compared after trimming, so "p1" and " p1 " count as the same project.
    auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.key == trimmed.key; });
    if (same == merged.end()) {
      merged.push_back(std::move(trimmed));
    } else if (trimmed.mode == AuthorityLeaseMode::write) {
      // Write wins whatever the order: read then write is raised to write, and a read after a
      // write leaves it alone.
      same->mode = AuthorityLeaseMode::write;
    }
  }
  std::sort(merged.begin(), merged.end(), canonical_less);
  return merged;
}

// All or nothing: the keys are all checked before anything is stored, so a refusal leaves the
// registry as it was. Arguments are checked and the token made before the lock is taken.
std::expected<AuthorityLeaseToken, AuthorityLeaseError> acquire_authority_lease(
    OwnerAuthorityLeaseRegistry& registry, std::string_view caller_label, std::string_view request_id,
    const std::vector<AuthorityLeaseRequest>& requests) {
  auto holder = checked_trimmed_text(caller_label);
  if (!holder) return std::unexpected(AuthorityLeaseError::invalid_request);
  auto trimmed_request_id = checked_trimmed_text(request_id);
  if (!trimmed_request_id) return std::unexpected(AuthorityLeaseError::invalid_request);
  auto canonical = canonicalize_authority_lease_requests(requests);
  if (!canonical) return std::unexpected(canonical.error());
  auto token = new_authority_token();
  if (!token) return std::unexpected(AuthorityLeaseError::internal_failure);

  // Held from the scan through the insertion; otherwise two windows could both find a key free and
  // both take it for writing.
  auto guard = registry.mu_.lock();
  if (guard.broken()) return std::unexpected(AuthorityLeaseError::internal_failure);
  for (const auto& [held_token, lease] : registry.active_) {
    for (const auto& presented : *canonical) {
      auto held = std::find_if(lease.requests.begin(), lease.requests.end(),
                               [&](const auto& r) { return r.key == presented.key; });
      if (held == lease.requests.end()) continue;
      // A window never holds two leases on one key, not even two reads.
      if (lease.holder_label == *holder) return std::unexpected(AuthorityLeaseError::conflict);
      // Two windows may share a key only when both read. If one holds project p1 for reading,
      // another's read passes, but its write is busy.
      if (held->mode == AuthorityLeaseMode::write || presented.mode == AuthorityLeaseMode::write) {
        return std::unexpected(AuthorityLeaseError::busy);
      }
    }
  }
  // The registry takes a copy of the canonical list first; the reply below then moves the original
  // out.
  registry.active_.emplace(*token, OwnerAuthorityLeaseRegistry::Lease{*holder, *trimmed_request_id,
                                                                       registry.generation_, *canonical});
  return AuthorityLeaseToken{*token, *trimmed_request_id, registry.generation_, std::move(*canonical)};
}

std::expected<AuthorityLeaseValidation, AuthorityLeaseError> validate_authority_lease(
    OwnerAuthorityLeaseRegistry& registry, std::string_view caller_label, std::string_view token,
    const std::vector<AuthorityLeaseRequest>& requests) {
  auto canonical = canonicalize_authority_lease_requests(requests);
  if (!canonical) return std::unexpected(canonical.error());

  auto guard = registry.mu_.lock();
  if (guard.broken()) return std::unexpected(AuthorityLeaseError::internal_failure);
  std::string key(token);
  if (auto it = registry.active_.find(key); it != registry.active_.end()) {
    const auto& lease = it->second;
    // Ownership is checked before generation and requests, so another window learns only that the
    // lease is not its own.
    if (lease.holder_label != caller_label) return std::unexpected(AuthorityLeaseError::not_owned);
    if (lease.generation != registry.generation_) return std::unexpected(AuthorityLeaseError::stale);
    // The sets must match exactly: presenting a subset, or read where the lease has write, is a
    // conflict.
    if (lease.requests != *canonical) return std::unexpected(AuthorityLeaseError::conflict);
    return AuthorityLeaseValidation{registry.generation_, lease.request_id};
  }
  // A released token is not_owned for other windows. For its former holder it is stale, as is a
  // token found in neither map.
  if (auto it = registry.released_.find(key); it != registry.released_.end() && it->second != caller_label) {
    return std::unexpected(AuthorityLeaseError::not_owned);
  }
  return std::unexpected(AuthorityLeaseError::stale);
}

std::expected<bool, AuthorityLeaseError> release_authority_lease(OwnerAuthorityLeaseRegistry& registry,
                                                                 std::string_view caller_label,
                                                                 std::string_view token) {
  auto guard = registry.mu_.lock();
  if (guard.broken()) return std::unexpected(AuthorityLeaseError::internal_failure);
  std::string key(token);
  if (auto it = registry.active_.find(key); it != registry.active_.end()) {
    if (it->second.holder_label != caller_label) return std::unexpected(AuthorityLeaseError::not_owned);
    // The label is moved out before the erase destroys the lease. Keeping it lets a second release
    // by the same window answer false instead of an error.
    registry.released_.insert_or_assign(key, std::move(it->second.holder_label));
    registry.active_.erase(it);
    return true;
  }
  if (auto it = registry.released_.find(key); it != registry.released_.end()) {
    if (it->second != caller_label) return std::unexpected(AuthorityLeaseError::not_owned);
    return false;
  }
  return std::unexpected(AuthorityLeaseError::stale);
}

// Ends the leases held under this label and returns how many there were. Their tokens go to
// released_, just as in a single release.
std::size_t detach_window_authority_leases(OwnerAuthorityLeaseRegistry& registry, std::string_view window_label) {
  auto guard = registry.mu_.lock();
  if (guard.broken()) return 0;
  std::size_t count = 0;
  for (auto it = registry.active_.begin(); it != registry.active_.end();) {
    if (it->second.holder_label == window_label) {
      registry.released_.insert_or_assign(it->first, std::move(it->second.holder_label));
      // erase returns the next entry, so this branch must not advance the iterator itself.
      it = registry.active_.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

// Only parses, stopping with the reader's message on failure; trimming, merging and the refusal of
// an empty list come later, in canonicalization.
std::expected<std::vector<AuthorityLeaseRequest>, std::string> deserialize_authority_lease_requests(
    const nlohmann::json& value) {
  std::vector<AuthorityLeaseRequest> out;
  if (auto r = core::field::list(out, read_request)(value, core::TypeWording::plain); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

nlohmann::ordered_json authority_lease_request_json(const AuthorityLeaseRequest& request) {
  nlohmann::ordered_json key;
  key["kind"] = kind_tags[static_cast<std::size_t>(request.key.kind)];
  auto names = kind_fields(request.key.kind);
  // Bounded by both lengths, so a key with fewer texts than names leaves out the rest instead of
  // reading past the end. A managedRoot key has no names and is written with its kind alone.
  for (std::size_t i = 0; i < names.size() && i < request.key.fields.size(); ++i) key[names[i]] = request.key.fields[i];
  nlohmann::ordered_json out;
  out["key"] = std::move(key);
  out["mode"] = request.mode == AuthorityLeaseMode::write ? "write" : "read";
  return out;
}

}  // namespace authorities

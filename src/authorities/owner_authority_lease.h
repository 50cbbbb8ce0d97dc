// Owner authority leases: a window claims read or write rights over a set of keys (the managed
// root, projects, owners, channel scopes) in one call, and holds them until it releases the
// lease or is destroyed. In memory only; bound to the window label and the process generation.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "authorities/breakable_mutex.h"

namespace authorities {

enum class AuthorityKeyKind : std::uint8_t { managed_root = 0, project = 1, owner = 2, channel_scope = 3 };

// What a lease covers. `fields` holds the kind's texts in order: none; projectId; ownerType,
// ownerId; ownerType, ownerId, scope.
struct AuthorityKey {
  AuthorityKeyKind kind = AuthorityKeyKind::managed_root;
  std::vector<std::string> fields;
  bool operator==(const AuthorityKey&) const = default;
};

enum class AuthorityLeaseMode : std::uint8_t { read = 0, write = 1 };

struct AuthorityLeaseRequest {
  AuthorityKey key;
  AuthorityLeaseMode mode = AuthorityLeaseMode::read;
  bool operator==(const AuthorityLeaseRequest&) const = default;
};

enum class AuthorityLeaseError : std::uint8_t {
  invalid_request = 0,
  busy = 1,
  conflict = 2,
  not_owned = 3,
  stale = 4,
  internal_failure = 5,
};
// "AUTHORITY_LEASE_INVALID_REQUEST" and the rest: the whole wire text of each error.
std::string_view authority_lease_error_code(AuthorityLeaseError error);

struct AuthorityLeaseToken {
  std::string token;
  std::string request_id;
  std::string registry_generation;
  std::vector<AuthorityLeaseRequest> requests;  // canonical
};

struct AuthorityLeaseValidation {
  std::string registry_generation;
  std::string request_id;
};

// Shared by reference count; every operation is thread-safe.
class OwnerAuthorityLeaseRegistry {
 public:
  explicit OwnerAuthorityLeaseRegistry(std::string process_instance_id);
  const std::string& registry_generation() const { return generation_; }
  void break_lock_for_testing() { mu_.break_for_testing(); }

 private:
  struct Lease {
    std::string holder_label;
    std::string request_id;
    std::string generation;
    std::vector<AuthorityLeaseRequest> requests;
  };
  friend std::expected<AuthorityLeaseToken, AuthorityLeaseError> acquire_authority_lease(
      OwnerAuthorityLeaseRegistry&, std::string_view, std::string_view, const std::vector<AuthorityLeaseRequest>&);
  friend std::expected<AuthorityLeaseValidation, AuthorityLeaseError> validate_authority_lease(
      OwnerAuthorityLeaseRegistry&, std::string_view, std::string_view, const std::vector<AuthorityLeaseRequest>&);
  friend std::expected<bool, AuthorityLeaseError> release_authority_lease(OwnerAuthorityLeaseRegistry&,
                                                                          std::string_view, std::string_view);
  friend std::size_t detach_window_authority_leases(OwnerAuthorityLeaseRegistry&, std::string_view);

  const std::string generation_;
  BreakableMutex mu_;
  std::unordered_map<std::string, Lease> active_;    // token -> lease
  std::unordered_map<std::string, std::string> released_;  // token -> holder label, kept for good
};

std::shared_ptr<OwnerAuthorityLeaseRegistry> new_owner_authority_lease_registry(std::string_view process_instance_id);

// Trims every key text, merges equal keys (write wins) and sorts into the canonical order.
// Fails with invalid_request for an empty list or a text that is blank or holds a NUL.
std::expected<std::vector<AuthorityLeaseRequest>, AuthorityLeaseError> canonicalize_authority_lease_requests(
    const std::vector<AuthorityLeaseRequest>& requests);

// All-or-nothing: a new lease over every requested key, or the first collision's error.
std::expected<AuthorityLeaseToken, AuthorityLeaseError> acquire_authority_lease(
    OwnerAuthorityLeaseRegistry& registry, std::string_view caller_label, std::string_view request_id,
    const std::vector<AuthorityLeaseRequest>& requests);
// Read-only: the caller still holds `token` over exactly these requests (compared canonically).
std::expected<AuthorityLeaseValidation, AuthorityLeaseError> validate_authority_lease(
    OwnerAuthorityLeaseRegistry& registry, std::string_view caller_label, std::string_view token,
    const std::vector<AuthorityLeaseRequest>& requests);
// True when this call ended the lease; false when the same window had already released it.
std::expected<bool, AuthorityLeaseError> release_authority_lease(OwnerAuthorityLeaseRegistry& registry,
                                                                 std::string_view caller_label,
                                                                 std::string_view token);
// Ends every lease of the window; the number ended. Never fails (0 when the registry is broken).
std::size_t detach_window_authority_leases(OwnerAuthorityLeaseRegistry& registry, std::string_view window_label);

// Reads a request list (a JSON array of {key, mode} objects or [key, mode] pairs) without
// trimming or merging. Error: the reader's message.
std::expected<std::vector<AuthorityLeaseRequest>, std::string> deserialize_authority_lease_requests(
    const nlohmann::json& value);

nlohmann::ordered_json authority_lease_request_json(const AuthorityLeaseRequest& request);

}  // namespace authorities

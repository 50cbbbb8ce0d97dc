// What the engine asks of each owner kind: reading its protected state and lifecycle, writing the
// replacements into its row, and its own post evidence. Implementations hold no state.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/formal_switch/codec/envelope.h"

namespace db::formal_switch {

struct ParentIdentity {
  std::string owner_type;
  std::string owner_id;
  bool operator==(const ParentIdentity&) const = default;
};

struct ReferenceOwnerState {
  std::vector<KeyedText> protected_fields;  // the handler's key order
  std::optional<std::string> project_id;
  std::optional<ParentIdentity> parent_identity;
  std::optional<std::string> review_type;
  Digest context_summary_input_digest{};
  Digest unowned_state_digest{};
};

struct ReferenceOwnerLifecycle {
  std::vector<ParentChainEntry> parent_chain;  // nearest first
  std::optional<std::string> owner_deleted_at;
  bool operator==(const ReferenceOwnerLifecycle&) const = default;
};

class ReferenceOwnerHandler {
 public:
  virtual ~ReferenceOwnerHandler() = default;
  virtual std::expected<ReferenceOwnerState, std::string> read_owner_state(
      Connection& conn, const FormalSwitchImmutableEnvelopeV1& envelope) const = 0;
  virtual std::expected<ReferenceOwnerLifecycle, std::string> read_owner_lifecycle(
      Connection& conn, const FormalSwitchImmutableEnvelopeV1& envelope) const = 0;
  virtual std::expected<void, std::string> apply_owner_replacements(
      Connection& conn, const FormalSwitchImmutableEnvelopeV1& envelope) const = 0;
  // Defaults: no evidence; true exactly when none is expected.
  virtual std::expected<std::optional<nlohmann::json>, std::string> read_owner_specific_post_evidence(
      Connection& conn, const FormalSwitchImmutableEnvelopeV1& envelope) const;
  virtual std::expected<bool, std::string> verify_owner_specific_post_evidence(
      Connection& conn, const FormalSwitchImmutableEnvelopeV1& envelope,
      const std::optional<nlohmann::json>& expected) const;
  // Whether a replacement "" counts as none when compared with the post-state, for owners whose
  // readers turn "" into none.
  virtual bool empty_replacement_reads_as_none() const { return false; }
};

}  // namespace db::formal_switch

// A review's structured state (its second layer): the typed outline, descriptor identity,
// structured revision and the lifecycle evidence derived from its lifecycle actions. Failures
// are single texts: a bare code, or a code directly followed by ":" and a detail.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace db::reviews {

struct ReviewOutlineSectionRecord {
  std::string key;
  std::string content;
  bool operator==(const ReviewOutlineSectionRecord&) const = default;
};

struct ReviewStructuredState {
  std::string review_id;
  std::string review_type;
  std::string descriptor_identity;
  std::vector<ReviewOutlineSectionRecord> outline_sections;
  std::int64_t structured_revision = 0;
  std::string lifecycle_evidence;
  std::string lifecycle_status;
  std::string created_at;
  std::string updated_at;

  // The 9 keys in their fixed order.
  nlohmann::ordered_json to_json() const;
};

struct ReviewLifecycleEvidence {
  std::string evidence;
  std::string status;  // "active", "deleted", "permanently_deleted" or "transition_pending"
};

struct ReplaceReviewStructuredStateInput {
  std::string review_id;
  std::int64_t expected_structured_revision = 0;
  std::string expected_descriptor_identity;
  std::string expected_lifecycle_evidence;
  std::string review_type;
  std::vector<ReviewOutlineSectionRecord> outline_sections;
};

struct ProvisionReviewStructuredStateInput {
  std::string review_id;
  std::string review_type;
  std::vector<ReviewOutlineSectionRecord> outline_sections;
};

using StateError = std::string;

// "review/primary/<type>/v1", or "REVIEW_DESCRIPTOR_IDENTITY_INVALID".
std::expected<std::string, StateError> format_review_descriptor_identity(std::string_view review_type);
// Checks the sections against the type's key list and answers the canonical outline text.
std::expected<std::string, StateError> validate_review_outline_sections(
    std::string_view review_id, std::string_view review_type, const std::vector<ReviewOutlineSectionRecord>& sections);
// Reads only; runs inside the caller's transaction when there is one.
std::expected<ReviewLifecycleEvidence, StateError> derive_review_lifecycle_evidence(Connection& conn,
                                                                                    std::string_view review_id);

// Nothing when the review has no row; a stored row that is not canonical is refused as corrupt.
std::expected<std::optional<ReviewStructuredState>, StateError> read_review_structured_state(Connection& conn,
                                                                                           std::string_view review_id);
// The compare-and-set write. Must run inside a transaction that the caller owns and ends; a
// refusal has written nothing the caller commits (a post-condition failure needs a rollback).
std::expected<ReviewStructuredState, StateError> cas_review_structured_state(
    Connection& conn, const ReplaceReviewStructuredStateInput& input, std::string_view timestamp);
// The states of the ids in order; ids without a row are left out.
std::expected<std::vector<ReviewStructuredState>, StateError> read_review_structured_state_list(
    Connection& conn, const std::vector<std::string>& review_ids);

// The command bodies on an open connection, each in its own BEGIN IMMEDIATE transaction.
std::expected<ReviewStructuredState, StateError> replace_review_structured_state(
    Connection& conn, const ReplaceReviewStructuredStateInput& input);
std::expected<ReviewStructuredState, StateError> provision_review_structured_state(
    Connection& conn, const ProvisionReviewStructuredStateInput& input);
std::expected<std::vector<ReviewStructuredState>, StateError> migrate_review_structured_states(
    Connection& conn, const std::vector<ProvisionReviewStructuredStateInput>& inputs);

// Input decoding; the error is the detail of the invalid-args text.
std::expected<ReplaceReviewStructuredStateInput, std::string> decode_replace_input(const nlohmann::json& value);
std::expected<ProvisionReviewStructuredStateInput, std::string> decode_provision_input(const nlohmann::json& value);
std::expected<std::vector<ProvisionReviewStructuredStateInput>, std::string> decode_provision_inputs(
    const nlohmann::json& value);
std::expected<std::vector<std::string>, std::string> decode_review_ids(const nlohmann::json& value);

}  // namespace db::reviews

// The candidate custody receipt: one row per save-as operation naming who holds the opened
// candidate file, its JSON form, its row read and the bare codes of the custody commands.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace db::save_as {

// Bare codes of the custody commands; sent as one JSON string without detail.
inline constexpr std::string_view custody_storage_failed = "SAVE_AS_CUSTODY_STORAGE_FAILED";
inline constexpr std::string_view custody_readback_failed = "SAVE_AS_CUSTODY_READBACK_FAILED";
inline constexpr std::string_view custody_response_loss = "SAVE_AS_CUSTODY_RESPONSE_LOSS";
inline constexpr std::string_view custody_not_found = "SAVE_AS_CUSTODY_NOT_FOUND";
inline constexpr std::string_view custody_revision_conflict = "SAVE_AS_CUSTODY_REVISION_CONFLICT";
inline constexpr std::string_view custody_identity_mismatch = "SAVE_AS_CUSTODY_IDENTITY_MISMATCH";
inline constexpr std::string_view custody_already_exists = "SAVE_AS_CUSTODY_ALREADY_EXISTS";
inline constexpr std::string_view custody_authority_invalid = "SAVE_AS_CUSTODY_AUTHORITY_INVALID";
inline constexpr std::string_view custody_transfer_invalid = "SAVE_AS_CUSTODY_TRANSFER_INVALID";
inline constexpr std::string_view custody_operation_not_found = "SAVE_AS_OPERATION_NOT_FOUND";
inline constexpr std::string_view cleanup_claim_conflict = "SAVE_AS_CLEANUP_CLAIM_CONFLICT";
inline constexpr std::string_view cleanup_cycle_invalid = "SAVE_AS_CLEANUP_CYCLE_INVALID";
inline constexpr std::string_view cleanup_result_invalid = "SAVE_AS_CLEANUP_RESULT_INVALID";

// The 28 columns in table order, each as stored; vocabulary values stay text.
struct SaveAsCandidateCustodyReceipt {
  std::string operation_id;
  std::int64_t revision = 0;
  std::int64_t receipt_version = 1;
  std::string receipt_id;
  std::int64_t operation_generation = 0;
  std::string process_generation;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string candidate_file_ref_id;
  std::string candidate_role;
  std::optional<std::string> runtime_handle;
  std::string runtime_consumer_id;
  std::optional<std::int64_t> runtime_generation;
  std::string activation_authority;
  std::string current_custody_authority;
  std::string custody_state;
  std::optional<std::string> cleanup_claim_token;
  std::int64_t initial_automatic_attempt_count = 0;
  std::int64_t explicit_cleanup_cycle_count = 0;
  std::int64_t total_close_attempt_count = 0;
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> last_error_code;
  std::optional<std::string> final_close_result;
  std::optional<std::string> resolved_reason;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> resolved_at;
};

// The receipt of `operation_id` on the caller's connection (inside its transaction, if any);
// nullopt when there is none. Any prepare, step or column-type failure is
// custody_readback_failed, never absence.
std::expected<std::optional<SaveAsCandidateCustodyReceipt>, std::string_view> read_save_as_candidate_custody_row(
    Connection& conn, std::string_view operation_id);

// The same for a receipt that must exist: custody_readback_failed, or custody_not_found.
std::expected<SaveAsCandidateCustodyReceipt, std::string> read_present_custody_receipt(Connection& conn,
                                                                                       std::string_view operation_id);

// The 28 camelCase keys in table order, absent values as null.
nlohmann::ordered_json custody_receipt_json(const SaveAsCandidateCustodyReceipt& receipt);

}  // namespace db::save_as

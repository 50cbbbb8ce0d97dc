// The finalization row of a save-as operation as a value: the 36 columns of
// manuscript_save_as_finalizations in table order, its row mapper and its JSON form.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace db {
class Statement;
}

namespace db::save_as {

// The page's terminal outcome of the presentation, under the permit it was shown with.
struct PresentationOutcome {
  std::string permit_id;
  std::int64_t operation_generation = 0;
  std::string process_generation;
  std::string terminal_outcome_id;
  std::string terminal_outcome_code;
  std::int64_t terminal_outcome_revision = 0;
  bool operator==(const PresentationOutcome&) const = default;
};

struct SaveAsFinalizationRecord {
  std::string operation_id;
  std::int64_t revision = 0;
  std::string finalization_state;
  std::string receipt_id;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string candidate_file_ref_id;
  PresentationOutcome p4;  // the six p4_ and terminal_outcome_ columns
  std::optional<std::string> finalization_request_id;
  std::optional<std::string> acknowledgement_nonce;
  std::optional<std::string> owner_instance_token;
  std::optional<std::string> mount_token;
  std::optional<std::string> lease_token;
  std::optional<std::int64_t> mount_generation;
  std::optional<std::int64_t> replacement_generation;
  std::optional<std::string> provisional_install_id;
  std::optional<std::string> lifecycle_decision_id;
  std::optional<std::string> lifecycle_decision;
  std::optional<std::string> lifecycle_decision_created_at;
  std::optional<std::string> revoke_decision_id;
  std::optional<std::string> revoke_decision_created_at;
  std::optional<std::string> claim_token;
  std::optional<std::int64_t> claim_revision;
  std::optional<std::string> claim_process_generation;
  std::optional<std::int64_t> claim_generation;
  std::optional<std::string> claim_namespace;
  std::optional<std::string> custody_at_finalization;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> terminal_at;
};

// The 36 column names in table order, joined by commas.
std::string_view save_as_finalization_columns();

// Reads columns 0 to 35 of the current row; nullopt when a column does not hold its type.
// The vocabularies are carried as stored, unchecked.
std::optional<SaveAsFinalizationRecord> map_save_as_finalization_row(const Statement& row);

// All 36 keys in table order; an absent value is null.
nlohmann::ordered_json serialize_save_as_finalization_record(const SaveAsFinalizationRecord& record);

}  // namespace db::save_as

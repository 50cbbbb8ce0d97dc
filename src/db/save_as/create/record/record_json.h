// The record as JSON: an object of all 45 keys in declaration order (absent values as null), and
// its reader on the one decoding frame (an object by key, or the 45 values by position).
#pragma once
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/record_frame.h"
#include "db/save_as/create/record/record.h"

namespace db::save_as {

// The presence marks of the save-as field lists.
inline constexpr auto R = core::Presence::required;
inline constexpr auto O = core::Presence::optional;

nlohmann::ordered_json save_as_operation_to_json(const SaveAsOperationRecord& record);
// The same object's compact text (what dump_json gives for the value above) appended to `out`,
// for listings written straight into one reply text.
void append_save_as_operation_json(const SaveAsOperationRecord& record, std::string& out);
// The error is the reader's message for the "invalid args" text.
std::expected<SaveAsOperationRecord, std::string> save_as_operation_from_json(const nlohmann::json& value);

// Binders for the vocabularies, for the save-as inputs that carry them.
core::FieldRead stage_field(SaveAsOperationStage& out);
core::FieldRead commit_state_field(SaveAsCommitState& out);
core::FieldRead reconciliation_state_field(SaveAsReconciliationState& out);
core::FieldRead failure_code_field(std::optional<SaveAsFailureCode>& out);

}  // namespace db::save_as

// Effect receipts of claimed standard results: whether the receipt an executing service reported
// proves, field by field, exactly the claimed effect. Every check reads only the values it is
// given and answers yes or no; the settlement turns a no into its one mismatch error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/ai/records.h"

namespace db::ai {

// The receipt's module, entity type, operation and service are one accepted combination.
bool is_known_effect_service(std::string_view module, std::string_view entity_type, std::string_view operation,
                             std::string_view service);

// What the settlement knows besides the receipt: the durable result, the claim's identity and,
// for an experiment-run CREATE, the parent experiment the run must have been created under.
struct EffectClaim {
  const AIStandardResult& result;
  std::string_view authorization_id;
  std::optional<std::string> expected_parent_experiment;
};

// The record rules of CREATE and UPDATE receipts and the rule of the aggregate parent receipt.
bool correlate_record_effect(const nlohmann::json& receipt, const EffectClaim& claim);
// The receipt's parent settlement part, or its absence, fits the result's requested manuscripts.
bool check_standard_result_parent_settlement(const AIStandardResult& result, std::string_view authorization_id,
                                             const nlohmann::json& receipt);
// A NEW_MANUSCRIPT receipt proves the claimed manuscript.
bool correlate_manuscript_effect(const nlohmann::json& receipt, const AIStandardResult& result,
                                 std::string_view authorization_id);
// The manuscript receipts inside a parent settlement, one per requested manuscript effect.
bool check_candidate_manuscript_effect_receipt(const AIStandardResult& result, std::string_view authorization_id,
                                               std::string_view owner_id, std::string_view channel,
                                               std::string_view body, const nlohmann::json& receipt);
bool check_manuscript_save_as_effect_receipt(const AIStandardResult& result, std::string_view authorization_id,
                                             std::string_view owner_id, std::string_view channel,
                                             std::string_view body, const nlohmann::json& receipt);

// The text K, a colon and G in decimal.
std::string format_generation_key(std::string_view key, std::uint64_t generation);
// The quick analysis target names this owner, channel, project and source files.
bool check_quick_analysis_target(std::string_view owner_type, std::optional<std::string_view> owner_id,
                                 std::optional<std::string_view> channel, std::string_view project_or_scope_id,
                                 std::optional<std::string_view> source_file_ref_id,
                                 std::optional<std::string_view> source_directory_file_ref_id,
                                 const nlohmann::json& quick_analysis_target);
// The owner's binding before a quick analysis candidate was published, untouched by it.
bool check_quick_analysis_binding_before(std::string_view owner_type, std::optional<std::string_view> owner_id,
                                         std::optional<std::string_view> channel,
                                         std::optional<std::string_view> default_folder_file_ref_id,
                                         std::optional<std::string_view> current_file_ref_id,
                                         std::string_view candidate_file_ref_id, const nlohmann::json& binding);
// The other literature channel's binding of the same literature.
bool check_literature_sibling_binding(std::optional<std::string_view> owner_id, std::string_view sibling_channel,
                                      const nlohmann::json& binding);

// The literature readback's two structured channel entries.
bool check_literature_structured_state(const nlohmann::json& readback);

// The batch-local parent reference of an experiment-run proposal's envelope, when well formed.
std::optional<std::string> parent_proposal_reference(const AIStandardResult& child);
// One result of the conversation is the confirmed experiment proposal that `reference` names.
bool is_parent_proposal_candidate(const AIStandardResult& child, std::optional<std::string_view> child_project,
                                  std::string_view reference, const AIStandardResult& candidate);
// The experiment a confirmed parent's receipt created, when the receipt shows that creation.
std::optional<std::string> created_parent_experiment(const AIStandardResult& parent,
                                                     std::optional<std::string_view> child_project);

}  // namespace db::ai

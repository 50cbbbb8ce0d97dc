/*
 * Answers which columns may be used for a given record table, from lists fixed at compile time. A
 * lookup compares the table name with the entries of one array and returns the matching column
 * list, or nothing for a table that is not listed. No database is asked, so a new column or table
 * stays unknown to callers until it is added here. There is no shared state beyond these
 * constants.
 */
#include "db/records/allow_list.h"

#include <array>

namespace db::records {
namespace {

using std::string_view_literals::operator""sv;

// The sv suffix makes each element a string_view, and the array size is deduced from the list, so
// adding a column needs no count changed. As in every list here, id comes first and created_at,
// updated_at and deleted_at are present. There is no schema_version, which is also true of
// milestones, outputs, output_gap_feedback_cards and research_trace_event_preferences.
constexpr std::array tasks{"id"sv, "project_id"sv, "milestone_id"sv, "title"sv, "description"sv, "task_type"sv,
                           "priority"sv, "status"sv, "start_date"sv, "due_date"sv, "estimated_hours"sv,
                           "actual_hours"sv, "acceptance_criteria"sv, "blocker"sv, "review"sv, "created_at"sv,
                           "updated_at"sv, "deleted_at"sv};
constexpr std::array milestones{"id"sv, "project_id"sv, "title"sv, "description"sv, "time_scale"sv,
                                "start_date"sv, "end_date"sv, "expected_output"sv, "status"sv, "progress"sv,
                                "created_at"sv, "updated_at"sv, "deleted_at"sv};
// Overlaps heavily with experiment_runs but is not interchangeable with it: this list has
// conclusion_and_next_steps and other where the runs have conclusion and summary_other. Check both
// lists before sharing a column name between them.
constexpr std::array experiments{
    "id"sv, "project_id"sv, "route_id"sv, "task_id"sv, "title"sv, "purpose_and_question"sv, "condition_summary"sv,
    "method_summary"sv, "conclusion_and_next_steps"sv, "other"sv, "status"sv, "rating"sv, "tags"sv,
    "usable_for_paper"sv, "usable_for_report"sv, "usable_for_patent"sv, "schema_version"sv, "source"sv,
    "condition_items"sv, "method_steps"sv, "variables"sv, "materials"sv, "custom_fields"sv, "legacy"sv,
    "migrated_from_legacy"sv, "experiment_name"sv, "machine_object"sv, "fault_type"sv, "speed"sv, "load"sv,
    "sensor_config"sv, "data_path"sv, "sampling_rate"sv, "duration"sv, "result_summary"sv, "problem_notes"sv,
    "next_action"sv, "created_local_date"sv, "created_local_time"sv, "workspace_title_identity"sv, "created_at"sv,
    "updated_at"sv, "deleted_at"sv};
// Along with experiments, the only list holding created_local_date, created_local_time and
// workspace_title_identity. Code that touches those three columns must first know it has one of
// these two tables.
constexpr std::array experiment_runs{
    "id"sv, "experiment_id"sv, "project_id"sv, "route_id"sv, "task_id"sv, "title"sv, "run_label"sv, "status"sv,
    "started_at"sv, "completed_at"sv, "condition_summary"sv, "variable_parameter_summary"sv, "method_summary"sv,
    "result_summary"sv, "conclusion"sv, "summary_other"sv, "rating"sv, "tags"sv, "schema_version"sv, "source"sv,
    "condition_items"sv, "method_steps"sv, "variables"sv, "materials"sv, "custom_fields"sv, "legacy"sv,
    "created_local_date"sv, "created_local_time"sv, "workspace_title_identity"sv, "created_at"sv, "updated_at"sv,
    "deleted_at"sv};
// Has no project_id, so a filter by project cannot be applied to this table directly. It names its
// run run_id, while result_items uses experiment_run_id.
constexpr std::array result_metrics{"id"sv, "run_id"sv, "experiment_id"sv, "name"sv, "value"sv, "unit"sv,
                                    "description"sv, "metric_group"sv, "higher_is_better"sv, "value_type"sv,
                                    "baseline_value"sv, "target_value"sv, "order_index"sv, "tags"sv,
                                    "schema_version"sv, "source"sv, "custom_fields"sv, "created_at"sv,
                                    "updated_at"sv, "deleted_at"sv};
// Carries a generic source_type and source_id pair next to the specific route, task, experiment
// and run ids.
constexpr std::array result_items{
    "id"sv, "project_id"sv, "route_id"sv, "task_id"sv, "experiment_id"sv, "experiment_run_id"sv, "source_type"sv,
    "source_id"sv, "title"sv, "result_type"sv, "status"sv, "structured_summary"sv, "summary"sv, "value_json"sv,
    "unit"sv, "file_ref_id"sv, "tags"sv, "is_asset"sv, "asset_marked_at"sv, "asset_reason"sv, "asset_quality"sv,
    "usable_for"sv, "schema_version"sv, "custom_fields"sv, "created_at"sv, "updated_at"sv, "deleted_at"sv};
constexpr std::array findings{"id"sv, "project_id"sv, "route_id"sv, "task_id"sv, "experiment_id"sv, "title"sv,
                              "summary"sv, "status"sv, "structured_summary"sv, "finding_type"sv, "confidence"sv,
                              "maturity"sv, "tags"sv, "schema_version"sv, "custom_fields"sv, "created_at"sv,
                              "updated_at"sv, "deleted_at"sv};
// Uses output_name where most other lists have title, and has task_id and experiment_id but no
// route_id.
constexpr std::array outputs{"id"sv, "project_id"sv, "task_id"sv, "experiment_id"sv, "output_name"sv,
                             "output_type"sv, "status"sv, "structured_summary"sv, "usable_for_paper"sv,
                             "description"sv, "provenance"sv, "created_at"sv, "updated_at"sv, "deleted_at"sv};
constexpr std::array output_candidates{"id"sv, "project_id"sv, "route_id"sv, "task_id"sv, "title"sv,
                                       "description"sv, "candidate_type"sv, "status"sv, "structured_summary"sv,
                                       "maturity"sv, "priority"sv, "tags"sv, "schema_version"sv, "custom_fields"sv,
                                       "created_at"sv, "updated_at"sv, "deleted_at"sv};
// The links are called related_task_id and related_route_node_id here; the task_id and route_id
// found in output_candidates are not accepted.
constexpr std::array output_gaps{"id"sv, "project_id"sv, "title"sv, "description"sv, "gap_type"sv, "status"sv,
                                 "structured_summary"sv, "priority"sv, "related_task_id"sv,
                                 "related_route_node_id"sv, "resolved_at"sv, "schema_version"sv,
                                 "custom_fields"sv, "created_at"sv, "updated_at"sv, "deleted_at"sv};
constexpr std::array output_gap_feedback_cards{"id"sv, "project_id"sv, "output_gap_id"sv, "card_type"sv,
                                               "title"sv, "description"sv, "status"sv, "priority"sv,
                                               "archived_at"sv, "created_at"sv, "updated_at"sv, "deleted_at"sv};
// Each end of a relation is a type and id pair, so an id means nothing without the type beside it.
constexpr std::array output_conversion_relations{"id"sv, "project_id"sv, "source_type"sv, "source_id"sv,
                                                 "target_type"sv, "target_id"sv, "relation_type"sv, "note"sv,
                                                 "schema_version"sv, "created_at"sv, "updated_at"sv,
                                                 "deleted_at"sv};
// Differs from output_conversion_relations in having an owner pair instead of a target pair, and
// in keeping snapshot columns for the source.
constexpr std::array output_source_links{"id"sv, "project_id"sv, "owner_type"sv, "owner_id"sv, "source_type"sv,
                                         "source_id"sv, "source_title_snapshot"sv, "source_summary_snapshot"sv,
                                         "source_note"sv, "relation_type"sv, "order_index"sv, "schema_version"sv,
                                         "created_at"sv, "updated_at"sv, "deleted_at"sv};
// The project column is primary_project_id, not project_id, so generic code that expects
// project_id will not find it in this list.
constexpr std::array literatures{
    "id"sv, "title"sv, "authors"sv, "year"sv, "venue"sv, "publication_type"sv, "abstract"sv, "keywords"sv,
    "doi"sv, "url"sv, "pdf_path"sv, "local_file_path"sv, "bibtex_key"sv, "citation_key"sv, "external_ids"sv,
    "reading_status"sv, "importance"sv, "primary_project_id"sv, "tags"sv, "is_archived"sv, "archived_at"sv,
    "schema_version"sv, "source"sv, "custom_fields"sv, "ai_metadata"sv, "created_at"sv, "updated_at"sv,
    "deleted_at"sv};
constexpr std::array literature_links{"id"sv, "literature_id"sv, "target_type"sv, "target_id"sv, "project_id"sv,
                                      "relation_type"sv, "role"sv, "description"sv, "note"sv, "strength"sv,
                                      "confidence"sv, "schema_version"sv, "tags"sv, "custom_fields"sv,
                                      "ai_metadata"sv, "created_at"sv, "updated_at"sv, "deleted_at"sv};
// One of three lists with a revision column, the others being manuscript_bindings and
// recycle_entries. Several columns follow deleted_at, so do not rely on the three time columns
// closing a list.
constexpr std::array file_refs{
    "id"sv, "owner_type"sv, "owner_id"sv, "manuscript_channel"sv, "resource_kind"sv, "file_role"sv,
    "location_mode"sv, "file_type"sv, "path"sv, "path_identity_key"sv, "title"sv, "description"sv,
    "candidate_request_id"sv, "candidate_occurred_at"sv, "schema_version"sv, "source"sv, "custom_fields"sv,
    "created_at"sv, "updated_at"sv, "deleted_at"sv, "revision"sv, "permanent_delete_status"sv,
    "permanent_delete_lifecycle_action_id"sv, "permanently_deleted_at"sv};
// Shares owner_type, owner_id and manuscript_channel with file_refs, and has three separate file
// reference columns: default folder, default manuscript and current.
constexpr std::array manuscript_bindings{"id"sv, "owner_type"sv, "owner_id"sv, "manuscript_channel"sv,
                                         "default_folder_file_ref_id"sv, "default_manuscript_file_ref_id"sv,
                                         "current_file_ref_id"sv, "schema_version"sv, "created_at"sv,
                                         "updated_at"sv, "deleted_at"sv, "revision"sv};
// Has a single lifecycle_action_id, whereas recycle_entries separates the creating action from the
// terminal one. The two lists also name each other, through recycle_entry_id here and
// operation_log_id there.
constexpr std::array operation_logs{
    "id"sv, "operation_type"sv, "source"sv, "module"sv, "status"sv, "risk_level"sv, "target"sv, "summary"sv,
    "related_entities"sv, "impact_summary"sv, "confirmation"sv, "feedback"sv, "warnings"sv, "errors"sv,
    "skipped"sv, "is_recoverable"sv, "recycle_entry_id"sv, "actor_id"sv, "actor_label"sv, "refresh_keys"sv,
    "schema_version"sv, "created_at"sv, "updated_at"sv, "deleted_at"sv, "lifecycle_action_id"sv, "effect_type"sv};
constexpr std::array recycle_entries{"id"sv, "entity_type"sv, "entity_id"sv, "title"sv, "summary"sv, "module"sv,
                                     "entity_deleted_at"sv, "deleted_by"sv, "operation_log_id"sv,
                                     "can_restore"sv, "cannot_restore_reason"sv, "known_impact_summary"sv,
                                     "restore_status"sv, "refresh_keys"sv, "schema_version"sv, "created_at"sv,
                                     "updated_at"sv, "deleted_at"sv, "created_by_lifecycle_action_id"sv,
                                     "terminal_lifecycle_action_id"sv, "revision"sv, "terminal_at"sv};
constexpr std::array research_trace_event_preferences{"id"sv, "project_id"sv, "target_type"sv, "target_id"sv,
                                                      "visibility"sv, "note"sv, "created_at"sv, "updated_at"sv,
                                                      "deleted_at"sv};

// Gives every table the same entry type although the arrays behind them have different lengths,
// which is what lets them sit in one array.
struct Entry {
  std::string_view name;
  Columns columns;
};

// Name and list are paired by hand, and a mismatch such as "outputs" with output_gaps would still
// compile. Defining a new column array is not enough: without a row here its table stays unlisted.
// A twenty-first row also needs the 20 raised, or the initializer is rejected. The names are
// distinct, so the order of rows does not affect a lookup.
constexpr std::array<Entry, 20> allow_list{{
    {"tasks", tasks},
    {"milestones", milestones},
    {"experiments", experiments},
    {"experiment_runs", experiment_runs},
    {"result_metrics", result_metrics},
    {"result_items", result_items},
    {"findings", findings},
    {"outputs", outputs},
    {"output_candidates", output_candidates},
    {"output_gaps", output_gaps},
    {"output_gap_feedback_cards", output_gap_feedback_cards},
    {"output_conversion_relations", output_conversion_relations},
    {"output_source_links", output_source_links},
    {"literatures", literatures},
    {"literature_links", literature_links},
    {"file_refs", file_refs},
    {"manuscript_bindings", manuscript_bindings},
    {"operation_logs", operation_logs},
    {"recycle_entries", recycle_entries},
    {"research_trace_event_preferences", research_trace_event_preferences},
}};

}  // namespace

// The comparison is exact and case-sensitive: "tasks" matches the first entry and returns its 18
// columns, while "Tasks" or an empty name falls through to nullopt. Callers must test the result,
// because nullopt means the table is not listed at all.
std::optional<Columns> record_table_columns(std::string_view table) {
  for (const Entry& entry : allow_list)
    if (entry.name == table) return entry.columns;
  return std::nullopt;
}

// Compares names without consulting allow_list, so renaming either table means changing it here as
// well. Related tables such as result_metrics give false.
bool is_experiment_table(std::string_view table) { return table == "experiments" || table == "experiment_runs"; }

}  // namespace db::records

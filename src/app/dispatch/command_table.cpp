// The one place where command names meet their implementations. A row whose implementation is
// null is not registered yet and answers "Command {} not found".
#include "app/dispatch/command_row.h"
#include "app/shell_commands.h"
#include "app/web_storage_room.h"
#include "manuscripts/commands.h"
#include "authorities/commands.h"
#include "commands/ai/commands.h"
#include "commands/ai/streaming/commands.h"
#include "commands/ai_provider_configuration/commands.h"
#include "db/records/records.h"
#include "db/experiments/representative_commands.h"
#include "db/experiments/lifecycle_commands.h"
#include "db/ai/commands.h"
#include "db/reviews/commands.h"
#include "db/save_as/save_as.h"
#include "db/reviews/permanent_delete_commands.h"
#include "db/formal_switch/bridge/command.h"
#include "provisioning/commands.h"
#include "provisioning/mainline/commands.h"
#include "provisioning_runtime/commands.h"

namespace app {
namespace {

// Describes a required string argument. Only the key and kind are given, so `optional` keeps its
// default: t("id") yields {"id", ArgKind::text, false}. The key is held as a string_view, which
// copies no characters, so the text behind it must live as long as the table. The rows pass string
// literals, which last for the whole run; a key put together in a temporary std::string would
// leave a dangling view. The kind speaks only of the JSON type, so a rule such as "not blank" has
// no place in a row.
ArgSpec t(std::string_view key) { return {key, ArgKind::text}; }
// Same as t() but with `optional` set, so t_opt("provider") yields {"provider", ArgKind::text,
// true}. Text is the only kind with an optional form here; an optional argument of another kind
// needs a helper of its own. In the rows below the optional keys stand after the required ones, as
// in db_update_record, where expectedUpdatedAt follows tableName, id and record. Changing a key
// from t_opt to t makes it required, which affects pages that leave it out.
ArgSpec t_opt(std::string_view key) { return {key, ArgKind::text, true}; }
// Describes a required JSON true or false. The string "true" and the number 1 are other JSON types
// and do not fit this kind. Two rows use it, for overwriteConfirmed in save_markdown_file and
// allowCreateBody in provision_managed_entry. Because the argument is required, the page has to
// state its choice each time, and no default is chosen in the table.
ArgSpec b(std::string_view key) { return {key, ArgKind::boolean}; }
// Takes no key because the rows that bound a listing all call this argument "limit", which keeps
// the spelling in one place. The kind covers 0 to 4294967295, so zero is within its range, while
// -1 and 4294967296 are not. The row sets no smaller ceiling: if a listing should return at most
// some number of records, its implementation has to apply that. An argument of this kind under
// another name would need a key parameter here.
ArgSpec limit() { return {"limit", ArgKind::limit}; }
// Describes a required whole number that may need all 64 bits. A revision of 4294967296 is one
// past the end of the limit kind but fits here, so counters that keep growing belong to this kind.
// Besides generations and revisions, web_storage_has_room uses it for a byte count. A page that
// holds such a number as a JavaScript Number has exact integers only up to 9007199254740991, well
// below the upper end of this kind.
ArgSpec u64(std::string_view key) { return {key, ArgKind::u64}; }
// Describes a required argument of any JSON shape, handed on as it is. An object, an array or a
// plain value all fit, so the table cannot tell a well-formed input from a wrong one; the
// implementation has to check members, types and ranges itself. Many rows take a single
// j("input"), which means that adding a member to such an input changes the implementation and the
// page but not the row. Rows with separate t() keys must change when their arguments do.
ArgSpec j(std::string_view key) { return {key, ArgKind::json}; }
// Describes a required channel argument, which arrives as text of the form "__CHANNEL__:<n>", for
// example "__CHANNEL__:7". It has its own kind because that text names a channel opened by the
// page; declared with t(), it would be an ordinary string. Two rows use it: stream_ai_text with
// onEvent and planning_authority_register_producer with challengeChannel. The page has to open the
// channel before it sends the command, since the argument refers to it by number.
ArgSpec ch(std::string_view key) { return {key, ArgKind::channel}; }

// Lets a row say `window` where a bare true would be hard to read; rows that do not take the
// window write false. The flag belongs to commands tied to the calling window, such as
// manuscript_writable_admit, and those can then be called only from a web-view window. Neighbours
// may differ: observe_save_as_process_generation stands among the cross-window authorities but is
// false. Setting the flag on a row therefore also narrows who may call it.
constexpr bool window = true;
// Mode is a scoped enum, so its values need the Mode:: prefix unless they are named again as here.
// The constant sits in the unnamed namespace inside app, so a bare `sync` in build() finds it
// before any global name, including the POSIX function sync(). It equals the default of
// CommandSpec::mode, but the rows still spell it out because `fn` comes after `mode` and the
// fields are filled by position.
constexpr Mode sync = Mode::sync;
// Four rows use this mode: select_markdown_save_path, run_ai_text, stream_ai_text and
// provisioning_runtime_retry_audit_one. None of them takes the calling window. The mode is a
// property of the row alone, as the function in the last column has the same type for both modes.
// Moving a command from one mode to the other therefore compiles without complaint, and its
// implementation must be checked by hand for whether it can run that way.
constexpr Mode async = Mode::async;

// Builds the whole table by value; command_table() calls it once and keeps the result. The braces
// form an initializer list whose elements are const, so each row, with its argument vector, is
// copied into the returned vector. That cost is paid a single time, but it is a reason not to call
// build() from elsewhere. To add a command, declare its function in an included header and add one
// row in the group it belongs to. Names are not compared here, so a repeated name would leave two
// rows in the table.
std::vector<CommandSpec> build() {
  // Each row is filled by position: name, arguments, window, mode, function. Swapping window and
  // mode does not compile, because bool and the scoped enum Mode do not convert into each other.
  // Leaving out the function does compile and gives a null `fn`. All functions share the type
  // shell::CommandFn, so the compiler cannot compare a key list or window flag with what the
  // function expects; a renamed key must be changed in the row, the implementation and the page
  // together. Empty braces in second place mean no arguments.
  return {
      // Application shell
      {"read_bundled_demo_project_import", {}, false, sync, read_bundled_demo_project_import},
      {"app_health", {}, false, sync, app_health},
      {"web_storage_has_room", {u64("bytes")}, false, sync, web_storage_has_room},

      // Database schema and record store
      {"db_get_runtime_identity", {}, false, sync, db::records::db_get_runtime_identity},
      {"db_count_records", {t("tableName")}, false, sync, db::records::db_count_records},
      {"db_list_records", {t("tableName")}, false, sync, db::records::db_list_records},
      {"db_list_newest_records", {t("tableName"), limit()}, false, sync, db::records::db_list_newest_records},
      {"db_list_matching_records", {t("tableName"), t("column"), j("values")}, false, sync, db::records::db_list_matching_records},
      {"db_get_record", {t("tableName"), t("id")}, false, sync, db::records::db_get_record},
      {"db_list_deleted_records", {t("tableName")}, false, sync, db::records::db_list_deleted_records},
      {"db_get_deleted_record", {t("tableName"), t("id")}, false, sync, db::records::db_get_deleted_record},
      {"db_save_record", {t("tableName"), j("record")}, false, sync, db::records::db_save_record},
      {"db_insert_record_if_absent", {t("tableName"), j("record")}, false, sync, db::records::db_insert_record_if_absent},
      {"db_update_record", {t("tableName"), t("id"), j("record"), t_opt("expectedUpdatedAt")}, false, sync, db::records::db_update_record},
      {"db_soft_delete_record", {t("tableName"), t("id"), t("updatedAt"), t("deletedAt")}, false, sync, db::records::db_soft_delete_record},
      {"db_restore_record", {t("tableName"), t("id"), t("updatedAt")}, false, sync, db::records::db_restore_record},
      {"db_hard_delete_record", {t("tableName"), t("id")}, false, sync, db::records::db_hard_delete_record},
      {"db_apply_record_writes", {j("writes")}, false, sync, db::records::db_apply_record_writes},
      {"commit_output_lifecycle_transaction", {j("input")}, false, sync, db::records::commit_output_lifecycle_transaction},

      // Managed root and manuscript files
      {"db_read_manuscript_binding_identity", {t("ownerType"), t("ownerId"), t("manuscriptChannel")}, false, sync, manuscripts::db_read_manuscript_binding_identity},
      {"db_write_manuscript_binding", {j("input")}, false, sync, manuscripts::db_write_manuscript_binding},
      {"db_is_file_ref_referenced_by_binding", {t("fileRefId")}, false, sync, manuscripts::db_is_file_ref_referenced_by_binding},
      {"save_text_file", {t("defaultFileName"), t("contents")}, false, sync, manuscripts::save_text_file},
      {"read_markdown_file", {t("filePath"), t_opt("locationMode"), t_opt("configuredRoot")}, false, sync, manuscripts::read_markdown_file},
      {"read_explicit_manuscript_file",
       {t("filePath"), t("expectedPathIdentity"), t("expectedFileName"), t("locationMode"), t_opt("configuredRoot")},
       false, sync, manuscripts::read_explicit_manuscript_file},
      {"save_markdown_file", {t("filePath"), t("content"), b("overwriteConfirmed")}, false, sync, manuscripts::save_markdown_file},
      {"write_current_markdown_file_atomic", {t("filePath"), t("content"), t("locationMode"), t_opt("configuredRoot")},
       false, sync, manuscripts::write_current_markdown_file_atomic},
      {"save_explicit_manuscript_file_atomic",
       {t("filePath"), t("expectedPathIdentity"), t("expectedFileName"), t("expectedRevision"), t("content"),
        t("locationMode"), t_opt("configuredRoot")},
       false, sync, manuscripts::save_explicit_manuscript_file_atomic},
      {"read_managed_root_configuration", {}, false, sync, manuscripts::read_managed_root_configuration},
      {"configure_managed_root_first_time", {t("selectedPath")}, false, sync, manuscripts::configure_managed_root_first_time},
      {"create_managed_candidate_markdown",
       {t("configuredRoot"), t("workspaceDirectory"), t("layout"), t("ownerType"), t("manuscriptChannel"), t("source"),
        t("occurredAt"), t("requestId"), t("expectedFileName"), t("content")},
       false, sync, manuscripts::create_managed_candidate_markdown},
      {"create_managed_workspace_markdown_copy",
       {t("configuredRoot"), t("workspaceDirectory"), t("manuscriptChannel"), t("sourceFileRefId"),
        t("expectedFileName"), t("content")},
       false, sync, manuscripts::create_managed_workspace_markdown_copy},
      {"open_file", {t("filePath")}, false, sync, manuscripts::open_file},
      {"open_folder", {t("folderPath")}, false, sync, manuscripts::open_folder},
      {"validate_managed_folder", {t("configuredRoot"), t("folderPath")}, false, sync, manuscripts::validate_managed_folder},
      {"validate_existing_folder", {t("folderPath")}, false, sync, manuscripts::validate_existing_folder},
      {"reveal_in_folder", {t("filePath")}, false, sync, manuscripts::reveal_in_folder},
      {"inspect_local_path", {t("path"), t("expectedResourceKind"), t_opt("configuredRoot")}, false, sync, manuscripts::inspect_local_path},
      {"select_markdown_save_path", {t("defaultFileName"), t("defaultDirectory"), t("title"), t("requestToken")}, false,
       async, manuscripts::select_markdown_save_path},

      // Experiments and experiment runs
      {"db_list_representative_runs", {t("experimentId")}, false, sync, db::experiments::db_list_representative_runs},
      {"db_add_representative_run", {j("input")}, false, sync, db::experiments::db_add_representative_run},
      {"db_remove_representative_run", {j("input")}, false, sync, db::experiments::db_remove_representative_run},
      {"db_set_representative_run_order", {j("input")}, false, sync, db::experiments::db_set_representative_run_order},
      {"db_get_representative_run_aggregate", {t("experimentId")}, false, sync, db::experiments::db_get_representative_run_aggregate},
      {"db_cleanup_representative_run_relations", {j("input")}, false, sync, db::experiments::db_cleanup_representative_run_relations},
      {"db_inspect_experiment_run_lifecycle", {j("input")}, false, sync, db::experiments::db_inspect_experiment_run_lifecycle},
      {"db_issue_experiment_run_lifecycle_preflight_token", {j("input")}, false, sync, db::experiments::db_issue_experiment_run_lifecycle_preflight_token},
      {"db_soft_delete_experiment_run_metadata", {j("input")}, false, sync, db::experiments::db_soft_delete_experiment_run_metadata},
      {"db_restore_experiment_run_metadata", {j("input")}, false, sync, db::experiments::db_restore_experiment_run_metadata},
      {"db_confirm_experiment_run_hard_metadata_delete", {j("input")}, false, sync, db::experiments::db_confirm_experiment_run_hard_metadata_delete},
      {"db_cleanup_experiment_run_file_refs", {j("input")}, false, sync, db::experiments::db_cleanup_experiment_run_file_refs},

      // AI provider configuration and requests
      {"get_ai_provider_configuration_status", {t_opt("provider")}, false, sync, ai::get_ai_provider_configuration_status},
      {"set_ai_provider_api_key", {t("provider"), t("apiKey")}, false, sync, ai::set_ai_provider_api_key},
      {"clear_ai_provider_api_key", {t("provider")}, false, sync, ai::clear_ai_provider_api_key},
      {"clear_ai_provider_active_tuple", {}, false, sync, ai::clear_ai_provider_active_tuple},
      {"save_ai_provider_active_tuple", {t("provider"), t("model")}, false, sync,
       ai::save_ai_provider_active_tuple},
      {"run_ai_text", {t("prompt"), u64("expectedConfigurationRevision")}, false, async, ai::run_ai_text},

      // AI conversations and call attempts
      {"db_create_ai_conversation", {j("input")}, false, sync, db::ai::db_create_ai_conversation},
      {"db_prepare_ai_call_attempt", {j("input")}, false, sync, db::ai::db_prepare_ai_call_attempt},
      {"db_prepare_ai_retry_regenerate_attempt", {j("input")}, false, sync, db::ai::db_prepare_ai_retry_regenerate_attempt},
      {"db_settle_ai_call_attempt_success", {j("input")}, false, sync, db::ai::db_settle_ai_call_attempt_success},
      {"db_settle_ai_call_attempt_failure", {j("input")}, false, sync, db::ai::db_settle_ai_call_attempt_failure},
      {"db_read_ai_conversation", {t("conversationId")}, false, sync, db::ai::db_read_ai_conversation},
      {"db_list_ai_conversations", {}, false, sync, db::ai::db_list_ai_conversations},
      {"db_list_ai_attachment_file_refs", {}, false, sync, db::ai::db_list_ai_attachment_file_refs},

      // AI context requests and standard results
      {"db_prepare_ai_context_request_followup", {j("input")}, false, sync, db::ai::db_prepare_ai_context_request_followup},
      {"db_reject_ai_context_request", {j("input")}, false, sync, db::ai::db_reject_ai_context_request},
      {"db_mark_ai_context_request_stale", {j("input")}, false, sync, db::ai::db_mark_ai_context_request_stale},
      {"db_update_ai_standard_result_draft", {j("input")}, false, sync, db::ai::db_update_ai_standard_result_draft},
      {"db_dismiss_ai_standard_result", {j("input")}, false, sync, db::ai::db_dismiss_ai_standard_result},
      {"db_begin_ai_standard_result_confirmation", {j("input")}, false, sync, db::ai::db_begin_ai_standard_result_confirmation},
      {"db_settle_ai_standard_result_effect", {j("input")}, false, sync, db::ai::db_settle_ai_standard_result_effect},
      {"db_fail_ai_standard_result", {j("input")}, false, sync, db::ai::db_fail_ai_standard_result},

      // AI streaming and prompt material
      {"cancel_ai_text_stream", {t("requestId"), t("callAttemptId")}, false, sync,
       ai::streaming::cancel_ai_text_stream},
      {"stream_ai_text", {j("request"), ch("onEvent")}, false, async, ai::streaming::stream_ai_text},

      // Cross-window authorities
      {"manuscript_writable_admit", {t("requestId"), t("logicalSessionKey"), j("target")}, window, sync,
       authorities::manuscript_writable_admit},
      {"manuscript_writable_retain", {t("proof")}, window, sync, authorities::manuscript_writable_retain},
      {"manuscript_writable_validate", {t("proof"), j("target")}, window, sync,
       authorities::manuscript_writable_validate},
      {"manuscript_writable_renew", {t("proof"), j("target"), t_opt("expectedRevision")}, window, sync,
       authorities::manuscript_writable_renew},
      {"manuscript_writable_release", {t("proof")}, window, sync, authorities::manuscript_writable_release},
      {"manuscript_writable_detach_window", {}, window, sync, authorities::manuscript_writable_detach_window},
      {"observe_save_as_process_generation", {}, false, sync, authorities::observe_save_as_process_generation},
      {"acquire_save_as_target_guard", {t("operationId"), u64("operationGeneration"), j("target")}, window, sync,
       authorities::acquire_save_as_target_guard},
      {"retain_save_as_target_guard", {t("proof")}, window, sync, authorities::retain_save_as_target_guard},
      {"validate_save_as_target_guard", {t("proof"), j("target")}, window, sync,
       authorities::validate_save_as_target_guard},
      {"release_save_as_target_guard", {t("proof")}, window, sync, authorities::release_save_as_target_guard},
      {"detach_save_as_target_guard_window", {}, window, sync,
       authorities::detach_save_as_target_guard_window},
      {"observe_save_as_target_candidate", {t("targetPath")}, false, sync,
       authorities::observe_save_as_target_candidate},
      {"owner_authority_try_acquire_many", {t("requestId"), j("requests")}, window, sync,
       authorities::owner_authority_try_acquire_many},
      {"owner_authority_validate", {t("token"), j("requests")}, window, sync, authorities::owner_authority_validate},
      {"owner_authority_release", {t("token")}, window, sync, authorities::owner_authority_release},
      {"planning_authority_register_producer", {ch("challengeChannel")}, window, sync,
       authorities::planning_authority_register_producer},
      {"planning_authority_submit_attestation",
       {t("producerCapability"), u64("producerSessionGeneration"), u64("transportGeneration"), j("attestation")}, window,
       sync, authorities::planning_authority_submit_attestation},
      {"planning_authority_revoke_producer",
       {t("producerCapability"), u64("producerSessionGeneration"), u64("transportGeneration")}, window, sync,
       authorities::planning_authority_revoke_producer},

      // Manuscript provisioning plan and mainline
      {"provision_managed_entry",
       {t("ownerType"), t("manuscriptChannel"), t("configuredRoot"), t("targetDirectory"), t("bodyPath"),
        t("initialContent"), b("allowCreateBody")},
       false, sync, provisioning::provision_managed_entry_command},
      {"provision_experiment_manuscript",
       {t("configuredRoot"), t("projectWorkspace"), t("targetWorkspace"), t("defaultFilePath"), t("initialContent")},
       false, sync, provisioning::provision_experiment_manuscript_command},
      {"provision_experiment_run_manuscript",
       {t("configuredRoot"), t("projectWorkspace"), t("parentExperimentWorkspace"), t("targetWorkspace"),
        t("defaultFilePath"), t("initialContent")},
       false, sync, provisioning::provision_experiment_run_manuscript_command},
      {"provisioning_mainline_begin", {j("input")}, window, sync, provisioning::mainline::provisioning_mainline_begin_command},
      {"provisioning_mainline_finish", {j("input")}, window, sync, provisioning::mainline::provisioning_mainline_finish_command},

      // Provisioning runtime
      {"provisioning_runtime_mark_main_window_ready", {}, window, sync, provisioning_runtime::provisioning_runtime_mark_main_window_ready},
      {"provisioning_runtime_get_snapshot", {}, false, sync, provisioning_runtime::provisioning_runtime_get_snapshot},
      {"provisioning_runtime_get_startup_issues", {}, false, sync, provisioning_runtime::provisioning_runtime_get_startup_issues},
      {"provisioning_runtime_retry_startup_scan", {}, false, sync, provisioning_runtime::provisioning_runtime_retry_startup_scan},
      {"provisioning_runtime_get_audit_summary", {}, false, sync, provisioning_runtime::provisioning_runtime_get_audit_summary},
      {"provisioning_runtime_retry_audit_one", {t("operationId")}, false, async, provisioning_runtime::provisioning_runtime_retry_audit_one},

      // Save-as operation record
      {"create_save_as_operation", {j("record")}, false, sync, db::save_as::create_save_as_operation_command},
      {"transition_save_as_operation", {j("input")}, false, sync, db::save_as::transition_save_as_operation_command},
      {"readback_save_as_operation", {t("operationId")}, false, sync, db::save_as::readback_save_as_operation_command},
      {"list_reconcilable_save_as_operations", {limit()}, false, sync,
       db::save_as::list_reconcilable_save_as_operations_command},
      {"claim_save_as_operation_observation", {j("input")}, false, sync,
       db::save_as::claim_save_as_operation_observation_command},

      // Save-as commit phases and candidate custody
      {"atomic_commit_save_as_d2", {j("input")}, false, sync, db::save_as::atomic_commit_save_as_d2_command},
      {"contain_unknown_save_as_d2", {j("input")}, false, sync, db::save_as::contain_unknown_save_as_d2_command},
      {"confirm_contained_save_as_d2", {j("input")}, false, sync, db::save_as::confirm_contained_save_as_d2_command},
      {"dismiss_contained_save_as_d2_notice", {j("input")}, false, sync, db::save_as::dismiss_contained_save_as_d2_notice_command},
      {"audit_terminal_save_as_d2_integrity", {j("input")}, false, sync, db::save_as::audit_terminal_save_as_d2_integrity_command},
      {"list_visible_save_as_d2_containment", {limit()}, false, sync, db::save_as::list_visible_save_as_d2_containment_command},
      {"list_reconciled_terminal_save_as_d2_operations", {limit()}, false, sync, db::save_as::list_reconciled_terminal_save_as_d2_operations_command},
      {"plan_save_as_candidate_custody", {j("input")}, false, sync, db::save_as::plan_save_as_candidate_custody_command},
      {"readback_save_as_candidate_custody", {t("operationId")}, false, sync, db::save_as::readback_save_as_candidate_custody_command},
      {"record_save_as_candidate_activation", {j("input")}, false, sync, db::save_as::record_save_as_candidate_activation_command},
      {"record_save_as_candidate_recovery_activation", {j("input")}, false, sync, db::save_as::record_save_as_candidate_recovery_activation_command},
      {"transfer_save_as_candidate_custody", {j("input")}, false, sync, db::save_as::transfer_save_as_candidate_custody_command},
      {"claim_save_as_candidate_cleanup", {j("input")}, false, sync, db::save_as::claim_save_as_candidate_cleanup_command},
      {"record_save_as_candidate_cleanup", {j("input")}, false, sync, db::save_as::record_save_as_candidate_cleanup_command},
      {"save_as_create_new_with_readback", {j("input")}, window, sync,
       db::save_as::save_as_create_new_with_readback_command},

      // Save-as finalization
      {"record_save_as_presentation_completed", {j("input")}, false, sync, db::save_as::record_save_as_presentation_completed_command},
      {"issue_save_as_finalization_request", {j("input")}, false, sync, db::save_as::issue_save_as_finalization_request_command},
      {"readback_save_as_finalization", {t("operationId")}, false, sync, db::save_as::readback_save_as_finalization_command},
      {"list_pending_save_as_finalizations", {limit()}, false, sync, db::save_as::list_pending_save_as_finalizations_command},
      {"list_interrupted_save_as_finalizations", {limit()}, false, sync, db::save_as::list_interrupted_save_as_finalizations_command},
      {"contain_pre_presentation_missing_binding_save_as", {j("input")}, false, sync, db::save_as::contain_pre_presentation_missing_binding_save_as_command},
      {"contain_interrupted_save_as_finalization", {j("input")}, false, sync, db::save_as::contain_interrupted_save_as_finalization_command},
      {"reconcile_interrupted_save_as_preserving_target", {j("input")}, false, sync, db::save_as::reconcile_interrupted_save_as_preserving_target_command},
      {"claim_save_as_finalization", {j("input")}, false, sync, db::save_as::claim_save_as_finalization_command},
      {"record_save_as_lifecycle_decision", {j("input")}, false, sync, db::save_as::record_save_as_lifecycle_decision_command},
      {"finalize_save_as_operation", {j("input")}, false, sync, db::save_as::finalize_save_as_operation_command},
      {"record_save_as_revoked_decision", {j("input")}, false, sync, db::save_as::record_save_as_revoked_decision_command},
      {"complete_save_as_finalization_compensation", {j("input")}, false, sync, db::save_as::complete_save_as_finalization_compensation_command},
      {"block_save_as_finalization", {j("input")}, false, sync, db::save_as::block_save_as_finalization_command},

      // Review lifecycle and structured state
      {"prepare_review_lifecycle_action", {j("input")}, false, sync, db::reviews::prepare_review_lifecycle_action_command},
      {"readback_review_lifecycle_action", {t("lifecycleActionId")}, false, sync, db::reviews::readback_review_lifecycle_action_command},
      {"read_pending_review_lifecycle_action", {t("reviewId")}, false, sync, db::reviews::read_pending_review_lifecycle_action_command},
      {"list_pending_review_lifecycle_actions", {}, false, sync, db::reviews::list_pending_review_lifecycle_actions_command},
      {"record_review_lifecycle_planning_commit", {j("input")}, false, sync, db::reviews::record_review_lifecycle_planning_commit_command},
      {"record_review_lifecycle_operation_log", {j("input")}, false, sync, db::reviews::record_review_lifecycle_operation_log_command},
      {"record_review_lifecycle_recycle_create", {j("input")}, false, sync, db::reviews::record_review_lifecycle_recycle_create_command},
      {"record_review_lifecycle_recycle_restore", {j("input")}, false, sync, db::reviews::record_review_lifecycle_recycle_restore_command},
      {"complete_review_lifecycle_action", {j("input")}, false, sync, db::reviews::complete_review_lifecycle_action_command},
      {"record_review_lifecycle_action_failure", {j("input")}, false, sync, db::reviews::record_review_lifecycle_action_failure_command},
      {"migrate_review_structured_states", {j("inputs")}, false, sync, db::reviews::migrate_review_structured_states_command},
      {"provision_review_structured_state", {j("input")}, false, sync, db::reviews::provision_review_structured_state_command},
      {"read_review_structured_states", {j("reviewIds")}, false, sync, db::reviews::read_review_structured_states_command},
      {"replace_review_structured_state", {j("input")}, false, sync, db::reviews::replace_review_structured_state_command},

      // Review permanent delete
      {"read_review_permanent_delete_metadata_inventory", {t("reviewId")}, false, sync, db::reviews::read_review_permanent_delete_metadata_inventory_command},
      {"prepare_review_permanent_delete_action", {j("input")}, false, sync, db::reviews::prepare_review_permanent_delete_action_command},
      {"readback_review_permanent_delete_action", {t("lifecycleActionId")}, false, sync, db::reviews::readback_review_permanent_delete_action_command},
      {"read_pending_review_permanent_delete_action", {t("reviewId")}, false, sync, db::reviews::read_pending_review_permanent_delete_action_command},
      {"record_review_permanent_delete_planning_commit", {j("input")}, false, sync, db::reviews::record_review_permanent_delete_planning_commit_command},
      {"finalize_review_permanent_delete_metadata", {j("input")}, false, sync, db::reviews::finalize_review_permanent_delete_metadata_command},

      // Formal switch reference-owner bridge
      {"reference_owner_formal_switch_bridge", {j("request")}, false, sync, db::formal_switch::reference_owner_formal_switch_bridge},
  };
}

}  // namespace

// Gives every caller the same table. The first call builds it and later calls only return the
// reference, so calling this often is cheap. The result is const because the set of commands is
// fixed: there is no way here to add or replace a row while the program runs. Callers may keep a
// reference or a pointer to a row, as the vector is not resized after it is built and its rows do
// not move.
const std::vector<CommandSpec>& command_table() {
  // A function-local static is initialized when control first reaches it, so the table does not
  // depend on the order in which globals of different source files are set up. The language also
  // makes threads that arrive during that first call wait until it is finished, so none sees a
  // half-built table. If build() throws, for example for lack of memory, the static counts as not
  // initialized and the next call tries again.
  static const std::vector<CommandSpec> table = build();
  // Returning the reference avoids copying the rows and their argument vectors. A caller that
  // writes `auto table = command_table();` makes such a copy, and pointers into that copy end with
  // it, whereas `const auto&` keeps to the shared table. Reading from several threads needs no
  // lock, since nothing changes the rows after they are built.
  return table;
}

}  // namespace app

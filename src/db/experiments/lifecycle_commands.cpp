#include "db/experiments/lifecycle_commands.h"

#include "core/record_reader.h"
#include "db/experiments/lifecycle_census.h"
#include "db/experiments/lifecycle_hard_delete.h"
#include "db/experiments/lifecycle_mutation.h"
#include "db/experiments/lifecycle_run_file_ref_cleanup.h"
#include "db/experiments/lifecycle_token_store.h"
#include "shell/command_frame.h"

namespace db::experiments {
namespace {

shell::Reply reject(std::string text) { return std::unexpected(nlohmann::ordered_json(std::move(text))); }

using Decoded = std::expected<void, std::string>;

// Reads a record's fields, all texts, into `places`.
Decoded read_texts(const nlohmann::json& value, std::string_view record, std::initializer_list<std::string_view> fields,
                   std::initializer_list<std::string*> places) {
  auto reader = core::RecordReader::open(value, record, fields);
  if (!reader) return std::unexpected(reader.error());
  return reader->texts(places);
}

// Decodes T by `read(value, t)`, for the records read with `read_texts`.
template <class T>
auto reading(Decoded (*read)(const nlohmann::json&, T&)) {
  return [read](const nlohmann::json& value) -> std::expected<T, std::string> {
    T out;
    if (auto r = read(value, out); !r) return std::unexpected(r.error());
    return out;
  };
}

Decoded read_mutation(const nlohmann::json& v, LifecycleMutationInput& in) {
  return read_texts(v, "LifecycleMutationInput", {"ownerType", "ownerId", "occurredAt", "operationId"},
                    {&in.owner_type, &in.owner_id, &in.occurred_at, &in.operation_id});
}

struct LifecycleOwnerInput {
  std::string owner_type, owner_id;
};
Decoded read_owner(const nlohmann::json& v, LifecycleOwnerInput& in) {
  return read_texts(v, "LifecycleOwnerInput", {"ownerType", "ownerId"}, {&in.owner_type, &in.owner_id});
}

Decoded read_token_issue(const nlohmann::json& v, LifecycleTokenIssueInput& in) {
  return read_texts(
      v, "LifecycleTokenIssueInput",
      {"ownerType", "ownerId", "expectedStateDigest", "sessionDigest", "externalDependencyDigest"},
      {&in.owner_type, &in.owner_id, &in.expected_state_digest, &in.session_digest, &in.external_dependency_digest});
}

Decoded read_hard_delete(const nlohmann::json& v, HardMetadataDeleteInput& in) {
  return read_texts(v, "HardMetadataDeleteInput", {"preflightToken", "occurredAt", "operationId"},
                    {&in.preflight_token, &in.occurred_at, &in.operation_id});
}

Decoded read_file_ref_cleanup(const nlohmann::json& v, ExperimentRunFileRefCleanupInput& in) {
  auto reader =
      core::RecordReader::open(v, "ExperimentRunFileRefCleanupInput",
                               {"runId", "parentExperimentId", "targetFileRefIds", "operationId", "occurredAt"});
  if (!reader) return std::unexpected(reader.error());
  if (auto r = reader->texts({&in.run_id, &in.parent_experiment_id}); !r) return r;
  auto ids = reader->texts_array(2, 2);
  if (!ids) return std::unexpected(ids.error());
  in.target_file_ref_ids = {(*ids)[0], (*ids)[1]};
  auto operation_id = reader->text(3);
  if (!operation_id) return std::unexpected(operation_id.error());
  auto occurred_at = reader->text(4);
  if (!occurred_at) return std::unexpected(occurred_at.error());
  in.operation_id = std::move(*operation_id);
  in.occurred_at = std::move(*occurred_at);
  return {};
}

std::expected<std::shared_ptr<LifecycleTokenStore>, nlohmann::ordered_json> token_store(const shell::CommandCall& call) {
  auto store = call.state<LifecycleTokenStore>();
  if (!store) return std::unexpected(nlohmann::ordered_json("LIFECYCLE_TRANSACTION_FAILED: token store unavailable"));
  return store;
}

shell::Reply mutate(shell::CommandCall& call, LifecycleMutationMode mode) {
  return shell::run_input_command(call, "input", reading(read_mutation),
                                  [&](const LifecycleMutationInput& in) -> shell::Reply {
                                    auto conn = open_database(call.shell());
                                    if (!conn) return reject(conn.error());
                                    auto done = apply_lifecycle_mutation(*conn, in, mode);
                                    if (!done) return reject(done.error());
                                    return lifecycle_mutation_json(*done);
                                  });
}

}  // namespace

shell::Reply db_inspect_experiment_run_lifecycle(shell::CommandCall& call) {
  return shell::run_input_command(call, "input", reading(read_owner),
                                  [&](const LifecycleOwnerInput& in) -> shell::Reply {
                                    auto conn = open_database(call.shell());
                                    if (!conn) return reject(conn.error());
                                    auto report = build_lifecycle_preflight_report(*conn, in.owner_type, in.owner_id);
                                    if (!report) return reject(report.error());
                                    return lifecycle_report_json(*report);
                                  });
}

shell::Reply db_issue_experiment_run_lifecycle_preflight_token(shell::CommandCall& call) {
  return shell::run_input_command(
      call, "input", reading(read_token_issue), [&](const LifecycleTokenIssueInput& in) -> shell::Reply {
        auto store = token_store(call);
        if (!store) return std::unexpected(store.error());
        auto conn = open_database(call.shell());
        if (!conn) return reject(conn.error());
        auto report = build_lifecycle_preflight_report(*conn, in.owner_type, in.owner_id);
        if (!report) return reject(report.error());
        if (auto code = lifecycle_blocking_code(*report)) return reject(std::string(*code));
        if (report->state_digest != in.expected_state_digest) return reject("LIFECYCLE_OWNER_CHANGED");
        auto now = (*store)->lifecycle_now_unix_ms();
        if (!now) return reject(now.error());
        auto issued = (*store)->issue_lifecycle_preflight_token(in, report->state_digest, *now);
        if (!issued) return reject(issued.error());
        nlohmann::ordered_json out;
        out["preflightToken"] = issued->preflight_token;
        out["expiresAtUnixMs"] = issued->expires_at_unix_ms;
        return out;
      });
}

shell::Reply db_soft_delete_experiment_run_metadata(shell::CommandCall& call) {
  return mutate(call, LifecycleMutationMode::soft_delete);
}

shell::Reply db_restore_experiment_run_metadata(shell::CommandCall& call) {
  return mutate(call, LifecycleMutationMode::restore);
}

shell::Reply db_confirm_experiment_run_hard_metadata_delete(shell::CommandCall& call) {
  return shell::run_input_command(call, "input", reading(read_hard_delete),
                                  [&](const HardMetadataDeleteInput& in) -> shell::Reply {
                                    auto store = token_store(call);
                                    if (!store) return std::unexpected(store.error());
                                    auto done = confirm_hard_metadata_delete(call.shell(), **store, in);
                                    if (!done) return reject(done.error());
                                    return lifecycle_mutation_json(*done);
                                  });
}

shell::Reply db_cleanup_experiment_run_file_refs(shell::CommandCall& call) {
  return shell::run_input_command(call, "input", reading(read_file_ref_cleanup),
                                  [&](const ExperimentRunFileRefCleanupInput& in) -> shell::Reply {
                                    auto done = cleanup_experiment_run_file_refs(call.shell(), in);
                                    if (!done) return reject(done.error());
                                    return run_file_ref_cleanup_json(in);
                                  });
}

}  // namespace db::experiments

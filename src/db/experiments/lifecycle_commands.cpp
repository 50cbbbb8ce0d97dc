/*
 * Turns each lifecycle command's JSON input into a typed record, runs the matching database step
 * and wraps the outcome as a reply. The record readers are built once and shared;
 * shell::run_input_command takes one of them together with a handler that receives the decoded
 * record. Soft delete and restore go through one helper and differ only in the mode they pass.
 * Hard deletion spans several commands: an inspection yields a state digest, the token command
 * accepts that digest and issues a token, and the confirm command exchanges the token for the
 * removal. Handlers stop at the first failure and pass its text on.
 */
#include "db/experiments/lifecycle_commands.h"

#include "core/record_frame.h"
#include "db/experiments/lifecycle_census.h"
#include "db/experiments/lifecycle_hard_delete.h"
#include "db/experiments/lifecycle_mutation.h"
#include "db/experiments/lifecycle_run_file_ref_cleanup.h"
#include "db/experiments/lifecycle_token_store.h"
#include "shell/command_frame.h"

namespace db::experiments {
namespace {

// The text is wrapped as a JSON string value, because the error side of a reply is JSON and not a
// plain string.
shell::Reply reject(std::string text) { return std::unexpected(nlohmann::ordered_json(std::move(text))); }

namespace field = core::field;
constexpr auto R = core::Presence::required;

// Decodes the input record T whose fields `fields_of(T&)` binds.
template <class T, class FieldsOf>
auto reading(std::string_view record, FieldsOf fields_of) {
  // The lambda keeps `record` as a view, so the name must outlive the reader. The readers below
  // are namespace-scope constants and pass string literals, which last for the whole program.
  return [record, fields_of](const nlohmann::json& value) {
    return core::decode_record_as<T>(value, record, core::RecordFamily::declared_order, fields_of);
  };
}

// The list order matters as well as the keys: input may arrive as an array by position, so moving
// an entry changes which value lands in which field.
const auto read_mutation = reading<LifecycleMutationInput>("LifecycleMutationInput", [](LifecycleMutationInput& in) {
  return core::RecordFields{{"ownerType", R, field::text(in.owner_type)},
                {"ownerId", R, field::text(in.owner_id)},
                {"occurredAt", R, field::text(in.occurred_at)},
                {"operationId", R, field::text(in.operation_id)}};
});

struct LifecycleOwnerInput {
  std::string owner_type, owner_id;
};
const auto read_owner = reading<LifecycleOwnerInput>("LifecycleOwnerInput", [](LifecycleOwnerInput& in) {
  return core::RecordFields{{"ownerType", R, field::text(in.owner_type)}, {"ownerId", R, field::text(in.owner_id)}};
});

// Two of these fields, the session digest and the external dependency digest, are not examined by
// the handler here; they travel inside the record to the token store.
const auto read_token_issue =
    reading<LifecycleTokenIssueInput>("LifecycleTokenIssueInput", [](LifecycleTokenIssueInput& in) {
      return core::RecordFields{{"ownerType", R, field::text(in.owner_type)},
                    {"ownerId", R, field::text(in.owner_id)},
                    {"expectedStateDigest", R, field::text(in.expected_state_digest)},
                    {"sessionDigest", R, field::text(in.session_digest)},
                    {"externalDependencyDigest", R, field::text(in.external_dependency_digest)}};
    });

// No owner is read here. The confirm step learns the owner from the token, so a caller can't name
// a different one when confirming.
const auto read_hard_delete = reading<HardMetadataDeleteInput>("HardMetadataDeleteInput", [](HardMetadataDeleteInput& in) {
  return core::RecordFields{{"preflightToken", R, field::text(in.preflight_token)},
                {"occurredAt", R, field::text(in.occurred_at)},
                {"operationId", R, field::text(in.operation_id)}};
});

// Exactly two texts; the length is judged before the items.
std::expected<std::array<std::string, 2>, std::string> two_texts(const nlohmann::json& v) {
  // An array of three gives "invalid length 3, expected an array of length 2", even if one of its
  // items is not a text. A value that is not an array skips this check and is left to the text
  // reader below.
  if (v.is_array() && v.size() != 2)
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected an array of length 2");
  std::vector<std::string> items;
  if (auto r = field::texts(items)(v, core::TypeWording::plain); !r) return std::unexpected(r.error());
  // Both indexes rely on the checks above: an array has exactly two items by now, and anything
  // else must have been refused by the text reader.
  return std::array<std::string, 2>{std::move(items[0]), std::move(items[1])};
}

const auto read_file_ref_cleanup = reading<ExperimentRunFileRefCleanupInput>(
    "ExperimentRunFileRefCleanupInput", [](ExperimentRunFileRefCleanupInput& in) {
      return core::RecordFields{{"runId", R, field::text(in.run_id)},
                    {"parentExperimentId", R, field::text(in.parent_experiment_id)},
                    {"targetFileRefIds", R, field::with(in.target_file_ref_ids, two_texts)},
                    {"operationId", R, field::text(in.operation_id)},
                    {"occurredAt", R, field::text(in.occurred_at)}};
    });

// Returns shared ownership, so the store stays alive for as long as the handler holds the result.
// The error is already JSON, which is why callers return it directly instead of going through
// reject.
std::expected<std::shared_ptr<LifecycleTokenStore>, nlohmann::ordered_json> token_store(const shell::CommandCall& call) {
  auto store = call.state<LifecycleTokenStore>();
  if (!store) return std::unexpected(nlohmann::ordered_json("LIFECYCLE_TRANSACTION_FAILED: token store unavailable"));
  return store;
}

// The mode is the only thing that separates the two callers, so a change to the input record, the
// error handling or the reply shape affects soft delete and restore alike.
shell::Reply mutate(shell::CommandCall& call, LifecycleMutationMode mode) {
  return shell::run_input_command(call, "input", read_mutation,
                                  [&](const LifecycleMutationInput& in) -> shell::Reply {
                                    auto conn = open_database(call.shell());
                                    if (!conn) return reject(conn.error());
                                    auto done = apply_lifecycle_mutation(*conn, in, mode);
                                    if (!done) return reject(done.error());
                                    return lifecycle_mutation_json(*done);
                                  });
}

}  // namespace

// Blocking dependencies are not an error here: the report is returned with them in it, so a caller
// can see what stands in the way before asking for a token.
shell::Reply db_inspect_experiment_run_lifecycle(shell::CommandCall& call) {
  return shell::run_input_command(call, "input", read_owner,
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
      call, "input", read_token_issue, [&](const LifecycleTokenIssueInput& in) -> shell::Reply {
        // The store is looked up before the database is opened, so a missing store is reported
        // without any database work.
        auto store = token_store(call);
        if (!store) return std::unexpected(store.error());
        auto conn = open_database(call.shell());
        if (!conn) return reject(conn.error());
        auto report = build_lifecycle_preflight_report(*conn, in.owner_type, in.owner_id);
        if (!report) return reject(report.error());
        // Blocking is judged before the digest, so an owner that is both blocked and changed is
        // reported with its blocking code.
        if (auto code = lifecycle_blocking_code(*report)) return reject(std::string(*code));
        // The expected digest comes from the caller and the other was computed just now. If they
        // differ, what the caller agreed to delete is no longer what is there, and no token is
        // issued.
        if (report->state_digest != in.expected_state_digest) return reject("LIFECYCLE_OWNER_CHANGED");
        // The clock is read through the store, as the confirm step does too, so issue and expiry
        // are measured on the same time source.
        auto now = (*store)->lifecycle_now_unix_ms();
        if (!now) return reject(now.error());
        // The token is issued for the digest of this census. The hard delete takes its own census
        // later and compares the two, so a change made between the commands is caught there.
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

// Unlike the other owner commands, this handler opens no connection itself:
// confirm_hard_metadata_delete does so after it has consumed the token, which is why it gets the
// shell and the store.
shell::Reply db_confirm_experiment_run_hard_metadata_delete(shell::CommandCall& call) {
  return shell::run_input_command(call, "input", read_hard_delete,
                                  [&](const HardMetadataDeleteInput& in) -> shell::Reply {
                                    auto store = token_store(call);
                                    if (!store) return std::unexpected(store.error());
                                    auto done = confirm_hard_metadata_delete(call.shell(), **store, in);
                                    if (!done) return reject(done.error());
                                    return lifecycle_mutation_json(*done);
                                  });
}

shell::Reply db_cleanup_experiment_run_file_refs(shell::CommandCall& call) {
  return shell::run_input_command(call, "input", read_file_ref_cleanup,
                                  [&](const ExperimentRunFileRefCleanupInput& in) -> shell::Reply {
                                    auto done = cleanup_experiment_run_file_refs(call.shell(), in);
                                    if (!done) return reject(done.error());
                                    // The reply is built from the input record alone, and only
                                    // once the clean-up has reported success.
                                    return run_file_ref_cleanup_json(in);
                                  });
}

}  // namespace db::experiments

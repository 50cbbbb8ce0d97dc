// Readers of the D2 commands' input records, on the one decoding frame.
#include "db/save_as/commit/inputs.h"

#include "core/record_frame.h"

namespace db::save_as {
namespace {

using core::Presence;
using core::RecordField;
namespace field = core::field;

template <class T, class Fields>
std::expected<T, std::string> decode(const nlohmann::json& v, std::string_view record, Fields fields) {
  return core::decode_record_as<T>(v, record, core::RecordFamily::standard, fields);
}

core::FieldRead expectation(SaveAsOperationExpectation& out) {
  return field::with(out, deserialize_save_as_operation_expectation);
}

}  // namespace

std::expected<SaveAsD2AtomicCommitInput, std::string> read_save_as_d2_atomic_commit_input(const nlohmann::json& v) {
  return decode<SaveAsD2AtomicCommitInput>(v, "SaveAsD2AtomicCommitInput", [](SaveAsD2AtomicCommitInput& in) {
    return std::vector<RecordField>{{"operationId", Presence::required, field::text(in.operation_id)},
                                    {"expected", Presence::required, expectation(in.expected)}};
  });
}

std::expected<SaveAsD2ContainmentInput, std::string> read_save_as_d2_containment_input(const nlohmann::json& v) {
  return decode<SaveAsD2ContainmentInput>(v, "SaveAsD2ContainmentInput", [](SaveAsD2ContainmentInput& in) {
    return std::vector<RecordField>{{"operationId", Presence::required, field::text(in.operation_id)},
                                    {"expected", Presence::required, expectation(in.expected)},
                                    {"actionId", Presence::required, field::text(in.action_id)}};
  });
}

std::expected<SaveAsD2ConfirmInput, std::string> read_save_as_d2_confirm_input(const nlohmann::json& v) {
  return decode<SaveAsD2ConfirmInput>(v, "SaveAsD2ConfirmInput", [](SaveAsD2ConfirmInput& in) {
    return std::vector<RecordField>{
        {"operationId", Presence::required, field::text(in.operation_id)},
        {"expected", Presence::required, expectation(in.expected)},
        {"containmentFenceToken", Presence::required, field::text(in.containment_fence_token)},
        {"actionId", Presence::required, field::text(in.action_id)}};
  });
}

std::expected<SaveAsD2DismissInput, std::string> read_save_as_d2_dismiss_input(const nlohmann::json& v) {
  return decode<SaveAsD2DismissInput>(v, "SaveAsD2DismissInput", [](SaveAsD2DismissInput& in) {
    return std::vector<RecordField>{
        {"operationId", Presence::required, field::text(in.operation_id)},
        {"expectedOperationRevision", Presence::required, field::i64(in.expected_operation_revision)},
        {"expectedFenceRevision", Presence::required, field::i64(in.expected_fence_revision)},
        {"containmentFenceToken", Presence::required, field::text(in.containment_fence_token)},
        {"actionId", Presence::required, field::text(in.action_id)}};
  });
}

std::expected<SaveAsTerminalIntegrityInput, std::string> read_save_as_d2_terminal_integrity_input(
    const nlohmann::json& v) {
  return decode<SaveAsTerminalIntegrityInput>(
      v, "SaveAsD2TerminalIntegrityInput", [](SaveAsTerminalIntegrityInput& in) {
        return std::vector<RecordField>{{"operationId", Presence::required, field::text(in.operation_id)}};
      });
}

}  // namespace db::save_as

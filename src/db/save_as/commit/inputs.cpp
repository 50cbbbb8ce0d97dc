// Readers of the D2 commands' input records, on the one decoding frame.
#include "db/save_as/commit/inputs.h"

#include "core/record_frame.h"
#include "db/save_as/create/record/record_json.h"

namespace db::save_as {
namespace {

using core::RecordField;
namespace field = core::field;

// Binds `out` to the shared expectation deserializer, so the nested record can stand in the same
// field list as the plain text members. `out` is a reference into the record being decoded and is
// written through it.
core::FieldRead expectation(SaveAsOperationExpectation& out) {
  return field::with(out, deserialize_save_as_operation_expectation);
}

}  // namespace

std::expected<SaveAsD2AtomicCommitInput, std::string> read_save_as_d2_atomic_commit_input(const nlohmann::json& v) {
  return decode_input<SaveAsD2AtomicCommitInput>(v, "SaveAsD2AtomicCommitInput", [](SaveAsD2AtomicCommitInput& in) {
    // The order of the entries is part of the input format, because array input is matched by
    // position: ["op-1", {...}] gives operation id "op-1" and takes the second element as the
    // expectation.
    return std::vector<RecordField>{{"operationId", R, field::text(in.operation_id)},
                                    {"expected", R, expectation(in.expected)}};
  });
}

std::expected<SaveAsD2ContainmentInput, std::string> read_save_as_d2_containment_input(const nlohmann::json& v) {
  return decode_input<SaveAsD2ContainmentInput>(v, "SaveAsD2ContainmentInput", [](SaveAsD2ContainmentInput& in) {
    return std::vector<RecordField>{{"operationId", R, field::text(in.operation_id)},
                                    {"expected", R, expectation(in.expected)},
                                    {"actionId", R, field::text(in.action_id)}};
  });
}

std::expected<SaveAsD2ConfirmInput, std::string> read_save_as_d2_confirm_input(const nlohmann::json& v) {
  return decode_input<SaveAsD2ConfirmInput>(v, "SaveAsD2ConfirmInput", [](SaveAsD2ConfirmInput& in) {
    // The fence token comes before the action id. Both are text, so swapping the two entries would
    // still decode array input, but with the values exchanged. confirm_contained_save_as_d2 does
    // its own test for an empty token or action id.
    return std::vector<RecordField>{{"operationId", R, field::text(in.operation_id)},
                                    {"expected", R, expectation(in.expected)},
                                    {"containmentFenceToken", R, field::text(in.containment_fence_token)},
                                    {"actionId", R, field::text(in.action_id)}};
  });
}

std::expected<SaveAsD2DismissInput, std::string> read_save_as_d2_dismiss_input(const nlohmann::json& v) {
  return decode_input<SaveAsD2DismissInput>(v, "SaveAsD2DismissInput", [](SaveAsD2DismissInput& in) {
    // Two bare revisions take the place of the nested expectation. They are neighbours of one
    // type, so their order matters: ["op-1", 7, 3, "tok", "act-1"] means operation revision 7 and
    // fence revision 3.
    return std::vector<RecordField>{{"operationId", R, field::text(in.operation_id)},
                                    {"expectedOperationRevision", R, field::i64(in.expected_operation_revision)},
                                    {"expectedFenceRevision", R, field::i64(in.expected_fence_revision)},
                                    {"containmentFenceToken", R, field::text(in.containment_fence_token)},
                                    {"actionId", R, field::text(in.action_id)}};
  });
}

std::expected<SaveAsTerminalIntegrityInput, std::string> read_save_as_d2_terminal_integrity_input(
    const nlohmann::json& v) {
  return decode_input<SaveAsTerminalIntegrityInput>(
      v, "SaveAsD2TerminalIntegrityInput", [](SaveAsTerminalIntegrityInput& in) {
        // Even with a single field the array form keeps its brackets: ["op-1"].
        return std::vector<RecordField>{{"operationId", R, field::text(in.operation_id)}};
      });
}

}  // namespace db::save_as

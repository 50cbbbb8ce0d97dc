// Rejections and steps shared by the D2 commands (internal to this folder).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/save_as/commit/d2.h"
#include "db/save_as/create/record/rejection.h"

namespace db::save_as::d2_detail {

inline std::unexpected<SaveAsAuthorityRejection> storage(std::string_view reason) {
  return std::unexpected(build_save_as_response_loss_rejection(reason));
}
inline std::unexpected<SaveAsAuthorityRejection> conflict(std::string_view code, std::string_view reason,
                                                          std::string_view field_class,
                                                          std::optional<std::string> expected = std::nullopt,
                                                          std::optional<std::string> actual = std::nullopt) {
  return std::unexpected(
      build_save_as_rejection("conflict", code, reason, field_class, std::move(expected), std::move(actual), false));
}
// Refused before anything was read: nothing to re-read.
inline std::unexpected<SaveAsAuthorityRejection> input_invalid(std::string_view reason) {
  auto r = build_save_as_rejection("validation", "SAVE_AS_J0_INPUT_INVALID", reason, "input", std::nullopt,
                                   std::nullopt, false);
  r.must_reread = false;
  return std::unexpected(std::move(r));
}
inline std::unexpected<SaveAsAuthorityRejection> pass(SaveAsAuthorityRejection r) { return std::unexpected(std::move(r)); }

// A command already recorded under its action id answers the operation as it stands.
inline D2Result replay_recorded(Connection& conn, Transaction& tx, std::string_view operation_id,
                                std::string_view what) {
  auto result = read_save_as_d2_result(conn, operation_id, "idempotent");
  if (!result) return pass(result.error());
  if (!tx.commit()) return storage(std::string(what) + " idempotent commit failed");
  return result;
}

// How a fenced write names its faults: "{what} {update} failed", "{what} {history} write failed", ...
struct FencedWriteTexts {
  std::string_view what;
  std::string_view update = "update";
  std::string_view history = "receipt";
};

// The tail of every fenced D2 write: exactly one row changed, the result re-read as `state`, its
// history written by `record(operation after)`, the transaction committed.
template <class Record>
D2Result settle_fenced_write(Connection& conn, Transaction& tx, const std::expected<std::int64_t, DbError>& changed,
                             std::string_view operation_id, std::string_view state, FencedWriteTexts texts,
                             Record record) {
  const std::string what(texts.what);
  if (!changed) return storage(what + " " + std::string(texts.update) + " failed");
  if (*changed != 1)
    return conflict("D2_UNKNOWN_FENCE_CONFLICT", what + " composite CAS did not affect exactly one row", "fence");
  auto result = read_save_as_d2_result(conn, operation_id, state);
  if (!result) return pass(result.error());
  if (!record(result->operation)) return storage(what + " " + std::string(texts.history) + " write failed");
  if (!tx.commit()) return storage(what + " commit response was lost");
  return result;
}

}  // namespace db::save_as::d2_detail

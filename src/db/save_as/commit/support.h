// Rejections and steps shared by the D2 commands (internal to this folder).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace db::save_as::d2_detail

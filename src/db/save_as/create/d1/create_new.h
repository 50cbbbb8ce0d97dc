// The create-new phase: the frozen text written to a new file at the target, proven by
// read-back, with the operation row moved to doubt before the file is touched and confirmed
// only after the proof holds. Every failure is one code text.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "authorities/manuscript_save_as_target_guard.h"
#include "core/clock.h"
#include "db/database.h"
#include "db/save_as/create/d1/request.h"
#include "db/save_as/create/record/record.h"

namespace db::save_as {

// Opens a fresh database connection; the error is the open error text.
using OpenConnection = std::function<std::expected<Connection, std::string>()>;

struct D1Context {
  authorities::ManuscriptSaveAsTargetGuardAuthority& authority;
  std::string window_label;
  OpenConnection open;
  const core::WallClock& clock;
};

std::expected<SaveAsD1Result, std::string> save_as_create_new_with_readback(const D1Context& context,
                                                                           const SaveAsD1Request& request);

// Pure: "SAVE_AS_SOURCE_SNAPSHOT_INVALID" or "SAVE_AS_SOURCE_TARGET_SAME_PATH".
std::optional<std::string_view> check_save_as_d1_source_snapshot(const SaveAsD1Request& request);
// Observes the target, writes nothing: "SAVE_AS_TARGET_CANDIDATE_INVALID" or
// "SAVE_AS_TARGET_ALREADY_EXISTS".
std::optional<std::string_view> check_save_as_d1_target(const SaveAsD1Request& request);

// The transitions of the phase on a connection of their own, a rejection as its code alone.
std::expected<SaveAsOperationRecord, std::string> confirm_save_as_d1(const D1Context& context,
                                                                    const SaveAsOperationRecord& record,
                                                                    const SaveAsD1Proof& proof);
std::expected<SaveAsOperationRecord, std::string> block_save_as_d1(const D1Context& context,
                                                                  const SaveAsOperationRecord& record,
                                                                  SaveAsFailureCode code);

}  // namespace db::save_as

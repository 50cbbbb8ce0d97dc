// The physical half of the D2 checks: does the target file still hold exactly the bytes that
// the first phase proved? Reads through the fs port and touches no database.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace db::save_as {

inline constexpr std::string_view d2_target_missing = "D2_UNKNOWN_PHYSICAL_TARGET_MISSING";
inline constexpr std::string_view d2_proof_mismatch = "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH";

// Opens `path` without following a link or blocking on a FIFO, accepts only a regular file,
// and reads at most `expected_length` + 1 bytes (a longer file is a mismatch whatever it
// holds). nullopt when the length and the lower-case SHA-256 match; d2_target_missing when the
// file or a folder of its path does not exist; d2_proof_mismatch for anything else.
std::optional<std::string_view> check_target_bytes(const std::string& path, std::int64_t expected_length,
                                                   std::string_view expected_sha256);

}  // namespace db::save_as

// The formal switch's manuscript read and its idempotent span write. Not commands: the switch
// subsystems call them inside their own commands. Failures are bare codes.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace manuscripts {

using Sha256 = std::array<std::uint8_t, 32>;

struct SwitchManuscriptRead {
  std::string bytes;     // as read, a byte-order mark included
  std::string revision;  // ManuscriptPhysicalRevision of these bytes
  std::string encoding;  // "utf-8-bom" or "utf-8"
  Sha256 sha256{};
};

// Checks the target like the explicit read, reads it with its physical proof and checks UTF-8
// (after an optional byte-order mark). Codes: "MANUSCRIPT_FILE_PATH_MISMATCH", the ancestor
// walk's, the translated path codes, the verified read's, "MANUSCRIPT_ENCODING_INVALID".
std::expected<SwitchManuscriptRead, std::string> read_explicit_manuscript_for_switch(
    std::string_view file_path, std::string_view expected_path_identity, std::string_view expected_file_name,
    const std::optional<std::string>& location_mode, const std::optional<std::string>& configured_root);

struct ManuscriptSettlementWriteRequest {
  std::string file_path;
  std::string expected_path_identity;
  std::string expected_file_name;
  std::string expected_revision;
  Sha256 expected_pre_image_sha256{};
  Sha256 expected_span_sha256{};
  std::string replacement;
  Sha256 expected_post_image_sha256{};
  std::optional<std::string> location_mode;
  std::uint64_t span_start = 0;
  std::uint64_t span_end = 0;
  std::optional<std::string> configured_root;
};

enum class ManuscriptSettlementClass : std::uint8_t {
  Applied = 0,
  AlreadyApplied = 1,
  PreconditionMismatch = 2,
  SpanMismatch = 3,
  AppliedDigestMismatch = 4,
};

struct ManuscriptSettlementWriteOutcome {
  std::string revision;  // of the file as last read
  Sha256 sha256{};
  bool written = false;
  ManuscriptSettlementClass settlement_class = ManuscriptSettlementClass::PreconditionMismatch;
};

// Replaces one byte span only when the whole file is exactly in the expected before-state,
// recognises the after-state, and reports what it re-read. Holds the per-path slot and the save
// lock around the read, the write and the re-read.
std::expected<ManuscriptSettlementWriteOutcome, std::string> write_explicit_manuscript_for_switch(
    const ManuscriptSettlementWriteRequest& request);

}  // namespace manuscripts

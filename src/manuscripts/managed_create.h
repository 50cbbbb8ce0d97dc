// Creating a new Markdown file under the managed root without ever overwriting another file.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace manuscripts {

enum class CreateOutcome { created, reused };

struct CreateFailure {
  std::string code;  // a CANDIDATE_* code
  bool retryable = false;
};

// Writes a synced temporary sibling and publishes it with link() (or renameat2 NOREPLACE where
// the file system has no hard links). An existing file with exactly these bytes is reused.
std::expected<CreateOutcome, CreateFailure> create_markdown_without_overwrite(const std::string& target,
                                                                              std::string_view content);

// Two 32-bit FNV-1a hashes of the id (offset bases 0x811c9dc5 and 0x9e3779b1) as 16 hex digits,
// cut to `length`. The id must be 1 to 256 of [A-Za-z0-9._:-]; else "CANDIDATE_REQUEST_ID_INVALID".
std::expected<std::string, std::string> request_id_short_hash(std::string_view request_id, std::size_t length);

// 1 to 160 bytes, no "/" or "\", ends in ".md", no control characters (C0, DEL, C1).
bool validate_candidate_file_name(std::string_view name);

// "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+HH:MM|-HH:MM)" with a valid Gregorian date.
bool is_valid_occurred_at(std::string_view text);

}  // namespace manuscripts

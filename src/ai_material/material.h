// Prompt material of authorized files: freshness receipts that name one observed state of a file
// without reading it, the JSON segment that carries material into a prompt, and the estimate of
// the prompt space one file can take.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ai::material {

inline constexpr std::string_view receipt_version = "material-source-v1";

struct MaterialFreshnessReceipt {
  std::string file_ref_id, receipt_version, source_token;
  bool operator==(const MaterialFreshnessReceipt&) const = default;
  nlohmann::ordered_json to_json() const;  // fileRefId, receiptVersion, sourceToken
  void append_json(std::string& out) const;  // the same object as compact JSON text
};
// The JSON form (object with exactly the three members, or an array of the three values); only
// the types are checked. The error is a reader detail for the record that holds the receipt.
std::expected<MaterialFreshnessReceipt, std::string> material_freshness_receipt_from_json(const nlohmann::json& value);

// "linux-v1:" and eight fixed-width lower-case hex fields of the open file's metadata (device,
// inode, size, birth time ns or 0, mtime ns, ctime ns, mode, link count); nullopt when the
// metadata cannot be read or the file has no name left (link count 0).
std::optional<std::string> file_identity_text(int fd);
// nullopt for a blank id or an unreadable identity. Neither reads nor moves nor closes `fd`.
std::optional<MaterialFreshnessReceipt> compute_material_freshness_receipt(int fd, std::string_view file_ref_id);
// Opens without blocking (links followed); only a regular file gives a receipt. Never reads content.
std::optional<MaterialFreshnessReceipt> read_material_freshness_receipt(const std::string& path,
                                                                        std::string_view file_ref_id);

// Not blank after a White_Space trim, equal to its trimmed form, without NUL, at most
// `max_characters` Unicode scalar values.
bool is_bounded_canonical_text(std::string_view text, std::size_t max_characters);

// The extension of the last component, ASCII case ignored, is exactly "txt" or "md".
bool is_text_material_extension(std::string_view path);
// The last component, lossy UTF-8, without control characters or separators, cut to 160
// characters and trimmed; empty when nothing is left.
std::string safe_material_leaf_name(std::string_view path);

struct MaterialPromptItem {
  std::uint64_t ordinal = 0;
  std::string safe_leaf_name;
  std::uint64_t content_characters = 0;
  std::string content;
};
struct MaterialPromptSegment {
  std::vector<MaterialPromptItem> materials;
};
// Compact "json-string-escaped-v1" text: only quote, backslash and C0 controls are escaped.
std::string serialize_material_prompt_segment(const MaterialPromptSegment& segment);
// The four-line "## Authorized Research Material" section around the segment's JSON text.
std::string render_material_section(std::string_view segment_json);
// Characters the section can take for this file as the only material (metadata only), plus the
// two of the joining "\n\n"; nullopt unless a regular txt/md file with a safe leaf name.
std::optional<std::uint64_t> estimate_material_prompt_reservation(const std::string& path);
// The estimate for a regular file of `size` bytes at `path`.
std::optional<std::uint64_t> material_prompt_reservation_for(std::string_view path, std::uint64_t size);

// The estimate and the receipt of one file from a single open (the estimate falls back to the
// path's metadata when the file cannot be opened). Never reads content.
struct MaterialObservation {
  std::optional<std::uint64_t> reservation;
  std::optional<MaterialFreshnessReceipt> receipt;
};
MaterialObservation observe_material(const std::string& path, std::string_view file_ref_id);

}  // namespace ai::material

/*
 * Trims and checks caller text and makes UUID tokens, turning each failure into nullopt.
 */
#include "authorities/authority_text.h"

#include "core/text.h"
#include "core/uuid.h"

namespace authorities {

std::optional<std::string> checked_trimmed_text(std::string_view text, std::size_t max_bytes) {
  std::string trimmed = core::trim_white_space(text);
  // The limit counts bytes after trimming, so surrounding white space does not use it up.
  if (trimmed.empty() || trimmed.size() > max_bytes || trimmed.find('\0') != std::string::npos) return std::nullopt;
  return trimmed;
}

std::optional<std::string> new_authority_token() {
  auto id = core::new_uuid_v4();
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace authorities

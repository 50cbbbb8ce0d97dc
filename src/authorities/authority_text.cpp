#include "authorities/authority_text.h"

#include <glib.h>

#include "core/text.h"
#include "core/uuid.h"

namespace authorities {

std::optional<std::string> checked_trimmed_text(std::string_view text, std::size_t max_bytes) {
  std::string trimmed = core::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > max_bytes || trimmed.find('\0') != std::string::npos) return std::nullopt;
  return trimmed;
}

std::string unicode_lower(std::string_view utf8) {
  if (!core::is_valid_utf8(utf8)) return std::string(utf8);
  // GLib's result is NUL-terminated, so lower each NUL-free run on its own.
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = utf8.find('\0', start);
    std::string_view run = utf8.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!run.empty()) {
      gchar* lowered = g_utf8_strdown(run.data(), static_cast<gssize>(run.size()));
      out.append(lowered);
      g_free(lowered);
    }
    if (end == std::string_view::npos) break;
    out.push_back('\0');
    start = end + 1;
  }
  return out;
}

std::optional<std::string> new_authority_token() {
  auto id = core::new_uuid_v4();
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace authorities

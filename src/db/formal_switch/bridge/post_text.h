// The old current manuscript's text after a switch must be derived from the text read now: the
// interface writes it whole, so a fault there must not replace the user's manuscript.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace db::formal_switch {

inline constexpr std::uint64_t formal_switch_manuscript_byte_limit = 1048576;

// Accepted: the old text without its archive marker lines, optional line breaks, then one archive
// block ending the text; and, with `context_header_form`, a leading context header holding exactly
// one block above the old text's body. "MANUSCRIPT_FILE_TOO_LARGE" over 1 MiB, otherwise
// "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED".
std::expected<void, std::string> check_formal_switch_post_text(std::string_view old_bytes, std::string_view post_text,
                                                               bool context_header_form);

}  // namespace db::formal_switch

// The archive marker scanner and the check that a post text is derived from the old text.
#include <gtest/gtest.h>

#include "db/formal_switch/bridge/archive_markers.h"
#include "db/formal_switch/bridge/post_text.h"

namespace {

using namespace db::formal_switch;

// B and E are complete marker lines without terminators. P is the begin marker up to the bar; a
// case appends a text and " -->" to finish it.
const std::string B = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
const std::string E = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";
const std::string P = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 | ";

// Acceptance maps to the empty string, so a case with error "" expects success and every row is
// checked by one comparison.
std::string error_of(const std::expected<void, std::string>& r) { return r ? std::string() : r.error(); }

TEST(ArchiveMarkers, ScansWholeLinesByTheirBytes) {
  // The offsets in the table are sums over these two lengths, so a changed marker stops the test
  // here instead of failing row after row.
  ASSERT_EQ(B.size(), 51u);
  ASSERT_EQ(E.size(), 49u);
  struct Case {
    const char* name;
    std::string text;
    std::vector<StructuredOutlineArchiveMarker> markers;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"BOM then a begin line", bom + B + "\n", {{"BEGIN", 3, 55}}},
      {"CR LF", "x\r\n" + B + "\r\n" + E + "\r\n", {{"BEGIN", 3, 56}, {"END", 56, 107}}},
      {"lone CR", B + "\r" + E + "\r", {{"BEGIN", 0, 52}, {"END", 52, 102}}},
      {"last line without terminator", "a\n" + E, {{"END", 2, 51}}},
      {"begin with a one-letter text", P + "x -->\n", {{"BEGIN", 0, 56}}},
      {"54-byte line with an empty text", P + " -->\n", {}},
      {"text holding two hyphens", P + "a--b -->\n", {}},
      {"a blank after the closing", B + " \n", {}},
      {"end line with a leading blank", " " + E + "\n", {}},
      {"empty content", "", {}},
      {"LF only", "\n\n" + E + "\n\n", {{"END", 2, 52}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_structured_outline_archive_markers(c.text), c.markers);
  }
}

TEST(FormalSwitchPostText, AcceptsOnlyTextsDerivedFromTheOldText) {
  const std::string block = B + "\n## 结构化纲要\nold values\n" + E + "\n";
  const std::string old = "# Title\nbody\n";
  // The header pair differs by the block, placed between the context summary and the body heading,
  // and by blank lines around it. The body below the heading stays the same.
  const std::string header_old = "## 实验上下文摘要\n\n- 课题：P\n\n## 文稿正文\n\nbody text\n";
  const std::string header_new = "\n## 实验上下文摘要\n\n- 课题：P\n\n" + block + "\n## 文稿正文\n\nbody text\n";
  struct Case {
    const char* name;
    std::string old_text, post;
    // Says whether the owner may carry its block inside the header. The same pair of texts is
    // accepted with true and refused with false.
    bool header_form;
    std::string error;
  };
  // Marker lines already in the old text have to be gone from the post text, which then holds
  // exactly one new block at the end or, in header form, inside the header. The glued row fails
  // because "# Title" has no terminator, so the begin marker does not start a line. The oversized
  // row also has an edited body, yet it reports the size, which shows that the size is checked
  // first.
  const Case cases[] = {
      {"appended", old, old + "\n" + block, false, ""},
      {"appended without a blank line", old, old + block, false, ""},
      {"end marker without terminator", old, old + block.substr(0, block.size() - 1), false, ""},
      {"old archive lines dropped", old + B + "\n" + E + "\n", old + block, false, ""},
      {"old block kept whole counts as an edit", old + B + "\n" + E + "\n", old + B + "\n" + E + "\n" + block, false,
       "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"body edited", old, "# Title\nbody!\n" + block, false, "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"body dropped", old, block, false, "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"two blocks", old, old + block + block, false, "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"text after the block", old, old + block + "more\n", false, "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"no block", old, old + "\n", false, "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"marker glued to the last line", "# Title", "# Title" + block, false, "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"header form", header_old, header_new, true, ""},
      {"header form for a header-less old text", "body text\n", header_new, true, ""},
      {"header form for an owner without it", header_old, header_new, false, "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"header form with the body edited", header_old, header_new + "x", true, "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"header holding two blocks", header_old,
       "## 实验上下文摘要\n\n" + block + block + "## 文稿正文\n\nbody text\n", true, "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"header without a block", header_old, header_old, true, "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"over 1 MiB", old, old + std::string(1048576, 'x') + block, false, "MANUSCRIPT_FILE_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(check_formal_switch_post_text(c.old_text, c.post, c.header_form)), c.error);
  }
  // Exactly 1 MiB is still accepted.
  std::string big_old(1048576 - block.size(), 'x');
  // The filler and the block add up to exactly 1048576 bytes. The last filler byte must be a
  // newline, or the begin marker would be glued to the filler and the text refused for that
  // reason.
  big_old.back() = '\n';
  EXPECT_EQ(error_of(check_formal_switch_post_text(big_old, big_old + block, false)), "");
}

}  // namespace

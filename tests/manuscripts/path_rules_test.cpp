// Path identity keys, Markdown extensions, containment and manuscript path resolution.
#include "manuscripts/path_rules.h"

#include <sys/stat.h>

#include <fstream>

#include "support.h"

namespace {

using manuscripts::resolve_manuscript_path;

// Vectors are read from the source tree through MARLUNE_SOURCE_DIR, so the result doesn't depend
// on the folder the test is started from. A new case needs only an input and a key in the JSON.
TEST(PathIdentityKey, MatchesTheSharedVectors) {
  std::ifstream in(MARLUNE_SOURCE_DIR "/tests/vectors/path_identity.json");
  auto doc = nlohmann::json::parse(in);
  // An empty list would let the loop below pass without checking a single key.
  ASSERT_GT(doc["cases"].size(), 0u);
  for (const auto& c : doc["cases"]) {
    std::string input = c["input"];
    SCOPED_TRACE(input);
    EXPECT_EQ(manuscripts::normalize_path_identity_key(input), c["key"].get<std::string>());
  }
}

// The extension is what follows the last dot of the final component, compared without case. A dot
// in a folder name doesn't count ("/a.md/b"), a name that is only ".md" has no extension, and a
// trailing slash leaves no file name to judge.
TEST(MarkdownExtension, AcceptsOnlyMdAndMarkdownInAnyCase) {
  struct Case {
    const char* path;
    bool markdown;
  };
  for (const Case& c : {Case{"/a/Notes.MD", true}, Case{"/a/b.Markdown", true}, Case{"/a/b.md", true},
                        Case{"/a/b.mdx", false}, Case{"/a/b.", false}, Case{"/a/.md", false}, Case{"/a/b", false},
                        Case{"/a.md/b", false}, Case{"/a/b.md/", false}, Case{"/a/b.txt", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(manuscripts::is_markdown_extension(c.path), c.markdown);
  }
}

// A shared text prefix isn't enough: "/rx/a" begins with "/r", but its first component is "rx", so
// it lies outside. Letter case counts too, which puts "/R/a" outside "/r".
TEST(RelativePathUnderRoot, ComparesWholeComponentsAndKeepsCase) {
  struct Case {
    const char* base;
    const char* child;
    const char* result;  // or an error code
  };
  // Empty and "." components drop out before comparing, so "/r//a/./b" under "/r/" gives "a/b".
  // The root itself is a success with an empty string, so callers can't read empty as failure.
  // Relative and drive-letter paths get the INVALID code instead of the OUTSIDE one.
  for (const Case& c : {Case{"/r", "/r/a/b.md", "a/b.md"}, Case{"/r/", "/r//a/./b", "a/b"}, Case{"/r", "/r", ""},
                        Case{"/r", "/rx/a", "PROVISIONING_PATH_OUTSIDE_ROOT"},
                        Case{"/r", "/R/a", "PROVISIONING_PATH_OUTSIDE_ROOT"},
                        Case{"/r", "/r/../etc", "PROVISIONING_PATH_OUTSIDE_ROOT"},
                        Case{"/r/a", "/r", "PROVISIONING_PATH_OUTSIDE_ROOT"},
                        Case{"r", "/r/a", "PROVISIONING_PATH_INVALID"},
                        Case{"C:\\r", "C:\\r\\a", "PROVISIONING_PATH_INVALID"}}) {
    SCOPED_TRACE(std::string(c.base) + " | " + c.child);
    auto r = manuscripts::relative_path_under_root(c.base, c.child);
    // Success and error are both strings, so one expected column covers them.
    EXPECT_EQ(r ? *r : r.error(), c.result);
  }
}

class ResolveManuscriptPath : public ::testing::Test {
 protected:
  // Each entry differs from an acceptable file in one respect, so a refusal can be traced to that
  // respect alone.
  void SetUp() override {
    std::filesystem::create_directories(root_ / "ws");
    mtest::write_file(root_ / "ws/a.md", "# a\n");
    std::filesystem::create_directory(root_ / "dir.md");
    ::mkfifo((root_ / "pipe.md").c_str(), 0644);
    // The link points at a file that resolves when named directly, so only the link can cause the
    // refusal.
    std::filesystem::create_symlink(root_ / "ws/a.md", root_ / "link.md");
    std::filesystem::create_directory_symlink(root_ / "ws", root_ / "wslink");
    // These two files sit on either side of the size limit: 1024 * 1024 = 1048576 bytes is
    // accepted, and one byte more is refused.
    mtest::write_file(root_ / "exact.md", std::string(1048576, 'x'));
    mtest::write_file(root_ / "over.md", std::string(1048577, 'x'));
    std::filesystem::create_directories(outside_.path() / "o");
    mtest::write_file(outside_.path() / "o/x.md", "x");
    // The link lies under the root while its target is in the other temporary folder, so a purely
    // textual containment check would accept it.
    std::filesystem::create_directory_symlink(outside_.path() / "o", root_ / "escape");
  }
  // Must stay declared before root_, whose initialiser reads it; members are initialised in
  // declaration order.
  mtest::TempDir dir_;
  mtest::TempDir outside_;
  std::filesystem::path root_ = dir_.path();
};

// No mode and "external" need no root, while "managed" does. Mode picks the code as well:
// "/wslink/a.md" is SYMLINK_NOT_ALLOWED under "external" but PATH_OUTSIDE_ROOT under "managed".
TEST_F(ResolveManuscriptPath, RefusesEachBadInputWithItsCode) {
  const std::string r = root_.string();
  std::optional<std::string> managed = "managed", external = "external";
  struct Case {
    std::string path;
    std::optional<std::string> mode;
    std::optional<std::string> root;
    std::string result;  // a path (success) or a code
  };
  // Blanks around the root are trimmed, but the mode must match exactly: " managed", "Managed" and
  // "" are all invalid. A root that is missing, blank, a file or spelt in another case ("/WS")
  // counts as not containing the path.
  const std::vector<Case> cases = {
      {r + "/ws/a.md", std::nullopt, std::nullopt, r + "/ws/a.md"},
      {r + "/ws/./a.md", external, std::nullopt, r + "/ws/a.md"},
      {r + "/ws/a.md", managed, "  " + r + "  ", r + "/ws/a.md"},
      {"ws/a.md", std::nullopt, std::nullopt, "MANUSCRIPT_PATH_INVALID"},
      {"C:\\r\\a.md", std::nullopt, std::nullopt, "MANUSCRIPT_PATH_INVALID"},
      {"//srv/share/a.md", std::nullopt, std::nullopt, "MANUSCRIPT_PATH_INVALID"},
      {r + "/ws/a.txt", std::nullopt, std::nullopt, "MANUSCRIPT_EXTENSION_UNSUPPORTED"},
      {r + "/ws/missing.md", std::nullopt, std::nullopt, "MANUSCRIPT_FILE_NOT_FOUND"},
      {r + "/link.md", std::nullopt, std::nullopt, "MANUSCRIPT_SYMLINK_NOT_ALLOWED"},
      {r + "/wslink/a.md", external, std::nullopt, "MANUSCRIPT_SYMLINK_NOT_ALLOWED"},
      {r + "/dir.md", std::nullopt, std::nullopt, "MANUSCRIPT_PATH_IS_DIRECTORY"},
      {r + "/pipe.md", std::nullopt, std::nullopt, "MANUSCRIPT_READ_FAILED"},
      {r + "/exact.md", std::nullopt, std::nullopt, r + "/exact.md"},
      {r + "/over.md", std::nullopt, std::nullopt, "MANUSCRIPT_FILE_TOO_LARGE"},
      {r + "/ws/a.md", "Managed", r, "MANUSCRIPT_PATH_INVALID"},
      {r + "/ws/a.md", " managed", r, "MANUSCRIPT_PATH_INVALID"},
      {r + "/ws/a.md", "", r, "MANUSCRIPT_PATH_INVALID"},
      {r + "/ws/a.md", managed, std::nullopt, "MANUSCRIPT_PATH_OUTSIDE_ROOT"},
      {r + "/ws/a.md", managed, "   ", "MANUSCRIPT_PATH_OUTSIDE_ROOT"},
      {r + "/ws/a.md", managed, r + "/ws/a.md", "MANUSCRIPT_PATH_OUTSIDE_ROOT"},
      {r + "/ws/../../" + outside_.path().filename().string() + "/o/x.md", managed, r, "MANUSCRIPT_PATH_OUTSIDE_ROOT"},
      {r + "/wslink/a.md", managed, r, "MANUSCRIPT_PATH_OUTSIDE_ROOT"},
      {r + "/escape/x.md", managed, r, "MANUSCRIPT_PATH_OUTSIDE_ROOT"},
      {r + "/ws/a.md", managed, r + "/WS", "MANUSCRIPT_PATH_OUTSIDE_ROOT"},
  };
  for (const Case& c : cases) {
    // Several cases share the path "/ws/a.md", so the trace needs mode and root to identify a
    // failing one.
    SCOPED_TRACE(c.path + " mode=" + c.mode.value_or("(none)") + " root=" + c.root.value_or("(none)"));
    auto got = resolve_manuscript_path(c.path, c.mode, c.root);
    EXPECT_EQ(got ? *got : got.error(), c.result);
  }
}

// Repeated slashes before the last component collapse, so "/a//b.md" has the parent "/a". The root
// has no parent, which is nullopt and not an empty string, and a path ending in "/" has an empty
// final component.
TEST(ParentAndComponent, SplitOnTheLastSlash) {
  EXPECT_EQ(manuscripts::parent_path("/a/b.md"), "/a");
  EXPECT_EQ(manuscripts::parent_path("/b.md"), "/");
  EXPECT_EQ(manuscripts::parent_path("/a//b.md"), "/a");
  EXPECT_EQ(manuscripts::parent_path("/"), std::nullopt);
  EXPECT_EQ(manuscripts::final_component("/a/b.md"), "b.md");
  EXPECT_EQ(manuscripts::final_component("/a/"), "");
}

}  // namespace

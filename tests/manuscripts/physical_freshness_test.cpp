// Text forms of paths, containment, and the physical observations of folders and save targets.
#include "manuscripts/physical_freshness.h"

#include "support.h"

namespace {

using namespace manuscripts;
using K = PhysicalIdentityErrorKind;

// Each path is put through three functions whose results aren't interchangeable. The identity form
// lowers the case of drive and share paths and uses backslashes, the display form keeps their
// case, and the save-as key uses forward slashes. Plain POSIX paths keep their case in all three.
TEST(PathForms, FollowTheirRules) {
  struct Case {
    const char* path;
    const char* identity;
    const char* display;
    const char* save_as_key;
  };
  // For "\\?\C:\Root\" the identity and display forms drop the prefix and the trailing separator,
  // while the key keeps both and becomes "//?/c:/root/". A bare drive loses its separator in the
  // identity form ("c:") but not in the display form.
  for (const Case& c : {Case{"/Users/A/doc.md", "/Users/A/doc.md", "/Users/A/doc.md", "/Users/A/doc.md"},
                        Case{"/a/b/", "/a/b", "/a/b", "/a/b"}, Case{"/", "/", "/", "/"},
                        Case{"\\\\?\\C:\\Root\\", "c:\\root", "C:\\Root", "//?/c:/root/"},
                        Case{"C:/Root", "c:\\root", "C:\\Root", "c:/root"},
                        Case{"\\\\?\\UNC\\srv\\share", "\\\\srv\\share", "\\\\srv\\share", "//?/unc/srv/share"},
                        Case{"C:\\", "c:", "C:\\", "c:/"}, Case{"\\", "", "", "/"},
                        Case{"//server/Share", "\\\\server\\share", "\\\\server\\Share", "//server/share"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_identity_path(c.path), c.identity);
    EXPECT_EQ(normalize_display_path(c.path), c.display);
    EXPECT_EQ(derive_path_identity_key(c.path), c.save_as_key);
  }
}

TEST(PathForms, LexicalNormalisationAndContainment) {
  // "." and the empty component vanish and ".." removes "c", which leaves "/a/b/d.md".
  EXPECT_EQ(*normalize_lexical_path("/a/./b//c/../d.md"), "/a/b/d.md");
  // Climbing above the root is an error; it isn't clamped to "/".
  EXPECT_EQ(normalize_lexical_path("/.."), std::unexpected(K::PathInvalid));
  EXPECT_EQ(normalize_lexical_path("C:\\a"), std::unexpected(K::PathInvalid));
  struct Case {
    const char* base;
    const char* candidate;
    bool contained;
  };
  // Containment needs a separator after the base, so "/ab" isn't inside "/a". The base "/" already
  // ends in one and still contains "/x". Both separator styles are covered.
  for (const Case& c : {Case{"/a", "/a", true}, Case{"/a", "/a/b", true}, Case{"/a", "/ab", false},
                        Case{"/a/b", "/a", false}, Case{"/", "/x", true}, Case{"/A", "/a/b", false},
                        Case{"c:\\a", "c:\\a\\b", true}, Case{"c:\\a", "c:\\ab", false}}) {
    SCOPED_TRACE(std::string(c.base) + " " + c.candidate);
    EXPECT_EQ(path_is_same_or_descendant(c.base, c.candidate), c.contained);
  }
}

TEST(PhysicalObservation, NamesOneFolderHoweverItIsWritten) {
  mtest::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Root/sub");
  mtest::write_file(dir.path() / "Root/file.md", "x");
  std::filesystem::create_directory_symlink(dir.path() / "Root", dir.path() / "link");
  // This observation is the baseline for the comparisons below, including the parent hash of the
  // save targets.
  auto plain = observe_directory_physical_identity(dir.str("Root"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->normalized_path, dir.str("Root"));
  // Only the length can be fixed here, because the folder is created anew on each run.
  EXPECT_EQ(plain->physical_identity_hash.size(), 64u);
  // The spelling reduces to Root, and both the physical hash and the path key must agree with the
  // plain one.
  auto other = observe_directory_physical_identity(dir.str("Root/sub/..//./"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->physical_identity_hash, plain->physical_identity_hash);
  EXPECT_EQ(other->path_identity_key, plain->path_identity_key);
  // On POSIX a trailing "/" or "/." makes the lookup follow the link to its folder. All four
  // spellings must still be refused, or adding a slash would get round the link check.
  for (const char* link : {"link", "link/", "link/.", "link//./"})
    EXPECT_EQ(observe_directory_physical_identity(dir.str(link)).error(), K::WrongType) << link;
  EXPECT_EQ(observe_directory_physical_identity(dir.str("Root/file.md")).error(), K::WrongType);
  EXPECT_EQ(observe_directory_physical_identity(dir.str("missing")).error(), K::Unavailable);
  EXPECT_EQ(observe_directory_physical_identity("Root").error(), K::PathInvalid);

  // A target that doesn't exist yet is a success: the parent's hash is filled in and the target's
  // hash stays empty. That empty value is how a caller tells a new file from an existing one.
  auto absent = observe_target_physical_identity(dir.str("Root/new.md"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->canonical_parent_path, dir.str("Root"));
  EXPECT_EQ(absent->parent_physical_identity_hash, plain->physical_identity_hash);
  EXPECT_FALSE(absent->target_physical_identity_hash);
  auto present = observe_target_physical_identity(dir.str("Root/file.md"));
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->target_physical_identity_hash);
  // A trailing "/" names the same entry: the file is seen (not taken as absent), a folder is refused.
  auto spelt_as_folder = observe_target_physical_identity(dir.str("Root/file.md/"));
  ASSERT_TRUE(spelt_as_folder);
  EXPECT_EQ(spelt_as_folder->target_physical_identity_hash, present->target_physical_identity_hash);
  EXPECT_EQ(spelt_as_folder->normalized_target_path, present->normalized_target_path);
  // An existing folder can't be a save target, whichever way it is spelt.
  EXPECT_EQ(observe_target_physical_identity(dir.str("Root/sub")).error(), K::WrongType);
  EXPECT_EQ(observe_target_physical_identity(dir.str("Root/sub/.")).error(), K::WrongType);
  // The link check covers the parent as well as the target itself.
  EXPECT_EQ(observe_target_physical_identity(dir.str("link/file.md")).error(), K::WrongType);
  // Only the last component may be absent; a missing parent is an error.
  EXPECT_EQ(observe_target_physical_identity(dir.str("gone/file.md")).error(), K::Unavailable);
  // The root has no file name, so it can't name a target.
  EXPECT_EQ(observe_target_physical_identity("/").error(), K::PathInvalid);
}

}  // namespace

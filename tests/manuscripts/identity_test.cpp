// Physical identity and revision texts, the verified read, and line-ending classes.
#include "manuscripts/identity.h"

#include <sys/sysmacros.h>

#include "manuscripts/manuscript_io.h"
#include "support.h"

namespace {

using namespace manuscripts;

// Pins the text forms of identities and revisions, the line-ending classes and the errors of the
// verified read. The first tests build metadata by hand, so their expected strings do not depend
// on the machine; the last one uses real files and compares the read's identity with one computed
// from stat.
TEST(PhysicalIdentity, HasTheFixedShape) {
  struct Case {
    std::uint64_t device, inode;
    const char* text;
  };
  // The device number is printed in its packed form. For major 8 and minor 0x1234 the low minor
  // byte gives 0x34, the major gives 0x800 and the rest of the minor moves up to 0x1200000,
  // together 01200834.
  for (const Case& c : {Case{makedev(0xab, 0xcd), 0x0000000100000002ull, "lnx:0000abcd:0000000100000002"},
                        Case{makedev(8, 0x1234), 7, "lnx:01200834:0000000000000007"},
                        Case{makedev(0, 0), 0, "lnx:00000000:0000000000000000"}}) {
    SCOPED_TRACE(c.text);
    FileMetadata m;
    m.device = c.device;
    m.inode = c.inode;
    m.links = 1;
    auto id = physical_identity_of_metadata(m);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.text);
    // Four for the prefix, eight device digits, a colon and sixteen inode digits.
    EXPECT_EQ(id->size(), 29u);
  }
  // A second link means the file has another name, so the inode no longer stands for one path.
  FileMetadata two_links;
  two_links.links = 2;
  EXPECT_EQ(physical_identity_of_metadata(two_links).error(), "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS");
}

TEST(Revision, Is136CharactersWithItsDigests) {
  EXPECT_EQ(fnv1a64_text(""), "fnv1a64:cbf29ce484222325");
  EXPECT_EQ(fnv1a64_text("abc"), "fnv1a64:e71fa2190541574b");
  FileMetadata m;
  m.last_write_time = filetime_of({0, 0});  // 1970-01-01
  // File times count 100-nanosecond steps from 1601, so the Unix epoch is 11644473600 seconds
  // times ten million. The same number appears in hex in the token as 019db1ded53e8000.
  EXPECT_EQ(m.last_write_time, 116444736000000000ull);
  std::string token = format_manuscript_physical_revision("/r/a.md", "lnx:0000abcd:0000000100000002", m, "");
  // The parts add up as 23 for the prefix, 24 for the first digest, 29 for the identity, 16 for
  // each of two numbers, 24 for the content digest and 4 separating colons.
  EXPECT_EQ(token.size(), 136u);
  EXPECT_TRUE(token.starts_with("manuscript-physical-v2:fnv1a64:"));
  EXPECT_NE(token.find(":lnx:0000abcd:0000000100000002:0000000000000000:019db1ded53e8000:"), std::string::npos);
  EXPECT_TRUE(token.ends_with(":fnv1a64:cbf29ce484222325"));
  EXPECT_TRUE(revision_matches_content_digest("", token));
  EXPECT_FALSE(revision_matches_content_digest("x", token));
  // Only the byte order mark differs, so it must count as content.
  std::string bom = format_manuscript_physical_revision("/r/a.md", "lnx:0000abcd:0000000100000002", m, "\xEF\xBB\xBFx");
  EXPECT_NE(bom, format_manuscript_physical_revision("/r/a.md", "lnx:0000abcd:0000000100000002", m, "x"));
}

TEST(LineEnding, ClassifiesLineFeeds) {
  struct Case {
    const char* text;
    const char* cls;
  };
  // A CR counts only directly before an LF; alone it is no line ending.
  for (const Case& c : {Case{"a\r\nb\r\n", "crlf"}, Case{"a\nb", "lf"}, Case{"a\r\nb\n", "mixed"},
                        Case{"a\rb", "none"}, Case{"\n", "lf"}, Case{"", "none"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_line_ending(c.text), c.cls);
  }
  std::string crlf_run = "x";
  for (int i = 0; i < 2048; ++i) crlf_run += "\r\n";
  // Exactly 256 matches for every counter of a block: they must have been added up before.
  EXPECT_EQ(classify_line_ending("x" + std::string(4096, '\n')), "lf");
  EXPECT_EQ(classify_line_ending(crlf_run), "crlf");
  // Long texts are counted in blocks: pairs split across two blocks, lines longer than a block and
  // a lone CR before a block's first LF.
  const std::string crlf_lines = [] {
    std::string t;
    // 7 and 131 share no factor, so the line lengths run through all values from 0 to 130 before
    // repeating.
    for (std::size_t i = 0; i < 9000; ++i) t += std::string(i * 7 % 131, 'x') + "\r\n";
    return t;
  }();
  const std::string lf_lines(70000, '\n');
  // Shifting the text by 0 to 63 bytes moves the pairs across different block positions.
  for (std::size_t at = 0; at < 64; ++at) {
    SCOPED_TRACE(at);
    const std::string shifted = std::string(at, 'a') + crlf_lines;
    EXPECT_EQ(classify_line_ending(shifted), "crlf");
    EXPECT_EQ(classify_line_ending(lf_lines.substr(at)), "lf");
    std::string one_lf = shifted;
    one_lf[one_lf.find('\r', one_lf.size() / 2)] = 'x';  // one line in the middle ends in a bare LF
    EXPECT_EQ(classify_line_ending(one_lf), "mixed");
    EXPECT_EQ(classify_line_ending(std::string(at, 'a') + "\r" + std::string(80, 'b') + "\n" + std::string(90, 'c')), "lf");
  }
}

TEST(VerifiedRead, ReturnsBytesMetadataAndIdentityOrTheCode) {
  mtest::TempDir dir;
  auto file = dir.path() / "a.md";
  mtest::write_file(file, "\xEF\xBB\xBFhello");
  auto read = read_manuscript_bytes_with_physical_identity(file.string(), 1048576);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->bytes, "\xEF\xBB\xBFhello");
  // Three bytes of byte order mark and five of text, which is why the limit of 7 below is too
  // small.
  EXPECT_EQ(read->metadata.size, 8u);
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(read->physical_identity, *physical_identity_of_metadata(metadata_of(st)));

  EXPECT_EQ(read_manuscript_bytes_with_physical_identity(file.string(), 7).error(), "MANUSCRIPT_FILE_TOO_LARGE");
  // Comes after the successful read because the link count belongs to the inode: the original name
  // is refused from now on too.
  std::filesystem::create_hard_link(file, dir.path() / "b.md");
  EXPECT_EQ(read_manuscript_bytes_with_physical_identity(file.string(), 1048576).error(),
            "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS");
  std::filesystem::create_symlink(dir.path() / "c.md", dir.path() / "l.md");
  // The target is written before the read, so the failure is caused by the link and not by a
  // missing file.
  mtest::write_file(dir.path() / "c.md", "c");
  EXPECT_EQ(read_manuscript_bytes_with_physical_identity((dir.path() / "l.md").string(), 10).error(),
            "MANUSCRIPT_PHYSICAL_REREAD_FAILED");
  // The ancestor check also covers the last component, and it reports a different code from the
  // read.
  EXPECT_EQ(check_no_reparse_ancestors((dir.path() / "l.md").string()).error(), "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS");
}

}  // namespace

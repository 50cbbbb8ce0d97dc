// Reading authorized material files against the receipts the user reviewed.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/ai/streaming/material_reading.h"
#include "db/records_test_fixture.h"
#include "platform/linux/fs.h"

namespace {

using ai::material::MaterialFreshnessReceipt;
using ai::streaming::read_authorized_materials;
using db::ai::AuthorizedFileRow;

// Checks that files are handed over only while they still match the receipts taken for them. add()
// puts a file on disk and appends to two parallel lists, files and receipts, and read() passes
// both to read_authorized_materials. A test disturbs the lists or the disk between those two
// calls, then looks at the JSON error that comes back. The last test replaces the file system
// layer instead, so that the file changes in the middle of the read.
class MaterialReading : public ::testing::Test {
 public:
  MaterialReading() : dir_(records_test::fresh_temp_dir("material-reading")) {}
  ~MaterialReading() override { std::filesystem::remove_all(dir_); }

  // Writes the file and records it as authorized, with the receipt taken now.
  void add(const std::string& name, const std::string& content) {
    auto path = (dir_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the receipt is taken below.
    std::ofstream(path, std::ios::binary) << content;
    // Ids follow the list size: f1, f2 and so on. Clearing the lists therefore starts again at f1.
    std::string id = "f" + std::to_string(files.size() + 1);
    files.push_back({id, path, "external", "file"});
    // Dereferenced unchecked, so add() is only for files that a receipt can be taken of.
    receipts.push_back(*ai::material::read_material_freshness_receipt(path, id));
  }
  std::string code_of(const std::string& error) { return nlohmann::json::parse(error)["code"]; }
  std::string message_of(const std::string& error) { return nlohmann::json::parse(error)["message"]; }
  // Two layers: the outer error is a refusal, while an empty optional inside a success means that
  // nothing was authorized.
  std::expected<std::optional<ai::material::MaterialPromptSegment>, std::string> read() {
    return read_authorized_materials(files, std::nullopt, receipts);
  }

  std::filesystem::path dir_;
  std::vector<AuthorizedFileRow> files;
  std::vector<MaterialFreshnessReceipt> receipts;
};

const std::string changed = "material_source_changed_since_review";

TEST_F(MaterialReading, ReadsEachFileOnceWithinItsLimits) {
  auto none = read();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Seven characters: two ideographs, a space and four letters. Added before a.txt, so the
  // ordinals below follow the order of authorization, not of names.
  add("b notes.md", "\xEF\xBB\xBF" "中文 text");
  std::string at_limit;  // exactly 65,536 bytes in 16,384 characters
  // Each emoji is four bytes, and 4 x 16,384 = 65,536. One byte more is refused in the next test.
  for (int i = 0; i < 16384; ++i) at_limit += "\xF0\x9F\x98\x80";
  add("a.txt", at_limit);
  auto read_back = read();
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  ASSERT_EQ((*read_back)->materials.size(), 2u);
  const auto& first = (*read_back)->materials[0];
  EXPECT_EQ(first.ordinal, 1u);
  EXPECT_EQ(first.safe_leaf_name, "b notes.md");
  EXPECT_EQ(first.content, "中文 text");  // the byte order mark is dropped
  EXPECT_EQ(first.content_characters, 7u);
  EXPECT_EQ((*read_back)->materials[1].ordinal, 2u);
  EXPECT_EQ((*read_back)->materials[1].content_characters, 16384u);
}

TEST_F(MaterialReading, RefusesWhatTheReviewDoesNotCover) {
  struct Case {
    const char* name;
    // Works through a reference to the fixture, which is why the fixture's members are public.
    std::function<void(MaterialReading&)> setup;
    std::string code, message;  // empty message: not checked
  };
  const Case cases[] = {
      {"one receipt missing", [](MaterialReading& t) { t.add("a.md", "a"); t.receipts.clear(); }, changed, ""},
      {"upper-case token",
       [](MaterialReading& t) {
         t.add("a.md", "a");
         // Only the letter case changes and the length stays, so the token has to match in case
         // too.
         for (auto& c : t.receipts[0].source_token) c = static_cast<char>(std::toupper(c));
       },
       changed, ""},
      {"token of 63 characters", [](MaterialReading& t) { t.add("a.md", "a"); t.receipts[0].source_token.pop_back(); },
       changed, ""},
      {"two receipts for one file",
       [](MaterialReading& t) {
         t.add("a.md", "a");
         t.add("b.md", "b");
         // The counts still agree, two files and two receipts, but both receipts now name f1 and
         // f2 has none.
         t.receipts[1] = t.receipts[0];
       },
       changed, ""},
      {"four files",
       [](MaterialReading& t) {
         // Each file is tiny and has its receipt, so only the number of files can be the reason.
         for (const char* n : {"a.md", "b.md", "c.md", "d.md"}) t.add(n, "x");
       },
       "material_budget_exceeded", "The committed authorization set exceeds the bounded readable material count."},
      {"written after review",
       [](MaterialReading& t) {
         t.add("a.md", "a");
         // Appending takes the file from one byte to five after its receipt was taken.
         std::ofstream(t.files[0].path, std::ios::app) << "more";
       },
       changed, ""},
      {"deleted after review",
       [](MaterialReading& t) {
         t.add("a.md", "a");
         std::filesystem::remove(t.files[0].path);
       },
       changed, ""},
      {"pdf with a matching receipt", [](MaterialReading& t) { t.add("a.pdf", "a"); }, "material_type_unsupported", ""},
      {"over the per-file limit", [](MaterialReading& t) { t.add("a.md", std::string(65537, 'x')); },
       "material_too_large", "An authorized material exceeds the per-file read limit."},
      {"over the character limit",
       [](MaterialReading& t) {
         t.add("a.md", std::string(16000, 'x'));
         // Together 32,001 characters, while each file alone is far below the per-file limit, so
         // only the sum is refused.
         t.add("b.md", std::string(16001, 'x'));
       },
       "material_budget_exceeded", "The authorized material set exceeds the injected material character limit."},
      {"invalid UTF-8 and NUL", [](MaterialReading& t) { t.add("a.md", std::string("\xC3\0", 2)); },
       "material_encoding_unsupported", "An authorized material is not valid UTF-8 text."},
      {"NUL", [](MaterialReading& t) { t.add("a.md", std::string("a\0b", 3)); }, "material_encoding_unsupported",
       "An authorized material contains unsupported NUL bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files.clear();
    receipts.clear();
    // The folder is emptied as well as the lists, since cases reuse names such as a.md.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    c.setup(*this);
    auto result = read();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(code_of(result.error()), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(result.error()), c.message);
    }
  }
}

// Appends to the file being read after its first read, as another program writing meanwhile.
class GrowingFs final : public platform::Fs {
 public:
  GrowingFs(std::string path, std::size_t extra) : path_(std::move(path)), extra_(extra) {}
  std::expected<std::size_t, int> read(int fd, void* buffer, std::size_t size) override {
    // The real read comes first, so the caller gets the old bytes and the growth shows only
    // afterwards.
    auto n = platform::Fs::read(fd, buffer, size);
    // Grows the file once; without the flag it would get longer with each read.
    if (!grown_) {
      grown_ = true;
      std::ofstream(path_, std::ios::app | std::ios::binary) << std::string(extra_, 'y');
    }
    return n;
  }

 private:
  std::string path_;
  std::size_t extra_;
  bool grown_ = false;
};

TEST_F(MaterialReading, AFileThatChangesWhileItIsReadIsRefused) {
  add("a.md", std::string(100, 'x'));
  {
    // The file ends at 105 bytes, well within the limit, so the refusal is for the change and not
    // for the size.
    GrowingFs growing(files[0].path, 5);
    // Declared after the object it refers to, so it is destroyed first.
    platform::ScopedFs scoped(growing);
    auto result = read();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(code_of(result.error()), changed);
  }
  files.clear();
  receipts.clear();
  // Exactly at the limit, so its size is acceptable at first; the ten bytes added during the read
  // take it to 65,546 and bring the size message.
  add("b.md", std::string(65536, 'x'));
  GrowingFs growing(files[0].path, 10);
  platform::ScopedFs scoped(growing);
  auto result = read();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(message_of(result.error()), "An authorized material changed and now exceeds the per-file read limit.");
}

}  // namespace

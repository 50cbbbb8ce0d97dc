// Freshness receipts, the material segment and the prompt reservation estimate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "ai_material/material.h"
#include "db/records_test_fixture.h"

namespace {

using namespace ai::material;

// Gives each test its own temporary folder, removed afterwards, and a write() that returns the
// path as the string the material functions take. The tests use those paths to pin the reservation
// estimate and the freshness receipt, including what is refused: folders, pipes, missing files and
// blank ids. The segment test at the end needs no files and checks only the text produced.
class MaterialFiles : public ::testing::Test {
 protected:
  MaterialFiles() : dir_(records_test::fresh_temp_dir("material")) {}
  ~MaterialFiles() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    // Replaces an existing file of that name, which the receipt test uses to change the content.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(MaterialFiles, ReservationEstimates) {
  struct Case {
    std::string name;
    std::size_t bytes;
    std::optional<std::uint64_t> expected;
  };
  // The figures grow by six per byte, plus the digits of the count and the name's length. From 0
  // to 10 bytes: 60 + 1 = 61. For 70,000 bytes the count stops at 65,537, hence only 6 more than
  // at the limit.
  for (const Case& c : {Case{"notes.md", 0, 428}, Case{"notes.md", 10, 489}, Case{"a.txt", 65536, 393645},
                        Case{"a.txt", 70000, 393651}, Case{"NOTES.MD", 0, 428}, Case{"notes.markdown", 10, std::nullopt},
                        Case{"archive.md.bak", 1, std::nullopt}, Case{".md", 1, std::nullopt}}) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.bytes));
    EXPECT_EQ(estimate_material_prompt_reservation(write(c.name, std::string(c.bytes, 'x'))), c.expected);
  }
  // The name has an accepted extension, so it is refused for being a folder.
  std::filesystem::create_directories(dir_ / "folder.md");
  EXPECT_EQ(estimate_material_prompt_reservation((dir_ / "folder.md").string()), std::nullopt);
  EXPECT_EQ(estimate_material_prompt_reservation((dir_ / "missing.md").string()), std::nullopt);
}

TEST_F(MaterialFiles, ReceiptsNameOneObservedStateWithoutReadingIt) {
  std::string path = write("notes.md", "first");
  auto receipt = read_material_freshness_receipt(path, "  42 ");
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->file_ref_id, "42");
  EXPECT_EQ(receipt->receipt_version, "material-source-v1");
  EXPECT_EQ(receipt->source_token.size(), 64u);
  // 55 characters end just before the token, so this pins the order of the first two keys.
  EXPECT_EQ(receipt->to_json().dump().substr(0, 55), R"({"fileRefId":"42","receiptVersion":"material-source-v1")");
  EXPECT_EQ(read_material_freshness_receipt(path, "42"), receipt);
  // The id is part of what the token covers, not only a label beside it.
  EXPECT_NE(read_material_freshness_receipt(path, "43")->source_token, receipt->source_token);
  EXPECT_FALSE(read_material_freshness_receipt(path, " \t"));
  EXPECT_FALSE(read_material_freshness_receipt(path, ""));

  std::string content;
  std::ifstream(path) >> content;  // reading changes nothing the receipt covers
  EXPECT_EQ(read_material_freshness_receipt(path, "42"), receipt);
  write("notes.md", "second, longer");
  EXPECT_NE(read_material_freshness_receipt(path, "42"), receipt);

  std::filesystem::create_directories(dir_ / "folder");
  EXPECT_FALSE(read_material_freshness_receipt((dir_ / "folder").string(), "42"));
  // A FIFO would block a plain open until a writer came; it must answer at once.
  std::string fifo = (dir_ / "pipe.md").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_material_freshness_receipt(fifo, "42"));
  EXPECT_FALSE(estimate_material_prompt_reservation(fifo));

  // Opened before the unlink, so the descriptor stays valid while the file has no path.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());
  EXPECT_FALSE(compute_material_freshness_receipt(fd, "42")) << "no name left";
  ::close(fd);
}

TEST(MaterialSegment, EscapesOnlyWhatTheBoundaryEncodingNames) {
  MaterialPromptSegment segment{{MaterialPromptItem{1, "课题.md", 6, "a\t\"b\x01/é"}}};
  // The quote, tab and control character are escaped; the slash and the non-ASCII letters stay as
  // they are.
  EXPECT_EQ(serialize_material_prompt_segment(segment),
            R"({"role":"USER_SUPPLIED_RESEARCH_MATERIAL","boundaryEncoding":"json-string-escaped-v1","materials":[{"ordinal":1,"safeLeafName":"课题.md","contentCharacters":6,"content":"a\t\"b\u0001/é"}]})");
  // Keeps the part after the last slash, drops the control character and the backslash, and trims
  // the blanks.
  EXPECT_EQ(safe_material_leaf_name("/data/ \x01notes\\x.md "), "notesx.md");
  EXPECT_EQ(safe_material_leaf_name("/data/\xff.md"), "\xef\xbf\xbd.md");
  EXPECT_EQ(safe_material_leaf_name("/data/" + std::string(170, 'n')).size(), 160u);
  EXPECT_EQ(safe_material_leaf_name("/"), "");
}

}  // namespace

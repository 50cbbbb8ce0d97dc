// The attachment picker list: every active file reference with its statuses now.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::AiStoreTest;

// Registers file references of different kinds, asks for the attachment list and checks its order,
// statuses and exact text. Statuses come from the disk as well as the stored row, so the files are
// created before the call. The first test reads the parsed reply, and the second rebuilds the
// reply with an ordered JSON value and compares it with the raw text kept by the fixture.
class AiAttachmentList : public AiStoreTest {};

TEST_F(AiAttachmentList, ListsEveryActiveReferenceWithItsStatuses) {
  auto empty = call("db_list_ai_attachment_file_refs");
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value.dump(), R"({"effectiveReadableSelectionLimit":3,"fileRefs":[],"supportedExtensions":[".md",".txt"]})");

  auto dir = root_ / "files";
  std::filesystem::create_directories(dir / "folder");
  // The upper-case extension must still count as supported. This name and the pipe's notes.md
  // differ only by case, so the test needs a case-sensitive file system.
  std::ofstream(dir / "NOTES.MD") << "hello";
  std::ofstream(dir / "paper.pdf") << "%PDF";
  std::ofstream(dir / "b.md") << "b";
  std::ofstream(dir / "A.md") << "a";
  // An ordinary blocking open of a FIFO for reading waits for a writer, and there is none here.
  // The list has to report the pipe as unavailable without hanging.
  ASSERT_EQ(::mkfifo((dir / "notes.md").c_str(), 0600), 0);
  add_file_ref("r-notes", (dir / "NOTES.MD").string(), "file", "external", "NOTES.MD");
  add_file_ref("r-pdf", (dir / "paper.pdf").string(), "file", "external", "paper.pdf");
  add_file_ref("r-folder", (dir / "folder").string(), "folder", "external", "folder");
  // The path leads to a readable file, yet the managed reference is expected to be unavailable, so
  // existence on disk is not enough.
  add_file_ref("r-managed", (dir / "A.md").string(), "file", "managed", "managed.md");
  add_file_ref("r-fifo", (dir / "notes.md").string(), "file", "external", "pipe.md");
  add_file_ref("r-b", (dir / "b.md").string(), "file", "external", "b.md");
  add_file_ref("r-a2", (dir / "A.md").string(), "file", "external", "A.md");
  // Has the same display name as r-a2 but is added after it, so the expected order shows that
  // equal names are ordered by id and not by insertion.
  add_file_ref("r-a1", (dir / "A.md").string() + "/", "file", "external", "A.md");
  add_file_ref("r-blank", " ", "file", "external", " ");
  add_file_ref("r-deleted", (dir / "b.md").string(), "file", "external", "deleted.md");
  exec("UPDATE file_refs SET deleted_at='t' WHERE id='r-deleted'");

  auto list = call("db_list_ai_attachment_file_refs");
  ASSERT_TRUE(list.ok) << list.value;
  std::vector<std::string> order;
  for (const auto& item : list.value["fileRefs"]) order.push_back(item["fileRefId"]);
  // The order follows the displayed name without regard to case. The blank name is shown as
  // Attachment and so falls between A.md and b.md, and the pipe comes last as pipe.md. The deleted
  // reference does not appear.
  EXPECT_EQ(order, (std::vector<std::string>{"r-a1", "r-a2", "r-blank", "r-b", "r-folder", "r-managed", "r-notes",
                                             "r-pdf", "r-fifo"}));
  auto item = [&](const std::string& id) {
    for (const auto& i : list.value["fileRefs"])
      if (i["fileRefId"] == id) return i;
    return json();
  };
  struct Case {
    std::string id, availability, material;
    bool receipt;
  };
  for (const Case& c : {Case{"r-notes", "available", "supported", true}, Case{"r-pdf", "available", "unsupported_type", false},
                        Case{"r-folder", "unsupported_kind", "unsupported_kind", false},
                        Case{"r-managed", "unavailable", "unavailable", false},
                        Case{"r-fifo", "unavailable", "unavailable", false}, Case{"r-blank", "unavailable", "unavailable", false}}) {
    SCOPED_TRACE(c.id);
    json i = item(c.id);
    EXPECT_EQ(i["availabilityStatus"], c.availability);
    EXPECT_EQ(i["materialReadStatus"], c.material);
    // A freshness receipt and a prompt reservation appear together, and in these cases only for
    // material that can be read. The unsupported PDF is available but has neither.
    EXPECT_EQ(i.contains("materialFreshnessReceipt"), c.receipt);
    EXPECT_EQ(i.contains("materialPromptReservationCharacters"), c.receipt);
  }
  EXPECT_EQ(item("r-notes")["materialPromptReservationCharacters"], 419 + 8 + 1 + 6 * 5);
  EXPECT_EQ(item("r-notes")["materialFreshnessReceipt"]["fileRefId"], "r-notes");
  EXPECT_EQ(item("r-blank")["displayName"], "Attachment");
  EXPECT_EQ(item("r-folder")["fileType"], "textmarkdown");
}

// The reply is written as text: it must be, byte for byte, what the JSON writer gives for the same
// members in the same order, escapes and replaced invalid UTF-8 included.
TEST_F(AiAttachmentList, ReplyTextIsTheJsonWritersText) {
  auto dir = root_ / "files";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.md") << "text";
  // The id mixes characters that need JSON escapes with a broken UTF-8 sequence: 0xC3 opens a
  // two-byte character, but the parenthesis cannot continue it.
  add_file_ref("r-\"q\\\t\xC3(", (dir / "a.md").string(), "file", "external", "标题 \"a\".md");
  // This file is not created, so the reply also holds a row without the optional members.
  add_file_ref("r-gone", (dir / "gone.md").string(), "file", "external", "gone.md");
  auto list = call("db_list_ai_attachment_file_refs");
  ASSERT_TRUE(list.ok) << list.value;
  ASSERT_EQ(list.value["fileRefs"].size(), 2u);
  // An ordered value keeps insertion order, so the key list below fixes the expected byte order.
  // The default JSON type would sort the keys.
  nlohmann::ordered_json expected;
  auto rows = nlohmann::ordered_json::array();
  for (const auto& item : list.value["fileRefs"]) {
    nlohmann::ordered_json row;
    for (const char* key : {"fileRefId", "displayName", "resourceKind", "fileType", "availabilityStatus",
                            "materialReadStatus", "materialPromptReservationCharacters"})
      if (item.contains(key)) row[key] = item[key];
    if (item.contains("materialFreshnessReceipt")) {
      const auto& receipt = item["materialFreshnessReceipt"];
      row["materialFreshnessReceipt"] = {{"fileRefId", receipt["fileRefId"]},
                                         {"receiptVersion", receipt["receiptVersion"]},
                                         {"sourceToken", receipt["sourceToken"]}};
    }
    // Equal sizes show that the rebuilt row has not left out a member the reply contains.
    EXPECT_EQ(row.size(), item.size());
    rows.push_back(row);
  }
  expected["fileRefs"] = rows;
  expected["effectiveReadableSelectionLimit"] = 3;
  expected["supportedExtensions"] = {".md", ".txt"};
  EXPECT_EQ(last_reply_text_, core::dump_json(expected));
  // The stray 0xC3 comes back as U+FFFD, whose UTF-8 bytes are EF BF BD, and the parenthesis after
  // it survives. The row is second because gone.md sorts before the non-Latin name.
  EXPECT_EQ(list.value["fileRefs"][1]["fileRefId"], "r-\"q\\\t\xEF\xBF\xBD(");
  EXPECT_EQ(list.value["fileRefs"][1]["materialReadStatus"], "supported");
}

}  // namespace

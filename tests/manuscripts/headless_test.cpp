// Every manuscript command through the real headless binary: the command table's rows, the
// argument conversion and the reply forms, end to end.
#include <map>

#include "support.h"
#include "support/headless_process.h"

namespace {

using nlohmann::json;

// Sends one request per command line to a single run of the headless binary and matches the
// replies by id. The rows first have only their reply form checked, ok or err, and then a few are
// examined by index. The requests share one folder, so an earlier row can change what a later one
// finds.
TEST(HeadlessCommands, EveryCommandAnswersThroughTheBinary) {
  mtest::TempDir dir;
  std::filesystem::create_directories(dir.path() / "root/ws");
  mtest::write_file(dir.path() / "root/ws/a.md", "# a\n");
  const std::string root = dir.str("root"), ws = dir.str("root/ws"), a = dir.str("root/ws/a.md");
  const json target = {{"filePath", a}, {"expectedPathIdentity", a}, {"expectedFileName", "a.md"},
                       {"locationMode", "managed"}, {"configuredRoot", root}};
  // The expect member names the key the reply must hold. A refusal that the command reports in its
  // result still counts as "ok".
  struct Request {
    const char* cmd;
    json payload;
    const char* expect;  // "ok" or "err"
  };
  json save = target;
  // Not a real revision, so the save must answer with a conflict, inside an "ok" reply.
  save["expectedRevision"] = "stale";
  save["content"] = "x";
  // A row's position is its request id, and the checks at the end use fixed indices, so new rows
  // belong at the end. The expected file names must agree with the other arguments: 09:15:00 on
  // 2025-03-04 becomes 2025-03-04_091500, and the id "abc" yields 1a47e90b in one name and the
  // longer 1a47e90bdf63 in the other.
  const std::vector<Request> requests = {
      {"read_managed_root_configuration", json::object(), "ok"},
      {"configure_managed_root_first_time", {{"selectedPath", root}}, "ok"},
      {"configure_managed_root_first_time", json::object(), "err"},
      {"read_markdown_file", {{"filePath", a}, {"locationMode", "managed"}, {"configuredRoot", root}}, "ok"},
      {"save_markdown_file", {{"filePath", ws + "/b.md"}, {"content", "b"}, {"overwriteConfirmed", false}}, "ok"},
      {"read_explicit_manuscript_file", target, "ok"},
      {"save_explicit_manuscript_file_atomic", save, "ok"},
      {"write_current_markdown_file_atomic", {{"filePath", a}, {"content", "y"}, {"locationMode", "external"}}, "ok"},
      {"create_managed_candidate_markdown",
       {{"configuredRoot", root}, {"workspaceDirectory", ws}, {"layout", "workspaceRoot"}, {"ownerType", "review"},
        {"manuscriptChannel", "primary"}, {"source", "user"}, {"occurredAt", "2025-03-04T09:15:00Z"},
        {"requestId", "abc"}, {"expectedFileName", "review_user_2025-03-04_091500_1a47e90b.md"}, {"content", "c"}},
       "ok"},
      {"create_managed_workspace_markdown_copy",
       {{"configuredRoot", root}, {"workspaceDirectory", ws}, {"manuscriptChannel", "dedicated_notes"},
        {"sourceFileRefId", "abc"}, {"expectedFileName", "dedicated-notes_imported_1a47e90bdf63.md"}, {"content", "d"}},
       "ok"},
      {"select_markdown_save_path",
       {{"defaultFileName", "a.md"}, {"defaultDirectory", ws}, {"title", "t"}, {"requestToken", "k"}}, "ok"},
      {"open_file", {{"filePath", a}}, "ok"},
      {"open_folder", {{"folderPath", ws}}, "ok"},
      {"reveal_in_folder", {{"filePath", ws}}, "err"},
      {"inspect_local_path", {{"path", a}, {"expectedResourceKind", "file"}, {"configuredRoot", root}}, "ok"},
      {"validate_managed_folder", {{"configuredRoot", root}, {"folderPath", ws}}, "ok"},
      {"validate_existing_folder", {{"folderPath", ws}}, "ok"},
      {"save_text_file", {{"defaultFileName", "x.txt"}, {"contents", "x"}}, "ok"},
      {"db_read_manuscript_binding_identity", {{"ownerType", "review"}, {"ownerId", "r1"}, {"manuscriptChannel", "primary"}},
       "ok"},
      {"db_write_manuscript_binding",
       {{"input",
         {{"operation", "ensure"}, {"ownerType", "review"}, {"ownerId", "r1"}, {"manuscriptChannel", "primary"},
          {"bindingId", "b1"}, {"expected", {{"exists", false}}}, {"occurredAt", "2026-01-01T00:00:00.000Z"}}}},
       "ok"},
      {"db_is_file_ref_referenced_by_binding", {{"fileRefId", "f1"}}, "ok"},
  };
  std::string input;
  // dump() without indentation escapes newlines inside strings, so a request stays on one line
  // even when its content has line breaks.
  for (std::size_t i = 0; i < requests.size(); ++i)
    input += json{{"id", i}, {"cmd", requests[i].cmd}, {"payload", requests[i].payload}}.dump() + "\n";
  auto result = test_support::run_headless(dir.path() / "xdg", input);
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;

  // Keyed by id, so the order in which replies arrive does not matter.
  std::map<std::size_t, json> replies;
  for (const std::string& line : result.stdout_lines) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which has
    // no id and is skipped below.
    json reply = json::parse(line, nullptr, false);
    if (reply.contains("id") && reply["id"].is_number()) replies[reply["id"].get<std::size_t>()] = reply;
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].cmd);
    // Fatal because indexing the map with an absent id would insert a null reply.
    ASSERT_TRUE(replies.contains(i));
    EXPECT_TRUE(replies[i].contains(requests[i].expect)) << replies[i].dump().substr(0, 300);
  }
  EXPECT_EQ(replies[1]["ok"]["status"], "COMPLETED");
  // Row 2 omits the argument; the full text is pinned, including the command name that appears
  // twice.
  EXPECT_EQ(replies[2]["err"], "invalid args `selectedPath` for command `configure_managed_root_first_time`: command "
                               "configure_managed_root_first_time missing required key selectedPath");
  EXPECT_EQ(replies[6]["ok"]["errorCode"], "MANUSCRIPT_REVISION_CONFLICT");
  // Row 10 is the save dialog, which ends here without a chosen path.
  EXPECT_EQ(replies[10]["ok"]["status"], "CANCELLED");
  EXPECT_EQ(replies[19]["ok"]["changed"], true);
  // Row 20 asks about f1, which the binding written in row 19 does not mention.
  EXPECT_EQ(replies[20]["ok"], false);
}

}  // namespace

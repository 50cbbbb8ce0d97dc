// Open, reveal, path inspection, folder validation, the export write and the save dialog.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <string_view>

#include "manuscripts/commands.h"
#include "support.h"

namespace {

using nlohmann::json;
using mtest::invoke;
using mtest::ok;
using mtest::rejected;

// A DOS header whose offset at 0x3C names `offset`, then `tail` at that offset.
std::string dos_image(std::uint32_t offset, std::string_view tail) {
  // Offsets must be at least 0x40: the header is padded to that size so that bytes 0x3C to 0x3F
  // exist, and a smaller offset would leave the tail at 0x40 instead of where the header points.
  std::string bytes = "MZ";
  bytes.resize(std::max<std::size_t>(0x40, offset), '\0');
  // The offset is stored with its low byte first, so 0x200 becomes 00 02 00 00.
  for (int i = 0; i < 4; ++i) bytes[0x3C + i] = static_cast<char>((offset >> (8 * i)) & 0xff);
  return bytes.append(tail);
}

// Lays out one folder of documents, programs, near-programs and links that the tests share. The
// expected answers depend on the exact bytes and mode bits set here, so a changed fixture file can
// change what a case proves.
class DesktopActions : public ::testing::Test {
 protected:
  DesktopActions() : shell_(dir_.path() / "data") {
    std::filesystem::create_directories(dir_.path() / "folder/sub");
    mtest::write_file(dir_.path() / "doc.pdf", "%PDF");
    // On vfat, exFAT and NTFS mounts every file carries the execute bit.
    mtest::write_file(dir_.path() / "stick.pdf", "%PDF-1.7\n");
    mtest::write_file(dir_.path() / "note.md", "# Note\n");
    mtest::write_file(dir_.path() / "tool.sh", "#!/bin/sh\n");
    // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
    // of the escape.
    mtest::write_file(dir_.path() / "prog", std::string("\x7f" "ELF\x02\x01\x01", 7));
    mtest::write_file(dir_.path() / "Tool.AppImage", std::string("\x7f" "ELF\x02\x01\x01\x00AI\x02", 11));
    // The views carry explicit lengths because the signature holds NUL bytes, at which a plain C
    // string would end.
    mtest::write_file(dir_.path() / "setup.exe", dos_image(0x80, std::string_view("PE\0\0\x4c\x01", 6)));
    // The header may stand anywhere, also as the file's last four bytes.
    mtest::write_file(dir_.path() / "late.exe", dos_image(0x200, std::string_view("PE\0\0", 4)));
    // One byte short of the four-byte signature: the header points at 0x80, but the file ends
    // after 0x83 bytes. It therefore counts as a document.
    mtest::write_file(dir_.path() / "cut.exe", dos_image(0x80, std::string_view("PE\0", 3)));
    // Three bytes, so there is no offset field at 0x3C to read at all.
    mtest::write_file(dir_.path() / "small.exe", "MZ\x90");
    // Texts that begin like programs. The CSV is long enough for 0x3C to hold text, which names
    // an offset far past its end.
    mtest::write_file(dir_.path() / "MZI-calibration.md", "MZI calibration, run 3\n");
    // The text comes to 111 bytes. Bytes 0x3C to 0x3F are a newline followed by "0.6", which read
    // as an offset give 0x362e300a, about 909 million.
    std::string csv = "MZ,Intensity\n";
    for (int i = 0; i < 12; ++i) csv += "0." + std::to_string(i) + ",1.5\n";
    mtest::write_file(dir_.path() / "scan.csv", csv);
    mtest::write_file(dir_.path() / "plain.txt", "#!/bin/sh\n");
    mtest::write_file(dir_.path() / "copy.exe", dos_image(0x80, std::string_view("PE\0\0", 4)));
    // Modes are set explicitly because the open test turns on them. The documents in this list
    // have the execute bit too, so only their contents can keep them from being refused.
    for (const char* name : {"stick.pdf", "note.md", "tool.sh", "prog", "Tool.AppImage", "setup.exe", "late.exe",
                             "cut.exe", "small.exe", "scan.csv"})
      ::chmod(dir_.str(name).c_str(), 0755);
    ::chmod(dir_.str("MZI-calibration.md").c_str(), 0644);
    ::chmod(dir_.str("plain.txt").c_str(), 0600);
    ::chmod(dir_.str("copy.exe").c_str(), 0644);
    mtest::write_file(dir_.path() / "app.desktop", "[Desktop Entry]\n");
    // The link has a harmless name but leads to a launcher, so a check of the given name alone
    // would let it through.
    std::filesystem::create_symlink(dir_.path() / "app.desktop", dir_.path() / "innocent.txt");
    std::filesystem::create_symlink(dir_.path() / "folder", dir_.path() / "folderlink");
  }
  // Must stay declared before shell_, whose initialiser uses its path; members are built in
  // declaration order.
  mtest::TempDir dir_;
  mtest::TestShell shell_;
};

TEST_F(DesktopActions, OpenFileOpensDocumentsAndNeverLaunchesPrograms) {
  auto r = ok(invoke(shell_, manuscripts::open_file, {{"filePath", dir_.str("doc.pdf")}}));
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(r.dump(),
            R"({"received":true,"pathValidationPassed":true,"powershellStarted":true,"powershellSuccess":true,"statusCode":0})");
  // A launcher and a Windows program are always refused; any other file only when it has an
  // execute bit and its first bytes make it a program.
  const char* program = "native_invalid_file_path: the file is a program and is not launched";
  struct Case {
    const char* name;
    const char* text;  // nullptr: opened
  };
  const Case cases[] = {{"stick.pdf", nullptr},
                        {"note.md", nullptr},
                        {"MZI-calibration.md", nullptr},
                        {"scan.csv", nullptr},
                        {"plain.txt", nullptr},
                        {"small.exe", nullptr},
                        {"cut.exe", nullptr},
                        {"missing.pdf", "native_file_not_found"},
                        {"folder", "native_invalid_file_path"},
                        {"tool.sh", program},
                        {"prog", program},
                        {"Tool.AppImage", program},
                        {"setup.exe", program},
                        {"late.exe", program},
                        {"copy.exe", program},
                        {"app.desktop", program},
                        {"innocent.txt", program}};
  // Starts with doc.pdf because the call above has already opened it.
  std::vector<std::string> opened{dir_.str("doc.pdf")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = invoke(shell_, manuscripts::open_file, {{"filePath", dir_.str(c.name)}});
    if (c.text) {
      EXPECT_EQ(rejected(answer), c.text);
    } else {
      EXPECT_TRUE(ok(answer).is_object());
      opened.push_back(dir_.str(c.name));
    }
  }
  // The whole list is compared in order, so a refused program that still reached the opener would
  // show up as an extra entry.
  EXPECT_EQ(shell_.opener_.opened, opened);
  // The file itself is acceptable here, so the error can only come from the opener, whose text is
  // appended after the code.
  shell_.opener_.fail_with = "no handler";
  EXPECT_EQ(rejected(invoke(shell_, manuscripts::open_file, {{"filePath", dir_.str("doc.pdf")}})),
            "native_powershell_spawn_failed: failed to open file: no handler");
}

TEST_F(DesktopActions, OpenFolderAndRevealCheckFirst) {
  // The surrounding spaces are stripped before the opener gets the path, as the recorded entry
  // below shows.
  EXPECT_TRUE(ok(invoke(shell_, manuscripts::open_folder, {{"folderPath", " " + dir_.str("folder") + " "}})).is_null());
  EXPECT_EQ(shell_.opener_.opened, std::vector<std::string>{dir_.str("folder")});
  // A relative path is invalid even though a folder of that name exists in the fixture. An
  // existing file is also invalid, while only an absent path is reported as not found.
  for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"   ", "WORKSPACE_FOLDER_INVALID"}, {"folder", "WORKSPACE_FOLDER_INVALID"},
           {dir_.str("doc.pdf"), "WORKSPACE_FOLDER_INVALID"}, {dir_.str("gone"), "WORKSPACE_FOLDER_NOT_FOUND"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(rejected(invoke(shell_, manuscripts::open_folder, {{"folderPath", path}})), text);
  }
  EXPECT_TRUE(ok(invoke(shell_, manuscripts::reveal_in_folder, {{"filePath", dir_.str("doc.pdf")}})).is_null());
  EXPECT_EQ(rejected(invoke(shell_, manuscripts::reveal_in_folder, {{"filePath", dir_.str("folder")}})),
            "path is not a file");
  EXPECT_EQ(rejected(invoke(shell_, manuscripts::reveal_in_folder, {{"filePath", dir_.str("x")}})), "file does not exist");
  // Set last because it makes later opener calls fail; the folder is the one that opened at the
  // start of this test.
  shell_.opener_.fail_with = "no file manager";
  EXPECT_EQ(rejected(invoke(shell_, manuscripts::open_folder, {{"folderPath", dir_.str("folder")}})),
            "WORKSPACE_FOLDER_OPEN_FAILED: failed to open folder: no file manager");
}

// Problems with the path come back as a status inside a successful reply, not as a rejection, so
// the loop unwraps each answer with ok().
TEST_F(DesktopActions, InspectLocalPathReportsStatuses) {
  const std::string root = dir_.str("folder");
  struct Case {
    std::string path, kind;
    std::optional<std::string> root;
    const char* status;
    const char* code;  // nullptr when available
    bool link;
  };
  // The kind is case-sensitive, so "File" is refused. The link is available without a root but
  // invalid under one, although both the link and its target lie inside that root. A root counts
  // as placed within itself, and a blank root counts as none.
  for (const Case& c : {
           Case{"   ", "file", std::nullopt, "unavailable", "invalid_path", false},
           Case{dir_.str("doc.pdf"), "File", std::nullopt, "unavailable", "invalid_resource_kind", false},
           Case{dir_.str("none"), "file", std::nullopt, "missing", "path_not_found", false},
           Case{dir_.str("folder"), "file", std::nullopt, "wrong_type", "wrong_resource_type", false},
           Case{dir_.str("doc.pdf"), "file", std::nullopt, "available", nullptr, false},
           Case{dir_.str("folderlink"), "folder", std::nullopt, "available", nullptr, true},
           Case{dir_.str("folderlink"), "folder", dir_.str(), "managed_placement_invalid", "managed_path_outside_root", true},
           Case{dir_.str("doc.pdf"), "file", root, "managed_placement_invalid", "managed_path_outside_root", false},
           Case{dir_.str("doc.pdf"), "file", dir_.str("nowhere"), "managed_placement_invalid", "managed_root_invalid", false},
           Case{root, "folder", root, "available", nullptr, false},
           Case{dir_.str("folder/sub"), "folder", "  ", "available", nullptr, false},
       }) {
    SCOPED_TRACE(c.path + " " + c.kind + " " + c.root.value_or("-"));
    json args = {{"path", c.path}, {"expectedResourceKind", c.kind}};
    // The key is left out when there is no root, so those rows also cover the argument being
    // optional.
    if (c.root) args["configuredRoot"] = *c.root;
    auto r = ok(invoke(shell_, manuscripts::inspect_local_path, args));
    EXPECT_EQ(r["status"], c.status);
    // The path is echoed exactly as given, even when it is blank.
    EXPECT_EQ(r["path"], c.path);
    if (c.code) EXPECT_EQ(r["errorCode"], c.code);
    else EXPECT_TRUE(r["errorCode"].is_null());
    EXPECT_EQ(r["symlinkDetected"], c.link);
  }
}

TEST_F(DesktopActions, FolderValidation) {
  const std::string root = dir_.str();
  auto managed = [&](std::string folder) {
    return invoke(shell_, manuscripts::validate_managed_folder, {{"configuredRoot", root}, {"folderPath", folder}});
  };
  EXPECT_EQ(ok(managed(dir_.str("folder/sub")))["path"], dir_.str("folder/sub"));
  // The root itself is refused here, unlike in inspect_local_path, which reports it as available.
  EXPECT_EQ(rejected(managed(root)), "WORKSPACE_FOLDER_OUTSIDE_ROOT");
  // The link's target is inside the root, so the refusal is due to the link and not to where it
  // leads.
  EXPECT_EQ(rejected(managed(dir_.str("folderlink"))), "WORKSPACE_FOLDER_OUTSIDE_ROOT");
  EXPECT_EQ(rejected(managed("folder")), "WORKSPACE_FOLDER_INVALID");
  EXPECT_EQ(rejected(managed(dir_.str("folder/none"))), "WORKSPACE_FOLDER_NOT_FOUND");
  EXPECT_EQ(rejected(managed(dir_.str("doc.pdf"))), "WORKSPACE_FOLDER_INVALID");

  auto existing = [&](std::string folder) {
    return invoke(shell_, manuscripts::validate_existing_folder, {{"folderPath", folder}});
  };
  // The trailing space is ignored for the check but kept in the answer, so callers get back their
  // own text and not a trimmed path.
  EXPECT_EQ(ok(existing(dir_.str("folder") + " "))["path"], dir_.str("folder") + " ");
  EXPECT_EQ(rejected(existing(dir_.str("folderlink"))), "WORKSPACE_FOLDER_INVALID");
  EXPECT_EQ(rejected(existing(dir_.str("none"))), "WORKSPACE_FOLDER_NOT_FOUND");
}

TEST_F(DesktopActions, SaveTextFileWritesWhatTheDialogChose) {
  // No save handler is set yet, so no path is chosen and the reply is null. The request is
  // recorded all the same, with the apostrophe in the name unchanged.
  EXPECT_TRUE(ok(invoke(shell_, manuscripts::save_text_file, {{"defaultFileName", "it's.txt"}, {"contents", "x"}})).is_null());
  EXPECT_EQ(shell_.dialogs_.requests.at(0).default_file_name, "it's.txt");
  std::string chosen = dir_.str("export.txt");
  // Captures chosen by reference, so assigning a new path below redirects the next dialog without
  // another handler.
  shell_.dialogs_.on_save = [&](const shell::SaveDialogRequest&) { return std::optional<std::string>(chosen); };
  EXPECT_EQ(ok(invoke(shell_, manuscripts::save_text_file, {{"defaultFileName", "a"}, {"contents", "数据"}})), chosen);
  EXPECT_EQ(mtest::read_file(chosen), "数据");
  // The parent folder does not exist, so the write fails after the dialog has succeeded. Only the
  // prefix is checked, which leaves the wording of the cause open.
  chosen = dir_.str("nope/export.txt");
  EXPECT_TRUE(rejected(invoke(shell_, manuscripts::save_text_file, {{"defaultFileName", "a"}, {"contents", "x"}}))
                  .starts_with("Failed to write export file: "));
}

TEST_F(DesktopActions, SaveDialogChecksArgumentsAndAllowsOneDialogAtATime) {
  // Builds a valid request and replaces only the named members, so a refusal can be traced to the
  // one value that was overridden. The upper-case extension in the default name is accepted.
  auto args = [&](json overrides = json::object()) {
    json a = {{"defaultFileName", "Notes.MD"}, {"defaultDirectory", dir_.str("folder")}, {"title", "Save"},
              {"requestToken", " t1 "}};
    a.update(overrides);
    return a;
  };
  // Covers a leading space, a wrong extension, an empty extension, a path separator and reserved
  // device names. The device names are caught in either case and also when more dots follow, as in
  // com1.notes.md.
  for (std::string name : {" a.md", "notes.txt", "notes.", "a/b.md", "CON.md", "com1.notes.md", "LPT9.markdown"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ok(invoke(shell_, manuscripts::select_markdown_save_path, args({{"defaultFileName", name}})))["status"],
              "PATH_INVALID");
  }
  // A relative folder, a missing one and a file, in that order.
  for (std::string dir : {std::string("folder"), dir_.str("none"), dir_.str("doc.pdf")})
    EXPECT_EQ(ok(invoke(shell_, manuscripts::select_markdown_save_path, args({{"defaultDirectory", dir}})))["status"],
              "PATH_INVALID");
  EXPECT_EQ(ok(invoke(shell_, manuscripts::select_markdown_save_path, args({{"requestToken", "  "}})))["status"],
            "PATH_INVALID");
  // The token must not be blank, yet it is returned with its spaces untouched so that the caller
  // can match it.
  EXPECT_EQ(ok(invoke(shell_, manuscripts::select_markdown_save_path, args())).dump(),
            R"({"status":"CANCELLED","requestToken":" t1 "})");

  // Two signals fix the order of the threads: opened tells the test that the first dialog is
  // showing, and close lets that dialog return.
  std::promise<void> opened, close;
  std::shared_future<void> closing = close.get_future().share();
  shell_.dialogs_.on_save = [&](const shell::SaveDialogRequest& r) {
    EXPECT_EQ(r.default_directory, dir_.str("folder"));
    EXPECT_EQ(r.filters.at(0).extensions, (std::vector<std::string>{"md", "markdown"}));
    // A promise can be set only once, so a second dialog reaching this handler would throw here.
    opened.set_value();
    closing.wait();
    return std::optional<std::string>(dir_.str("folder/out.md"));
  };
  // The async policy is required: a deferred task would not start until get(), and the wait below
  // would never end.
  auto first = std::async(std::launch::async,
                          [&] { return ok(invoke(shell_, manuscripts::select_markdown_save_path, args())); });
  // Without this wait the second request could arrive first and block this thread inside the
  // dialog, with nobody left to close it.
  opened.get_future().wait();
  // Keep this check non-fatal. Leaving the test before close is set would block in the destructor
  // of first, which waits for a task that is itself waiting for close.
  EXPECT_EQ(ok(invoke(shell_, manuscripts::select_markdown_save_path, args({{"requestToken", "t2"}})))["status"], "BUSY");
  close.set_value();
  // The first request still answers with its own token after another one was turned away.
  EXPECT_EQ(first.get().dump(), R"({"status":"SELECTED","path":")" + dir_.str("folder/out.md") + R"(","requestToken":" t1 "})");
  // Getting past BUSY shows that the first dialog gave up its slot when it finished. The path
  // returned by the dialog is checked as well, so a relative one is refused.
  shell_.dialogs_.on_save = [](const shell::SaveDialogRequest&) { return std::optional<std::string>("relative.md"); };
  EXPECT_EQ(ok(invoke(shell_, manuscripts::select_markdown_save_path, args()))["status"], "PATH_INVALID");
}

}  // namespace

// The plain and explicit Markdown commands, called as the dispatcher calls them.
#include "manuscripts/commands.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"
#include "support.h"

namespace {

using nlohmann::json;
using mtest::invoke;
using mtest::ok;
using mtest::rejected;

class MarkdownCommands : public ::testing::Test {
 protected:
  MarkdownCommands() : shell_(dir_.path() / "data") {}
  // Identity and name are computed from the path itself, so they agree by default and a test
  // causes a mismatch by overriding one key.
  json explicit_args(const std::string& path, json extra = json::object()) {
    json args = {{"filePath", path},
                 {"expectedPathIdentity", manuscripts::normalize_path_identity_key(path)},
                 {"expectedFileName", manuscripts::final_component(path)},
                 {"locationMode", "external"}};
    // A case written with {} holds a JSON null, which update() would refuse with an exception.
    if (!extra.is_null()) args.update(extra);
    return args;
  }
  nlohmann::ordered_json read_explicit(const std::string& path, json extra = json::object()) {
    return ok(invoke(shell_, manuscripts::read_explicit_manuscript_file, explicit_args(path, extra)));
  }
  // Revision and content are set after the extra keys are merged, so extra can change the path
  // expectations but not these two.
  nlohmann::ordered_json save_explicit(const std::string& path, const std::string& revision, const std::string& content,
                                       json extra = json::object()) {
    json args = explicit_args(path, extra);
    args["expectedRevision"] = revision;
    args["content"] = content;
    return ok(invoke(shell_, manuscripts::save_explicit_manuscript_file_atomic, args));
  }
  mtest::TempDir dir_;
  mtest::TestShell shell_;
};

// This command rejects the call with a bare code on failure, while the explicit commands answer
// with an error object.
TEST_F(MarkdownCommands, ReadMarkdownFileAnswersTextOrCode) {
  // The byte order mark takes 3 bytes and "# T\n" 4, which gives the sizeBytes of 7 below. The
  // mark stays in the returned content.
  mtest::write_file(dir_.path() / "bom.md", "\xEF\xBB\xBF# T\n");
  // The invalid bytes come after a valid first line, so a check of only the beginning would miss
  // them.
  mtest::write_file(dir_.path() / "bad.md", "# an ASCII heading\n\xFF\xFE and more ASCII after");
  // Blanks around the path are trimmed, and the answer carries the trimmed path.
  auto r = ok(invoke(shell_, manuscripts::read_markdown_file, {{"filePath", "  " + dir_.str("bom.md") + " "}}));
  EXPECT_EQ(r.dump(), nlohmann::ordered_json({{"content", "\xEF\xBB\xBF# T\n"},
                                              {"fileName", "bom.md"},
                                              {"path", dir_.str("bom.md")},
                                              {"sizeBytes", 7},
                                              {"encoding", "utf-8"}})
                          .dump());
  struct Case {
    json args;
    const char* code;
  };
  // A relative path is as invalid as a blank one. The last case asks for managed mode without
  // naming a root in its arguments, so the file counts as outside it.
  for (const Case& c : {Case{{{"filePath", "   "}}, "MANUSCRIPT_PATH_INVALID"},
                        Case{{{"filePath", "bom.md"}}, "MANUSCRIPT_PATH_INVALID"},
                        Case{{{"filePath", dir_.str("bad.md")}}, "MANUSCRIPT_ENCODING_INVALID"},
                        Case{{{"filePath", dir_.str("bom.md")}, {"locationMode", "managed"}}, "MANUSCRIPT_PATH_OUTSIDE_ROOT"}}) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(rejected(invoke(shell_, manuscripts::read_markdown_file, c.args)), c.code);
  }
}

// Refusals here are lower-case status words and not the MANUSCRIPT_ codes of the other commands.
TEST_F(MarkdownCommands, SaveMarkdownFileStatuses) {
  std::filesystem::create_directory(dir_.path() / "x.md");
  mtest::write_file(dir_.path() / "old.md", "old");
  struct Case {
    std::string path;
    std::string content;
    bool confirmed;
    const char* status;
  };
  // Overwriting is confirmed in all but the last case, so the missing confirmation cannot be what
  // refuses them. A relative path gets the same status as a blank one, and the directory x.md is
  // refused although its name has a valid extension.
  for (const Case& c : {Case{"rel.md", "x", true, "empty_path"}, Case{"  ", "x", true, "empty_path"},
                        Case{dir_.str("n.txt"), "x", true, "invalid_extension"},
                        Case{dir_.str("big.md"), std::string(1048577, 'x'), true, "content_too_large"},
                        Case{dir_.str("nope/a.md"), "x", true, "parent_not_found"},
                        Case{dir_.str("x.md"), "x", true, "not_file_target"},
                        Case{dir_.str("old.md"), "x", false, "path_exists_requires_confirm"}}) {
    SCOPED_TRACE(c.path);
    json args = {{"filePath", c.path}, {"content", c.content}, {"overwriteConfirmed", c.confirmed}};
    EXPECT_EQ(rejected(invoke(shell_, manuscripts::save_markdown_file, args)), c.status);
  }
  EXPECT_EQ(mtest::read_file(dir_.path() / "old.md"), "old");
  auto over = ok(invoke(shell_, manuscripts::save_markdown_file,
                        {{"filePath", dir_.str("old.md")}, {"content", "新"}, {"overwriteConfirmed", true}}));
  // The size counts UTF-8 bytes and not characters: this one character takes 3.
  EXPECT_EQ(over.dump(), R"({"fileName":"old.md","sizeBytes":3,"overwritten":true})");
  auto fresh = ok(invoke(shell_, manuscripts::save_markdown_file,
                         {{"filePath", dir_.str("Notes.MARKDOWN")}, {"content", ""}, {"overwriteConfirmed", false}}));
  // The extension is matched without regard to case, and empty content is a valid save.
  EXPECT_EQ(fresh.dump(), R"({"fileName":"Notes.MARKDOWN","sizeBytes":0,"overwritten":false})");
}

TEST_F(MarkdownCommands, UnconfirmedSaveNeverReplacesAFileThatAppearedMeanwhile) {
  // The file appears between the check and the write: the publish step finds the name taken.
  std::string path = dir_.str("race.md");
  platform::FaultInjectingFs faulty;
  // Only the first stat of the file fails, so the command believes the name is free although the
  // file is there. The refusal then has to come from a publish that does not replace.
  faulty.inject(platform::FsOp::stat, ENOENT, "race.md", 0, 1);  // the command's own existence check misses it
  mtest::write_file(path, "theirs");
  platform::ScopedFs scoped(faulty);
  EXPECT_EQ(rejected(invoke(shell_, manuscripts::save_markdown_file,
                            {{"filePath", path}, {"content", "mine"}, {"overwriteConfirmed", false}})),
            "path_exists_requires_confirm");
  // The status is the same as for a file seen by the early check, and the other writer's bytes
  // survive.
  EXPECT_EQ(mtest::read_file(path), "theirs");
}

// The new bytes are in place when only the folder sync fails: the save is done, so a repeat
// does not ask to overwrite its own text.
TEST_F(MarkdownCommands, SaveMarkdownFileWhoseFolderSyncFailsAfterPublishingSucceeds) {
  mtest::write_file(dir_.path() / "old.md", "old");
  struct Case {
    std::string name;
    bool confirmed;
    const char* reply;
  };
  // One case replaces an existing file and the other creates a new one, so both ways of publishing
  // are covered.
  for (const Case& c : {Case{"old.md", true, R"({"fileName":"old.md","sizeBytes":3,"overwritten":true})"},
                        Case{"new.md", false, R"({"fileName":"new.md","sizeBytes":3,"overwritten":false})"}}) {
    SCOPED_TRACE(c.name);
    // A new object for each case starts the count of passed syncs again.
    platform::FaultInjectingFs faulty;
    // The filter is the folder's path, which is also part of the temporary file's path. The first
    // matching sync therefore has to be let through to reach the folder's.
    faulty.inject(platform::FsOp::fsync, EIO, dir_.str(), 1);  // the temporary file passes; the folder sync fails
    platform::ScopedFs scoped(faulty);
    auto r = ok(invoke(shell_, manuscripts::save_markdown_file,
                       {{"filePath", dir_.str(c.name)}, {"content", "new"}, {"overwriteConfirmed", c.confirmed}}));
    EXPECT_EQ(r.dump(), c.reply);
    EXPECT_EQ(mtest::read_file(dir_.path() / c.name), "new");
  }
}

// With overwriting unconfirmed, the file is linked into place when the rename is unsupported. If
// the temporary name then cannot be removed, the save counts as failed even though the target name
// exists.
TEST_F(MarkdownCommands, UnconfirmedSaveFailsWhenTheLinkedFileKeepsItsTemporaryName) {
  platform::FaultInjectingFs faulty;
  faulty.inject(platform::FsOp::renameat2, ENOSYS);  // a file system without RENAME_NOREPLACE
  faulty.inject(platform::FsOp::unlink, EIO, ".vorlix-atomic-");
  platform::ScopedFs scoped(faulty);
  EXPECT_EQ(rejected(invoke(shell_, manuscripts::save_markdown_file,
                            {{"filePath", dir_.str("n.md")}, {"content", "x"}, {"overwriteConfirmed", false}})),
            "write_failed");
}

// A successful read reports content, size, line ending and revision together. The refusals fall
// into two stages: path checks, then reading the bytes.
TEST_F(MarkdownCommands, ExplicitReadAnswersTheSnapshotOrItsError) {
  std::string path = dir_.str("a.md");
  mtest::write_file(path, "\xEF\xBB\xBFone\r\ntwo\r\n");
  auto r = read_explicit(path);
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(r["content"], "\xEF\xBB\xBFone\r\ntwo\r\n");
  // 3 bytes for the mark and 5 for each of the two lines, since "\r\n" counts as two.
  EXPECT_EQ(r["byteLength"], 13);
  EXPECT_EQ(r["lineEnding"], "crlf");
  EXPECT_EQ(r["encoding"], "utf-8");
  EXPECT_EQ(r["pathIdentity"], path);
  EXPECT_EQ(r["revision"].get<std::string>().size(), 136u);
  // Null means that no write was attempted, while false in a save's answer means that nothing was
  // written.
  EXPECT_TRUE(r["writeApplied"].is_null());
  // The whole answer is compared, so it may not contain anything that varies between reads, such
  // as a time.
  EXPECT_EQ(r, read_explicit(path)) << "an unchanged file reads the same";

  std::filesystem::create_directory(dir_.path() / "d.md");
  // The link gives a.md a second name as well, so it has to come after the successful reads above.
  std::filesystem::create_hard_link(path, dir_.path() / "hard.md");
  mtest::write_file(dir_.path() / "b.md", "b");
  struct Case {
    std::string path;
    json extra;
    const char* code;
    const char* message;
  };
  // A blank expectation gets its own message, and name and identity are compared with regard to
  // case. For b.txt both expectations agree with the path, so the refusal comes from the path
  // rules. The hard link passes those and is refused only at the reading step, as its message
  // shows.
  for (const Case& c : {
           Case{dir_.str("b.md"), {{"expectedFileName", " "}}, "MANUSCRIPT_FILE_PATH_MISMATCH",
                "Explicit manuscript path identity and filename are required."},
           Case{dir_.str("b.md"), {{"expectedFileName", "B.md"}}, "MANUSCRIPT_FILE_PATH_MISMATCH",
                "Explicit manuscript path identity does not match the target."},
           Case{dir_.str("b.md"), {{"expectedPathIdentity", dir_.str("B.md")}}, "MANUSCRIPT_FILE_PATH_MISMATCH",
                "Explicit manuscript path identity does not match the target."},
           Case{dir_.str("b.txt"), {}, "MANUSCRIPT_FILE_PATH_MISMATCH", "Explicit manuscript path validation failed."},
           Case{dir_.str("d.md"), {}, "MANUSCRIPT_TARGET_IS_DIRECTORY", "Explicit manuscript path validation failed."},
           Case{dir_.str("b.md"), {{"locationMode", "managed"}}, "MANUSCRIPT_PATH_OUTSIDE_ROOT",
                "Explicit manuscript path validation failed."},
           Case{dir_.str("hard.md"), {}, "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS", "Manuscript bytes could not be read."},
       }) {
    SCOPED_TRACE(c.path + " " + c.extra.dump());
    auto e = read_explicit(c.path, c.extra);
    EXPECT_EQ(e["status"], "error");
    EXPECT_EQ(e["errorCode"], c.code);
    EXPECT_EQ(e["errorMessage"], c.message);
    // On an error these fields are null, so a caller cannot mistake a failed read for an empty
    // file.
    EXPECT_TRUE(e["content"].is_null() && e["encoding"].is_null() && e["writeApplied"].is_null());
  }
}

// A save must present the revision of the text it was based on. A refused save leaves the file
// untouched, and a successful one returns the revision for the next save.
TEST_F(MarkdownCommands, ExplicitSaveComparesTheRevisionAndReadsBack) {
  std::string path = dir_.str("a.md");
  mtest::write_file(path, "v1");
  std::string r1 = read_explicit(path)["revision"];

  auto saved = save_explicit(path, r1, "\xEF\xBB\xBFv2");
  EXPECT_EQ(saved["status"], "success");
  EXPECT_EQ(saved["writeApplied"], true);
  EXPECT_EQ(saved["recoveryRequired"], false);
  // 3 bytes for the mark and 2 for "v2".
  EXPECT_EQ(saved["byteLength"], 5);
  EXPECT_EQ(mtest::read_file(path), "\xEF\xBB\xBFv2");
  // The returned revision equals that of a new read, so a caller can save again without reading in
  // between.
  EXPECT_EQ(saved["revision"], read_explicit(path)["revision"]);

  struct Case {
    const char* label;
    std::string revision;
    std::string content;
    const char* code;
    const char* message;
  };
  // Revisions are compared exactly: a valid one with a blank after it is a conflict, not trimmed.
  // An entirely blank one has the same code but its own message. The last case has a current
  // revision, so only the size of 1048577 bytes can refuse it.
  for (const Case& c : {
           Case{"stale revision", r1, "v3", "MANUSCRIPT_REVISION_CONFLICT", "Manuscript revision changed after it was read."},
           Case{"trailing blank", saved["revision"].get<std::string>() + " ", "v3", "MANUSCRIPT_REVISION_CONFLICT",
                "Manuscript revision changed after it was read."},
           Case{"blank revision", "  ", "v3", "MANUSCRIPT_REVISION_CONFLICT", "Expected manuscript revision is required."},
           Case{"over the limit", saved["revision"], std::string(1048577, 'x'), "MANUSCRIPT_FILE_TOO_LARGE",
                "Manuscript exceeds the safe size limit."},
       }) {
    SCOPED_TRACE(c.label);
    auto e = save_explicit(path, c.revision, c.content);
    EXPECT_EQ(e["errorCode"], c.code);
    EXPECT_EQ(e["errorMessage"], c.message);
    // Both flags are false because the refusal comes before anything is written, so the caller can
    // simply try again.
    EXPECT_EQ(e["writeApplied"], false);
    EXPECT_EQ(e["recoveryRequired"], false);
    EXPECT_EQ(mtest::read_file(path), "\xEF\xBB\xBFv2");
  }

  // Identical content is not written: same inode, same revision.
  struct stat before {};
  ::stat(path.c_str(), &before);
  auto same = save_explicit(path, saved["revision"], "\xEF\xBB\xBFv2");
  EXPECT_EQ(same["status"], "success");
  EXPECT_EQ(same["writeApplied"], false);
  EXPECT_EQ(same["revision"], saved["revision"]);
  struct stat after {};
  ::stat(path.c_str(), &after);
  // An atomic save puts a new file in the place of the old one, so an unchanged inode shows that
  // no replacement took place.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Exactly the limit is written.
  auto full = save_explicit(path, saved["revision"], std::string(1048576, 'z'));
  EXPECT_EQ(full["writeApplied"], true);
  // No lock file may remain beside the manuscript once the saves are done.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".a.md.vorlix-manuscript-save.lock"));
}

// The save remembers the bytes it wrote, so the next save need not hash them again; bytes changed
// outside in place, with the same size and the same modification time, must still be seen.
TEST_F(MarkdownCommands, ExplicitSaveSeesBytesChangedInPlaceWithTheSameSizeAndTime) {
  std::string path = dir_.str("a.md");
  mtest::write_file(path, "v-zero");
  // Goes through the command first, so that it has written "v-one" itself before the outside
  // change.
  auto saved = save_explicit(path, read_explicit(path)["revision"], "v-one");
  ASSERT_EQ(saved["writeApplied"], true);
  // Keeps the times as they stood right after the save, to be put back after the outside change.
  struct stat written {};
  ASSERT_EQ(::stat(path.c_str(), &written), 0);
  {
    // Mode r+ writes into the existing file, so the inode stays the same, and "v-two" is as long
    // as "v-one" with 5 bytes, so the size does too.
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("v-two", f);
    // Closing flushes the buffered bytes. It has to happen before the times are restored, or the
    // late write would move the modification time again.
    std::fclose(f);
  }
  const timespec times[2] = {written.st_atim, written.st_mtim};
  // Restores access and modification time. The change time cannot be set this way and still moves
  // with the edit.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  auto refused = save_explicit(path, saved["revision"], "v-three");
  // The outside text must survive: trusting size and modification time alone would have
  // overwritten it.
  EXPECT_EQ(refused["errorCode"], "MANUSCRIPT_REVISION_CONFLICT");
  EXPECT_EQ(mtest::read_file(path), "v-two");
  auto fresh = read_explicit(path);
  EXPECT_NE(fresh["revision"], saved["revision"]);
  // Reading again yields the revision of the outside text, and a save based on that one goes
  // through.
  EXPECT_EQ(save_explicit(path, fresh["revision"], "v-three")["writeApplied"], true);
}

// Both the revision-checked save and the unchecked write replace existing files only, so neither
// may bring a deleted file back.
TEST_F(MarkdownCommands, ExplicitSaveOfAVanishedFileCreatesNothing) {
  std::string path = dir_.str("a.md");
  mtest::write_file(path, "v1");
  std::string r1 = read_explicit(path)["revision"];
  std::filesystem::remove(path);
  auto e = save_explicit(path, r1, "v2");
  EXPECT_EQ(e["errorCode"], "MANUSCRIPT_FILE_NOT_FOUND");
  EXPECT_EQ(e["errorMessage"], "Manuscript target changed before save coordination.");
  EXPECT_EQ(rejected(invoke(shell_, manuscripts::write_current_markdown_file_atomic,
                            {{"filePath", path}, {"content", "x"}, {"locationMode", "external"}})),
            "MANUSCRIPT_FILE_NOT_FOUND");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The new bytes have already taken the name when the folder sync fails, so the answer is an error
// with writeApplied true. The plain save reports success for the same fault, whereas this command
// tells the caller to check the file.
TEST_F(MarkdownCommands, ExplicitSaveReportsAnUncertainPublishAsRecoveryRequired) {
  std::string path = dir_.str("a.md");
  mtest::write_file(path, "v1");
  std::string r1 = read_explicit(path)["revision"];
  platform::FaultInjectingFs faulty;
  faulty.inject(platform::FsOp::fsync, EIO, dir_.str(), 1);  // the temporary file passes; the folder sync fails
  platform::ScopedFs scoped(faulty);
  auto e = save_explicit(path, r1, "v2");
  EXPECT_EQ(e["errorCode"], "MANUSCRIPT_ATOMIC_REPLACE_FAILED");
  EXPECT_EQ(e["writeApplied"], true);
  EXPECT_EQ(e["recoveryRequired"], true);
}

// Both threads present the same revision. Whichever save runs second must see the revision left by
// the first and be refused, not overwrite it.
TEST_F(MarkdownCommands, ConcurrentSavesOfOneFileRunOneAfterTheOther) {
  std::string path = dir_.str("a.md");
  mtest::write_file(path, "v1");
  std::string r1 = read_explicit(path)["revision"];
  // Each thread writes only its own answer, and both are read after the joins, so no lock is
  // needed here.
  nlohmann::ordered_json a, b;
  std::thread ta([&] { a = save_explicit(path, r1, "from a"); });
  std::thread tb([&] { b = save_explicit(path, r1, "from b"); });
  ta.join();
  tb.join();
  int wins = (a["status"] == "success") + (b["status"] == "success");
  // Two successes would mean a lost update, and none would mean that the saves blocked each other.
  EXPECT_EQ(wins, 1);
  const auto& loser = a["status"] == "success" ? b : a;
  EXPECT_EQ(loser["errorCode"], "MANUSCRIPT_REVISION_CONFLICT") << loser.dump();
  std::string content = mtest::read_file(path);
  // The file must hold one complete text, not a mixture of the two.
  EXPECT_TRUE(content == "from a" || content == "from b");
}

// This command takes neither a revision nor an expected identity, so the last writer wins. The
// leading blank is trimmed from the path, and "v2" counts as 2 bytes.
TEST_F(MarkdownCommands, WriteCurrentOverwritesWithoutChecks) {
  std::string path = dir_.str("a.md");
  mtest::write_file(path, "v1");
  auto r = ok(invoke(shell_, manuscripts::write_current_markdown_file_atomic,
                     {{"filePath", " " + path}, {"content", "v2"}, {"locationMode", "external"}}));
  EXPECT_EQ(r.dump(), nlohmann::ordered_json({{"path", path}, {"bytesWritten", 2}, {"encoding", "utf-8"}}).dump());
  EXPECT_EQ(mtest::read_file(path), "v2");
}

}  // namespace

// The three provision commands: folder and manuscript creation or reuse, the contract, the
// stored-root gate, and each failure row that the file system can produce or a fault can inject.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "manuscripts/db_support.h"
#include "platform/linux/fs.h"
#include "provisioning/commands.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Result = nlohmann::ordered_json;
using provisioning::provision_experiment_manuscript_command;
using provisioning::provision_experiment_run_manuscript_command;
using provisioning::provision_managed_entry_command;

// Each helper sends one request through shell_ and unwraps it with mtest::ok, so a refused
// provisioning is read from the returned row (status, errorCode, flags) and not from a failed
// command call.
class ProvisionCommands : public mtest::DatabaseFixture {
 protected:
  // The stored root ends in "/" while the helpers send it without one, so every successful call
  // here also depends on the two spellings being taken as the same root. The project folder is not
  // made in advance.
  ProvisionCommands() {
    fs::create_directories(root_);
    exec("INSERT INTO managed_root_settings (id, configured_root, created_at, updated_at) VALUES ('managed-root', ?1, 't', 't')",
         {root_.string() + "/"});
  }
  // An empty root stands for the stored one. The file is joined to dir as plain text, so a caller
  // can pass "sub/f.md" or "review.md/" to shape an odd bodyPath. The default content is empty
  // because a finding with initial text is refused.
  Result entry(std::string owner, std::string channel, const fs::path& dir, std::string file, std::string content = "",
             bool allow_create = true, std::string root = {}) {
    json args{{"ownerType", owner},
              {"manuscriptChannel", channel},
              {"configuredRoot", root.empty() ? root_.string() : root},
              {"targetDirectory", dir.string()},
              {"bodyPath", (dir / file).string()},
              {"initialContent", content},
              {"allowCreateBody", allow_create}};
    return mtest::ok(mtest::invoke(shell_, provision_managed_entry_command, args));
  }
  // The body path always follows the target, so a test that varies the target cannot by accident
  // break the rule that the manuscript lies directly in it.
  Result experiment(const fs::path& target, std::string content = "", std::string root = {}) {
    json args{{"configuredRoot", root.empty() ? root_.string() : root},
              {"projectWorkspace", project_.string()},
              {"targetWorkspace", target.string()},
              {"defaultFilePath", (target / "experiment.md").string()},
              {"initialContent", content}};
    return mtest::ok(mtest::invoke(shell_, provision_experiment_manuscript_command, args));
  }
  // The parent is sent as a field of its own beside the target, which lets a test name a parent
  // that is not on disk while the target still lies under it.
  Result run(const fs::path& parent, const fs::path& target) {
    json args{{"configuredRoot", root_.string()},           {"projectWorkspace", project_.string()},
              {"parentExperimentWorkspace", parent.string()}, {"targetWorkspace", target.string()},
              {"defaultFilePath", (target / "experiment-run.md").string()}, {"initialContent", "# Run\n"}};
    return mtest::ok(mtest::invoke(shell_, provision_experiment_run_manuscript_command, args));
  }

  // Members are initialised in the order of their declaration and each path builds on one above
  // it, so these lines must keep their order. dir_ belongs to the base class and is ready before
  // them.
  fs::path root_ = dir_.path() / "root";
  fs::path project_ = root_ / "projects" / "Growth_0123456789ab";
  // The leaf repeats the folders above it: 2024-05 and 17 give the 2024-05-17 at the start of the
  // name. Changing one without the other breaks the layout rule.
  fs::path exp_ = project_ / "2024-05" / "17" / "experiment" / "2024-05-17_0930_exp_0123456789ab_growth";
  fs::path run_ = exp_ / "runs" / "2024-06" / "01" / "2024-06-01_1200_run_abcdefabcdef_first";
  fs::path finding_ = root_ / "findings" / "f1";
};

// status, errorCode (empty for null), createdDirectory, createdBody, reusedDirectory, reusedBody, retryable
void expect_result(const Result& r, std::string status, std::string code, std::array<bool, 5> flags) {
  // The trace prints the whole row with any failed check below, since a single wrong flag says
  // little without the code and message beside it.
  SCOPED_TRACE(r.dump());
  EXPECT_EQ(r["status"], status);
  // An empty code asks for null in both error fields, so a success or skipped row that still
  // carries a message fails as well.
  if (code.empty()) {
    EXPECT_TRUE(r["errorCode"].is_null());
    EXPECT_TRUE(r["errorMessage"].is_null());
  } else {
    EXPECT_EQ(r["errorCode"], code);
    EXPECT_TRUE(r["errorMessage"].is_string());
  }
  EXPECT_EQ(r["createdDirectory"], flags[0]);
  EXPECT_EQ(r["createdBody"], flags[1]);
  EXPECT_EQ(r["reusedDirectory"], flags[2]);
  EXPECT_EQ(r["reusedBody"], flags[3]);
  EXPECT_EQ(r["retryable"], flags[4]);
}

// The calls build on each other: the second needs the manuscript of the first, and the run needs
// the experiment folder that the first call made.
TEST_F(ProvisionCommands, ExperimentThenRunAreCreatedOnceAndThenReused) {
  auto first = experiment(exp_, "# Growth\n");
  expect_result(first, "success", "", {true, true, false, false, false});
  // Result is an ordered JSON type, so iteration gives the keys in the order they were inserted.
  // With the plain json type they would come out sorted and the order could not be checked.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "directoryPath", "bodyPath", "createdDirectory", "createdBody",
                                            "reusedDirectory", "reusedBody", "retryable", "errorCode", "errorMessage"}));
  EXPECT_EQ(first["directoryPath"], exp_.string());
  EXPECT_EQ(first["bodyPath"], (exp_ / "experiment.md").string());
  EXPECT_EQ(mtest::read_file(exp_ / "experiment.md"), "# Growth\n");

  // Another content on the second call: the existing manuscript is kept as it is.
  expect_result(experiment(exp_, "# Other\n"), "skipped", "", {false, false, true, true, false});
  EXPECT_EQ(mtest::read_file(exp_ / "experiment.md"), "# Growth\n");

  // The run finds its parent on disk because of the earlier calls. All folders between the
  // experiment and the run leaf are made by this one call.
  expect_result(run(exp_, run_), "success", "", {true, true, false, false, false});
  EXPECT_EQ(mtest::read_file(run_ / "experiment-run.md"), "# Run\n");
  // This parent is a well-formed sibling, one minute later than exp_, so its absence from disk is
  // the only thing left to refuse.
  auto missing_parent = exp_.parent_path() / "2024-05-17_0931_exp_0123456789ab_gone";
  auto refused = run(missing_parent, missing_parent / "runs/2024-06/01/2024-06-01_1200_run_abcdefabcdef_r");
  expect_result(refused, "error", "PROVISIONING_DIRECTORY_CONFLICT", {false, false, false, false, false});
  EXPECT_EQ(refused["errorMessage"], "ExperimentRun provisioning requires an existing parent Experiment workspace.");
  // Making the run folder with all its parents would have created the missing experiment too; this
  // shows that the refusal comes before any folder is made.
  EXPECT_FALSE(fs::exists(missing_parent));
}

TEST_F(ProvisionCommands, ExistingFolderAndManuscriptCases) {
  // Only the folder exists, so the row mixes the flags: directory reused, body created, and the
  // status is success, not skipped.
  fs::create_directories(finding_);
  expect_result(entry("finding", "primary", finding_, "finding.md"), "success", "", {false, true, true, false, false});

  fs::create_directories(root_ / "r1");
  mtest::write_file(root_ / "r1" / "review.md", "kept");
  expect_result(entry("review", "primary", root_ / "r1", "review.md"), "skipped", "", {false, false, true, true, false});
  EXPECT_EQ(mtest::read_file(root_ / "r1" / "review.md"), "kept");

  fs::create_directories(root_ / "r2");
  // The byte 0xff cannot occur in valid UTF-8. The body is therefore not counted as reused,
  // although the folder is, and the file must keep its bytes.
  mtest::write_file(root_ / "r2" / "review.md", "bad \xff bytes");
  auto bad = entry("review", "primary", root_ / "r2", "review.md");
  expect_result(bad, "error", "PROVISIONING_BODY_ENCODING_UNSUPPORTED", {false, false, true, false, false});
  EXPECT_EQ(mtest::read_file(root_ / "r2" / "review.md"), "bad \xff bytes");

  // A FIFO must neither block nor be taken for a manuscript.
  fs::create_directories(root_ / "r3");
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so code that
  // opens before it looks at the file type would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "r3" / "review.md").c_str(), 0600), 0);
  expect_result(entry("review", "primary", root_ / "r3", "review.md"), "error", "PROVISIONING_BODY_CONFLICT",
                {false, false, true, false, false});
  // This makes r4 and, inside it, a folder that bears the manuscript's name. It gives the same row
  // as the FIFO, so anything but a regular file is a body conflict.
  fs::create_directories(root_ / "r4" / "review.md");
  expect_result(entry("review", "primary", root_ / "r4", "review.md"), "error", "PROVISIONING_BODY_CONFLICT",
                {false, false, true, false, false});
  expect_result(entry("review", "primary", root_ / "r5", "review.md"), "success", "", {true, true, false, false, false});
  // A trailing "/" after the manuscript's name names the same manuscript, fixed name or any name.
  for (const auto& [owner, dir, file] : {std::tuple{"review", root_ / "r6", "review.md"}, std::tuple{"finding", root_ / "f2", "notes.md"}}) {
    // entry joins this into a path that ends in "review.md/", while the row must report it without
    // the slash, equal to dir / file.
    auto made = entry(owner, "primary", dir, std::string(file) + "/");
    expect_result(made, "success", "", {true, true, false, false, false});
    EXPECT_EQ(made["bodyPath"], (dir / file).string());
    EXPECT_TRUE(fs::is_regular_file(dir / file));
  }
}

TEST_F(ProvisionCommands, ContractAndTextChecksTouchNothing) {
  struct Case {
    std::string owner, channel, file, content;
    bool allow_create;
    fs::path dir;
    std::string code, message;
  };
  // Three different codes share this message, so only the code tells whether the channel, the
  // filename or the owner was at fault.
  const std::string contract = "Owner, manuscript channel, and default filename do not match the provisioning contract.";
  // The limits are tested at their edge, for example a folder name of 256 bytes against the 255
  // allowed. The rows that name finding_ rely on it not existing yet, since the loop works out the
  // expected flag from the disk.
  std::vector<Case> cases{
      {"finding", "primary", "f.md", "text", true, finding_, "PROVISIONING_BODY_CREATE_FAILED",
       "Managed manuscript provisioning only permits empty initial UTF-8 content."},
      {"literature", "primary", "literature-outline.md", "", true, finding_, "PROVISIONING_MANUSCRIPT_CHANNEL_INVALID",
       contract},
      {"experiment", "primary", "Experiment.md", "", true, finding_, "PROVISIONING_PATH_INVALID", contract},
      {"task", "primary", "t.md", "", true, finding_, "PROVISIONING_OWNER_NOT_FOUND", contract},
      {"finding", "primary", "f.md", "", false, finding_, "PROVISIONING_BODY_MISSING_REPAIR_REQUIRED",
       "The provisioned manuscript identity exists but the physical file is missing; explicit repair is required."},
      {"finding", "primary", "f.txt", "", true, finding_, "PROVISIONING_PATH_INVALID",
       "The Markdown manuscript must be a direct child of the target directory."},
      {"finding", "primary", "sub/f.md", "", true, finding_, "PROVISIONING_PATH_INVALID",
       "The Markdown manuscript must be a direct child of the target directory."},
      {"finding", "primary", "f.md", "", true, root_, "PROVISIONING_PATH_OUTSIDE_ROOT",
       "Target directory must be a descendant of configured root."},
      {"finding", "primary", "f.md", "", true, root_ / "a" / ".." / "b", "PROVISIONING_PATH_OUTSIDE_ROOT",
       "Path contains an unsafe parent segment."},
      {"finding", "primary", "f.md", "", true, root_ / std::string(256, 'n'), "PROVISIONING_PATH_INVALID",
       "A path component is longer than 255 bytes."},
      {"finding", "primary", "f.md", "", true, "relative/dir", "PROVISIONING_PATH_INVALID",
       "Configured root, target directory, and body path must be absolute."},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // reusedDirectory is expected to be true even in an error row if the folder is there, as for
    // the row that targets root_ itself. It is read before the call so that the call cannot
    // influence it, and the error_code overload returns false for the overlong name where the
    // other could throw.
    bool dir_exists = fs::is_directory(c.dir, ec);
    auto r = entry(c.owner, c.channel, c.dir, c.file, c.content, c.allow_create);
    expect_result(r, "error", c.code, {false, false, dir_exists, false, false});
    EXPECT_EQ(r["errorMessage"], c.message);
  }
  // One look after the loop covers every row: a folder or file left in the root by any of them
  // would show here.
  EXPECT_TRUE(fs::is_empty(root_));
  // A relative target is refused, yet the flag still says whether the text names a folder: from
  // the working folder, as any relative path is read.
  fs::create_directories(finding_);
  // fs::relative works from the current folder, so the text leads back to the folder just made,
  // and the flag is true in spite of the error.
  expect_result(entry("finding", "primary", fs::relative(finding_), "f.md"), "error", "PROVISIONING_PATH_INVALID",
                {false, false, true, false, false});
  // fs::remove throws on a folder that is not empty, so this line also fails the test if the
  // refused call had left a manuscript behind.
  fs::remove(finding_);
  // A review may carry initial content.
  expect_result(entry("review", "primary", root_ / "rv", "review.md", "# 评审\n"), "success", "",
                {true, true, false, false, false});
  EXPECT_EQ(mtest::read_file(root_ / "rv" / "review.md"), "# 评审\n");
}

// The foreign folder exists on disk, so its refusal comes from the comparison with the stored
// setting and not from a missing folder.
TEST_F(ProvisionCommands, OnlyTheStoredRootIsAccepted) {
  mtest::TempDir foreign;
  auto r = entry("finding", "primary", foreign.path() / "x", "f.md", "", true, foreign.str());
  expect_result(r, "error", "PROVISIONING_ROOT_INVALID", {false, false, false, false, true});
  EXPECT_EQ(r["errorMessage"], "Configured root does not exist or cannot be accessed.");
  EXPECT_FALSE(fs::exists(foreign.path() / "x"));
  // The project workspace sent by the helper still lies under root_, while root and target are
  // foreign. The expected code shows that the root problem is the one reported.
  auto e = experiment(foreign.path() / "projects/Growth_0123456789ab/2024-05/17/experiment/2024-05-17_0930_exp_0123456789ab_g",
                      "", foreign.str());
  EXPECT_EQ(e["errorCode"], "PROVISIONING_ROOT_INVALID");
  // The stored root in another spelling of the same key is the same root; another case is not.
  expect_result(entry("finding", "primary", finding_, "f.md", "", true, root_.string() + "//./"), "success", "",
                {true, true, false, false, false});
  EXPECT_EQ(entry("finding", "primary", finding_, "f.md", "", true, dir_.str("ROOT"))["errorCode"],
            "PROVISIONING_ROOT_INVALID");
  // The folder and f.md from the call above are still there, so the next call would be a plain
  // reuse if the setting were live. Marking the setting deleted is enough to refuse the root.
  exec("UPDATE managed_root_settings SET deleted_at = 't2'");
  EXPECT_EQ(entry("finding", "primary", finding_, "f.md")["errorCode"], "PROVISIONING_ROOT_INVALID");
}

TEST_F(ProvisionCommands, RootThatIsALinkIsRefused) {
  fs::create_directory_symlink(root_, dir_.path() / "alias");
  // The setting and the request both name the alias, so the stored-root comparison passes and the
  // refusal comes from what the alias is on disk. Unlike a root that does not match, this row is
  // not retryable.
  exec("UPDATE managed_root_settings SET configured_root = ?1", {dir_.str("alias")});
  auto r = entry("finding", "primary", dir_.path() / "alias" / "f", "f.md", "", true, dir_.str("alias"));
  expect_result(r, "error", "PROVISIONING_ROOT_INVALID", {false, false, false, false, false});
  EXPECT_EQ(r["errorMessage"], "Configured root is not a directory.");
}

// A file in the way and a link in the way get different codes, even where the message is the same:
// a file is a directory conflict, while a link counts as leaving the root.
TEST_F(ProvisionCommands, ConflictsOnDisk) {
  mtest::write_file(root_ / "occupied", "x");
  auto file_as_target = entry("finding", "primary", root_ / "occupied", "f.md");
  expect_result(file_as_target, "error", "PROVISIONING_DIRECTORY_CONFLICT", {false, false, false, false, false});
  EXPECT_EQ(file_as_target["errorMessage"], "Target directory path is occupied by a file.");
  // Here the file stands above the target and not in its place, which changes the message but not
  // the code.
  auto file_as_parent = entry("finding", "primary", root_ / "occupied" / "x", "f.md");
  EXPECT_EQ(file_as_parent["errorCode"], "PROVISIONING_DIRECTORY_CONFLICT");
  EXPECT_EQ(file_as_parent["errorMessage"], "Target path contains a conflict or symlink.");
  mtest::TempDir outside;
  fs::create_directory_symlink(outside.path(), root_ / "link");
  auto through_link = entry("finding", "primary", root_ / "link" / "x", "f.md");
  EXPECT_EQ(through_link["errorCode"], "PROVISIONING_PATH_OUTSIDE_ROOT");
  EXPECT_EQ(through_link["errorMessage"], "Target path contains a conflict or symlink.");
  // A folder made through the link would have landed here, outside the root.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(ProvisionCommands, InjectedFailuresGiveTheirRows) {
  struct Case {
    platform::FsOp op;
    int error;
    std::string path_part, code;
    std::string status;
    std::array<bool, 5> flags;
    bool body_left;
  };
  // The flags follow how far the work got. A failed mkdirat leaves nothing and a failed open
  // leaves only the folder. From write onwards the body exists and is left on disk, so createdBody
  // is true. A write error counts as a failed creation, an fsync or read error as a failed
  // read-back.
  std::vector<Case> cases{
      {platform::FsOp::mkdirat, EACCES, "", "PROVISIONING_DIRECTORY_CREATE_FAILED", "partial",
       {false, false, false, false, true}, false},
      {platform::FsOp::write, ENOSPC, "review.md", "PROVISIONING_BODY_CREATE_FAILED", "partial",
       {true, true, false, false, true}, true},
      {platform::FsOp::fsync, EIO, "review.md", "PROVISIONING_BODY_READBACK_FAILED", "partial",
       {true, true, false, false, true}, true},
      {platform::FsOp::read, EIO, "review.md", "PROVISIONING_BODY_READBACK_FAILED", "partial",
       {true, true, false, false, true}, true},
      {platform::FsOp::open, EACCES, "review.md", "PROVISIONING_BODY_CREATE_FAILED", "partial",
       {true, false, false, false, true}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new injector for each row keeps one fault from reaching the next. It must be declared
    // before the scope that uses it: locals are destroyed in reverse order, so the scope ends
    // while the injector still lives.
    platform::FaultInjectingFs faults;
    faults.inject(c.op, c.error, c.path_part);
    platform::ScopedFs scoped(faults);
    // The number gives each row two folder levels that do not exist yet, which is why
    // createdDirectory can be expected as true.
    auto dir = root_ / ("case" + std::to_string(n++)) / "leaf";
    // A review is used because it may carry content, so there is something to write and read back;
    // a finding with content is refused before that.
    auto r = entry("review", "primary", dir, "review.md", "# 内容\n");
    expect_result(r, c.status, c.code, c.flags);
    EXPECT_EQ(fs::exists(dir / "review.md"), c.body_left) << r.dump();
  }
}

TEST_F(ProvisionCommands, RaceWithAManuscriptMadeMeanwhile) {
  // The first look finds nothing; by the create-new open something is there.
  for (bool regular : {true, false}) {
    auto dir = root_ / (regular ? "regular" : "link");
    fs::create_directories(dir);
    if (regular) mtest::write_file(dir / "f.md", "theirs");
    else fs::create_symlink(dir_.path() / "elsewhere.md", dir / "f.md");
    platform::FaultInjectingFs faults;
    // The entry is already on disk, and the injected ENOENT hides it from the look that comes
    // first. This plays the race in a fixed order, without a second thread.
    faults.inject(platform::FsOp::lstat, ENOENT, (dir / "f.md").string(), 0, 1);
    platform::ScopedFs scoped(faults);
    auto r = entry("finding", "primary", dir, "f.md");
    if (regular) {
      // The file found at the open counts as an ordinary reuse, so the caller gets no error and
      // the other writer's text stays.
      expect_result(r, "skipped", "", {false, false, true, true, false});
      EXPECT_EQ(mtest::read_file(dir / "f.md"), "theirs");
    } else {
      // The link gives a creation failure that may be retried, not the body conflict that a
      // non-regular entry gives when the first look sees it.
      expect_result(r, "partial", "PROVISIONING_BODY_CREATE_FAILED", {false, false, true, false, true});
      // The link points to a file that was never made. A create that followed the link would have
      // made it outside the target folder.
      EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere.md"));
    }
  }
}

}  // namespace

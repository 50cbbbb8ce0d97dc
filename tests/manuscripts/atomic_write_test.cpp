// The atomic write (its codes, the files it leaves, injected system failures) and the save lock.
#include "manuscripts/atomic_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "manuscripts/save_guards.h"
#include "support.h"

namespace {

using namespace manuscripts;

// Names in the folder other than the ones given: temporary or lock files left behind.
std::vector<std::string> leftovers(const std::filesystem::path& dir, std::vector<std::string> expected) {
  std::vector<std::string> extra;
  // The iterator skips just "." and "..", so hidden names such as the dotted temporary and lock
  // files are seen.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
  }
  return extra;
}

class AtomicWrite : public ::testing::Test {
 protected:
  // Has to be declared before target_, whose initializer uses it. GoogleTest builds a new fixture
  // for each test, so each starts with its own folder.
  mtest::TempDir dir_;
  std::string target_ = dir_.str("a.md");
};

// Pins the three modes: never replaces but does not create, allowed creates a file that is absent,
// and without_replace creates but refuses an existing one.
TEST_F(AtomicWrite, ReplacesCreatesAndRefusesByMode) {
  struct Case {
    const char* label;
    bool exists;
    CreateMode mode;
    std::string content;
    const char* code;  // nullptr: success
  };
  // The size limit is inclusive: 1048576 bytes are written, and one byte more is refused before
  // the old file is touched.
  for (const Case& c : {Case{"replace", true, CreateMode::never, "new", nullptr},
                        Case{"exact limit", true, CreateMode::never, std::string(1048576, 'y'), nullptr},
                        Case{"over limit", true, CreateMode::never, std::string(1048577, 'y'), "MANUSCRIPT_FILE_TOO_LARGE"},
                        Case{"missing, no create", false, CreateMode::never, "new", "MANUSCRIPT_FILE_NOT_FOUND"},
                        Case{"missing, create", false, CreateMode::allowed, "new", nullptr},
                        Case{"missing, create new", false, CreateMode::without_replace, "new", nullptr},
                        Case{"present, create new", true, CreateMode::without_replace, "new", "MANUSCRIPT_TARGET_EXISTS"}}) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, so that c.exists alone decides whether the target is
    // there.
    std::filesystem::remove(target_);
    if (c.exists) mtest::write_file(target_, "old");
    auto r = atomic_write_manuscript(target_, c.content, c.mode);
    if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_FALSE(r.error().published);
      // Without a file both sides are empty strings, which keeps the test from reading a path that
      // is not there.
      EXPECT_EQ(c.exists ? mtest::read_file(target_) : std::string(), c.exists ? "old" : "");
      EXPECT_EQ(std::filesystem::exists(target_), c.exists);
    } else {
      ASSERT_TRUE(r) << r.error().code;
      EXPECT_EQ(mtest::read_file(target_), c.content);
    }
    // Checked after success and refusal alike: neither may leave a temporary or lock file next to
    // the manuscript.
    EXPECT_EQ(leftovers(dir_.path(), {"a.md"}), std::vector<std::string>());
  }
}

// A link is refused both as the last part of the path and as a folder on the way to it. The other
// cases cover targets that are not regular files, a relative path, a wrong extension and an absent
// folder.
TEST_F(AtomicWrite, RefusesLinksDirectoriesAndBadPaths) {
  mtest::TempDir other;
  mtest::write_file(other.path() / "t.md", "t");
  std::filesystem::create_symlink(other.path() / "t.md", dir_.path() / "link.md");
  std::filesystem::create_directory_symlink(other.path(), dir_.path() / "dirlink");
  std::filesystem::create_directory(dir_.path() / "d.md");
  ::mkfifo(dir_.str("p.md").c_str(), 0644);
  struct Case {
    std::string target;
    const char* code;
  };
  // A FIFO answers with the same code as a directory, so callers cannot tell these two apart by
  // the code.
  for (const Case& c : {Case{dir_.str("link.md"), "MANUSCRIPT_SYMLINK_NOT_ALLOWED"},
                        Case{dir_.str("dirlink/t.md"), "MANUSCRIPT_SYMLINK_NOT_ALLOWED"},
                        Case{dir_.str("d.md"), "MANUSCRIPT_PATH_IS_DIRECTORY"},
                        Case{dir_.str("p.md"), "MANUSCRIPT_PATH_IS_DIRECTORY"},
                        Case{"rel/a.md", "MANUSCRIPT_PATH_INVALID"},
                        Case{dir_.str("a.txt"), "MANUSCRIPT_EXTENSION_UNSUPPORTED"},
                        Case{dir_.str("missing/a.md"), "MANUSCRIPT_PATH_INVALID"}}) {
    SCOPED_TRACE(c.target);
    // Creation is allowed, so a.txt and missing/a.md are not refused merely because the file is
    // absent. An absent parent folder is not created either.
    auto r = atomic_write_manuscript(c.target, "x", CreateMode::allowed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  // Both link cases lead to this file, so a write that followed either link would have changed its
  // content.
  EXPECT_EQ(mtest::read_file(other.path() / "t.md"), "t");
}

// The write goes to a new file that then takes over the name, so the inode changes and the
// permission bits have to be carried across explicitly.
TEST_F(AtomicWrite, KeepsPermissionBitsAndGivesTheTargetANewInode) {
  mtest::write_file(target_, "old");
  ::chmod(target_.c_str(), 0640);
  // Taken after chmod and before the write, so both the mode and the inode belong to the file
  // being replaced.
  struct stat before {};
  ::stat(target_.c_str(), &before);
  ASSERT_TRUE(atomic_write_manuscript(target_, "new", CreateMode::never));
  struct stat after {};
  ::stat(target_.c_str(), &after);
  // The mask drops the file type bits of st_mode and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);
}

// Lets one system call fail at each stage before the new name takes effect. EACCES gives the
// permission code at any of the tested stages. Other errors give the write code while the
// temporary file is made, and the replace code at the exchange.
TEST_F(AtomicWrite, InjectedFailuresLeaveTheOldBytesAndNoTemporaryFile) {
  struct Case {
    const char* label;
    platform::FsOp op;
    int error;
    // Limits the fault to matching paths, so calls on other files go through as usual.
    const char* path_part;
    const char* code;
    bool published;
  };
  for (const Case& c : {
           Case{"temp create denied", platform::FsOp::open, EACCES, ".vorlix-atomic-", "MANUSCRIPT_PERMISSION_DENIED", false},
           Case{"read-only fs", platform::FsOp::open, EROFS, ".vorlix-atomic-", "MANUSCRIPT_WRITE_FAILED", false},
           Case{"disk full", platform::FsOp::write, ENOSPC, ".vorlix-atomic-", "MANUSCRIPT_WRITE_FAILED", false},
           Case{"fsync EIO", platform::FsOp::fsync, EIO, ".vorlix-atomic-", "MANUSCRIPT_WRITE_FAILED", false},
           Case{"exchange denied", platform::FsOp::renameat2, EACCES, "a.md", "MANUSCRIPT_PERMISSION_DENIED", false},
           Case{"exchange EIO", platform::FsOp::renameat2, EIO, "a.md", "MANUSCRIPT_ATOMIC_REPLACE_FAILED", false},
       }) {
    SCOPED_TRACE(c.label);
    mtest::write_file(target_, "old");
    platform::FaultInjectingFs faulty;
    faulty.inject(c.op, c.error, c.path_part);
    // Declared after faulty, so it is destroyed first and the injected file system is not left
    // installed once its object is gone.
    platform::ScopedFs scoped(faulty);
    auto r = atomic_write_manuscript(target_, "new", CreateMode::never);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().published, c.published);
    EXPECT_EQ(mtest::read_file(target_), "old");
    EXPECT_EQ(leftovers(dir_.path(), {"a.md"}), std::vector<std::string>());
  }
}

// Once the rename has happened the target holds the new bytes, although the call still fails. The
// published flag tells the caller that the old content is no longer there.
TEST_F(AtomicWrite, AFolderSyncFailureAfterTheRenameIsReportedAsPublished) {
  mtest::write_file(target_, "old");
  platform::FaultInjectingFs faulty;
  // The temporary file lies inside the folder, so its path matches this filter too. Its sync comes
  // first and uses up the one skip, and the folder's sync is the one that fails.
  faulty.inject(platform::FsOp::fsync, EIO, dir_.str(), /*skip=*/1);  // the temporary file's sync passes
  platform::ScopedFs scoped(faulty);
  auto r = atomic_write_manuscript(target_, "new", CreateMode::never);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "MANUSCRIPT_ATOMIC_REPLACE_FAILED");
  EXPECT_TRUE(r.error().published);
  EXPECT_EQ(mtest::read_file(target_), "new");
}

// EEXIST means that the chosen temporary name is taken, so the writer tries another. After 32
// attempts it gives up with the write code and does not loop on.
TEST_F(AtomicWrite, ThirtyTwoTakenTemporaryNamesFail) {
  mtest::write_file(target_, "old");
  platform::FaultInjectingFs faulty;
  faulty.inject(platform::FsOp::open, EEXIST, ".vorlix-atomic-");
  platform::ScopedFs scoped(faulty);
  auto r = atomic_write_manuscript(target_, "new", CreateMode::never);
  EXPECT_EQ(r.error().code, "MANUSCRIPT_WRITE_FAILED");
  EXPECT_EQ(faulty.calls(platform::FsOp::open, ".vorlix-atomic-"), 32);
}

// A writer killed before its rename leaves its temporary file; the next write of the same
// manuscript removes the files of dead writers and leaves everything else alone.
TEST_F(AtomicWrite, RemovesTemporaryFilesOfDeadWritersOfTheSameManuscript) {
  // The child exits at once and is then reaped. Without the waitpid it would stay a zombie, and
  // its pid would still count as an existing process.
  pid_t dead = ::fork();
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  // The parent process stands for a running writer, since it exists while the test runs and is
  // neither this process nor the dead child.
  const std::string d = std::to_string(dead), self = std::to_string(::getpid()), live = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool removed;
  };
  // A file goes when it names this manuscript, carries a dead pid and matches the pattern over its
  // whole length. The first two entries meet all three conditions, and each of the others breaks
  // one.
  const std::vector<Case> cases = {
      {".a.md.vorlix-atomic-" + d + "-1797316757989434081-0.tmp", true},
      {".a.md.vorlix-atomic-" + d + "-1797316757989434082-31.tmp", true},
      {".a.md.vorlix-atomic-" + self + "-1797316757989434081-0.tmp", false},  // this process's own
      {".a.md.vorlix-atomic-" + live + "-1797316757989434081-0.tmp", false},  // a running writer
      {".b.md.vorlix-atomic-" + d + "-1797316757989434081-0.tmp", false},     // another manuscript
      {".a.md.vorlix-atomic-" + d + "-x-0.tmp", false},                       // not the pattern
      {".a.md.vorlix-atomic-" + d + "-1797316757989434081-0.tmp.keep", false},
  };
  mtest::write_file(target_, "old");
  for (const auto& c : cases) mtest::write_file(dir_.str(c.name), "partial");
  ASSERT_TRUE(atomic_write_manuscript(target_, "new", CreateMode::never));
  EXPECT_EQ(mtest::read_file(target_), "new");
  // Checks the kept files as well as the removed ones, so a cleanup that takes too much fails here
  // too.
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir_.str(c.name)), !c.removed) << c.name;
}

// The lock is a hidden file beside the manuscript: a dot, the file name and a fixed suffix. It
// exists as long as the returned object does.
TEST(SaveLock, HoldsThePidAndIsRemovedOnRelease) {
  mtest::TempDir dir;
  std::string target = dir.str("a.md");
  std::string lock_path = dir.str(".a.md.vorlix-manuscript-save.lock");
  {
    auto lock = acquire_manuscript_save_lock(target);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->path(), lock_path);
    // The file holds the pid in decimal followed by a newline.
    EXPECT_EQ(mtest::read_file(lock_path), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(lock_path));
}

TEST(SaveLock, ALiveHolderMakesOthersFailAfterTheBoundedRetries) {
  mtest::TempDir dir;
  std::string target = dir.str("a.md");
  std::string lock_path = dir.str(".a.md.vorlix-manuscript-save.lock");
  // A live holder in another process: it keeps flock on the file.
  int ready[2];
  // The child reports through this pipe once it holds the lock. Without that signal the parent
  // could try first and get the lock itself.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  // The child writes no pid into the file, so it stays empty. What marks the holder as alive is
  // therefore the flock and not the content.
  if (child == 0) {
    int fd = ::open(lock_path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child's byte arrives, which it sends after flock has returned.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto lock = acquire_manuscript_save_lock(target);
  EXPECT_FALSE(lock);
  EXPECT_EQ(lock.error(), "MANUSCRIPT_ATOMIC_WRITE_FAILED");
  // A refused attempt must leave the file in place, because it still belongs to the other process.
  EXPECT_TRUE(std::filesystem::exists(lock_path));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Its holder is gone: the next writer clears the file and takes the lock at once.
  auto next = acquire_manuscript_save_lock(target);
  // Killing the child closes its descriptor and so releases the flock, while the file itself
  // remains. The waitpid makes sure that this has happened before the new attempt.
  ASSERT_TRUE(next);
  EXPECT_EQ(mtest::read_file(lock_path), std::to_string(::getpid()) + "\n");
}

// A file that nobody holds a flock on does not block a writer, even if it contains a pid.
TEST(SaveLock, AFileLeftByACrashIsRecovered) {
  mtest::TempDir dir;
  std::string lock_path = dir.str(".a.md.vorlix-manuscript-save.lock");
  mtest::write_file(lock_path, "999999\n");
  auto lock = acquire_manuscript_save_lock(dir.str("a.md"));
  ASSERT_TRUE(lock);
  platform::FaultInjectingFs faulty;
  // The second half uses b.md because the lock on a.md is still held. The failure then comes from
  // the injected error, which gives the same code as a lock that is busy.
  faulty.inject(platform::FsOp::open, EACCES, ".vorlix-manuscript-save.lock");
  platform::ScopedFs scoped(faulty);
  EXPECT_EQ(acquire_manuscript_save_lock(dir.str("b.md")).error(), "MANUSCRIPT_ATOMIC_WRITE_FAILED");
}

// The slot works on the path as a key, between threads of one process, and the file does not have
// to exist. Two keys can be held at the same time.
TEST(PathSlot, SerialisesOneKeyAndLeavesOthersFree) {
  auto a = acquire_manuscript_path_slot("/r/a.md");
  ASSERT_TRUE(a);
  auto b = acquire_manuscript_path_slot("/r/b.md");  // another key is not blocked
  ASSERT_TRUE(b);
  // Atomic because the waiter sets it while this thread reads it.
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    auto again = acquire_manuscript_path_slot("/r//a.md");  // the same key, written differently
    entered = true;
  });
  // Gives the waiter time to start and reach the occupied slot before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);
  { auto release = std::move(*a); }
  // The slot was released by moving it into a scope that ended, so the waiter can go on. If the
  // release did not wake it, this join would hang.
  waiter.join();
  EXPECT_TRUE(entered);
}

}  // namespace

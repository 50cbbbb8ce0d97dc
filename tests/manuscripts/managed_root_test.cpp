// The managed root: first-time configuration and the live snapshot, with each status and code.
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/uuid.h"
#include "db_support.h"
#include "manuscripts/commands.h"
#include "platform/linux/fs.h"
#include "support/racing_writer.h"

namespace {
// Set while a test wants the kernel's random source to fail.
std::atomic<bool> random_source_fails{false};
}  // namespace

// Every caller in this program reaches the kernel through here; it fails only on demand.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  // The failure follows the system call's own convention, -1 with errno set, so callers take their
  // ordinary error path.
  if (random_source_fails) {
    errno = ENOSYS;
    return -1;
  }
  // The raw system call is needed because calling getrandom here would call this function again
  // without end. syscall() also returns -1 and sets errno, so real errors pass through unchanged.
  return ::syscall(SYS_getrandom, buffer, length, flags);
}

namespace {

using nlohmann::json;
using mtest::invoke;
using mtest::ok;

class ManagedRoot : public mtest::DatabaseFixture {
 protected:
  // A refusal is an ordinary answer with status FAILED and a code, not a rejected call, which is
  // why ok() wraps the failing cases too.
  nlohmann::ordered_json configure(const std::string& path) {
    return ok(invoke(shell_, manuscripts::configure_managed_root_first_time, {{"selectedPath", path}}));
  }
  nlohmann::ordered_json snapshot() { return ok(invoke(shell_, manuscripts::read_managed_root_configuration, json::object())); }
  // Counts probe files left directly in the folder, without descending into subfolders. The prefix
  // must match the one the command uses, or the count would be zero whatever happened.
  std::size_t probe_files(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".vorlix-managed-root-probe-")) ++n;
    return n;
  }
};

// The cases share one database, so the checks on the durable state also show that no earlier
// refusal stored a root.
TEST_F(ManagedRoot, RefusesUnusableFoldersWithTheirCodes) {
  std::filesystem::create_directories(dir_.path() / "plain");
  std::filesystem::create_directories(dir_.path() / "withfile");
  // Here projects is a file, which blocks the layout the root needs. In withdir it is a directory,
  // which is acceptable, so that folder gets as far as the write probe.
  mtest::write_file(dir_.path() / "withfile/projects", "");
  std::filesystem::create_directories(dir_.path() / "withdir/projects");
  std::filesystem::create_directory_symlink(dir_.path() / "plain", dir_.path() / "link");
  mtest::write_file(dir_.path() / "afile", "");
  std::filesystem::create_directories(dir_.path() / "data/inner");
  struct Case {
    std::string path;
    const char* code;
  };
  // A trailing slash makes Linux follow a symbolic link, so "link/" and "link//./" would pass as
  // directories unless the path is cleaned before the check. The application data folder conflicts
  // in both directions: a root may not be it, lie inside it or contain it.
  for (const Case& c : {Case{"   ", "MANAGED_ROOT_PATH_EMPTY"}, Case{"Research", "MANAGED_ROOT_NOT_ABSOLUTE"},
                        Case{"\\Research", "MANAGED_ROOT_NOT_ABSOLUTE"}, Case{"C:Research", "MANAGED_ROOT_NOT_ABSOLUTE"},
                        Case{dir_.str("afile"), "MANAGED_ROOT_NOT_DIRECTORY"},
                        Case{dir_.str("link"), "MANAGED_ROOT_NOT_DIRECTORY"},
                        Case{dir_.str("link") + "/", "MANAGED_ROOT_NOT_DIRECTORY"},
                        Case{dir_.str("link") + "//./", "MANAGED_ROOT_NOT_DIRECTORY"},
                        Case{dir_.str("missing"), "MANAGED_ROOT_UNAVAILABLE"},
                        Case{dir_.str("data"), "MANAGED_ROOT_APP_DATA_CONFLICT"},
                        Case{dir_.str("data/inner"), "MANAGED_ROOT_APP_DATA_CONFLICT"},
                        Case{dir_.str(), "MANAGED_ROOT_APP_DATA_CONFLICT"},
                        Case{MARLUNE_SOURCE_DIR, "MANAGED_ROOT_APP_RESOURCE_CONFLICT"},
                        Case{dir_.str("withfile"), "MANAGED_ROOT_RESERVED_LAYOUT_CONFLICT"}}) {
    SCOPED_TRACE(c.path);
    auto r = configure(c.path);
    EXPECT_EQ(r["status"], "FAILED");
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_TRUE(r["targetPathIdentity"].is_null());
    EXPECT_EQ(r["previousDurableState"], "NOT_CONFIGURED");
    EXPECT_EQ(r["snapshot"]["durableState"], "NOT_CONFIGURED");
    EXPECT_TRUE(r["attemptId"].get<std::string>().starts_with("managed-root-"));
    // The prefix managed-root- has 13 characters and a UUID in text form has 36.
    EXPECT_EQ(r["attemptId"].get<std::string>().size(), 13u + 36u);
  }
  // A folder the process cannot write into: the probe fails and leaves nothing behind.
  platform::FaultInjectingFs faulty;
  // An injected error works even when the tests run as root, whom folder permissions would not
  // stop.
  faulty.inject(platform::FsOp::open, EACCES, ".vorlix-managed-root-probe-");
  {
    platform::ScopedFs scoped(faulty);
    EXPECT_EQ(configure(dir_.str("withdir"))["errorCode"], "MANAGED_ROOT_NOT_WRITABLE");
  }
  EXPECT_EQ(probe_files(dir_.path() / "withdir"), 0u);
}

// The interface names each attempt's log entry after its id, so two attempts never share one,
// not even when the kernel has no random bytes to give.
TEST_F(ManagedRoot, EveryAttemptHasItsOwnIdWithoutTheRandomSource) {
  std::filesystem::create_directories(dir_.path() / "Research");
  // The flag covers just the two attempts. It must be cleared again because it acts on the whole
  // process, later tests included.
  random_source_fails = true;
  auto first = configure(dir_.str("Research"));
  auto second = configure(dir_.str("Research"));
  random_source_fails = false;
  // The probe file is named with random bytes too.
  EXPECT_EQ(first["errorCode"], "MANAGED_ROOT_NOT_WRITABLE");
  for (const auto& r : {first, second}) {
    const auto id = r["attemptId"].get<std::string>();
    EXPECT_TRUE(id.starts_with("managed-root-")) << id;
    // Dropping the 13 characters of the prefix leaves the UUID, which must still be a well-formed
    // version 4 without kernel randomness.
    EXPECT_TRUE(core::is_uuid_v4(std::string_view(id).substr(13))) << id;
  }
  EXPECT_NE(first["attemptId"], second["attemptId"]);
}

// Walks one root through its life: unconfigured, configured, repeated, challenged by another
// folder, lost and found again. The steps build on each other, so their order matters.
TEST_F(ManagedRoot, ConfiguresOnceThenIsIdempotentAndFixed) {
  auto fresh = snapshot();
  EXPECT_EQ(fresh["durableState"], "NOT_CONFIGURED");
  EXPECT_EQ(fresh["readinessState"], "UNAVAILABLE");
  EXPECT_EQ(fresh["errorCode"], "MANAGED_ROOT_UNCONFIGURED");
  // 24 characters is the length of a form such as 2025-03-04T09:15:00.000Z.
  EXPECT_EQ(fresh["checkedAt"].get<std::string>().size(), 24u);

  std::filesystem::create_directories(dir_.path() / "Research/projects");
  std::string root = dir_.str("Research");
  // Outer blanks, doubled slashes and a "." part are removed before storing, so even
  // configuredPath holds the cleaned path and not the text that was sent.
  auto done = configure(" " + root + "//./ ");
  EXPECT_EQ(done["status"], "COMPLETED");
  EXPECT_TRUE(done["errorCode"].is_null());
  EXPECT_EQ(done["previousDurableState"], "NOT_CONFIGURED");
  EXPECT_EQ(done["snapshot"]["readinessState"], "READY");
  EXPECT_EQ(done["snapshot"]["configuredPath"], root);
  EXPECT_EQ(done["snapshot"]["normalizedPath"], root);
  EXPECT_EQ(done["snapshot"]["pathIdentityKey"], root);
  EXPECT_EQ(done["targetPathIdentity"], done["snapshot"]["physicalIdentityHash"]);
  EXPECT_EQ(done["targetPathIdentity"].get<std::string>().size(), 64u);
  EXPECT_EQ(probe_files(root), 0u);

  // A trailing slash still names the same root, so this is a repeat and not an attempt to change
  // it.
  auto again = configure(root + "/");
  EXPECT_EQ(again["status"], "IDEMPOTENT");
  EXPECT_EQ(again["previousDurableState"], "CONFIGURED");
  std::filesystem::create_directories(dir_.path() / "Other");
  auto other = configure(dir_.str("Other"));
  EXPECT_EQ(other["status"], "FAILED");
  // Once a root is stored, a different usable folder is refused and the answer still shows the
  // first one.
  EXPECT_EQ(other["errorCode"], "MANAGED_ROOT_ALREADY_CONFIGURED");
  EXPECT_EQ(other["snapshot"]["configuredPath"], root);

  // Readiness is decided at every read: a lost folder reads as unavailable, and comes back.
  std::filesystem::rename(root, dir_.str("Moved"));
  auto lost = snapshot();
  EXPECT_EQ(lost["durableState"], "CONFIGURED");
  EXPECT_EQ(lost["readinessState"], "UNAVAILABLE");
  EXPECT_EQ(lost["errorCode"], "MANAGED_ROOT_UNAVAILABLE");
  // The stored path stays readable while the folder is gone, but the identity key is null until
  // the folder can be examined again.
  EXPECT_EQ(lost["normalizedPath"], root);
  EXPECT_TRUE(lost["pathIdentityKey"].is_null());
  std::filesystem::rename(dir_.str("Moved"), root);
  EXPECT_EQ(snapshot()["readinessState"], "READY");
  auto conn = connect();
  // The repeat and the refused change must not have added a row.
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM managed_root_settings"), 1);
}

TEST_F(ManagedRoot, AFailedCommitIsAnsweredAsTheFailureAndLeavesNoRow) {
  std::filesystem::create_directories(dir_.path() / "R");
  // Another connection reads through the COMMIT: it fails busy with the transaction still open.
  std::optional<db::Connection> reader;
  test_support::RacingWriter racer{"db:before-commit", [&] {
    auto opened = db::Connection::open(dir_.path() / "data/vorlix.sqlite3", /*read_only=*/true);
    ASSERT_TRUE(opened);
    reader = std::move(*opened);
    // In SQLite a plain BEGIN takes no lock. The SELECT takes the read lock, and the open
    // transaction holds on to it.
    ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM managed_root_settings;"));
  }};
  auto r = configure(dir_.str("R"));
  // If the hook had not run, the commit would have met no reader and the checks below would say
  // nothing about this case.
  ASSERT_TRUE(racer.fired());
  EXPECT_EQ(r["status"], "FAILED");
  EXPECT_EQ(r["errorCode"], "MANAGED_ROOT_DURABLE_COMMIT_FAILED");
  // Unlike the refusals above, the folder had been accepted and identified before the commit
  // failed, so its identity is reported.
  EXPECT_FALSE(r["targetPathIdentity"].is_null());
  // The inserted row is still visible inside the open transaction, so the snapshot must not be
  // taken from there.
  EXPECT_EQ(r["snapshot"]["durableState"], "NOT_CONFIGURED");
  EXPECT_TRUE(r["snapshot"]["configuredPath"].is_null());
  // Ends the read transaction, so the checks that follow run without the competing lock.
  reader.reset();
  EXPECT_EQ(*connect().query_int("SELECT COUNT(*) FROM managed_root_settings"), 0);
  EXPECT_EQ(snapshot()["durableState"], "NOT_CONFIGURED");
}

TEST_F(ManagedRoot, AnUnopenableDatabaseIsReadFailed) {
  std::filesystem::remove(dir_.path() / "data/vorlix.sqlite3");
  // A directory at the database's path cannot be opened as a database. The file has to be removed
  // first to free the name.
  std::filesystem::create_directory(dir_.path() / "data/vorlix.sqlite3");
  auto s = snapshot();
  EXPECT_EQ(s["durableState"], "READ_FAILED");
  EXPECT_EQ(s["errorCode"], "MANAGED_ROOT_DURABLE_READ_FAILED");
  std::filesystem::create_directories(dir_.path() / "R");
  auto r = configure(dir_.str("R"));
  EXPECT_EQ(r["status"], "FAILED");
  // An unreadable state is not treated as an unconfigured one; otherwise a root that is already
  // stored could be replaced.
  EXPECT_EQ(r["previousDurableState"], "READ_FAILED");
}

}  // namespace

// The create-new phase: its success, and every failure leaving row, guard and disk as tabled.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "d1_fixture.h"
#include "platform/linux/fs.h"

namespace {

using namespace db::save_as;
using save_as_test::file_text;
using S = SaveAsOperationStage;

// Hooks around the kernel's calls, for the faults the injecting double cannot express.
class HookFs final : public platform::Fs {
 public:
  // Runs before the real call, so a test can change the disk between the phase's earlier checks
  // and this open.
  std::function<void(const std::string&, int)> before_open;
  std::function<void(const std::string&)> before_openat;
  // Caps what one call writes, which forces the caller to continue after short writes.
  std::size_t max_write = SIZE_MAX;
  // Counts the writes still allowed: -1 sets no limit, 0 fails at once, and 3 lets three calls
  // through and fails the fourth.
  int writes_before_enospc = -1;
  bool corrupt_reads = false;

  std::expected<platform::Fd, int> open(const std::string& path, int flags, mode_t mode) override {
    if (before_open) before_open(path, flags);
    return Fs::open(path, flags, mode);
  }
  std::expected<platform::Fd, int> openat(int dir, const std::string& name, int flags, mode_t mode) override {
    if (before_openat) before_openat(name);
    return Fs::openat(dir, name, flags, mode);
  }
  std::expected<std::size_t, int> write(int fd, const void* buffer, std::size_t size) override {
    if (writes_before_enospc == 0) return std::unexpected(ENOSPC);
    if (writes_before_enospc > 0) --writes_before_enospc;
    return Fs::write(fd, buffer, std::min(size, max_write));
  }
  std::expected<std::size_t, int> read(int fd, void* buffer, std::size_t size) override {
    auto n = Fs::read(fd, buffer, size);
    // Flips the lowest bit of the first byte in the caller's buffer. The file stays correct on
    // disk, so only the read-back comparison can notice.
    if (n && *n > 0 && corrupt_reads) static_cast<char*>(buffer)[0] ^= 1;
    return n;
  }
};

class SaveAsD1 : public save_as_test::D1Test {};

TEST_F(SaveAsD1, WritesProvesConfirmsAndReleases) {
  // The text has 14 characters but 16 bytes in UTF-8, and ends in CRLF. It shows that bytes are
  // counted and line endings are not converted.
  prepare("ünïcode text\r\n");
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(file_text(target_path_), "ünïcode text\r\n");
  EXPECT_EQ(result->readback_text, request_.frozen_raw_text);
  EXPECT_TRUE(result->write_applied);
  const auto& proof = result->proof;
  EXPECT_EQ(proof.byte_length, static_cast<std::int64_t>(request_.frozen_raw_text.size()));
  EXPECT_EQ(proof.d1_readback_sha256, core::sha256_hex_lower(request_.frozen_raw_text));
  EXPECT_TRUE(proof.d1_readback_revision.starts_with("manuscript-physical-v2:"));
  auto r = row();
  EXPECT_EQ(format_save_as_composite_state(r), "d1_confirmed/confirmed/not_started/resolved@2");
  EXPECT_EQ(r.d1_physical_identity_hash, proof.physical_target_identity_hash);
  EXPECT_EQ(r.d1_readback_revision, proof.d1_readback_revision);
  EXPECT_FALSE(guard_held());
  // No replay: the second call finds the file and no guard.
  auto again = run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "SAVE_AS_GUARD_STALE");
  // The refused second call leaves the confirmed row exactly as it was, unlike a stale guard on a
  // row still waiting for its write.
  EXPECT_EQ(row(), r);
}

TEST_F(SaveAsD1, AnEmptyTextIsAnEmptyFile) {
  prepare("");
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->proof.byte_length, 0);
  // A length of 0 alone would not prove that the file was made, so its existence is checked as
  // well.
  EXPECT_TRUE(std::filesystem::exists(target_path_));
}

TEST_F(SaveAsD1, RefusalsBeforeTheRowMoves) {
  // The last field tells whether the guard outlives the refusal: the two source faults keep it,
  // while the revision, claim and target faults release it.
  const std::tuple<const char*, std::function<void(SaveAsD1Request&)>, const char*, bool> cases[] = {
      {"upper-case digest", [](auto& r) { for (auto& c : r.source.snapshot_sha256) c = std::toupper(c); },
       "SAVE_AS_SOURCE_SNAPSHOT_INVALID", true},
      {"same path", [](auto& r) { r.source.source_path_identity_key = r.target.path_identity_key; },
       "SAVE_AS_SOURCE_TARGET_SAME_PATH", true},
      {"stale revision", [](auto& r) { r.j0_revision = -1; }, "SAVE_AS_J0_CAS_CONFLICT", false},
      {"other claim", [](auto& r) { r.claim_identity.claim_token = std::string(1, 'x'); }, "SAVE_AS_J0_CAS_CONFLICT", false},
      {"wrong parent", [](auto& r) { r.target.parent_physical_identity_hash = std::string(64, '0'); },
       "SAVE_AS_TARGET_CANDIDATE_INVALID", false},
  };
  for (const auto& [name, change, code, guard_kept] : cases) {
    SCOPED_TRACE(name);
    // prepare() inserts the same operation id each time, so the previous case's row has to go
    // first.
    exec("DELETE FROM manuscript_save_as_operations");
    authority_ = authorities::new_save_as_target_guard_authority("proc-1");
    prepare();
    // The change comes after prepare(), so the row and guard keep the true values and only the
    // request is wrong.
    change(request_);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), code);
    EXPECT_EQ(row().stage, S::pre_d1_claimed);
    // This asks by proof alone. guard_held() would also compare the target, which the wrong-parent
    // case has altered.
    EXPECT_EQ(authority_->retain("main", request_.guard_proof).has_value(), guard_kept);
    EXPECT_FALSE(std::filesystem::exists(target_path_));
  }
}

TEST_F(SaveAsD1, AnOversizedTextIsRefusedBeforeAnyEffect) {
  prepare();
  // 16 MiB plus one byte is 16,777,217 bytes. Length and digest are recomputed below so that they
  // agree with the text and only its size is at fault.
  request_.frozen_raw_text.assign(16 * 1024 * 1024 + 1, 'x');
  request_.source.snapshot_byte_length = static_cast<std::int64_t>(request_.frozen_raw_text.size());
  request_.source.snapshot_sha256 = core::sha256_hex_lower(request_.frozen_raw_text);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SAVE_AS_SOURCE_SNAPSHOT_INVALID");
  EXPECT_EQ(row().stage, S::pre_d1_claimed);
  EXPECT_FALSE(std::filesystem::exists(target_path_));
}

TEST_F(SaveAsD1, AnotherWindowsCallBlocksTheOperationAndLeavesTheGuard) {
  prepare();
  auto r = run("other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SAVE_AS_GUARD_STALE");
  // A stale guard is recorded in the row and blocks the operation, although nothing was written to
  // disk.
  EXPECT_EQ(format_save_as_composite_state(row()), "reconciliation_blocked/blocked/not_started/blocked@2");
  EXPECT_EQ(row().blocking_code, SaveAsFailureCode::guard_stale);
  // The guard belongs to the main window, so another window's failed call must not release it.
  EXPECT_TRUE(guard_held());
  EXPECT_FALSE(std::filesystem::exists(target_path_));
}

// Faults at each step of the effect: the row, the guard and the disk as the failure table says.
TEST_F(SaveAsD1, FaultsAtEachStep) {
  // What must be at the target path afterwards: nothing, someone else's file, the first part of
  // the text, or the full text.
  enum class Disk { none, other_file, prefix, whole };
  struct Case {
    const char* name;
    // Receives both doubles, but use_hooks decides which one is installed, so a case must arm the
    // one it selects.
    std::function<void(platform::FaultInjectingFs&, HookFs&)> arm;
    bool use_hooks;
    const char* code;
    S stage;
    bool guard_kept;
    Disk disk;
  };
  // Large enough that a few capped writes cannot finish it.
  const std::string text(300'000, 'q');
  // The cases follow one rule. A fault up to the create blocks the operation and releases the
  // guard; a fault after it leaves the commit unknown and keeps the guard, because our file may be
  // on disk.
  const Case cases[] = {
      {"create ENOENT", [](auto& f, auto&) { f.inject(platform::FsOp::open, ENOENT, "new.md"); }, false,
       "SAVE_AS_PARENT_MISSING", S::reconciliation_blocked, false, Disk::none},
      {"create EACCES", [](auto& f, auto&) { f.inject(platform::FsOp::open, EACCES, "new.md"); }, false,
       "SAVE_AS_PERMISSION_DENIED", S::reconciliation_blocked, false, Disk::none},
      {"create EEXIST", [](auto& f, auto&) { f.inject(platform::FsOp::open, EEXIST, "new.md"); }, false,
       "SAVE_AS_TARGET_ALREADY_EXISTS", S::reconciliation_blocked, false, Disk::none},
      {"create EROFS", [](auto& f, auto&) { f.inject(platform::FsOp::open, EROFS, "new.md"); }, false,
       "SAVE_AS_PATH_INVALID", S::reconciliation_blocked, false, Disk::none},
      {"write ENOSPC", [](auto& f, auto&) { f.inject(platform::FsOp::write, ENOSPC, "new.md"); }, false,
       "SAVE_AS_D1_WRITE_FAILED", S::d1_commit_unknown, true, Disk::prefix},
      {"short writes then ENOSPC",
       [](auto&, HookFs& h) {
         h.max_write = 4096;
         // Three writes of at most 4096 bytes put down no more than 12,288 of the 300,000 bytes
         // before the fourth fails.
         h.writes_before_enospc = 3;
       },
       true, "SAVE_AS_D1_WRITE_FAILED", S::d1_commit_unknown, true, Disk::prefix},
      {"fsync EIO", [](auto& f, auto&) { f.inject(platform::FsOp::fsync, EIO, "new.md"); }, false,
       "SAVE_AS_D1_SYNC_FAILED", S::d1_commit_unknown, true, Disk::whole},
      {"read-back other bytes", [](auto&, HookFs& h) { h.corrupt_reads = true; }, true,
       "SAVE_AS_D1_READBACK_MISMATCH", S::d1_commit_unknown, true, Disk::whole},
      {"a file appears before the create",
       [this](auto&, HookFs& h) {
         // The file is written with a plain stream, outside the hooked calls, just before the
         // create. The create must then fail and leave "theirs" untouched.
         h.before_openat = [this](const std::string&) { std::ofstream(target_path_) << "theirs"; };
       },
       true, "SAVE_AS_TARGET_ALREADY_EXISTS", S::reconciliation_blocked, false, Disk::other_file},
      {"the parent is replaced before the create",
       [this](auto&, HookFs& h) {
         // The done flag makes the swap happen once, at the first directory open whose path
         // contains "target"; without it a later open would rename again.
         h.before_open = [this, done = false](const std::string& path, int flags) mutable {
           if (done || !(flags & O_DIRECTORY) || path.find("target") == std::string::npos) return;
           done = true;
           // The path stays the same but now leads to a new directory, so only the parent's
           // physical identity reveals the swap.
           std::filesystem::rename(folder_, dir_ / "moved");
           std::filesystem::create_directories(folder_);
         };
       },
       true, "SAVE_AS_TARGET_CANDIDATE_INVALID", S::reconciliation_blocked, false, Disk::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM manuscript_save_as_operations");
    // Both folders go before prepare(), which observes the parent afresh; a leftover "moved" would
    // also get in the way of the next rename.
    std::filesystem::remove_all(dir_ / "target");
    std::filesystem::remove_all(dir_ / "moved");
    authority_ = authorities::new_save_as_target_guard_authority("proc-1");
    prepare(text);
    platform::FaultInjectingFs faults;
    HookFs hooks;
    c.arm(faults, hooks);
    std::expected<SaveAsD1Result, std::string> r;
    {
      // The inner block limits the double to run(), so the checks below do not work under the
      // armed faults.
      platform::ScopedFs scoped(c.use_hooks ? static_cast<platform::Fs&>(hooks) : faults);
      r = run();
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.code);
    auto stored = row();
    EXPECT_EQ(stored.stage, c.stage);
    if (c.stage == S::reconciliation_blocked) {
      // A blocked row stores the same code that the caller received.
      EXPECT_EQ(text_of(*stored.blocking_code), c.code);
    }
    if (c.stage == S::d1_commit_unknown) {
      // Here the two differ: the caller learns the step that failed, while the row records only
      // that the effect on disk is unknown.
      EXPECT_EQ(stored.blocking_code, SaveAsFailureCode::physical_effect_unknown);
    }
    EXPECT_EQ(guard_held(), c.guard_kept);
    switch (c.disk) {
      case Disk::none: EXPECT_FALSE(std::filesystem::exists(target_path_)); break;
      case Disk::other_file: EXPECT_EQ(file_text(target_path_), "theirs"); break;
      case Disk::prefix: {
        auto on_disk = file_text(target_path_);
        // Strictly shorter, because a complete file would mean that the write fault never took
        // effect.
        EXPECT_LT(on_disk.size(), text.size());
        EXPECT_EQ(on_disk, text.substr(0, on_disk.size()));
        break;
      }
      case Disk::whole: EXPECT_EQ(file_text(target_path_), text); break;
    }
    if (std::filesystem::exists(dir_ / "moved")) {
      // The folder that was moved away must not receive the file either, even if the phase had
      // opened it before the swap.
      EXPECT_TRUE(std::filesystem::is_empty(dir_ / "moved"));
    }
  }
}

}  // namespace

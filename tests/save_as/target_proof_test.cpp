// The bounded read of a save-as target against its proof: every way the file can differ, fail
// or misbehave is a finding, the read never follows a link, never blocks and never reads past
// one byte beyond the proof.
#include "save_as/d2_fixture.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "core/sha256.h"
#include "db/save_as/commit/target_proof.h"
#include "platform/linux/fs.h"

namespace d2_test {
namespace {

namespace sa = db::save_as;

// A file that grows while it is read (the first read appends to it), read in short pieces;
// counts the bytes handed out.
class GrowingFs final : public platform::Fs {
 public:
  explicit GrowingFs(std::string path) : path_(std::move(path)) {}
  std::expected<std::size_t, int> read(int fd, void* buffer, std::size_t size) override {
    if (!grown_) {
      std::ofstream(path_, std::ios::app) << std::string(4096, 'g');
      grown_ = true;
    }
    auto n = platform::Fs::read(fd, buffer, std::min<std::size_t>(size, 7));
    if (n) handed_out += *n;
    return n;
  }
  std::size_t handed_out = 0;

 private:
  std::string path_;
  bool grown_ = false;
};

class TargetProofTest : public D2Test {
 protected:
  std::optional<std::string_view> check(const std::string& id) {
    return sa::check_target_bytes(target_path(id), static_cast<std::int64_t>(text_body.size()),
                                  core::sha256_hex_lower(text_body));
  }
};

TEST_F(TargetProofTest, FilesOnDisk) {
  struct Case {
    std::string name;
    std::function<void(TargetProofTest&)> arrange;
    std::optional<std::string_view> finding;
  };
  const std::vector<Case> cases = {
      {"exact bytes", [](TargetProofTest& t) { t.write_target("f"); }, std::nullopt},
      {"missing", [](TargetProofTest&) {}, sa::d2_target_missing},
      {"same length, other bytes", [](TargetProofTest& t) { t.write_target("f", std::string(text_body.size(), 'x')); },
       sa::d2_proof_mismatch},
      {"shorter", [](TargetProofTest& t) { t.write_target("f", text_body.substr(1)); }, sa::d2_proof_mismatch},
      {"much longer", [](TargetProofTest& t) { t.write_target("f", text_body + std::string(1 << 20, 'y')); },
       sa::d2_proof_mismatch},
      {"symbolic link to exact bytes",
       [](TargetProofTest& t) {
         t.write_target("real");
         std::filesystem::create_symlink(t.target_path("real"), t.target_path("f"));
       },
       sa::d2_proof_mismatch},
      {"FIFO", [](TargetProofTest& t) { ASSERT_EQ(::mkfifo(t.target_path("f").c_str(), 0600), 0); },
       sa::d2_proof_mismatch},
      {"folder", [](TargetProofTest& t) { std::filesystem::create_directory(t.target_path("f")); },
       sa::d2_proof_mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(files_);
    std::filesystem::create_directories(files_);
    c.arrange(*this);
    EXPECT_EQ(check("f"), c.finding);
  }
  // A missing folder on the way, or a file where a folder should be, is a missing target.
  EXPECT_EQ(sa::check_target_bytes((files_ / "no-dir" / "f.md").string(), 1, "x"), sa::d2_target_missing);
  write_target("plain");
  EXPECT_EQ(sa::check_target_bytes(target_path("plain") + "/f.md", 1, "x"), sa::d2_target_missing);
}

TEST_F(TargetProofTest, InjectedFaults) {
  write_target("f");
  struct Case {
    platform::FsOp op;
    int error;
    std::string_view finding;
  };
  for (const Case& c : {Case{platform::FsOp::open, EACCES, sa::d2_proof_mismatch},
                        Case{platform::FsOp::open, ENOTDIR, sa::d2_target_missing},
                        Case{platform::FsOp::open, ELOOP, sa::d2_proof_mismatch},
                        Case{platform::FsOp::fstat, EIO, sa::d2_proof_mismatch},
                        Case{platform::FsOp::read, EIO, sa::d2_proof_mismatch}}) {
    SCOPED_TRACE(c.error);
    platform::FaultInjectingFs faults;
    faults.inject(c.op, c.error, "f.md");
    platform::ScopedFs scoped(faults);
    EXPECT_EQ(check("f"), c.finding);
  }
  platform::FaultInjectingFs interrupted;
  interrupted.inject(platform::FsOp::read, EINTR, "f.md", 0, 2);
  platform::ScopedFs scoped(interrupted);
  EXPECT_EQ(check("f"), std::nullopt);
}

TEST_F(TargetProofTest, AFileGrowingDuringTheReadIsReadOnlyToTheBound) {
  write_target("f");
  GrowingFs growing(target_path("f"));
  platform::ScopedFs scoped(growing);
  EXPECT_EQ(check("f"), sa::d2_proof_mismatch);
  EXPECT_EQ(growing.handed_out, text_body.size() + 1);
}

}  // namespace
}  // namespace d2_test

// The formal switch's read and its idempotent span write.
#include "manuscripts/switch_io.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "core/sha256.h"
#include "manuscripts/explicit_manuscript.h"
#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"
#include "support.h"

namespace {

using namespace manuscripts;

// Tests start from the 13 bytes "head[old]tail" and a request that replaces "[old]". path_ is
// built from dir_, so dir_ has to be declared first.
class SwitchIo : public ::testing::Test {
 protected:
  SwitchIo() { mtest::write_file(path_, "head[old]tail"); }
  ManuscriptSettlementWriteRequest request(std::string replacement = "[new]") {
    ManuscriptSettlementWriteRequest q;
    q.file_path = path_;
    q.expected_path_identity = path_;
    q.expected_file_name = "m.md";
    // Revision and digest come from a real read of the file as it is now, so call request() before
    // a test changes the file or injects a fault.
    auto read = read_explicit_manuscript_for_switch(path_, path_, "m.md", std::nullopt, std::nullopt);
    EXPECT_TRUE(read);
    q.expected_revision = read->revision;
    q.expected_pre_image_sha256 = read->sha256;
    // The span is counted in bytes and its end is exclusive: "head" takes 0 to 3 and "[old]" takes
    // 4 to 8, hence 4 and 9.
    q.span_start = 4;
    q.span_end = 9;
    q.expected_span_sha256 = core::sha256("[old]");
    q.replacement = replacement;
    // Covers the whole file after the replacement, not just the span.
    q.expected_post_image_sha256 = core::sha256("head" + replacement + "tail");
    return q;
  }
  mtest::TempDir dir_;
  std::string path_ = dir_.str("m.md");
};

TEST_F(SwitchIo, ReadLabelsTheEncodingAndChecksIdentity) {
  mtest::write_file(path_, "\xEF\xBB\xBFx");
  auto r = read_explicit_manuscript_for_switch(path_, path_, "m.md", std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->encoding, "utf-8-bom");
  // The digest is taken over the raw bytes, byte order mark included.
  EXPECT_EQ(r->sha256, core::sha256("\xEF\xBB\xBFx"));
  // Both readers must give the same revision for the same bytes, so that one obtained from either
  // can be compared with the other.
  EXPECT_EQ(r->revision, explicit_read_snapshot({path_, path_, "m.md", std::nullopt, std::nullopt}).revision);
  // The file name is compared with its case, and a blank identity is a mismatch too, not a way to
  // skip the check.
  EXPECT_EQ(read_explicit_manuscript_for_switch(path_, path_, "M.md", std::nullopt, std::nullopt).error(),
            "MANUSCRIPT_FILE_PATH_MISMATCH");
  EXPECT_EQ(read_explicit_manuscript_for_switch(path_, " ", "m.md", std::nullopt, std::nullopt).error(),
            "MANUSCRIPT_FILE_PATH_MISMATCH");
  // 0xFF never occurs in valid UTF-8, so the mark at the start doesn't rescue the content.
  mtest::write_file(path_, "\xEF\xBB\xBF\xFF");
  EXPECT_EQ(read_explicit_manuscript_for_switch(path_, path_, "m.md", std::nullopt, std::nullopt).error(),
            "MANUSCRIPT_ENCODING_INVALID");
}

TEST_F(SwitchIo, AppliesOnceThenRecognisesTheAfterState) {
  auto q = request();
  auto first = write_explicit_manuscript_for_switch(q);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->settlement_class, ManuscriptSettlementClass::Applied);
  EXPECT_TRUE(first->written);
  EXPECT_EQ(mtest::read_file(path_), "head[new]tail");
  // The request still carries the revision and pre-image digest from before the first write. The
  // repeat must therefore recognise the finished result instead of reporting those as mismatches.
  auto second = write_explicit_manuscript_for_switch(q);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->settlement_class, ManuscriptSettlementClass::AlreadyApplied);
  EXPECT_FALSE(second->written);
  EXPECT_EQ(second->sha256, first->sha256);
}

// A switch killed between its exchange and the removal of the temporary name leaves the old bytes
// there; its retry finds the span applied, writes nothing, and still removes that file.
TEST_F(SwitchIo, ARetryThatFindsTheSpanAppliedRemovesTheKilledWritersTemporaryFile) {
  auto q = request();
  // Yields a process id that belongs to no running process. The child exits at once, and waitpid
  // reaps it, since an unreaped child would still occupy the id.
  pid_t dead = ::fork();
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  // Written after request() took its digests, so the file holds the after state while the request
  // describes the state before.
  mtest::write_file(path_, "head[new]tail");
  // The dead writer's id is part of the name.
  const std::string left = dir_.str(".m.md.vorlix-atomic-" + std::to_string(dead) + "-1797318390290780308-0.tmp");
  mtest::write_file(left, "head[old]tail");
  auto retry = write_explicit_manuscript_for_switch(q);
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(retry->settlement_class, ManuscriptSettlementClass::AlreadyApplied);
  EXPECT_FALSE(std::filesystem::exists(left));
}

// Mismatches come back as a successful reply with a class and written == false; they aren't
// errors. Each case spoils one part of a valid request, and the file must keep its bytes.
TEST_F(SwitchIo, MismatchesWriteNothing) {
  struct Case {
    const char* label;
    std::function<void(ManuscriptSettlementWriteRequest&)> change;
    ManuscriptSettlementClass cls;
  };
  // The file has 13 bytes, so a span end of 14 reaches past it.
  for (const Case& c : std::vector<Case>{
           {"revision with a trailing blank", [](auto& q) { q.expected_revision += " "; },
            ManuscriptSettlementClass::PreconditionMismatch},
           {"span past the end", [](auto& q) { q.span_end = 14; }, ManuscriptSettlementClass::SpanMismatch},
           {"span digest", [](auto& q) { q.expected_span_sha256 = core::sha256("x"); }, ManuscriptSettlementClass::SpanMismatch},
           {"post-image digest", [](auto& q) { q.expected_post_image_sha256 = core::sha256("x"); },
            ManuscriptSettlementClass::SpanMismatch},
           {"split character", [](auto& q) {
              // Two bytes of a three-byte UTF-8 character. The post-image digest is adjusted to
              // match, so only the broken encoding is left to refuse the write.
              q.replacement = "\xE4\xB8";
              q.expected_post_image_sha256 = core::sha256("head\xE4\xB8tail");
            }, ManuscriptSettlementClass::SpanMismatch}}) {
    SCOPED_TRACE(c.label);
    // Built afresh for each case, so one change can't carry over into the next.
    auto q = request();
    c.change(q);
    auto r = write_explicit_manuscript_for_switch(q);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->settlement_class, c.cls);
    EXPECT_FALSE(r->written);
    EXPECT_EQ(mtest::read_file(path_), "head[old]tail");
  }
  // A blank revision is an error, unlike the wrong but non-blank one above, which is classed as a
  // precondition mismatch.
  auto blank = request();
  blank.expected_revision = "  ";
  EXPECT_EQ(write_explicit_manuscript_for_switch(blank).error(), "MANUSCRIPT_REVISION_CONFLICT");
}

// The file was replaced before its folder sync failed: the re-read, not the write's code, answers.
TEST_F(SwitchIo, AFolderSyncFailureAfterTheReplaceIsSettledByTheReread) {
  auto q = request();
  platform::FaultInjectingFs faulty;
  faulty.inject(platform::FsOp::fsync, EIO, dir_.str(), 1);  // the temporary file passes; the folder sync fails
  // Declared after faulty so that it is destroyed first and the injecting object outlives its use.
  // The request was built earlier, outside the fault.
  platform::ScopedFs scoped(faulty);
  auto r = write_explicit_manuscript_for_switch(q);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->settlement_class, ManuscriptSettlementClass::Applied);
  EXPECT_TRUE(r->written);
  EXPECT_EQ(r->sha256, core::sha256("head[new]tail"));
}

TEST_F(SwitchIo, SettledBytesAboveTheLimitAreRefusedBeforeWriting) {
  // The replacement alone just fits the limit; "head" and "tail" add 8 bytes, so the settled file
  // would have 1048584. The limit applies to the whole result, not to the replacement.
  std::string big(1048576, 'x');
  auto q = request(big);
  EXPECT_EQ(write_explicit_manuscript_for_switch(q).error(), "MANUSCRIPT_FILE_TOO_LARGE");
  EXPECT_EQ(mtest::read_file(path_), "head[old]tail");
}

}  // namespace

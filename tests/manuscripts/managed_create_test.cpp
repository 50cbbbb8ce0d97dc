// Candidate manuscripts and managed copies: name contracts, placement, and never overwriting.
#include "manuscripts/managed_create.h"

#include <cerrno>

#include "manuscripts/commands.h"
#include "platform/linux/fs.h"
#include "support.h"

namespace {

using nlohmann::json;
using mtest::invoke;
using mtest::ok;

// The hash is cut to the requested number of digits, so for "abc" the 8-digit form is the start of
// the 16-digit one. Candidate names below carry the 8-digit cut, and managed copies carry 12
// digits, 1a47e90bdf63, so a change to the hash breaks the file names in the other tests too.
TEST(CandidateNaming, ShortHashesAndTimes) {
  EXPECT_EQ(*manuscripts::request_id_short_hash("abc", 16), "1a47e90bdf63f96f");
  EXPECT_EQ(*manuscripts::request_id_short_hash("abc", 8), "1a47e90b");
  // An empty id, one of 257 characters, one with a blank and one with a slash are refused before
  // hashing. They share a single code.
  for (std::string bad : {std::string(), std::string(257, 'a'), std::string("a b"), std::string("a/b")})
    EXPECT_EQ(manuscripts::request_id_short_hash(bad, 8).error(), "CANDIDATE_REQUEST_ID_INVALID") << bad;
  struct Case {
    const char* text;
    bool valid;
  };
  // February 29 passes in 2024 and 2000 but not in 2025, nor in 1900, which divides by 100 but not
  // by 400. Nine fraction digits pass and ten do not. The letters T and Z must be upper case, an
  // offset is required, hour 24 is refused, and offsets may reach 23:59 but not 24:00.
  for (const Case& c : {Case{"2025-03-04T09:15:00Z", true}, Case{"2024-02-29T10:00:00.123456789+08:00", true},
                        Case{"2025-02-29T10:00:00Z", false}, Case{"2025-01-01T24:00:00Z", false},
                        Case{"2025-01-01t10:00:00z", false}, Case{"2025-01-01T10:00:00.1234567890Z", false},
                        Case{"2025-01-01T10:00:00", false}, Case{"1900-02-29T00:00:00Z", false},
                        Case{"2000-02-29T00:00:00-23:59", true}, Case{"2025-01-01T10:00:00+24:00", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(manuscripts::is_valid_occurred_at(c.text), c.valid);
  }
}

class ManagedCreate : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before root_ and shell_ take their
  // paths from it; moving dir_ below them would break this. The shell's data folder lies beside
  // the managed root, not inside it.
  ManagedCreate() : shell_(dir_.path() / "data") {
    std::filesystem::create_directories(root_ / "ws");
    // A plain file inside the root, used later as a workspace path that exists but is not a
    // directory.
    mtest::write_file(root_ / "file", "");
  }
  // Starts from a request that succeeds and replaces only the keys a test names. The expected file
  // name is derived from the other fields: owner review, source user, 09:15:00 written as 091500,
  // and the 8-digit hash of "abc". A test that changes one of those must also change the name if
  // it wants success.
  nlohmann::ordered_json candidate(json overrides = json::object()) {
    json args = {{"configuredRoot", root_.string()},
                 {"workspaceDirectory", (root_ / "ws").string()},
                 {"layout", "workspaceRoot"},
                 {"ownerType", "review"},
                 {"manuscriptChannel", "primary"},
                 {"source", "user"},
                 {"occurredAt", "2025-03-04T09:15:00Z"},
                 {"requestId", "abc"},
                 {"expectedFileName", "review_user_2025-03-04_091500_1a47e90b.md"},
                 {"content", "# review\n"}};
    // update() throws when given a JSON null, which is what an empty {} becomes as a json
    // argument, so null counts as no overrides.
    if (!overrides.is_null()) args.update(overrides);
    return ok(invoke(shell_, manuscripts::create_managed_candidate_markdown, args));
  }
  mtest::TempDir dir_;
  std::filesystem::path root_ = dir_.path() / "root";
  mtest::TestShell shell_;
};

// The same request sent twice must be harmless: equal bytes under the same name are reported as
// reused, while different bytes are a conflict and leave the file as it was.
TEST_F(ManagedCreate, CandidateIsCreatedThenSkippedThenRefusedWithOtherBytes) {
  auto first = candidate();
  std::string path = (root_ / "ws/review_user_2025-03-04_091500_1a47e90b.md").string();
  // Comparing the dumped text fixes the order of the keys as well as their values. "# review\n" is
  // 9 bytes, and createdDirectories is false because the fixture already made ws.
  EXPECT_EQ(first.dump(), nlohmann::ordered_json({{"status", "success"},
                                                  {"fileName", "review_user_2025-03-04_091500_1a47e90b.md"},
                                                  {"path", path},
                                                  {"createdDirectories", false},
                                                  {"createdFile", true},
                                                  {"reusedFile", false},
                                                  {"bytesWritten", 9},
                                                  {"encoding", "utf-8"},
                                                  {"retryable", false},
                                                  {"errorCode", nullptr},
                                                  {"errorMessage", nullptr}})
                              .dump());
  auto again = candidate();
  EXPECT_EQ(again["status"], "skipped");
  EXPECT_EQ(again["reusedFile"], true);
  // The size is reported for a reused file too, so a nonzero bytesWritten does not prove that this
  // call wrote anything; createdFile and reusedFile tell the two apart.
  EXPECT_EQ(again["bytesWritten"], 9);
  auto other = candidate({{"content", "other"}});
  EXPECT_EQ(other["errorCode"], "CANDIDATE_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(other["retryable"], false);
  EXPECT_EQ(mtest::read_file(path), "# review\n");
  // After one creation, one reuse and one refusal, the workspace must hold the candidate and
  // nothing else.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root_ / "ws")) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file stays behind";
}

// Each case spoils one field of a valid request, and the code shows which check answers first. An
// occurredAt of 2025-02-29 no longer fits the default file name either, yet the date's own code
// comes back, so the date is checked before the name.
TEST_F(ManagedCreate, CandidateRefusalsInStepOrder) {
  std::string ws = (root_ / "ws").string();
  struct Case {
    json overrides;
    const char* code;
    const char* message;
    bool retryable;
  };
  // Several rules share this message, so only the error code tells a caller which one was broken.
  const char* contract = "Candidate filename or layout contract is invalid.";
  // The root itself is no valid workspace, since a workspace must lie below it. Literature is
  // refused with the default channel primary, and finding with the default source user. The last
  // content is 1048577 bytes, one more than 1024 * 1024, and gets the general create failure
  // instead of a size code.
  for (const Case& c : {
           Case{{{"configuredRoot", "root"}}, "CANDIDATE_PATH_INVALID", "Candidate root and workspace must be absolute.", false},
           Case{{{"workspaceDirectory", root_.string()}}, "CANDIDATE_PATH_OUTSIDE_ROOT",
                "Candidate workspace must be a managed descendant of the configured root.", false},
           Case{{{"occurredAt", "2025-02-29T10:00:00Z"}}, "CANDIDATE_OCCURRED_AT_INVALID", "Candidate occurredAt is invalid.", false},
           Case{{{"layout", "workspace"}}, "CANDIDATE_LAYOUT_INVALID", contract, false},
           Case{{{"ownerType", "task"}}, "CANDIDATE_LAYOUT_INVALID", contract, false},
           Case{{{"ownerType", "literature"}}, "CANDIDATE_CHANNEL_UNSUPPORTED", contract, false},
           Case{{{"ownerType", "finding"}}, "CANDIDATE_SOURCE_INVALID", contract, false},
           Case{{{"requestId", "a b"}}, "CANDIDATE_REQUEST_ID_INVALID", contract, false},
           Case{{{"expectedFileName", "Review_user_2025-03-04_091500_1a47e90b.md"}}, "CANDIDATE_FILENAME_INVALID", contract, false},
           Case{{{"workspaceDirectory", ws + "/missing"}}, "CANDIDATE_PATH_OUTSIDE_ROOT",
                "Candidate workspace is not a safe managed directory.", false},
           Case{{{"workspaceDirectory", (root_ / "file").string()}}, "CANDIDATE_PATH_OUTSIDE_ROOT",
                "Candidate workspace is not a safe managed directory.", false},
           Case{{{"content", std::string(1048577, 'x')}}, "CANDIDATE_FILE_CREATE_FAILED",
                "Candidate Markdown could not be created without overwrite.", false},
       }) {
    // The trace is cut to 80 characters, or the oversized content would fill the log on a failure.
    SCOPED_TRACE(c.overrides.dump().substr(0, 80));
    auto r = candidate(c.overrides);
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r["errorMessage"], c.message);
    EXPECT_EQ(r["retryable"], c.retryable);
    EXPECT_EQ(r["bytesWritten"], 0);
  }
  // The name uses the clock time as written, 10:00:00 as 100000, without converting +08:00 to UTC
  // and without the fraction. For literature the name begins with the channel, its underscore
  // turned into a hyphen.
  auto literature = candidate({{"ownerType", "literature"}, {"manuscriptChannel", "dedicated_notes"}, {"source", "ai"},
                               {"occurredAt", "2024-02-29T10:00:00.123456789+08:00"},
                               {"expectedFileName", "dedicated-notes_ai_2024-02-29_100000_1a47e90b.md"}});
  EXPECT_EQ(literature["status"], "success");
}

// A copy's name holds the channel, the word imported and 12 hash digits of the source id, with no
// time in it. Importing the same source again therefore meets the same name and is skipped if the
// bytes agree.
TEST_F(ManagedCreate, WorkspaceCopyNamesFollowTheSource) {
  auto copy = [&](json overrides) {
    json args = {{"configuredRoot", root_.string()}, {"workspaceDirectory", (root_ / "ws").string()},
                 {"manuscriptChannel", "literature_outline"}, {"sourceFileRefId", "abc"},
                 {"expectedFileName", "literature-outline_imported_1a47e90bdf63.md"}, {"content", "outline"}};
    if (!overrides.is_null()) args.update(overrides);
    return ok(invoke(shell_, manuscripts::create_managed_workspace_markdown_copy, args));
  };
  EXPECT_EQ(copy({})["status"], "success");
  EXPECT_EQ(copy({})["status"], "skipped");
  struct Case {
    json overrides;
    const char* code;
    const char* message;
  };
  // The hyphenated channel is only the file name's spelling and is refused as an argument, and the
  // hash must be lower case. The last case needs the file made by the first copy above: its name
  // is taken by other bytes, and the conflict carries the candidate code with the managed-copy
  // message.
  for (const Case& c : {
           Case{{{"workspaceDirectory", root_.string()}}, "MANAGED_COPY_PATH_OUTSIDE_ROOT",
                "Managed-copy workspace is outside the configured root."},
           Case{{{"manuscriptChannel", "primary"}}, "MANAGED_COPY_CHANNEL_INVALID", "Managed-copy channel is invalid."},
           Case{{{"manuscriptChannel", "literature-outline"}}, "MANAGED_COPY_CHANNEL_INVALID", "Managed-copy channel is invalid."},
           Case{{{"sourceFileRefId", "a/b"}}, "MANAGED_COPY_SOURCE_INVALID", "Managed-copy source FileRef ID is invalid."},
           Case{{{"expectedFileName", "literature-outline_imported_1A47E90BDF63.md"}}, "MANAGED_COPY_FILENAME_INVALID",
                "Managed-copy filename does not match its source identity."},
           Case{{{"workspaceDirectory", (root_ / "ws/missing").string()}}, "MANAGED_COPY_PATH_OUTSIDE_ROOT",
                "Managed-copy workspace is not a safe managed directory."},
           Case{{{"content", "different"}}, "CANDIDATE_IDEMPOTENCY_CONFLICT",
                "Managed-copy Markdown could not be created without overwrite."},
       }) {
    SCOPED_TRACE(c.overrides.dump());
    auto r = copy(c.overrides);
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r["errorMessage"], c.message);
    EXPECT_EQ(r["retryable"], false);
  }
  EXPECT_EQ(mtest::read_file(root_ / "ws/literature-outline_imported_1a47e90bdf63.md"), "outline");
}

// Without RENAME_NOREPLACE (network and FUSE file systems) the file is linked, then its temporary
// name removed; when that removal fails the file has two names, which no reader accepts.
TEST_F(ManagedCreate, ALinkedFileWhoseTemporaryNameStaysIsACreateFailure) {
  std::string name = "review_user_2025-03-04_091500_1a47e90b.md";
  platform::FaultInjectingFs faulty;
  // ENOSYS makes the no-replace rename look unsupported, which forces the link and unlink path.
  faulty.inject(platform::FsOp::renameat2, ENOSYS);
  platform::ScopedFs scoped(faulty);
  auto linked = candidate();
  EXPECT_EQ(linked["status"], "success") << "the fallback alone still creates";
  // Without this the second attempt would find equal bytes and answer skipped, never reaching the
  // failing unlink.
  std::filesystem::remove(root_ / "ws" / name);

  // The rename fault is still in force, so this adds a second one. The name filter limits it to
  // temporary files.
  faulty.inject(platform::FsOp::unlink, EIO, ".vorlix-atomic-");
  auto stuck = candidate();
  EXPECT_EQ(stuck["status"], "error");
  EXPECT_EQ(stuck["errorCode"], "CANDIDATE_FILE_CREATE_FAILED");
  EXPECT_EQ(stuck["errorMessage"], "Candidate Markdown could not be created without overwrite.");
  // Oversized content gives this same code with retryable false, so callers must read the flag and
  // not infer it from the code.
  EXPECT_EQ(stuck["retryable"], true);
  EXPECT_EQ(mtest::read_file(root_ / "ws" / name), "# review\n") << "the target exists all the same";

  // Another file name is used, so the stuck candidate cannot interfere. The same fault is reported
  // as not retryable for a managed copy.
  auto copy = ok(invoke(shell_, manuscripts::create_managed_workspace_markdown_copy,
                        {{"configuredRoot", root_.string()}, {"workspaceDirectory", (root_ / "ws").string()},
                         {"manuscriptChannel", "dedicated_notes"}, {"sourceFileRefId", "abc"},
                         {"expectedFileName", "dedicated-notes_imported_1a47e90bdf63.md"}, {"content", "notes"}}));
  faulty.clear();
  EXPECT_EQ(copy["errorCode"], "CANDIDATE_FILE_CREATE_FAILED");
  EXPECT_EQ(copy["errorMessage"], "Managed-copy Markdown could not be created without overwrite.");
  EXPECT_EQ(copy["retryable"], false);
}

}  // namespace

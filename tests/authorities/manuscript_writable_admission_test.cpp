// Writable admission of manuscript files through the dispatcher, from several windows, against
// real files in a temporary folder.
#include <fstream>

#include "authority_harness.h"
#include "manuscripts/identity.h"
#include "manuscripts/manuscript_io.h"
#include "manuscripts/path_rules.h"

namespace {

using authority_test::Answer;
using nlohmann::json;
using nlohmann::ordered_json;

// Adds real files to the harness, because admission depends on what is on the disk and not only on
// the path text.
class AdmissionTest : public authority_test::AuthorityHarness {
 protected:
  // The temporary folder may be reached through a symbolic link. Resolving it first keeps the
  // paths in the targets equal to the canonical ones the authority reports.
  AdmissionTest() : folder_(std::filesystem::canonical(dir_) / "notes") { std::filesystem::create_directories(folder_); }

  // Writing to an existing name truncates that file and keeps its inode. The stream is a temporary
  // that closes at the end of its statement, so the content has been written out when the path is
  // returned.
  std::string write_file(const std::string& name, const std::string& content) {
    std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Puts a new physical file (a new inode) at the path, as an atomic save does.
  void replace_file(const std::string& name, const std::string& content) {
    // Both files exist until the rename, so they cannot share an inode. The temporary one lies in
    // the same folder, which keeps the rename within one file system.
    std::string temp = write_file(name + ".tmp", content);
    std::filesystem::rename(temp, folder_ / name);
  }
  // Builds the target as the page would send it. It does not need the file to exist, so it also
  // serves for the missing file case.
  json target(const std::string& name, const std::string& file_ref_id) {
    std::string path = (folder_ / name).string();
    return {{"fileRefId", file_ref_id},
            {"filePath", path},
            {"expectedPathIdentity", manuscripts::normalize_path_identity_key(path)},
            {"expectedFileName", name},
            {"locationMode", "external"},
            {"configuredRoot", nullptr}};
  }
  // Computes the revision text that a renewal expects. It covers the path identity, the physical
  // identity, the metadata and the bytes, so a replaced file gets another revision. The read is
  // limited to 1 MiB, ample for the short texts used here.
  std::string revision_of(const std::string& name) {
    std::string path = (folder_ / name).string();
    auto read = manuscripts::read_manuscript_bytes_with_physical_identity(path, 1 << 20);
    EXPECT_TRUE(read.has_value());
    return manuscripts::format_manuscript_physical_revision(manuscripts::normalize_path_identity_key(path),
                                                            read->physical_identity, read->metadata, read->bytes);
  }

  // The window is not part of the payload: the dispatcher message carries it, so the page does not
  // state its own label.
  Answer admit(const std::string& window, const std::string& request_id, const std::string& session, json t) {
    return call(window, "manuscript_writable_admit",
                {{"requestId", request_id}, {"logicalSessionKey", session}, {"target", std::move(t)}});
  }

  std::filesystem::path folder_;
};

// The members are listed in the order of the reply, because comparing two ordered_json objects
// takes their order into account.
ordered_json release_result(bool released, bool final_release, unsigned count) {
  return {{"released", released}, {"finalRelease", final_release}, {"referenceCount", count}};
}

// Covers the grant, its exact repetition, and the ways in which another request collides with it.
TEST_F(AdmissionTest, AdmitGrantsOneProofPerSessionAndRepeatsAreIdempotent) {
  write_file("a.md", "alpha");
  write_file("b.md", "beta");
  Answer first = admit("main", " req-1 ", "session-1", target("a.md", "ref-a"));
  std::string proof = proof_of(first);
  // 36 characters is the length of a hyphenated UUID, the form that process_id has as well.
  ASSERT_EQ(proof.size(), 36u);
  std::string path = (folder_ / "a.md").string();
  // The generation is the process id that the harness gave to the authority, and the count starts
  // at 1 for the admission itself.
  EXPECT_EQ(first.value, (ordered_json{{"proof", proof},
                                       {"generation", process_id},
                                       {"logicalSessionKey", "session-1"},
                                       {"fileRefId", "ref-a"},
                                       {"canonicalPathIdentity", manuscripts::normalize_path_identity_key(path)},
                                       {"referenceCount", 1},
                                       {"renewSequence", 0}}));
  // The same window and request (trimmed or not) gets the same admission, unchanged.
  EXPECT_EQ(admit("main", "req-1", "session-1", target("a.md", "ref-a")).value, first.value);

  struct Case {
    const char* label;
    std::string window, request_id, session;
    json target;
    const char* error;
  };
  // Each row changes one thing against the live admission of a.md. Reusing a request id with other
  // contents is an invalid request, while a new request meets a conflict over the file, the
  // fileRefId or the session. In the fifth row " ref-a " still conflicts, so the fileRefId is
  // compared after trimming.
  const Case cases[] = {
      {"repeat with another session", "main", "req-1", "session-2", target("a.md", "ref-a"),
       "MANUSCRIPT_ADMISSION_INVALID_REQUEST"},
      {"repeat naming another file", "main", "req-1", "session-1", target("b.md", "ref-b"),
       "MANUSCRIPT_ADMISSION_INVALID_REQUEST"},
      {"other window, same file", "w2", "req-9", "session-9", target("a.md", "ref-a"),
       "MANUSCRIPT_ADMISSION_TARGET_CONFLICT"},
      {"same window, new request", "main", "req-2", "session-2", target("a.md", "ref-a"),
       "MANUSCRIPT_ADMISSION_TARGET_CONFLICT"},
      {"same fileRefId, other file", "w2", "req-9", "session-9", target("b.md", " ref-a "),
       "MANUSCRIPT_ADMISSION_TARGET_CONFLICT"},
      {"session in use, other file", "w2", "req-9", "session-1", target("b.md", "ref-b"),
       "MANUSCRIPT_ADMISSION_LOGICAL_SESSION_CONFLICT"},
      {"missing file", "w2", "req-9", "session-9", target("missing.md", "ref-m"),
       "MANUSCRIPT_ADMISSION_TARGET_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // error_text() is empty for a success, so a request that is wrongly granted fails here too.
    EXPECT_EQ(admit(c.window, c.request_id, c.session, c.target).error_text(), c.error);
  }
  // The refused attempts above used the same window, request and session. This one succeeds, which
  // shows that a refusal reserves nothing.
  EXPECT_TRUE(admit("w2", "req-9", "session-9", target("b.md", "ref-b")).ok);
}

TEST_F(AdmissionTest, TheRepeatOfAReplacedFileIsAnInvalidRequest) {
  write_file("a.md", "alpha");
  proof_of(admit("main", "r", "s", target("a.md", "ref-a")));
  // The bytes are the same as before, but the inode is new. The repeat is matched against the
  // physical file, so equal content and an equal path are not enough.
  replace_file("a.md", "alpha");
  EXPECT_EQ(admit("main", "r", "s", target("a.md", "ref-a")).error_text(), "MANUSCRIPT_ADMISSION_INVALID_REQUEST");
}

TEST_F(AdmissionTest, TextsAreTrimmedBoundedAndChecked) {
  write_file("a.md", "alpha");
  // Starts from a valid target and changes only the mode, so a refusal can come from nothing else.
  auto with_mode = [&](const char* mode) {
    json t = target("a.md", "ref");
    t["locationMode"] = mode;
    return t;
  };
  struct Case {
    const char* label;
    std::string request_id, session;
    json target;
    bool accepted;
  };
  // The limit is 4096 bytes inclusive. The mode is neither trimmed nor matched without regard to
  // case, unlike the texts that may have spaces around them. The NUL row needs an explicit length,
  // since a plain literal would end at the NUL. The accepted row comes last because its admission
  // stays in place and holds a.md.
  const Case cases[] = {
      {"blank request", " \t", "s", target("a.md", "ref"), false},
      {"NUL in session", "r", std::string("s\0t", 3), target("a.md", "ref"), false},
      {"session of 4097 bytes", "r", std::string(4097, 'k'), target("a.md", "ref"), false},
      {"blank fileRefId", "r", "s", target("a.md", "  "), false},
      {"mode in capitals", "r", "s", with_mode("Managed"), false},
      {"mode with a space", "r", "s", with_mode(" managed"), false},
      {"session of exactly 4096 bytes", "r", std::string(4096, 'k'), target("a.md", "ref"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer a = admit("main", c.request_id, c.session, c.target);
    if (c.accepted) {
      EXPECT_TRUE(a.ok) << a.value.dump();
    } else {
      EXPECT_EQ(a.error_text(), "MANUSCRIPT_ADMISSION_INVALID_REQUEST");
    }
  }
  // Undecodable targets are the bridge's refusal.
  json no_path = target("a.md", "ref");
  // A missing field is found while the arguments are decoded, before the authority is asked, so
  // the error has the bridge's wording and no admission code.
  no_path.erase("filePath");
  EXPECT_EQ(admit("main", "r2", "s2", no_path).error_text(),
            "invalid args `target` for command `manuscript_writable_admit`: missing field `filePath`");
}

// Follows one proof through its life: the count goes from 1 to 2, back to 1 and to 0, and then the
// ended proof is used again.
TEST_F(AdmissionTest, ReferencesAreCountedAndEndedProofsRemembered) {
  write_file("a.md", "alpha");
  std::string proof = proof_of(admit("main", "r", "s", target("a.md", "ref-a")));
  // Knowing the proof is not enough: it works only from the window it was granted to.
  EXPECT_EQ(with_proof("w2", "manuscript_writable_retain", proof).error_text(), "MANUSCRIPT_ADMISSION_PROOF_NOT_OWNED");
  EXPECT_EQ(with_proof("w2", "manuscript_writable_release", proof).error_text(), "MANUSCRIPT_ADMISSION_PROOF_NOT_OWNED");
  // Proofs are compared exactly. The leading space makes this one unknown, so the answer is stale,
  // not that it belongs to another window.
  EXPECT_EQ(with_proof("main", "manuscript_writable_retain", " " + proof).error_text(),
            "MANUSCRIPT_ADMISSION_PROOF_STALE");
  Answer retained = with_proof("main", "manuscript_writable_retain", proof);
  EXPECT_EQ(retained.value["referenceCount"], 2);

  // The first release only undoes the retain, so the admission lives on with a count of 1.
  EXPECT_EQ(with_proof("main", "manuscript_writable_release", proof).value, release_result(true, false, 1));
  // This one gives up the reference of the admission itself, and the count of 0 ends it.
  EXPECT_EQ(with_proof("main", "manuscript_writable_release", proof).value, release_result(true, true, 0));
  // Releasing an ended proof again is not an error. It reports that nothing was released now, but
  // that the final release has taken place, so a page may safely repeat the command.
  EXPECT_EQ(with_proof("main", "manuscript_writable_release", proof).value, release_result(false, true, 0));
  // The owner is remembered along with the ended proof, so another window is still told that it is
  // not the owner.
  EXPECT_EQ(with_proof("w2", "manuscript_writable_release", proof).error_text(), "MANUSCRIPT_ADMISSION_PROOF_NOT_OWNED");
  // A retain cannot bring an ended admission back to life.
  EXPECT_EQ(with_proof("main", "manuscript_writable_retain", proof).error_text(), "MANUSCRIPT_ADMISSION_PROOF_STALE");

  // Its request ended with it: the same request is a new admission with a new proof.
  std::string again = proof_of(admit("main", "r", "s", target("a.md", "ref-a")));
  EXPECT_NE(again, proof);
}

// An admission is bound to one physical file. After a save that replaces the file, only a renewal
// naming the current revision can move the admission to the new one.
TEST_F(AdmissionTest, ValidationAndRenewalFollowThePhysicalFile) {
  write_file("a.md", "alpha");
  std::string proof = proof_of(admit("main", "r", "s", target("a.md", "ref-a")));
  // Taken before the file is replaced, to serve below as a well-formed revision that is out of
  // date.
  std::string old_revision = revision_of("a.md");
  json t = target("a.md", "ref-a");
  const json renew_args = {{"target", t}};

  Answer valid = with_proof("main", "manuscript_writable_validate", proof, {{"target", t}});
  EXPECT_EQ(valid.value, (ordered_json{{"valid", true}, {"generation", process_id}, {"referenceCount", 1},
                                       {"renewSequence", 0}}));
  // While the file is unchanged, a renewal needs no revision. It raises the sequence from 0 to 1.
  EXPECT_EQ(with_proof("main", "manuscript_writable_renew", proof, renew_args).value["renewSequence"], 1);
  EXPECT_EQ(with_proof("w2", "manuscript_writable_validate", proof, {{"target", t}}).error_text(),
            "MANUSCRIPT_ADMISSION_PROOF_NOT_OWNED");
  // The file is the same and only the fileRefId differs, which already counts as another target.
  EXPECT_EQ(with_proof("main", "manuscript_writable_validate", proof, {{"target", target("a.md", "ref-other")}})
                .error_text(),
            "MANUSCRIPT_ADMISSION_TARGET_CHANGED");

  // Gives the path a new inode and new content, while the target t stays the same text.
  replace_file("a.md", "alpha, saved again");
  EXPECT_EQ(with_proof("main", "manuscript_writable_validate", proof, {{"target", t}}).error_text(),
            "MANUSCRIPT_ADMISSION_TARGET_CHANGED");
  // Without a revision the caller has not shown that it knows of the new file, so the renewal is
  // refused.
  EXPECT_EQ(with_proof("main", "manuscript_writable_renew", proof, renew_args).error_text(),
            "MANUSCRIPT_ADMISSION_TARGET_CHANGED");
  // The old revision describes the replaced file and no longer matches what is on the disk.
  EXPECT_EQ(with_proof("main", "manuscript_writable_renew", proof, {{"target", t}, {"expectedRevision", old_revision}})
                .error_text(),
            "MANUSCRIPT_ADMISSION_TARGET_CHANGED");
  // A text that is not a revision at all is an invalid request, unlike the outdated but
  // well-formed one above.
  EXPECT_EQ(with_proof("main", "manuscript_writable_renew", proof, {{"target", t}, {"expectedRevision", "rev-1"}})
                .error_text(),
            "MANUSCRIPT_ADMISSION_INVALID_REQUEST");

  // The revision is trimmed before it is compared. The sequence in the reply is 2, following the 1
  // from the earlier renewal, so the three refused renewals in between did not advance it.
  Answer renewed = with_proof("main", "manuscript_writable_renew", proof,
                              {{"target", t}, {"expectedRevision", " " + revision_of("a.md") + " "}});
  EXPECT_EQ(renewed.value, (ordered_json{{"valid", true}, {"generation", process_id}, {"referenceCount", 1},
                                         {"renewSequence", 2}}));
  // The admission now follows the new file, so the same target that failed validation after the
  // replacement passes again.
  EXPECT_TRUE(with_proof("main", "manuscript_writable_validate", proof, {{"target", t}}).ok);
}

// Window main owns the path a.md, but the inode behind it belongs to the admission of w2.
// Conflicts are therefore found by physical file as well as by path.
TEST_F(AdmissionTest, ARenewCannotMoveOntoAFileAnotherAdmissionHolds) {
  write_file("a.md", "alpha");
  write_file("b.md", "beta");
  std::string proof_a = proof_of(admit("main", "r1", "s1", target("a.md", "ref-a")));
  proof_of(admit("w2", "r2", "s2", target("b.md", "ref-b")));
  // b.md's file is moved to a.md: a.md now names the physical file that w2 admitted.
  std::filesystem::rename(folder_ / "b.md", folder_ / "a.md");
  // The revision is read after the move and is current, so the refusal comes from the conflict and
  // not from an outdated revision.
  EXPECT_EQ(with_proof("main", "manuscript_writable_renew", proof_a,
                       {{"target", target("a.md", "ref-a")}, {"expectedRevision", revision_of("a.md")}})
                .error_text(),
            "MANUSCRIPT_ADMISSION_TARGET_CONFLICT");
}

TEST_F(AdmissionTest, ClosingAWindowEndsAllItsAdmissions) {
  write_file("a.md", "alpha");
  write_file("b.md", "beta");
  write_file("c.md", "gamma");
  std::string a = proof_of(admit("w2", "r1", "s1", target("a.md", "ref-a")));
  std::string b = proof_of(admit("w2", "r2", "s2", target("b.md", "ref-b")));
  std::string c = proof_of(admit("main", "r3", "s3", target("c.md", "ref-c")));
  // Raises the count of a to 4, to show that closing the window ends an admission whatever its
  // count is.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(with_proof("w2", "manuscript_writable_retain", a).ok);

  // A window without admissions gets a count of 0, not an error, and the admissions of other
  // windows are left alone.
  EXPECT_EQ(call("w3", "manuscript_writable_detach_window").value, (ordered_json{{"releasedCount", 0}}));
  // Goes through the shell's control line for a closed window, not through the detach command, so
  // it tests that the shell tells the authority.
  destroy_window("w2");

  // The proofs are stale even for the label that owned them, so a new window with the same label
  // cannot take them up.
  EXPECT_EQ(with_proof("w2", "manuscript_writable_retain", a).error_text(), "MANUSCRIPT_ADMISSION_PROOF_STALE");
  EXPECT_EQ(with_proof("w2", "manuscript_writable_retain", b).error_text(), "MANUSCRIPT_ADMISSION_PROOF_STALE");
  // The same request ids, sessions and files are granted to another window, so closing w2 has
  // freed them all.
  EXPECT_TRUE(admit("w4", "r1", "s1", target("a.md", "ref-a")).ok);
  EXPECT_TRUE(admit("w4", "r2", "s2", target("b.md", "ref-b")).ok);
  // The admission of main is untouched by the closing of w2.
  EXPECT_TRUE(with_proof("main", "manuscript_writable_retain", c).ok);
  // The detach command ends the caller's own admissions and reports how many.
  EXPECT_EQ(call("w4", "manuscript_writable_detach_window").value, (ordered_json{{"releasedCount", 2}}));
}

TEST_F(AdmissionTest, ABrokenAuthorityAnswersInternalFailure) {
  write_file("a.md", "alpha");
  // The proof has to be obtained first, since no admission is granted once the lock is broken.
  std::string proof = proof_of(admit("main", "r", "s", target("a.md", "ref-a")));
  // Breaks the instance held in the shell's state, the same one the commands reach through the
  // dispatcher.
  shell_.state().get<authorities::ManuscriptWritableAdmissionAuthority>()->break_lock_for_testing();
  const std::string failure = "MANUSCRIPT_ADMISSION_INTERNAL_FAILURE";
  // a.md is already admitted to main, so a working authority would answer with a conflict. The
  // broken lock is reported before any such check.
  EXPECT_EQ(admit("w2", "r", "s2", target("a.md", "ref-b")).error_text(), failure);
  EXPECT_EQ(with_proof("main", "manuscript_writable_retain", proof).error_text(), failure);
  EXPECT_EQ(with_proof("main", "manuscript_writable_release", proof).error_text(), failure);
  EXPECT_EQ(with_proof("main", "manuscript_writable_validate", proof, {{"target", target("a.md", "ref-a")}}).error_text(),
            failure);
  // Detaching reports its result as a count and not as an error, so here it answers 0 although
  // main was granted an admission above.
  EXPECT_EQ(call("main", "manuscript_writable_detach_window").value, (ordered_json{{"releasedCount", 0}}));
}

}  // namespace

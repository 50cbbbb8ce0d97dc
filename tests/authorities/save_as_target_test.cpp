// Save-as target candidates, the observation of a proposed path, and the target guard through
// the dispatcher, from several windows.
#include <fstream>

#include "authority_harness.h"
#include "core/sha256.h"

namespace {

using authority_test::Answer;
using namespace authorities;
using nlohmann::json;
using nlohmann::ordered_json;

// Both strings are 64 lower-case hex digits, the form the candidate rules accept for a parent
// hash. Having two lets a test change the folder's physical identity while its path keys stay the
// same, and the other way round.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');

// Only the four identity fields are parameters. The display path, normalised path and mode stay
// fixed, so a candidate built with another key still shows /notes/Draft.md. The braces fill the
// struct in declaration order, which the array form in a later test follows too.
SaveAsTargetCandidate candidate(std::string key = "/notes/Draft.md", std::string parent_key = "/notes",
                                std::string parent_hash = hash_a, std::string name = "Draft.md") {
  return {"/notes/Draft.md", "/notes/Draft.md", std::move(key), std::move(parent_key), std::move(parent_hash),
          std::move(name), "external"};
}

TEST(SaveAsCandidate, NormalisationRules) {
  struct Case {
    const char* label;
    SaveAsTargetCandidate candidate;
    std::optional<SaveAsTargetIdentity> identity;  // nullopt: refused
  };
  // Works on a fresh copy of the valid default, so a refused case differs from an accepted
  // candidate in the one field it changes and the refusal can only come from that field.
  auto with = [](auto change) {
    SaveAsTargetCandidate c = candidate();
    change(c);
    return c;
  };
  // The third case fixes an order of steps: the expected key has lost its leading space, yet the
  // name is lowered, so the key's form is judged on the untrimmed text. If trimming came first,
  // the key would start with a slash and ÄDraft.MD would keep its capitals. Lowering covers
  // letters outside ASCII, and trimming covers the wide space U+3000. The NUL case passes a length
  // of 7 because the literal would otherwise end at the NUL and become the valid-looking "/no".
  const Case cases[] = {
      {"plain POSIX key keeps the name's case", candidate(),
       SaveAsTargetIdentity{"/notes/Draft.md", "/notes", hash_a, "Draft.md"}},
      {"spaces are trimmed", candidate("/notes/Draft.md ", "\t/notes ", " " + hash_a + " ", " Draft.md\u3000"),
       SaveAsTargetIdentity{"/notes/Draft.md", "/notes", hash_a, "Draft.md"}},
      {"a space before the slash makes a Windows-form key",
       candidate(" /notes/Draft.md", "/notes", hash_a, "ÄDraft.MD"),
       SaveAsTargetIdentity{"/notes/Draft.md", "/notes", hash_a, "ädraft.md"}},
      {"drive-letter key lowers the name", candidate("c:/notes/draft.md", "c:/notes", hash_a, "Draft.MD"),
       SaveAsTargetIdentity{"c:/notes/draft.md", "c:/notes", hash_a, "draft.md"}},
      {"text of exactly 4096 bytes", with([](auto& c) { c.display_path = std::string(4096, 'd'); }),
       SaveAsTargetIdentity{"/notes/Draft.md", "/notes", hash_a, "Draft.md"}},
      {"text of 4097 bytes", with([](auto& c) { c.normalized_path = std::string(4097, 'n'); }), std::nullopt},
      {"empty display path", with([](auto& c) { c.display_path = ""; }), std::nullopt},
      {"blank file name", with([](auto& c) { c.normalized_final_filename = " \n"; }), std::nullopt},
      {"NUL in a key", with([](auto& c) { c.parent_path_identity_key = std::string("/no\0tes", 7); }), std::nullopt},
      {"mode in capitals", with([](auto& c) { c.location_mode = "External"; }), std::nullopt},
      {"mode with a space", with([](auto& c) { c.location_mode = "managed "; }), std::nullopt},
      {"upper-case hash", with([](auto& c) { c.parent_physical_identity_hash = std::string(64, 'A'); }), std::nullopt},
      {"63-digit hash", with([](auto& c) { c.parent_physical_identity_hash = std::string(63, 'a'); }), std::nullopt},
      {"65-digit hash", with([](auto& c) { c.parent_physical_identity_hash = std::string(65, 'a'); }), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto identity = normalize_save_as_target_candidate(c.candidate);
    // An empty expectation means refusal, and the comparison below it asks for the exact error,
    // not just for a missing value. The assertion comes before the dereference, because reading an
    // expected that holds an error is undefined behaviour.
    if (c.identity) {
      ASSERT_TRUE(identity.has_value());
      EXPECT_EQ(*identity, *c.identity);
    } else {
      EXPECT_EQ(identity, std::unexpected(save_as_candidate_invalid));
    }
  }
  // Display path, normalised path and mode play no part in the identity.
  SaveAsTargetCandidate other = candidate();
  other.display_path = "elsewhere";
  other.normalized_path = "else";
  other.location_mode = "managed";
  EXPECT_TRUE(save_as_target_identity_equals(*normalize_save_as_target_candidate(other),
                                             *normalize_save_as_target_candidate(candidate())));
}

class SaveAsTest : public authority_test::AuthorityHarness {
 protected:
  // The temporary directory is made canonical first, since observation answers with the canonical
  // parent path and the tests compare it with this string. A symbolic link in the temp path would
  // otherwise break those comparisons. "out" is appended afterwards because canonical() fails on a
  // path that does not exist yet.
  SaveAsTest() : folder_(std::filesystem::canonical(dir_) / "out") { std::filesystem::create_directories(folder_); }

  Answer observe(const std::string& path) { return call("main", "observe_save_as_target_candidate", {{"targetPath", path}}); }
  Answer acquire(const std::string& window, const std::string& op, std::uint64_t generation,
                 const SaveAsTargetCandidate& c) {
    // The window label is what the authority takes as the owner of the guard, so the same
    // arguments sent under two labels test ownership.
    return call(window, "acquire_save_as_target_guard",
                {{"operationId", op}, {"operationGeneration", generation}, {"target", json(save_as_target_candidate_json(c))}});
  }
  // Reaches the authority object behind the commands. The tests need it for claim, consume and
  // breaking the lock, which they call directly and not through the dispatcher.
  ManuscriptSaveAsTargetGuardAuthority& guards() { return *shell_.state().get<ManuscriptSaveAsTargetGuardAuthority>(); }

  std::filesystem::path folder_;
};

TEST_F(SaveAsTest, ObservingAProposedTarget) {
  // The capital extension is deliberate: it has to be accepted, and the answer must give the name
  // back as Draft.MD with its case unchanged.
  std::string path = (folder_ / "Draft.MD").string();
  Answer before = observe(path);
  ASSERT_TRUE(before.ok) << before.value.dump();
  const auto& o = before.value;
  EXPECT_EQ(o["normalizedTargetPath"], path);
  EXPECT_EQ(o["proposedTargetPathIdentity"], path);
  EXPECT_EQ(o["canonicalParentPathIdentity"], folder_.string());
  EXPECT_EQ(o["normalizedFinalFilename"], "Draft.MD");
  EXPECT_EQ(o["parentExists"], true);
  EXPECT_EQ(o["targetExists"], false);
  EXPECT_TRUE(o["targetPhysicalIdentityHash"].is_null());
  std::string generation = o["observationGeneration"];
  EXPECT_EQ(generation.size(), 36u);
  EXPECT_NE(generation, process_id);
  // The proof can be recomputed by hand: SHA-256 over generation, target path, parent path, parent
  // hash, existence and target hash, joined by "|". For an absent file in /t/out the text is
  // "G|/t/out/Draft.MD|/t/out|H|false|missing", where the word "missing" takes the place of the
  // target's hash. Changing the order or a separator changes every proof.
  EXPECT_EQ(o["observationProof"], core::sha256_hex_lower(generation + "|" + path + "|" + folder_.string() + "|" +
                                                           o["parentPhysicalIdentityHash"].get<std::string>() +
                                                           "|false|missing"));
  EXPECT_EQ(observe(path).value, before.value);  // unchanged path, same observation

  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the next observation looks for it.
  std::ofstream(path) << "text";
  Answer after = observe(path);
  EXPECT_EQ(after.value["targetExists"], true);
  EXPECT_EQ(after.value["targetPhysicalIdentityHash"].get<std::string>().size(), 64u);
  // The generation survives the file's appearance, so the changed proof on the next line comes
  // from the existence flag and the target hash, not from a new generation.
  EXPECT_EQ(after.value["observationGeneration"], generation);
  EXPECT_NE(after.value["observationProof"], before.value["observationProof"]);

  EXPECT_EQ(call("w2", "observe_save_as_process_generation").value, (ordered_json{{"processGeneration", process_id}}));
}

TEST_F(SaveAsTest, ObservationRefusals) {
  // A directory with an accepted extension passes the path rules, so the refusal comes from what
  // is found on disk and carries a different code.
  std::filesystem::create_directories(folder_ / "folder.md");
  struct Case {
    std::string path;
    const char* code;
  };
  // The codes show the order of checks: the form of the path is judged first, then the parent,
  // then what stands at the target. The extension must match whole, so .mdx fails, and a trailing
  // space is not trimmed away as it is in candidate fields.
  const Case cases[] = {
      {(folder_ / "notes.txt").string(), "SAVE_AS_PATH_INVALID"},
      {(folder_ / "notes.mdx").string(), "SAVE_AS_PATH_INVALID"},
      {(folder_ / "notes.md ").string(), "SAVE_AS_PATH_INVALID"},
      {(folder_ / "..").string(), "SAVE_AS_PATH_INVALID"},
      {"/", "SAVE_AS_PATH_INVALID"},
      {"relative/notes.md", "SAVE_AS_PATH_INVALID"},
      {"C:\\notes\\draft.md", "SAVE_AS_PATH_INVALID"},
      {(folder_ / "missing" / "notes.md").string(), "SAVE_AS_PARENT_MISSING"},
      {(folder_ / "folder.md").string(), "SAVE_AS_TARGET_CANDIDATE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(observe(c.path).error_text(), c.code);
  }
  // A name that is nothing but the extension is accepted. std::filesystem::path reports an empty
  // extension for ".md", so a check resting on extension() alone would refuse it.
  EXPECT_TRUE(observe((folder_ / ".md").string()).ok);
  EXPECT_TRUE(observe((folder_ / "Notes.Markdown").string()).ok);
}

TEST_F(SaveAsTest, OneGuardPerFileAndRepeatsAddReferences) {
  // The operation id is sent with spaces and comes back as "op-1", so later calls match on the
  // trimmed form.
  Answer first = acquire("main", " op-1 ", 3, candidate());
  std::string proof = proof_of(first);
  EXPECT_EQ(first.value, (ordered_json{{"operationId", "op-1"},
                                       {"operationGeneration", 3},
                                       {"processGeneration", process_id},
                                       {"proof", proof},
                                       {"target", save_as_target_candidate_json(candidate())}}));

  // The same operation again, from any window and with another display path, is a repeat.
  SaveAsTargetCandidate shown_elsewhere = candidate();
  shown_elsewhere.display_path = "~/notes/Draft.md";
  Answer repeat = acquire("w2", "op-1", 3, shown_elsewhere);
  // The repeat returns the first answer whole, with the same proof and the display path first
  // recorded, not the one sent now. It also raises the reference count from 1 to 2.
  EXPECT_EQ(repeat.value, first.value);
  // Repeating the acquire did not make w2 an owner. The guard stays bound to main, so w2 is
  // refused even with the right proof.
  EXPECT_EQ(with_proof("w2", "retain_save_as_target_guard", proof).error_text(), "SAVE_AS_GUARD_STALE");
  EXPECT_EQ(with_proof("w2", "release_save_as_target_guard", proof).error_text(), "SAVE_AS_GUARD_STALE");

  struct Case {
    const char* label;
    std::string op;
    std::uint64_t generation;
    SaveAsTargetCandidate target;
  };
  // Each row collides through a different route: the same identity under another operation or
  // generation, the same parent hash and name, the same key, or the same parent key and name. In
  // the last row the operation matches but "/notes/" is not "/notes", so it does not count as a
  // repeat.
  const Case conflicts[] = {
      {"another operation", "op-2", 3, candidate()},
      {"another generation", "op-1", 4, candidate()},
      {"same folder by another path", "op-2", 1, candidate("/mnt/notes/Draft.md", "/mnt/notes", hash_a, "Draft.md")},
      {"same key, another name", "op-2", 1, candidate("/notes/Draft.md", "/other", hash_b, "Other.md")},
      {"same name in the same parent key", "op-2", 1, candidate("/x/Draft.md", "/notes", hash_b, "Draft.md")},
      {"the same operation with another parent key", "op-1", 3,
       candidate("/notes/Draft.md", "/notes/", hash_a, "Draft.md")},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(acquire("w3", c.op, c.generation, c.target).error_text(), "SAVE_AS_GUARD_CONFLICT");
  }
  EXPECT_TRUE(acquire("w3", "op-2", 1, candidate("/notes/Other.md", "/notes", hash_a, "Other.md")).ok);

  const ordered_json one_left{{"released", true}, {"finalRelease", false}, {"referenceCount", 1}};
  const ordered_json last{{"released", true}, {"finalRelease", true}, {"referenceCount", 0}};
  // Two references are left from the acquire and its repeat, since the refused calls in between
  // changed nothing. The releases therefore count 2 to 1 to 0, and a third finds the proof stale.
  EXPECT_EQ(with_proof("main", "release_save_as_target_guard", proof).value, one_left);
  EXPECT_EQ(with_proof("main", "release_save_as_target_guard", proof).value, last);
  EXPECT_EQ(with_proof("main", "release_save_as_target_guard", proof).error_text(), "SAVE_AS_GUARD_STALE");
  EXPECT_TRUE(acquire("w2", "op-9", 1, candidate()).ok);  // the file is free again
}

TEST_F(SaveAsTest, RetainValidateAndTheirRefusals) {
  std::string proof = proof_of(acquire("main", "op", 1, candidate()));
  EXPECT_TRUE(with_proof("main", "retain_save_as_target_guard", proof).ok);
  // Unlike the operation id, a proof is compared exactly as sent; a leading space makes it stale.
  EXPECT_EQ(with_proof("main", "retain_save_as_target_guard", " " + proof).error_text(), "SAVE_AS_GUARD_STALE");

  SaveAsTargetCandidate same_identity = candidate();
  same_identity.display_path = "shown";
  same_identity.location_mode = "managed";
  EXPECT_TRUE(with_proof("main", "validate_save_as_target_guard", proof,
                         {{"target", json(save_as_target_candidate_json(same_identity))}})
                  .ok);
  // Only the case of the name differs. The key is in POSIX form, so the name is not lowered and
  // draft.md is a different identity from Draft.md.
  EXPECT_EQ(with_proof("main", "validate_save_as_target_guard", proof,
                       {{"target", json(save_as_target_candidate_json(candidate("/notes/Draft.md", "/notes", hash_a,
                                                                                "draft.md")))}})
                .error_text(),
            "SAVE_AS_GUARD_STALE");
  EXPECT_EQ(with_proof("w2", "validate_save_as_target_guard", proof,
                       {{"target", json(save_as_target_candidate_json(candidate()))}})
                .error_text(),
            "SAVE_AS_GUARD_STALE");

  // Input refusals come before the table.
  EXPECT_EQ(acquire("main", "op", 0, candidate()).error_text(), "SAVE_AS_TARGET_CANDIDATE_INVALID");
  EXPECT_EQ(acquire("main", "  ", 1, candidate()).error_text(), "SAVE_AS_TARGET_CANDIDATE_INVALID");
  // Both arguments are bad, but the error names the generation, so arguments are decoded in that
  // order and the empty target array is not reached.
  EXPECT_EQ(call("main", "acquire_save_as_target_guard",
                 {{"operationId", "op"}, {"operationGeneration", -1}, {"target", json::array()}})
                .error_text(),
            "invalid args `operationGeneration` for command `acquire_save_as_target_guard`: invalid value: integer "
            "`-1`, expected u64");
  EXPECT_EQ(call("main", "acquire_save_as_target_guard",
                 {{"operationId", "op"}, {"operationGeneration", 1u}, {"target", json::array({"a", "b"})}})
                .error_text(),
            "invalid args `target` for command `acquire_save_as_target_guard`: invalid length 2, expected struct "
            "SaveAsTargetCandidate with 7 elements");
  // The seven-string array form is a candidate too.
  json as_array = json::array({"/n/B.md", "/n/B.md", "/n/B.md", "/n", hash_b, "B.md", "external"});
  EXPECT_TRUE(call("main", "acquire_save_as_target_guard",
                   {{"operationId", "op-b"}, {"operationGeneration", 1u}, {"target", as_array}})
                  .ok);
}

TEST_F(SaveAsTest, ClosingAWindowLeavesTheGuardsTheCreateNewPhaseClaimed) {
  std::string a = proof_of(acquire("w2", "op-a", 1, candidate("/n/A.md", "/n", hash_a, "A.md")));
  std::string b = proof_of(acquire("w2", "op-b", 1, candidate("/n/B.md", "/n", hash_a, "B.md")));
  std::string c = proof_of(acquire("w2", "op-c", 1, candidate("/n/C.md", "/n", hash_a, "C.md")));
  std::string m = proof_of(acquire("main", "op-m", 1, candidate("/n/M.md", "/n", hash_a, "M.md")));
  // Gives b a second reference, to show that closing the window drops a guard whatever its count.
  // Guard a has one reference, c is about to be claimed, and m belongs to another window.
  ASSERT_TRUE(with_proof("w2", "retain_save_as_target_guard", b).ok);
  auto c_identity = *normalize_save_as_target_candidate(candidate("/n/C.md", "/n", hash_a, "C.md"));
  // A claim must bring the identity the guard was acquired for. The refused attempt leaves the
  // guard as it was, so the correct claim that follows succeeds.
  EXPECT_EQ(guards().claim("w2", c, SaveAsTargetIdentity{}), std::unexpected(save_as_guard_stale));
  ASSERT_TRUE(guards().claim("w2", c, c_identity).has_value());

  EXPECT_EQ(call("w3", "detach_save_as_target_guard_window").value, (ordered_json{{"releasedCount", 0}}));
  destroy_window("w2");

  EXPECT_EQ(with_proof("w2", "retain_save_as_target_guard", a).error_text(), "SAVE_AS_GUARD_STALE");
  EXPECT_EQ(with_proof("w2", "retain_save_as_target_guard", b).error_text(), "SAVE_AS_GUARD_STALE");
  EXPECT_TRUE(with_proof("main", "retain_save_as_target_guard", m).ok);
  // Nobody can use c's file while the claim stands, although the window that made it has gone.
  EXPECT_EQ(acquire("w4", "op-x", 1, candidate("/n/C.md", "/n", hash_a, "C.md")).error_text(),
            "SAVE_AS_GUARD_CONFLICT");
  // The create-new phase consumes its claimed guard; the file is then free for anyone.
  EXPECT_TRUE(guards().consume("w2", c).has_value());
  // Consuming works once, and under the closed window's label; the second attempt finds no guard.
  EXPECT_EQ(guards().consume("w2", c), std::unexpected(save_as_guard_stale));
  EXPECT_TRUE(acquire("w4", "op-x", 1, candidate("/n/C.md", "/n", hash_a, "C.md")).ok);
}

TEST_F(SaveAsTest, ABrokenAuthorityFailsReleaseButNeverDetach) {
  std::string proof = proof_of(acquire("main", "op", 1, candidate()));
  // The guard has to be acquired before this call, because every acquire after it fails.
  guards().break_lock_for_testing();
  const std::string failed = "SAVE_AS_GUARD_RELEASE_FAILED";
  EXPECT_EQ(acquire("w2", "op2", 1, candidate("/x/Y.md", "/x", hash_b, "Y.md")).error_text(), failed);
  EXPECT_EQ(with_proof("main", "retain_save_as_target_guard", proof).error_text(), failed);
  EXPECT_EQ(with_proof("main", "release_save_as_target_guard", proof).error_text(), failed);
  EXPECT_EQ(guards().consume("main", proof), std::unexpected(save_as_guard_release_failed));
  // Detach answers with a count of zero instead of an error, though main acquired a guard above
  // and could not release it.
  EXPECT_EQ(call("main", "detach_save_as_target_guard_window").value, (ordered_json{{"releasedCount", 0}}));
  // The generation needs no lock.
  EXPECT_EQ(call("main", "observe_save_as_process_generation").value, (ordered_json{{"processGeneration", process_id}}));
}

}  // namespace

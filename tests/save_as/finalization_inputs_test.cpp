// Decoding of the finalization inputs: key order, first failure, missing fields, the array form,
// the integer texts and the one optional field. A refused input never reaches the database.
#include <fstream>

#include "db/save_as/finalization/inputs.h"
#include "save_as/finalization_fixture.h"

namespace save_as_test {
namespace {

class Inputs : public FinalizationTest {
 protected:
  // A shell whose app-data folder is a plain file: any command that opens the database fails.
  std::string refusal(Fn fn, const char* command, const nlohmann::json& input) {
    // The temporary stream closes at the end of its statement, so the plain file exists before the
    // shell is given its path as a folder.
    const auto blocked = root_ / "not-a-folder";
    std::ofstream(blocked) << "x";
    records_test::TestShell shell(blocked);
    (void)shell.state().put(std::make_shared<authorities::ManuscriptSaveAsTargetGuardAuthority>(running_generation));
    shell::CommandCall c(shell, command, "main");
    c.set_value("input", input);
    auto reply = fn(c);
    EXPECT_FALSE(reply.has_value());
    // An accepted input yields a marker text, so the comparison in the caller fails readably
    // instead of reading an error that is not there. A database failure would not match the
    // expected decoding text either, so a match shows that decoding refused first.
    return reply ? "<accepted>" : reply.error().get<std::string>();
  }
};

std::string prefix(const char* command) { return std::string("invalid args `input` for command `") + command + "`: "; }

// A json object keeps its keys sorted, so claimGeneration is read before operationId. In the first
// case both are wrong, and the text for claimGeneration is the one reported. Missing fields are
// looked for only after the keys were read, and operationId is then named first. Keys are case
// sensitive: OperationId counts as unknown, which leaves operationId missing.
TEST_F(Inputs, ClaimInputFaultsAreReportedByTheFirstKeyOrField) {
  const char* command = "claim_save_as_finalization";
  // The integer cases mark the limits: 3.0 is refused although it is whole, and
  // 9223372036854775808 is 2^63, one more than an i64 holds. The braces around "a", 1 build an
  // array, not an object. Array elements are decoded before the length is judged, so the list 7, 1
  // fails on the 7 and not on its two missing elements.
  struct Case {
    nlohmann::json input;
    const char* detail;
  } cases[] = {
      {{{"operationId", 7}, {"expectedFinalizationRevision", 1}, {"finalizationRequestId", "r"}, {"claimGeneration", "1"}},
       "invalid type: string \"1\", expected i64"},
      {{{"claimGeneration", 1}}, "missing field `operationId`"},
      {{{"OperationId", "a"}, {"expectedFinalizationRevision", 1}, {"finalizationRequestId", "r"}, {"claimGeneration", 1}},
       "missing field `operationId`"},
      {{{"operationId", "a"}, {"expectedFinalizationRevision", 3.0}, {"finalizationRequestId", "r"}, {"claimGeneration", 1}},
       "invalid type: floating point `3.0`, expected i64"},
      {{{"operationId", "a"}, {"expectedFinalizationRevision", 9223372036854775808ULL}, {"finalizationRequestId", "r"},
        {"claimGeneration", 1}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {nullptr, "invalid type: null, expected struct ClaimFinalizationInput"},
      {"text", "invalid type: string \"text\", expected struct ClaimFinalizationInput"},
      {{"a", 1}, "invalid length 2, expected struct ClaimFinalizationInput with 4 elements"},
      {{"a", 1, "r", 1, 5}, "invalid length 5, expected fewer elements in array"},
      {{7, 1}, "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(cmd::claim_save_as_finalization_command, command, c.input), prefix(command) + c.detail)
        << c.input.dump();
}

TEST_F(Inputs, ArrayAndObjectFormsDecodeAlikeAndUnknownKeysAreIgnored) {
  seed_operation("op1");
  auto row = requested("op1");
  auto as_object = claim_input(row);
  // Neither key is a field of the input: extra is unknown, and claimgeneration differs in case
  // from the real key. Its text value would be a type error if it were matched.
  as_object["extra"] = {{"nested", {1, 2}}};
  as_object["claimgeneration"] = "ignored";
  auto claimed_row = ok(call(cmd::claim_save_as_finalization_command, as_object));
  // The slots follow the order operationId, expectedFinalizationRevision, finalizationRequestId,
  // claimGeneration. The claim has already been made, so this call is a replay and answers the
  // stored claim only if all four values decode as in the object form.
  auto as_array = nlohmann::json::array({"op1", row["revision"], row["finalizationRequestId"], 1});
  EXPECT_EQ(ok(call(cmd::claim_save_as_finalization_command, as_array)), claimed_row);

  // A receipt and its decision input in the array form, and negative revisions decode.
  auto r = receipt(claimed_row, "prepared");
  // The eighteen keys are listed in the order of the receipt's slots. Position alone identifies a
  // value in the array form, so a reordered list would put values into the wrong fields.
  nlohmann::json positional = nlohmann::json::array();
  for (const char* key : {"decisionVersion", "lifecycleDecisionId", "finalizationRequestId", "acknowledgementNonce",
                          "operationId", "receiptId", "ownerType", "ownerId", "channel", "candidateFileRefId",
                          "ownerInstanceToken", "mountToken", "leaseToken", "mountGeneration", "replacementGeneration",
                          "provisionalInstallId", "decision", "decisionCreatedAt"})
    positional.push_back(r[key]);
  EXPECT_EQ(ok(call(cmd::record_save_as_lifecycle_decision_command,
                    nlohmann::json::array({claimed_row["revision"], claimed_row["claimToken"], positional})))["finalizationState"],
            "lifecycle_prepared");
  // The answer is a conflict code from the command and not an invalid args text, which shows that
  // -3 passed decoding.
  EXPECT_EQ(call(cmd::claim_save_as_finalization_command, claim_input(claimed_row, -3)).value,
            "SAVE_AS_FINALIZATION_CLAIM_CONFLICT");
}

// A fault inside the receipt is reported with the same prefix as one at the top level; the text
// does not name the path to it. The receipt with only a mountGeneration of 3.5 fails on that value
// before its missing fields are noticed. A null sourceFileRefId is refused by the reconcile input,
// while the window-P input further down accepts it.
TEST_F(Inputs, NestedReceiptAndOptionalFields) {
  struct Case {
    Fn fn;
    const char* command;
    nlohmann::json input;
    const char* detail;
  } cases[] = {
      {cmd::record_save_as_lifecycle_decision_command, "record_save_as_lifecycle_decision",
       {{"expectedFinalizationRevision", 1}, {"claimToken", "t"}, {"receipt", {1, "d"}}},
       "invalid length 2, expected struct LifecycleDecisionReceipt with 18 elements"},
      {cmd::record_save_as_revoked_decision_command, "record_save_as_revoked_decision",
       {{"expectedFinalizationRevision", 1}, {"claimToken", "t"}, {"receipt", true}},
       "invalid type: boolean `true`, expected struct LifecycleDecisionReceipt"},
      {cmd::record_save_as_lifecycle_decision_command, "record_save_as_lifecycle_decision",
       {{"expectedFinalizationRevision", 1}, {"claimToken", "t"}, {"receipt", {{"mountGeneration", 3.5}}}},
       "invalid type: floating point `3.5`, expected i64"},
      {cmd::reconcile_interrupted_save_as_preserving_target_command, "reconcile_interrupted_save_as_preserving_target",
       {{"operationId", "a"}, {"expectedOperationRevision", 1}, {"expectedFinalizationRevision", 1},
        {"expectedCustodyRevision", 1}, {"receiptId", "r"}, {"ownerType", "o"}, {"ownerId", "o"}, {"channel", "primary"},
        {"sourceFileRefId", nullptr}, {"targetFileRefId", "t"}, {"targetPathIdentityKey", "k"}},
       "invalid type: null, expected a string"},
      {cmd::contain_pre_presentation_missing_binding_save_as_command, "contain_pre_presentation_missing_binding_save_as",
       {"a", 1, 1, "r", "o", "o", "primary"},
       "invalid length 7, expected struct ContainPrePresentationMissingBindingInput with 15 elements"},
      {cmd::contain_pre_presentation_missing_binding_save_as_command, "contain_pre_presentation_missing_binding_save_as",
       {{"expectedRuntimeGeneration", "4"}}, "invalid type: string \"4\", expected i64"},
      {cmd::block_save_as_finalization_command, "block_save_as_finalization", {{"operationId", "a"}},
       "missing field `expectedFinalizationRevision`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.fn, c.command, c.input), prefix(c.command) + c.detail) << c.input.dump();

  // sourceFileRefId of the window-P input may be null or absent, but its array slot must be filled.
  auto window_p = nlohmann::json::array({"a", 1, 1, "r", "o", "o", "primary", nullptr, "k", "t", "k", "g", "h", "c", 1});
  // The decoder is called directly, so no operation has to exist for these values.
  auto decoded = db::save_as::decode_contain_pre_presentation_missing_binding_input(window_p);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_FALSE(decoded->source_file_ref_id.has_value());
  // Removing the null leaves 14 entries and shifts every later value one slot forward, so an
  // optional field cannot simply be left out of an array.
  window_p.erase(7);
  EXPECT_FALSE(db::save_as::decode_contain_pre_presentation_missing_binding_input(window_p).has_value());
  // Decoding checks types and not meaning: empty texts and a revision of -1 get through, and
  // judging them is left to the command.
  auto text_empty = db::save_as::decode_complete_compensation_input({{"operationId", ""}, {"expectedFinalizationRevision", -1}, {"claimToken", ""}});
  ASSERT_TRUE(text_empty.has_value());
  EXPECT_EQ(text_empty->expected_finalization_revision, -1);
}

}  // namespace
}  // namespace save_as_test

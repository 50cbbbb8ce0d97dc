// The Quick Analysis follow-up receipt among a call attempt's context source references.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_material/quick_followup_receipt.h"

namespace {

using namespace ai::material;
using nlohmann::json;

// Builds a valid follow-up receipt as JSON, hands the parser reference lists that hold it or a
// damaged copy, and checks which of three outcomes comes back. This function and metadata_entry
// make the nested records, and receipt_entry places them in an entry marked by its "field" text. A
// list without that exact mark is absent, while a marked entry that is broken or repeated, or a
// value that is not a list, is malformed. The tables rely on the base receipt being valid, so that
// a damaged member is the only cause of a refusal.
json body_entry() {
  return {{"fileRefId", "f1"},
          {"materialUse", "BODY_CONTENT"},
          {"authorizationOrigins", {"CONTEXT_REQUEST_APPROVAL"}},
          {"projectId", "p1"},
          {"ownerType", "manuscript"},
          {"ownerId", "m1"},
          {"channel", "main"},
          {"sourceFreshnessIdentity",
           {{"fileRefId", "f1"}, {"receiptVersion", "material-source-v1"}, {"sourceToken", std::string(64, 'a')}}},
          {"contextRequestIds", {"cr1"}}};
}

json metadata_entry() {
  return {{"refKind", "note"}, {"refId", "n1"}, {"contributionKind", "summary"}, {"projectId", "p1"},
          {"contextRequestId", "cr1"}};
}

// The request id and entityId must be the same text, here cr1, or the receipt is malformed. The
// somethingElse member shows that unknown members are tolerated at this level, unlike inside a
// body entry, where one extra member spoils the receipt.
json receipt_entry() {
  return {{"field", "quickAnalysisContextFollowupAuthorization"},
          {"module", "ai"},
          {"entityType", "system"},
          {"sourceKind", "systemGenerated"},
          {"isVerified", true},
          {"quickAnalysisFollowupContextRequestId", "cr1"},
          {"entityId", "cr1"},
          {"quickAnalysisFollowupBodyAuthorizationEntries", {body_entry()}},
          {"quickAnalysisFollowupMetadataReferenceEntries", {metadata_entry()}},
          {"quickAnalysisRunId", "run1"},
          {"quickAnalysisProjectId", "p1"},
          {"quickAnalysisOwnerType", "manuscript"},
          {"quickAnalysisOwnerId", "m1"},
          {"quickAnalysisChannel", "main"},
          {"somethingElse", 7}};
}

// The order must follow the alternatives of the parser's result variant: index 0 absent, 1
// malformed, 2 receipt. The function below casts the index straight to this enum, so reordering
// either side changes the meaning without a compile error.
enum class Outcome { absent, malformed, receipt };
Outcome outcome(const json& refs) { return static_cast<Outcome>(parse_quick_followup_authorization_receipt(refs).index()); }

TEST(QuickFollowupReceipt, ParsesEveryMemberAndIgnoresOtherEntries) {
  // A string, an entry with another field name and a number surround the receipt. The parser has
  // to step over all three, including the ones that are not objects.
  json refs = json::array({"plain text", json{{"field", "notes"}}, receipt_entry(), 5});
  // Kept to show after the call that parsing left the caller's list unchanged.
  json before = refs;
  auto parsed = parse_quick_followup_authorization_receipt(refs);
  ASSERT_TRUE(std::holds_alternative<QuickFollowupAuthorizationReceipt>(parsed));
  EXPECT_EQ(refs, before);
  // Refers into parsed, which therefore has to stay alive and unchanged until the last comparison
  // with r.
  const auto& r = std::get<QuickFollowupAuthorizationReceipt>(parsed);
  EXPECT_EQ(r.context_request_id, "cr1");
  EXPECT_EQ(r.run_id, "run1");
  EXPECT_EQ(r.project_id, "p1");
  EXPECT_EQ(r.owner_type, "manuscript");
  EXPECT_EQ(r.owner_id, "m1");
  EXPECT_EQ(r.channel, "main");
  // The values are given by position, so this follows the declaration order of the record, which
  // is also the order the array form below depends on.
  QuickFollowupBodyAuthorizationEntry body{"f1", "BODY_CONTENT", {"CONTEXT_REQUEST_APPROVAL"}, "p1", "manuscript", "m1",
                                           "main", {"f1", "material-source-v1", std::string(64, 'a')}, {"cr1"}};
  ASSERT_EQ(r.body_entries.size(), 1u);
  EXPECT_EQ(r.body_entries[0], body);
  ASSERT_EQ(r.metadata_entries.size(), 1u);
  EXPECT_EQ(r.metadata_entries[0], (QuickFollowupMetadataReferenceEntry{"note", "n1", "summary", "p1", "cr1"}));

  // Array forms of the nested records read like the objects, in declaration order.
  json arrays = receipt_entry();
  // In this form each value is matched by its place alone, so reordering the fields of the record
  // types would change which stored arrays can be read.
  arrays["quickAnalysisFollowupBodyAuthorizationEntries"] = {
      {"f1", "BODY_CONTENT", {"CONTEXT_REQUEST_APPROVAL"}, "p1", "manuscript", "m1", "main",
       {"f1", "material-source-v1", std::string(64, 'a')}, {"cr1"}}};
  arrays["quickAnalysisFollowupMetadataReferenceEntries"] = {{"note", "n1", "summary", "p1", "cr1"}};
  EXPECT_EQ(std::get<QuickFollowupAuthorizationReceipt>(parse_quick_followup_authorization_receipt(json::array({arrays}))),
            r);
}

TEST(QuickFollowupReceipt, TellsAbsentFromMalformed) {
  struct Case {
    const char* name;
    json refs;
    Outcome expected;
  };
  // Returns a list holding one receipt with a single member replaced or removed. The change is
  // made on a fresh copy, so cases cannot affect each other.
  auto with = [](const char* key, json value) {
    json e = receipt_entry();
    // A discarded value is the signal to remove the member. Null could not serve for this, because
    // a member that is present but null is a case of its own in the table.
    if (value.is_discarded())
      e.erase(key);
    else
      e[key] = std::move(value);
    return json::array({e});
  };
  // Does the same one level down, on the only body entry. A key the entry lacks is added, which is
  // how the extra member case is made.
  auto with_body = [](const char* key, json value) {
    json b = body_entry();
    b[key] = std::move(value);
    json e = receipt_entry();
    e["quickAnalysisFollowupBodyAuthorizationEntries"] = {b};
    return json::array({e});
  };
  const json removed = json(json::value_t::discarded);
  // The mark is compared without trimming. With one trailing space the entry is just an unrelated
  // one, so the outcome is absent and not malformed.
  json tagged_with_space = receipt_entry();
  tagged_with_space["field"] = "quickAnalysisContextFollowupAuthorization ";
  // The full array form has nine values, and this one stops after the eighth, leaving out
  // contextRequestIds. A short array is refused, not filled with defaults.
  json short_body = receipt_entry();
  short_body["quickAnalysisFollowupBodyAuthorizationEntries"] = {
      {"f1", "BODY_CONTENT", {"x"}, "p1", "manuscript", "m1", "main", {"f1", "material-source-v1", "t"}}};
  // The receipt's own ids must be free of outer blanks, so " run1" is malformed, while a body
  // entry's ownerId of two spaces still reads. The same goes for a receiptVersion of "other": the
  // nested records are checked for their members and types, not for sensible values. An empty list
  // of body entries is accepted, but a missing one is not. Two identical receipts are refused
  // instead of the first being taken.
  const Case cases[] = {
      {"null", json(nullptr), Outcome::malformed},
      {"object", receipt_entry(), Outcome::malformed},
      {"string", "[]", Outcome::malformed},
      {"empty array", json::array(), Outcome::absent},
      {"name with trailing space", json::array({tagged_with_space}), Outcome::absent},
      {"two identical entries", json::array({receipt_entry(), receipt_entry()}), Outcome::malformed},
      {"module in capitals", with("module", "AI"), Outcome::malformed},
      {"entity type", with("entityType", "user"), Outcome::malformed},
      {"source kind missing", with("sourceKind", removed), Outcome::malformed},
      {"isVerified as text", with("isVerified", "true"), Outcome::malformed},
      {"isVerified false", with("isVerified", false), Outcome::malformed},
      {"request id blank", with("quickAnalysisFollowupContextRequestId", "  "), Outcome::malformed},
      {"entityId differs in case", with("entityId", "CR1"), Outcome::malformed},
      {"run id with leading space", with("quickAnalysisRunId", " run1"), Outcome::malformed},
      {"run id of spaces", with("quickAnalysisRunId", "   "), Outcome::malformed},
      {"channel with ideographic space", with("quickAnalysisChannel", "main\u3000"), Outcome::malformed},
      {"owner id missing", with("quickAnalysisOwnerId", removed), Outcome::malformed},
      {"body entries missing", with("quickAnalysisFollowupBodyAuthorizationEntries", removed), Outcome::malformed},
      {"body entries empty", with("quickAnalysisFollowupBodyAuthorizationEntries", json::array()), Outcome::receipt},
      {"metadata entries null", with("quickAnalysisFollowupMetadataReferenceEntries", nullptr), Outcome::malformed},
      {"body entry extra member", with_body("extra", 1), Outcome::malformed},
      {"receipt extra member", with_body("sourceFreshnessIdentity",
                                          {{"fileRefId", "f1"}, {"receiptVersion", "v"}, {"sourceToken", "t"}, {"x", 1}}),
       Outcome::malformed},
      {"receipt of other version still reads", with_body("sourceFreshnessIdentity", {"f1", "other", "t"}),
       Outcome::receipt},
      {"request ids holding a number", with_body("contextRequestIds", {"cr1", 2}), Outcome::malformed},
      {"body texts untrimmed", with_body("ownerId", "  "), Outcome::receipt},
      {"body entry of eight values", json::array({short_body}), Outcome::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.refs), c.expected);
  }
}

}  // namespace

// The shared readers: JSON columns, context requests and standard results in snapshot order,
// and authorizations whose availability is computed on every read.
#include <fstream>

#include <gtest/gtest.h>

#include "db/ai/records.h"
#include "db/ai/snapshot.h"
#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::AiStoreTest;
using ai_test::error_text;

// Checks what reading the store gives back: the order of lists, which optional keys appear, how
// broken JSON is reported and how file availability is worked out. SetUp seeds an answered turn,
// and the rows inserted later refer to its ids. Context requests and standard results are put in
// with plain SQL, and corrupt stores text that is not JSON. A read then gives either a full
// snapshot or an error, not a snapshot with the bad part left out.
class AiRecords : public AiStoreTest {
 protected:
  void SetUp() override {
    AiStoreTest::SetUp();
    seed_answered_turn();
  }
  // Writes a malformed column the table would refuse, to show what a reader does with it.
  void corrupt(const std::string& sql) {
    auto conn = connect();
    ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints = ON;").has_value());
    auto r = conn.execute(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // extra_columns and extra_values are pasted into the statement unchanged. Each must start with a
  // comma, and both must list the same number of entries in the same order. The other arguments go
  // inside quotes without escaping, so they must not contain an apostrophe.
  void add_context_request(const std::string& id, const std::string& source_message, const std::string& attempt,
                           const std::string& state = "PENDING", const std::string& extra_columns = "",
                           const std::string& extra_values = "") {
    exec("INSERT INTO ai_context_requests(id,conversation_id,source_message_id,source_call_attempt_id,"
         "source_snapshot_json,reason,requested_refs_json,reviewed_candidates_json,state,created_at" +
         extra_columns + ") VALUES ('" + id + "','c1','" + source_message + "','" + attempt +
         "','{\"b\":1,\"a\":2}','why','[1]','[2]','" + state + "','2026-01-05'" + extra_values + ")");
  }
};

TEST_F(AiRecords, ContextRequestsAndStandardResultsInTheirOrder) {
  ASSERT_TRUE(prepare(chat_input("a2")).ok);
  ASSERT_TRUE(succeed(success_input("a2")).ok);
  add_context_request("cr-b", "answer-a1", "a1");
  add_context_request("cr-a", "answer-a2", "a2", "STALE_OR_INVALID", ",decision_type,decision_at,decision_reason",
                      ",'STALE','2026-01-06','gone'");
  // A non-empty extra has two effects: it adds six more columns and turns the disposition from
  // PENDING to CONFIRMED. It must then supply six values and begin with a comma.
  auto result = [&](const std::string& id, const std::string& batch, int ordinal, const std::string& extra = "") {
    exec("INSERT INTO ai_standard_results(id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,"
         "target_json,source_json,original_payload_json,visible_payload_json,visible_payload_fingerprint,"
         "validation_issues_json,disposition,created_at,updated_at" +
         std::string(extra.empty() ? "" : ",confirmation_started_at,authorization_id,confirmed_payload_json,"
                                          "confirmed_payload_fingerprint,decided_at,effect_receipt_json") +
         ") VALUES ('" + id + "','" + batch + "'," + std::to_string(ordinal) +
         ",'c1','a1','DATA_OPERATION','CREATE','{}','{}','{}','{\"v\":1}','fp','[]','" +
         (extra.empty() ? "PENDING" : "CONFIRMED") + "','2026-01-05','2026-01-05'" + extra + ")");
  };
  // Inserted in the reverse of the expected order. Sorting by batch and then by ordinal gives
  // b1/1, b1/2, b2/1, which is s1, s2, s3.
  result("s3", "b2", 1);
  result("s2", "b1", 2, ",'t','auth','{}','cfp','t','{\"ok\":true}'");
  result("s1", "b1", 1);

  auto snap = read();
  ASSERT_TRUE(snap.ok) << snap.value;
  const json& requests = snap.value["contextRequests"];
  ASSERT_EQ(requests.size(), 2u);
  // Both requests have the same created_at and cr-b was inserted first, so insertion order is not
  // what settles the tie.
  EXPECT_EQ(requests[0]["id"], "cr-a");
  EXPECT_EQ(requests[0]["decisionType"], "STALE");
  EXPECT_FALSE(requests[0].contains("decisionActionMessageId"));
  EXPECT_EQ(requests[1]["source"], json::parse(R"({"a":2,"b":1})"));
  // cr-b is undecided, so these columns are null. A null column is left out of the snapshot and
  // does not appear as a null value.
  for (const char* key : {"decisionActionMessageId", "decisionType", "decisionAt", "decisionReason", "approvedRefs",
                          "followupCallAttemptId"})
    EXPECT_FALSE(requests[1].contains(key)) << key;
  const json& results = snap.value["standardResults"];
  std::vector<std::string> order;
  for (const auto& r : results) order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(results[1]["effectReceipt"], json::parse(R"({"ok":true})"));
  EXPECT_FALSE(results[0].contains("authorizationId"));

  // Two columns are broken at once, but the error names the source alone: it is parsed first and
  // the read stops there.
  corrupt("UPDATE ai_context_requests SET source_snapshot_json='{', requested_refs_json='[' WHERE id='cr-b'");
  EXPECT_EQ(error_text(read()), "code=AI_DURABLE_READ_FAILED message=invalid context_request_source JSON");
}

TEST_F(AiRecords, MalformedJsonColumnsFailTheWholeRead) {
  ASSERT_TRUE(prepare(chat_input("a2")).ok);
  corrupt("UPDATE ai_call_attempts SET warnings_json='not json' WHERE id='a2'");
  EXPECT_EQ(error_text(read()), "code=AI_DURABLE_READ_FAILED message=invalid warnings JSON");
  // Settling loads stored attempts as well, so it fails with the read error even though its own
  // input is in order.
  EXPECT_EQ(error_text(succeed(success_input("a2"))), "code=AI_DURABLE_READ_FAILED message=invalid warnings JSON");
}

TEST_F(AiRecords, AuthorizationsKeepTheirNamesAndShowLiveAvailability) {
  auto file = root_ / "report.md";
  std::ofstream(file) << "x";
  // The last argument has folders and a trailing space. The name kept with the authorization is
  // its last part, trimmed: "notes/2024/report.md " becomes "report.md".
  add_file_ref("f1", file.string(), "file", "external", "notes/2024/report.md ");
  ASSERT_TRUE(prepare([&] {
                json in = chat_input("a2");
                in["authorizedFileRefIds"] = {"f1"};
                return in;
              }())
                  .ok);
  // The file itself stays on disk; marking the reference as deleted is enough to make it
  // unavailable. Changing the title in the same statement shows that the display name was copied
  // when the call was prepared.
  exec("UPDATE file_refs SET deleted_at='t', title='renamed' WHERE id='f1'");
  auto snap = read();
  ASSERT_TRUE(snap.ok);
  EXPECT_EQ(snap.value["callAttempts"][1]["authorizedFileRefs"].dump(),
            R"([{"availabilityStatus":"unavailable","displayName":"report.md","fileRefId":"f1","fileType":"textmarkdown","resourceKind":"file"}])");
  EXPECT_EQ(snap.value["callAttempts"][0]["authorizedFileRefs"], json::array());

  auto conn = connect();
  db::ai::Session s(conn);
  // The two readers differ. Reading by attempt id leaves the authorizations unloaded, while
  // finding by request id fills them in, so an empty list from the first does not mean that the
  // attempt had no attachments.
  EXPECT_TRUE(db::ai::read_call_attempt(s, "a2").value()->authorized_file_refs.empty());
  EXPECT_EQ(db::ai::find_call_attempt_by_request_id(s, "req-a2").value()->authorized_file_refs.size(), 1u);
  // An unknown id is a successful read that holds an empty optional, not an error.
  EXPECT_FALSE(db::ai::read_call_attempt(s, "nope").value().has_value());
  // Still true although f1 is marked deleted by now. What counts is the authorization recorded for
  // the message, not whether the file can be used today.
  EXPECT_TRUE(*db::ai::trigger_message_has_attachment_authorization(s, "c1", "m-a2"));
  EXPECT_FALSE(*db::ai::trigger_message_has_attachment_authorization(s, "c1", "m-a1"));
  // The database itself refuses to change an authorization.
  auto changed = conn.execute("UPDATE ai_call_attempt_file_ref_authorizations SET display_name='x'");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, "AI_ATTACHMENT_AUTHORIZATION_IMMUTABLE");
}

}  // namespace

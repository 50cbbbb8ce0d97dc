// What a stream start reads of its durable call attempt, on a read-only connection.
#include <fstream>

#include "db/ai/attempt_authorization.h"
#include "db_ai_fixture.h"

namespace {

using namespace ai_test;
using db::ai::SnapshotRejection;

// Tests prepare attempts through the store's own operations and then read them back through a
// second connection, as a stream start would.
class AttemptAuthorization : public AiStoreTest {
 protected:
  // The defaults fit the attempt prepared as "a1": its conversation is c1 and its trigger message
  // is "m-" followed by the attempt id.
  std::variant<db::ai::CallAttemptAuthorizationSnapshot, SnapshotRejection> snapshot(
      const std::string& attempt = "a1", const std::string& conversation = "c1", const std::string& trigger = "m-a1") {
    // Opened anew for each read and read-only, so a snapshot sees only committed data and would
    // fail if it tried to write.
    auto conn = db::Connection::open(db_path_, /*read_only=*/true);
    EXPECT_TRUE(conn.has_value());
    db::ai::Session session(*conn);
    return db::ai::read_call_attempt_authorization_snapshot(session, attempt, conversation, trigger);
  }
  // A file on disk recorded as a file reference.
  std::string add_file(const std::string& id, const std::string& name) {
    auto path = root_ / name;
    std::ofstream(path) << "text";
    add_file_ref(id, path.string());
    return path.string();
  }
  // The reader accepts an attempt only when its request id equals its attempt id, which plain
  // chat_input does not provide.
  static json streamable(const std::string& attempt, const json& files = json::array()) {
    json in = chat_input(attempt);
    in["requestId"] = attempt;
    in["authorizedFileRefIds"] = files;
    return in;
  }
};

TEST_F(AttemptAuthorization, ReadsTheQuestionFilesAndReferencesOfAStartedAttempt) {
  ASSERT_TRUE(create_conversation().ok);
  auto b = add_file("f2", "b.md");
  auto a = add_file("f1", "a.md");
  auto p = prepare(streamable("a1", {"f2", "f1"}));
  ASSERT_TRUE(p.ok) << p.value;
  // Inserted directly, so that the snapshot has a configured root to return.
  exec("INSERT INTO managed_root_settings(id,configured_root,schema_version,created_at,updated_at) VALUES "
       "('managed-root','/tmp/root',1,'2026-01-01T00:00:00.000Z','2026-01-01T00:00:00.000Z')");
  auto read = snapshot();
  ASSERT_TRUE(std::holds_alternative<db::ai::CallAttemptAuthorizationSnapshot>(read));
  const auto& s = std::get<db::ai::CallAttemptAuthorizationSnapshot>(read);
  EXPECT_EQ(s.purpose, "chat_response");
  EXPECT_EQ(s.source_question, "What changed?");
  EXPECT_FALSE(s.reached_through_approved_followup);
  // f2 was both recorded and requested first, yet f1 comes back first: the result follows neither
  // of those orders.
  EXPECT_EQ(s.authorized_files, (std::vector<db::ai::AuthorizedFileRow>{{"f1", a, "external", "file"},
                                                                        {"f2", b, "external", "file"}}));
  EXPECT_EQ(s.managed_root_path, "/tmp/root");
  EXPECT_EQ(s.context_source_refs, json::array({normal_qa_descriptor()}));

  // Without authorized files the managed root is not read.
  ASSERT_TRUE(prepare(streamable("a2")).ok);
  // The managed root row is still there, so its absence from this snapshot comes from the empty
  // file list alone.
  auto bare = snapshot("a2", "c1", "m-a2");
  ASSERT_TRUE(std::holds_alternative<db::ai::CallAttemptAuthorizationSnapshot>(bare));
  EXPECT_FALSE(std::get<db::ai::CallAttemptAuthorizationSnapshot>(bare).managed_root_path.has_value());
}

TEST_F(AttemptAuthorization, TheFirstFailingCheckDecides) {
  ASSERT_TRUE(create_conversation().ok);
  add_file("f1", "a.md");
  add_file("f2", "b.md");
  ASSERT_TRUE(prepare(streamable("a1")).ok);
  ASSERT_TRUE(prepare(chat_input("a2")).ok);  // request id differs from the attempt id
  auto p3 = prepare(streamable("a3", {"f1"}));
  ASSERT_TRUE(p3.ok) << p3.value;
  ASSERT_TRUE(prepare(streamable("a4", {"f2"})).ok);
  ASSERT_TRUE(prepare(streamable("a5")).ok);
  // a5 passes the identity checks but has already finished, which gets a rejection of its own.
  ASSERT_TRUE(succeed(success_input("a5")).ok);
  // The files change only after their attempts were prepared successfully, so the snapshot itself
  // must notice that f1 is now deleted and f2 is no longer a plain file.
  exec("UPDATE file_refs SET deleted_at='2026-01-02T00:00:00.000Z' WHERE id='f1'");
  exec("UPDATE file_refs SET resource_kind='folder' WHERE id='f2'");
  struct Case {
    const char* attempt;
    const char* conversation;
    const char* trigger;
    SnapshotRejection expected;
  };
  // The ids must belong together: a1 with m-a2 is refused although both exist. They are compared
  // exactly, so " m-a1" with a leading space does not match.
  const Case cases[] = {
      {"missing", "c1", "m-a1", SnapshotRejection::not_authorized},
      {"a1", "c2", "m-a1", SnapshotRejection::not_authorized},
      {"a1", "c1", "m-a2", SnapshotRejection::not_authorized},
      {"a1", "c1", " m-a1", SnapshotRejection::not_authorized},
      {"a2", "c1", "m-a2", SnapshotRejection::not_authorized},
      {"a3", "c1", "m-a3", SnapshotRejection::material_unavailable},
      {"a4", "c1", "m-a4", SnapshotRejection::material_unavailable},
      {"a5", "c1", "m-a5", SnapshotRejection::attempt_not_active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt + std::string(" ") + c.conversation + " " + c.trigger);
    auto read = snapshot(c.attempt, c.conversation, c.trigger);
    ASSERT_TRUE(std::holds_alternative<SnapshotRejection>(read));
    EXPECT_EQ(std::get<SnapshotRejection>(read), c.expected);
  }
}

}  // namespace

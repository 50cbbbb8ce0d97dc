// The rules the generic, output, AI and review-state tables enforce themselves. Each family runs
// its statements in order on one fresh file; "" expects success, any other text names the error.
#include <gtest/gtest.h>

#include "schema_ops_fixture.h"

namespace {

using schema_ops_test::FreshSchema;
using schema_ops_test::refused_as;

// One step of a test family. `name` labels a failure, `sql` runs as it stands, and `error` is what
// `refused_as` is given to judge the result. Steps are not undone: what an accepted one writes is
// still there for the steps after it, so a step's place in its list is part of the test.
struct Statement {
  const char* name;
  std::string sql;
  const char* error;
};

// The tests reuse short ids such as 'r1' and 'm1' for rows of different tables. That works because
// each test starts from its own fresh schema; within one test an id that was accepted stays taken.
class CoreTables : public FreshSchema {
 protected:
  // Runs the steps with no savepoint or rollback around them. A refused insert leaves no row
  // behind, so a later step can try the same id again with valid values.
  void run_all(const std::vector<Statement>& statements) {
    for (const auto& s : statements) {
      SCOPED_TRACE(s.name);
      auto message = exec(s.sql);
      // EXPECT lets the loop go on after a mismatch, so one setup step that fails can drag later
      // steps down with it; read the first failure first. The message is printed because the
      // expected text alone does not show what SQLite answered.
      EXPECT_TRUE(refused_as(message, s.error)) << "got: " << message;
    }
  }
};

// Names only the kind of rule. SQLite adds the constraint or columns after its CHECK and UNIQUE
// texts, but the lists do not state them, so a row meant to be refused should be valid in every
// other respect or it can pass for the wrong reason.
constexpr const char* check_failed = "CHECK constraint failed";
// SQLite's foreign key message names neither table nor key, and it appears only on a connection
// that has foreign key enforcement switched on.
constexpr const char* fk_failed = "FOREIGN KEY constraint failed";
constexpr const char* unique_failed = "UNIQUE constraint failed";

// Milestone 'm1' is refused at 101 and -1 and then stored at 100, so both ends of the 0 to 100
// range are tried from outside and inside. Task 't1' goes the same way: refused while it names
// 'gone', stored once it names 'm1'. That stored task is what blocks the later delete of 'm1'.
TEST_F(CoreTables, PlanningTables) {
  // `progress` is pasted in without quotes, so it reaches SQLite as a number; the id is quoted
  // here.
  auto milestone = [](const char* id, const char* progress) {
    return std::string("INSERT INTO milestones (id, project_id, title, description, time_scale, start_date, end_date, "
                       "expected_output, status, progress, created_at, updated_at) VALUES ('") +
           id + "','p','t','d','week','s','e','o','open'," + progress + ",'c','u')";
  };
  // `milestone` is raw SQL: the caller passes NULL, or an id with its own quotes such as "'m1'".
  auto task = [](const char* id, const char* milestone) {
    return std::string("INSERT INTO tasks (id, project_id, milestone_id, title, description, task_type, priority, "
                       "status, acceptance_criteria, created_at, updated_at) VALUES ('") +
           id + "','p'," + milestone + ",'t','d','x','p','s','a','c','u')";
  };
  run_all({
      {"progress above 100", milestone("m1", "101"), check_failed},
      {"negative progress", milestone("m1", "-1"), check_failed},
      {"progress 0", milestone("m0", "0"), ""},
      {"progress 100", milestone("m1", "100"), ""},
      {"progress defaults to 0",
       "INSERT INTO milestones (id, project_id, title, description, time_scale, start_date, end_date, expected_output, "
       "status, created_at, updated_at) VALUES ('m2','p','t','d','w','s','e','o','open','c','u')",
       ""},
      {"task naming a missing milestone", task("t1", "'gone'"), fk_failed},
      {"task without milestone", task("t0", "NULL"), ""},
      {"task of a milestone", task("t1", "'m1'"), ""},
      {"deleting a milestone a task names", "DELETE FROM milestones WHERE id = 'm1'", fk_failed},
      {"link to a missing literature",
       "INSERT INTO literature_links (id, literature_id, target_type, target_id, relation_type, created_at, "
       "updated_at) VALUES ('l1','gone','task','anything','cites','c','u')",
       fk_failed},
  });
  // The insert of 'm2' would also be accepted with another default inside the range, so the stored
  // value is read back.
  EXPECT_EQ(count("SELECT progress FROM milestones WHERE id = 'm2'"), 0);
}

// Two kinds of soft delete are set against each other. For conversion relations the unique rule
// ignores deleted rows: 'r2' is refused while 'r1' is active and accepted once 'r1' has a
// `deleted_at`. For event preferences a deleted row still holds its place: 'v2' is refused
// although 'v1' is deleted and has another visibility, so code that wants a new preference has to
// deal with the old row.
TEST_F(CoreTables, OutputTables) {
  // Only the id varies, so a second call describes the same source, target and relation type and
  // can collide on nothing but that combination.
  auto relation = [](const char* id) {
    return std::string("INSERT INTO output_conversion_relations (id, source_type, source_id, target_type, target_id, "
                       "relation_type, created_at, updated_at) VALUES ('") +
           id + "','finding','f1','outputCandidate','o1','converted_to','c','u')";
  };
  // Project and target are fixed, which makes 'v1' and 'v2' compete for the same slot whatever
  // visibility they carry.
  auto preference = [](const char* id, const char* visibility) {
    return std::string("INSERT INTO research_trace_event_preferences (id, project_id, target_type, target_id, "
                       "visibility, created_at, updated_at) VALUES ('") +
           id + "','p','finding','f1','" + visibility + "','c','u')";
  };
  run_all({
      {"first active relation", relation("r1"), ""},
      {"second active relation", relation("r2"), unique_failed},
      {"soft-delete the first", "UPDATE output_conversion_relations SET deleted_at = 'd' WHERE id = 'r1'", ""},
      {"second relation after the soft delete", relation("r2"), ""},
      {"unknown visibility", preference("v1", "shown"), check_failed},
      {"first preference", preference("v1", "pinned"), ""},
      {"soft-delete it", "UPDATE research_trace_event_preferences SET deleted_at = 'd' WHERE id = 'v1'", ""},
      {"second preference for the same target", preference("v2", "auto"), unique_failed},
      {"usable_for_paper 2",
       "INSERT INTO outputs (id, project_id, output_name, output_type, usable_for_paper, description, created_at, "
       "updated_at) VALUES ('o1','p','n','paper',2,'d','c','u')",
       check_failed},
      {"metric of a missing run",
       "INSERT INTO result_metrics (id, run_id, name, value, created_at, updated_at) VALUES "
       "('rm1','gone','acc','1','c','u')",
       fk_failed},
      {"feedback card of a missing gap",
       "INSERT INTO output_gap_feedback_cards (id, project_id, output_gap_id, card_type, title, status, priority, "
       "created_at, updated_at) VALUES ('fc1','p','gone','x','t','open','high','c','u')",
       fk_failed},
      {"recycle entry without restore_status",
       "INSERT INTO recycle_entries (id, entity_type, entity_id, title, module, entity_deleted_at, deleted_by, "
       "created_at, updated_at) VALUES ('re1','finding','f1','t','output','d','me','c','u')",
       "NOT NULL constraint failed"},
  });
}

// Each refused row differs in a single value from the accepted "matching descriptor" row, which
// ties the refusal to that value. The descriptor has to carry the review type: type 'stage' with
// 'review/primary/periodic/v1' is refused, with 'review/primary/stage/v1' it is stored.
TEST_F(CoreTables, ReviewStructuredStates) {
  // `revision` goes in as a bare number and the other arguments are quoted here, so none of those
  // may contain a single quote.
  auto state = [](const char* id, const char* type, const char* descriptor, const char* outline,
                  const char* revision) {
    return std::string("INSERT INTO review_structured_states (review_id, review_type, descriptor_identity, "
                       "outline_sections_json, structured_revision, created_at, updated_at) VALUES ('") +
           id + "','" + type + "','" + descriptor + "','" + outline + "'," + revision + ",'c','u')";
  };
  run_all({
      {"descriptor of another type", state("r1", "stage", "review/primary/periodic/v1", "[]", "0"), check_failed},
      {"outline not JSON", state("r1", "stage", "review/primary/stage/v1", "", "0"), check_failed},
      {"negative revision", state("r1", "stage", "review/primary/stage/v1", "[]", "-1"), check_failed},
      {"empty review id", state("", "stage", "review/primary/stage/v1", "[]", "0"), check_failed},
      {"matching descriptor", state("r1", "stage", "review/primary/stage/v1", "[]", "0"), ""},
      {"revision defaults to 0",
       "INSERT INTO review_structured_states (review_id, review_type, descriptor_identity, outline_sections_json, "
       "created_at, updated_at) VALUES ('r2','custom','review/primary/custom/v1','[]','c','u')",
       ""},
  });
  // Reads back the row that left the column out, since its acceptance alone does not show which
  // revision was stored.
  EXPECT_EQ(count("SELECT structured_revision FROM review_structured_states WHERE review_id = 'r2'"), 0);
}

// A complete attempt in status 'started', held as SQL literals by column, so text values carry
// their own quotes. It names conversation 'c1' and message 'm1', which both tests using it insert
// first.
const schema_ops_test::Row attempt_row = {
    {"id", "'a1'"},           {"request_id", "'q1'"},        {"conversation_id", "'c1'"},
    {"sequence", "1"},        {"purpose", "'chat_response'"}, {"trigger_message_id", "'m1'"},
    {"provider", "'p'"},      {"model", "'m'"},              {"status", "'started'"},
    {"context_package_id", "'cp'"}, {"context_package_version", "'1'"}, {"context_source_refs_json", "'[]'"},
    {"warnings_json", "'[]'"}, {"prompt_package_id", "'pp'"}, {"prompt_created_at", "'t'"},
    {"started_at", "'t'"}};

// `overrides` take SQL literals too, for example {"sequence", "2"} or {"trigger_message_id",
// "NULL"}. A further attempt beside 'a1' changes id, request id and sequence together.
std::string attempt(const schema_ops_test::Row& overrides) {
  return schema_ops_test::insert_sql("ai_call_attempts", attempt_row, overrides);
}

// The conversation is fixed to 'c1'. `action` and `ref` are raw SQL so that they can be NULL; the
// other text arguments are quoted here without escaping.
std::string message(const char* id, int sequence, const char* role, const char* content, const char* kind,
                    const char* action, const char* ref) {
  return std::string("INSERT INTO ai_messages (id, conversation_id, sequence, role, content, created_at, "
                     "message_kind, action_type, action_ref_id) VALUES ('") +
         id + "','c1'," + std::to_string(sequence) + ",'" + role + "','" + content + "','t','" + kind + "'," + action +
         "," + ref + ")";
}

// An action message must come from the user, repeat its action type as content and carry a
// reference; the refused 'm9' rows each break one part of that shape, or give a text message an
// action. They use the free position 9, so the unique position rule cannot be what refuses them.
// The update of 'm1' shows that the shape is also checked when a row changes. Settling 'a1' needs
// 'm2' as its result; after that a real change of the model is refused, while `model = model`
// passes because no value differs.
TEST_F(CoreTables, ConversationsMessagesAndCallAttempts) {
  run_all({
      {"conversation", "INSERT INTO ai_conversations VALUES ('c1','k1','t','t')", ""},
      {"user message", message("m1", 1, "user", "hi", "text", "NULL", "NULL"), ""},
      {"assistant message", message("m2", 2, "assistant", "hello", "text", "NULL", "NULL"), ""},
      {"same position twice", message("m9", 2, "user", "x", "text", "NULL", "NULL"), unique_failed},
      {"text message with an action", message("m9", 9, "user", "x", "text", "'APPROVE_CONTEXT_REQUEST'", "NULL"),
       "AI_MESSAGE_KIND_INVALID"},
      {"assistant action", message("m9", 9, "assistant", "APPROVE_CONTEXT_REQUEST", "context_request_action",
                                   "'APPROVE_CONTEXT_REQUEST'", "'cr1'"),
       "AI_MESSAGE_KIND_INVALID"},
      {"action whose content differs", message("m9", 9, "user", "yes", "context_request_action",
                                               "'APPROVE_CONTEXT_REQUEST'", "'cr1'"),
       "AI_MESSAGE_KIND_INVALID"},
      {"action without a reference", message("m9", 9, "user", "APPROVE_CONTEXT_REQUEST", "context_request_action",
                                             "'APPROVE_CONTEXT_REQUEST'", "NULL"),
       "AI_MESSAGE_KIND_INVALID"},
      {"action message", message("m3", 3, "user", "APPROVE_CONTEXT_REQUEST", "context_request_action",
                                 "'APPROVE_CONTEXT_REQUEST'", "'cr1'"),
       ""},
      {"second action for the request", message("m4", 4, "user", "REJECT_CONTEXT_REQUEST", "context_request_action",
                                                "'REJECT_CONTEXT_REQUEST'", "'cr1'"),
       unique_failed},
      {"text turned into an action without the shape",
       "UPDATE ai_messages SET message_kind = 'context_request_action' WHERE id = 'm1'", "AI_MESSAGE_KIND_INVALID"},
      {"chat response without trigger message", attempt({{"trigger_message_id", "NULL"}, {"trigger_call_attempt_id", "'x'"}}),
       check_failed},
      {"action draft with one trigger", attempt({{"purpose", "'action_draft_generation'"}}), check_failed},
      {"started attempt", attempt({}), ""},
      {"settle as succeeded",
       "UPDATE ai_call_attempts SET status = 'succeeded', settled_at = 't2', result_message_id = 'm2' WHERE id = 'a1'",
       ""},
      {"change a settled attempt", "UPDATE ai_call_attempts SET model = 'other' WHERE id = 'a1'",
       "AI_DURABLE_TERMINAL_IMMUTABLE"},
      {"write a settled attempt unchanged", "UPDATE ai_call_attempts SET model = model WHERE id = 'a1'", ""},
      {"failed without error code",
       attempt({{"id", "'a2'"}, {"request_id", "'q2'"}, {"sequence", "2"}, {"status", "'failed'"},
                {"settled_at", "'t'"}}),
       check_failed},
  });
}

// Follows three kinds of record to the point where they freeze. Request 'cr1' stays pending
// through four refused decisions, and once it is stale even `reason = reason` is refused, unlike a
// settled call attempt, which accepts an unchanged write. Result 's1' keeps its origin columns
// fixed from the start, lets its visible payload be edited while pending, and refuses any update
// tried after it is dismissed.
TEST_F(CoreTables, AuthorizationsContextRequestsAndStandardResults) {
  // ASSERT stops the test here, because the steps below need all of these rows. 'a1' is the source
  // of 'cr1', 'a2' parses the results and serves as follow-up, and 'a3' exists to be deleted
  // together with its authorization.
  ASSERT_EQ(exec("INSERT INTO ai_conversations VALUES ('c1','k1','t','t');" + message("m1", 1, "user", "hi", "text", "NULL", "NULL") +
                 ";" + message("m2", 2, "assistant", "more?", "text", "NULL", "NULL") + ";" + attempt({}) + ";" +
                 attempt({{"id", "'a2'"}, {"request_id", "'q2'"}, {"sequence", "2"}, {"purpose", "'parse_draft'"}}) +
                 ";" + attempt({{"id", "'a3'"}, {"request_id", "'q3'"}, {"sequence", "3"}})),
            "");
  // There is no column list, so the six values must match the table's columns in number and order.
  auto authorization = [](const char* attempt_id) {
    return std::string("INSERT INTO ai_call_attempt_file_ref_authorizations VALUES ('") + attempt_id +
           "','f1','a.md','file','md','t')";
  };
  auto request = [](const char* id, const char* source_message, const char* source_attempt) {
    return std::string("INSERT INTO ai_context_requests (id, conversation_id, source_message_id, "
                       "source_call_attempt_id, source_snapshot_json, reason, requested_refs_json, "
                       "reviewed_candidates_json, state, created_at) VALUES ('") +
           id + "','c1','" + source_message + "','" + source_attempt + "','{}','need more','[]','[]','PENDING','t')";
  };
  // Ends in ") VALUES " so that a row can be appended. The partial-claim step also cuts the text
  // at ") VALUES" to add `authorization_id` to the columns; keep that marker intact, since without
  // a match `substr` would return the whole string.
  const std::string result =
      "INSERT INTO ai_standard_results (id, batch_id, ordinal, conversation_id, parse_call_attempt_id, category, "
      "action, target_json, source_json, original_payload_json, visible_payload_json, visible_payload_fingerprint, "
      "validation_issues_json, disposition, created_at, updated_at) VALUES ";
  run_all({
      {"authorization", authorization("a1"), ""},
      {"change an authorization", "UPDATE ai_call_attempt_file_ref_authorizations SET display_name = 'b.md'",
       "AI_ATTACHMENT_AUTHORIZATION_IMMUTABLE"},
      {"delete an authorization", "DELETE FROM ai_call_attempt_file_ref_authorizations",
       "AI_ATTACHMENT_AUTHORIZATION_IMMUTABLE"},
      {"authorization of a3", authorization("a3"), ""},
      {"delete its attempt", "DELETE FROM ai_call_attempts WHERE id = 'a3'", ""},
      {"pending request", request("cr1", "m2", "a1"), ""},
      {"second request for the same message", request("cr2", "m2", "a2"), unique_failed},
      {"approved without approved refs",
       "UPDATE ai_context_requests SET state = 'APPROVED', decision_action_message_id = 'm1', decision_type = "
       "'APPROVE', decision_at = 't', followup_call_attempt_id = 'a2' WHERE id = 'cr1'",
       check_failed},
      {"approved without decision type",
       "UPDATE ai_context_requests SET state = 'APPROVED', decision_action_message_id = 'm1', decision_at = 't', "
       "approved_refs_json = '[]', followup_call_attempt_id = 'a2' WHERE id = 'cr1'",
       check_failed},
      {"stale without reason",
       "UPDATE ai_context_requests SET state = 'STALE_OR_INVALID', decision_type = 'STALE', decision_at = 't' "
       "WHERE id = 'cr1'",
       check_failed},
      {"stale with blank reason",
       "UPDATE ai_context_requests SET state = 'STALE_OR_INVALID', decision_type = 'STALE', decision_at = 't', "
       "decision_reason = '  ' WHERE id = 'cr1'",
       check_failed},
      {"stale with reason",
       "UPDATE ai_context_requests SET state = 'STALE_OR_INVALID', decision_type = 'STALE', decision_at = 't', "
       "decision_reason = 'gone' WHERE id = 'cr1'",
       ""},
      {"rewrite a decided request", "UPDATE ai_context_requests SET reason = reason WHERE id = 'cr1'",
       "AI_CONTEXT_REQUEST_TERMINAL_IMMUTABLE"},
      {"delete a request", "DELETE FROM ai_context_requests", "AI_CONTEXT_REQUEST_DELETE_FORBIDDEN"},
      {"manuscript result with CREATE",
       result + "('s0','b1',1,'c1','a2','MANUSCRIPT_RESULT','CREATE','{}','{}','{}','{}','fp','[]','PENDING','t','t')",
       check_failed},
      {"pending with part of a claim",
       result.substr(0, result.find(") VALUES")) +
           ", authorization_id) VALUES ('s0','b1',1,'c1','a2','DATA_OPERATION','CREATE','{}','{}','{}','{}','fp','[]',"
           "'PENDING','t','t','auth')",
       check_failed},
      {"pending result",
       result + "('s1','b1',1,'c1','a2','DATA_OPERATION','CREATE','{}','{}','{}','{}','fp','[]','PENDING','t','t')",
       ""},
      {"same ordinal in the batch",
       result + "('s2','b1',1,'c1','a2','DATA_OPERATION','UPDATE','{}','{}','{}','{}','fp','[]','PENDING','t','t')",
       unique_failed},
      {"set the target snapshot", "UPDATE ai_standard_results SET target_snapshot_fingerprint = 'x' WHERE id = 's1'",
       "AI_STANDARD_RESULT_ORIGIN_IMMUTABLE"},
      {"edit the visible payload",
       "UPDATE ai_standard_results SET visible_payload_json = '{\"a\":1}', visible_payload_fingerprint = 'fp2' "
       "WHERE id = 's1'",
       ""},
      {"dismiss", "UPDATE ai_standard_results SET disposition = 'DISMISSED', decided_at = 't' WHERE id = 's1'", ""},
      {"touch a dismissed result", "UPDATE ai_standard_results SET updated_at = 't2' WHERE id = 's1'",
       "AI_STANDARD_RESULT_TERMINAL_IMMUTABLE"},
      {"delete a result", "DELETE FROM ai_standard_results", "AI_STANDARD_RESULT_DELETE_FORBIDDEN"},
  });
  // A direct delete of an authorization is refused above, yet deleting attempt 'a3' is accepted;
  // this confirms that its authorization went with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations WHERE call_attempt_id = 'a3'"), 0);
}

}  // namespace

// Steps that rebuild a table an older file left behind keep that table's rows, and the rows of
// the tables that refer to it.
#include <gtest/gtest.h>

#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "schema_ops_fixture.h"

namespace {

using schema_ops_test::TempDatabase;

// The ledger must exist before a step is called on its own, because the tests below look for the
// row a step leaves in it.
constexpr const char* ledger =
    "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL "
    "DEFAULT CURRENT_TIMESTAMP);";
// The parents the output tables name in their foreign keys.
constexpr const char* parents =
    "CREATE TABLE tasks (id TEXT PRIMARY KEY); CREATE TABLE experiments (id TEXT PRIMARY KEY);"
    "CREATE TABLE experiment_runs (id TEXT PRIMARY KEY); CREATE TABLE file_refs (id TEXT PRIMARY KEY);";

// The ledger and the parents, before a test's own old tables (each statement text is one literal).
void create_ledger_and_parents(db::Connection& conn) {
  // A fatal assertion leaves only this helper, not the test that called it. Callers therefore wrap
  // the call in ASSERT_NO_FATAL_FAILURE, so a failed setup stops them too.
  ASSERT_TRUE(conn.execute_batch(ledger).has_value());
  ASSERT_TRUE(conn.execute_batch(parents).has_value());
}

std::string text_of(db::Connection& conn, const std::string& sql) {
  auto v = conn.query_value(sql);
  if (!v || !*v) return "<none>";
  auto* s = std::get_if<std::string>(&**v);
  return s ? *s : "<not text>";
}

TEST(SchemaRebuild, OutputsLosesOnlyItsFilePathColumn) {
  TempDatabase db;
  auto& conn = db.conn();
  ASSERT_NO_FATAL_FAILURE(create_ledger_and_parents(conn));
  // One row has a file_path and the other has NULL there, so the removal is tried on both. The
  // status 'final' of o1 differs from the column's default 'draft', which makes a copied value
  // distinguishable from one filled in anew.
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE outputs (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, task_id TEXT, "
                                 "experiment_id TEXT, output_name TEXT NOT NULL, output_type TEXT NOT NULL, file_path "
                                 "TEXT, status TEXT NOT NULL DEFAULT 'draft', structured_summary TEXT NOT NULL DEFAULT "
                                 "'[]', usable_for_paper INTEGER NOT NULL DEFAULT 0, description TEXT NOT NULL, "
                                 "provenance TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT);"
                                 "INSERT INTO outputs (id, project_id, output_name, output_type, file_path, status, "
                                 "description, created_at, updated_at) VALUES "
                                 "('o1','p','Paper','paper','/x/a.pdf','final','d1','c','u'),"
                                 "('o2','p','Patent','patent',NULL,'draft','d2','c','u');")
                  .has_value());
  auto r = db::schema::migration_13(conn);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(db::schema::column_exists(conn, "outputs", "file_path").value());
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM outputs").value(), 2);
  // A rebuild that left status out of its copy would give "draft/Paper/d1" here, because the
  // default would step in.
  EXPECT_EQ(text_of(conn, "SELECT status || '/' || output_name || '/' || description FROM outputs WHERE id='o1'"),
            "final/Paper/d1");
  // The setup created no index, and SQLite drops a table's indexes together with the table. The
  // index found here must therefore come from the step itself.
  EXPECT_TRUE(db::schema::index_matches(conn, "outputs", "idx_outputs_status", {"status"}, false).value());
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM schema_migrations WHERE version = 13").value(), 1);
}

TEST(SchemaRebuild, OutputRepairCarriesRowsIntoTheCurrentColumns) {
  TempDatabase db;
  auto& conn = db.conn();
  // An old findings table: no structured_summary, one column since dropped from the definition.
  ASSERT_NO_FATAL_FAILURE(create_ledger_and_parents(conn));
  // The old table differs from the current one in both directions: legacy_score has to go and
  // structured_summary has to appear. A copy must therefore name the columns the two have in
  // common instead of relying on their positions.
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE findings (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, route_id TEXT, "
                                 "task_id TEXT, experiment_id TEXT, title TEXT NOT NULL, summary TEXT NOT NULL, status "
                                 "TEXT NOT NULL DEFAULT 'pending_confirmation', legacy_score REAL, finding_type TEXT, "
                                 "confidence TEXT, maturity TEXT, tags TEXT NOT NULL DEFAULT '[]', schema_version "
                                 "INTEGER NOT NULL DEFAULT 1, custom_fields TEXT NOT NULL DEFAULT '[]', created_at TEXT "
                                 "NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT);"
                                 "INSERT INTO findings (id, project_id, title, summary, legacy_score, tags, created_at, "
                                 "updated_at) VALUES ('f1','p','Drift','grows','0.5','[\"a\"]','c','u');")
                  .has_value());
  auto r = db::schema::legacy_output_conversion_repair(conn);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The tags value is kept from the old row, while structured_summary, which that row never had,
  // arrives as '[]'. Both are lists in text form, so a mix-up of neighbouring columns would show.
  EXPECT_EQ(text_of(conn, "SELECT title || '/' || summary || '/' || tags || '/' || structured_summary FROM findings"),
            "Drift/grows/[\"a\"]/[]");
  EXPECT_FALSE(db::schema::column_exists(conn, "findings", "legacy_score").value());
  // The setup never made result_items, so the repair also creates an output table that is absent,
  // besides reshaping one that exists.
  EXPECT_TRUE(db::schema::table_exists(conn, "result_items").value());
}

// An old output_gaps that a feedback card still refers to.
void make_old_output_gaps(db::Connection& conn) {
  ASSERT_NO_FATAL_FAILURE(create_ledger_and_parents(conn));
  // Both inserts go by position, so the values must follow the declared column order: eight for
  // the gap, ending in a NULL deleted_at. The card's foreign key names no action for deletion, and
  // it points at g1, which is what makes dropping the old table a problem.
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE output_gaps (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, title TEXT "
                                 "NOT NULL, gap_type TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, "
                                 "updated_at TEXT NOT NULL, deleted_at TEXT);"
                                 "CREATE TABLE output_gap_feedback_cards (id TEXT PRIMARY KEY, output_gap_id TEXT NOT "
                                 "NULL, FOREIGN KEY (output_gap_id) REFERENCES output_gaps(id));"
                                 "INSERT INTO output_gaps VALUES ('g1','p','Missing baseline','data','open','c','u',NULL);"
                                 "INSERT INTO output_gap_feedback_cards VALUES ('fc1','g1');")
                  .has_value());
}

TEST(SchemaRebuild, TableWithReferringRowsIsRefusedWhileForeignKeysAreOn) {
  TempDatabase db;
  auto& conn = db.conn();
  make_old_output_gaps(conn);
  const auto before = text_of(conn, "SELECT sql FROM sqlite_master WHERE name = 'output_gaps'");
  // With foreign keys on, SQLite deletes a table's rows as part of DROP TABLE. The card that
  // refers to g1 would then be left without its parent, so the repair has to refuse instead of
  // dropping.
  auto r = db::schema::legacy_output_gap_repair(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, "legacy-output-gap-repair");
  // The message names the referring table, so the reader of the error learns which rows stand in
  // the way.
  EXPECT_NE(r.error().message.find("output_gap_feedback_cards refers to its rows"), std::string::npos);
  // A refusal must come without side effects: the stored definition is the one read before the
  // call, and the card is still there.
  EXPECT_EQ(text_of(conn, "SELECT sql FROM sqlite_master WHERE name = 'output_gaps'"), before);
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM output_gap_feedback_cards").value(), 1);
}

TEST(SchemaRebuild, TableWithReferringRowsKeepsThemWithForeignKeysOff) {
  TempDatabase db;
  auto& conn = db.conn();
  make_old_output_gaps(conn);
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = OFF;").has_value());
  auto r = db::schema::legacy_output_gap_repair(conn);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(text_of(conn, "SELECT title || '/' || structured_summary FROM output_gaps"), "Missing baseline/[]");
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM output_gap_feedback_cards").value(), 1);
  // The check reads the stored rows whether or not enforcement is on, so it finds a dangling
  // reference even though foreign keys are off at this point.
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM pragma_foreign_key_check").value(), 0);
  // The stored statement keeps its plain name, so the card still refers to the rebuilt table.
  EXPECT_EQ(text_of(conn, "SELECT substr(sql, 1, 26) FROM sqlite_master WHERE name = 'output_gaps'"),
            "CREATE TABLE output_gaps (");
}

// Call attempts in the form before 'parse_draft', with an authorization, a context request and
// a follow-up attempt that refer to them.
void make_two_purpose_call_attempts(db::Connection& conn) {
  ASSERT_TRUE(conn.execute_batch(ledger).has_value());
  // The real steps build the conversation tables, so the setup does not keep its own copy of their
  // definitions. They run in number order, each on the result of the one before.
  for (auto step : {db::schema::migration_55, db::schema::migration_56, db::schema::migration_57}) {
    auto r = step(conn);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // The form without 'parse_draft' is made by editing the stored definition directly, which SQLite
  // allows only while writable_schema is on. A doubled quote inside the SQL text stands for one,
  // so the inner replace removes ,'parse_draft' from the list, and the outer one then turns the
  // remaining condition on purpose to 'chat_response'.
  ASSERT_TRUE(conn.execute_batch(
                      "PRAGMA writable_schema = ON;"
                      "UPDATE sqlite_master SET sql = replace(replace(sql, ',''parse_draft''', ''), "
                      "'purpose != ''parse_draft''', 'purpose != ''chat_response''') WHERE name = 'ai_call_attempts';"
                      "PRAGMA writable_schema = OFF;")
                  .has_value());
  // Parents come before the rows that refer to them: conversation, messages, attempts, then the
  // authorization and the context request. Attempt a2 names a1 as its trigger, so the table also
  // refers to itself. The token count is written as the text '12', which the column's type turns
  // into an integer; the test below checks that the rebuild keeps it so.
  ASSERT_TRUE(conn.execute_batch(
                      "INSERT INTO ai_conversations VALUES ('c1','k1','t','t');"
                      "INSERT INTO ai_messages (id, conversation_id, sequence, role, content, created_at) VALUES "
                      "('m1','c1',1,'user','hi','t'), ('m2','c1',2,'assistant','more?','t');"
                      "INSERT INTO ai_call_attempts (id, request_id, conversation_id, sequence, purpose, "
                      "trigger_message_id, trigger_call_attempt_id, provider, model, status, context_package_id, "
                      "context_package_version, context_source_refs_json, warnings_json, prompt_package_id, "
                      "prompt_created_at, started_at, usage_input_tokens) VALUES "
                      "('a1','q1','c1',1,'chat_response','m1',NULL,'p','m','started','cp','1','[]','[]','pp','t','t',"
                      "'12'),"
                      "('a2','q2','c1',2,'chat_response','m1','a1','p','m','started','cp','1','[]','[]','pp','t','t',"
                      "NULL);"
                      "INSERT INTO ai_call_attempt_file_ref_authorizations VALUES ('a1','f1','a.md','file','md','t');"
                      "INSERT INTO ai_context_requests (id, conversation_id, source_message_id, "
                      "source_call_attempt_id, source_snapshot_json, reason, requested_refs_json, "
                      "reviewed_candidates_json, state, created_at) VALUES "
                      "('cr1','c1','m2','a1','{}','need more','[]','[]','PENDING','t');")
                  .has_value());
}

TEST(SchemaRebuild, CallAttemptsGainParseDraftWithEveryRowAndReference) {
  TempDatabase db;
  auto& conn = db.conn();
  make_two_purpose_call_attempts(conn);

  // With foreign keys on the drop would cascade into the authorization: refused, unchanged.
  auto refused = db::schema::migration_58(conn);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, "parse-draft-minimal-standard-result-task-action-closure");
  // The step also creates this table, so its absence shows that the refusal left no part of the
  // step behind.
  EXPECT_FALSE(db::schema::table_exists(conn, "ai_standard_results").value());
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations").value(), 1);

  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = OFF;").has_value());
  auto r = db::schema::migration_58(conn);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Enforcement is switched back on before the checks, so the updates further down run under the
  // same rules as before the rebuild.
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON;").has_value());

  // The name is searched with its quotes, as it stands in the list of allowed purposes. The setup
  // had taken it out, so the rebuilt definition must have brought it back.
  EXPECT_NE(text_of(conn, "SELECT sql FROM sqlite_master WHERE name = 'ai_call_attempts'").find("'parse_draft'"),
            std::string::npos);
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM ai_call_attempts").value(), 2);
  // Values keep their storage class on the way through.
  EXPECT_EQ(text_of(conn, "SELECT typeof(usage_input_tokens) FROM ai_call_attempts WHERE id = 'a1'"), "integer");
  // This row is the one a cascading delete would have removed with the old a1. A count of 0 here
  // would mean that the drop ran with foreign keys on.
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations").value(), 1);
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM ai_context_requests").value(), 1);
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM pragma_foreign_key_check").value(), 0);
  // Both verifiers return a yes or no inside a result, so value() also fails the test if the check
  // itself could not run.
  EXPECT_TRUE(db::schema::verify_ai_conversation_schema(conn).value());
  EXPECT_TRUE(db::schema::verify_ai_standard_result_schema(conn).value());
  // The rebuilt table is guarded again.
  EXPECT_TRUE(conn.execute_batch("UPDATE ai_call_attempts SET status = 'failed', settled_at = 't', error_code = 'x' "
                                 "WHERE id = 'a2'")
                  .has_value());
  // The update just before moved a2 to 'failed', and from then on its model may not change. SQLite
  // drops triggers along with their table, so a rebuild that did not create them again would let
  // this update through. The error text is the schema's own, not one of SQLite's.
  auto frozen = conn.execute_batch("UPDATE ai_call_attempts SET model = 'n' WHERE id = 'a2'");
  ASSERT_FALSE(frozen.has_value());
  EXPECT_EQ(frozen.error().message, "AI_DURABLE_TERMINAL_IMMUTABLE");
}

}  // namespace

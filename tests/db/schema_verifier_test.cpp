// The schema verifier on a complete file that was tampered with afterwards.
#include <gtest/gtest.h>

#include "db/schema/runner.h"
#include "db/schema/verifier.h"
#include "schema_ops_fixture.h"

namespace {

// This is the baseline for the tampering cases: what run_migrations leaves must pass untouched, or
// a refusal there could not be put down to the tampering.
TEST(SchemaVerifier, CompleteFilePasses) {
  schema_ops_test::TempDatabase db;
  ASSERT_TRUE(db::schema::run_migrations(db.conn()).has_value());
  auto r = db::schema::verify_schema_invariants(db.conn());
  // The streamed r.error() is evaluated just when the expectation fails, so it is not read while r
  // holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

// The whole error text is compared, so code, stage, version, table, retryable flag and message are
// fixed together; rewording a message or moving a check to another stage shows up here.
TEST(SchemaVerifier, TamperingGivesTheTextOfTheFirstFailedExpectation) {
  // An empty error means that the verifier must accept the change; otherwise it is the exact text
  // expected.
  struct Case {
    const char* name;
    const char* tamper;
    const char* error;
  };
  // The ledger cases show which rows matter. Without row 17 the marker check fails, without 30 and
  // 59 the file still passes, and a missing 54 is reported by the review state's own check
  // instead. The renamed row 58 shows that the name is compared too. The dangling keys case
  // inserts three tasks, hence "3 violation(s)", and switches foreign_keys back on at its end,
  // because a connection left with it off fails at the same stage with a different message.
  const std::vector<Case> cases = {
      {"dropped required table", "DROP TABLE output_source_links; DROP TABLE outputs;",
       "code=DB_REQUIRED_TABLE_MISSING stage=required-table-check version=59 table=outputs retryable=false "
       "message=required table is missing: outputs"},
      {"dropped required index", "DROP INDEX idx_manuscript_bindings_current;",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=required-index-check version=59 table=manuscript_bindings "
       "retryable=false message=required index is missing or malformed: idx_manuscript_bindings_current"},
      {"index made non-unique",
       "DROP INDEX idx_file_refs_candidate_request;"
       "CREATE INDEX idx_file_refs_candidate_request ON file_refs(owner_type, owner_id, candidate_request_id);",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=required-index-check version=59 table=manuscript_bindings "
       "retryable=false message=required index is missing or malformed: idx_file_refs_candidate_request"},
      {"obsolete index back", "CREATE INDEX idx_file_refs_experiment_run_managed_manuscript_owner ON file_refs(owner_id);",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=obsolete-index-check version=59 table=file_refs retryable=false "
       "message=obsolete ExperimentRun per-owner manuscript index still exists"},
      {"missing ledger row", "DELETE FROM schema_migrations WHERE version = 17;",
       "code=DB_SCHEMA_VERSION_INVALID stage=migration-marker-check version=17 table=none retryable=false "
       "message=schema migration marker 17 is missing"},
      {"ledger row outside the marker list", "DELETE FROM schema_migrations WHERE version IN (30, 59);", ""},
      {"dangling foreign keys",
       "PRAGMA foreign_keys = OFF;"
       "INSERT INTO tasks (id, project_id, milestone_id, title, description, task_type, priority, status, "
       "acceptance_criteria, created_at, updated_at) VALUES "
       "('t1','p','gone','t','d','x','p','s','a','c','u'), ('t2','p','gone','t','d','x','p','s','a','c','u'),"
       "('t3','p','gone','t','d','x','p','s','a','c','u');"
       "PRAGMA foreign_keys = ON;",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=foreign-key-check version=59 table=none retryable=false "
       "message=SQLite foreign_key_check found 3 violation(s)"},
      {"foreign keys off", "PRAGMA foreign_keys = OFF;",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=foreign-key-check version=59 table=none retryable=false "
       "message=SQLite foreign_keys pragma is not enabled"},
      {"AI index dropped", "DROP INDEX idx_ai_call_attempts_trigger_attempt;",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=ai-durable-foundation-schema-check version=55 table=ai_call_attempts "
       "retryable=false message=v55 Conversation / Message / CallAttempt durable authority is incomplete"},
      {"AI trigger dropped", "DROP TRIGGER trg_ai_call_attempt_file_ref_authorization_immutable_delete;",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=ai-attachment-authorization-schema-check version=56 "
       "table=ai_call_attempt_file_ref_authorizations retryable=false "
       "message=v56 CallAttempt FileRef authorization authority is incomplete"},
      {"context request trigger dropped", "DROP TRIGGER trg_ai_context_request_delete_guard;",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=ai-context-request-schema-check version=57 table=ai_context_requests "
       "retryable=false message=v57 Same-Conversation Context Request authority is incomplete"},
      {"standard result ledger row renamed", "UPDATE schema_migrations SET name = 'x' WHERE version = 58;",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=ai-standard-result-schema-check version=58 table=ai_standard_results "
       "retryable=false message=v58 Parse Draft / Standard Result durable authority is incomplete"},
      {"review state with a column of its own", "ALTER TABLE review_structured_states ADD COLUMN note TEXT;", ""},
      {"review state ledger row missing", "DELETE FROM schema_migrations WHERE version = 54;",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=review-structured-state-schema-check version=54 "
       "table=review_structured_states retryable=false "
       "message=v54 Review structured-state canonical authority is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps one case's damage out of the next; with a shared file,
    // the first missing table would go on masking the later failures.
    schema_ops_test::TempDatabase db;
    ASSERT_TRUE(db::schema::run_migrations(db.conn()).has_value());
    // The batch has to succeed in full: if a statement failed quietly, a case that expects
    // acceptance would pass on an undamaged file.
    ASSERT_TRUE(db.conn().execute_batch(c.tamper).has_value());
    // Verification must use the connection that was tampered with. SQLite keeps foreign_keys per
    // connection, so the "foreign keys off" case would vanish on a newly opened one.
    auto r = db::schema::verify_schema_invariants(db.conn());
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
      continue;
    }
    // A fatal assertion, because r.error() is read next and there is no error to read if
    // verification passed. It ends the test, so later cases do not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    // It only reads, so asking again gives the same answer.
    auto again = db::schema::verify_schema_invariants(db.conn());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), c.error);
  }
}

}  // namespace

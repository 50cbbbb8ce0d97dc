// A current file whose file, binding, experiment or switch-recovery tables were tampered with is
// refused by the verifier with the text of the first broken expectation.
#include "db/schema/verifier.h"
#include "schema_files_fixture.h"

namespace schema_files_test {
namespace {

// Builds a current database once per case, breaks one thing in it with SQL and compares the
// verifier's full error text with the text written in the case. The verifier runs twice on each
// database: the first run must accept the untouched schema, so the second run's refusal can be put
// down to the tampering. Cases share no data, because the loop replaces the database before each
// of them. That makes the order of the table free.
class Tampered : public TempDatabase {};

TEST_F(Tampered, EachBrokenExpectationGivesItsText) {
  // A case holds a label for the trace, the SQL that does the damage, which may be several
  // statements, and the complete error text expected afterwards.
  struct Case {
    std::string name;
    std::string tamper;
    std::string expected;
  };
  // Both prefixes end in a blank so that "stage=" can follow directly. The missing ledger row
  // reports a different code, DB_SCHEMA_VERSION_INVALID, and therefore spells out its whole text.
  const std::string invariant = "code=DB_SCHEMA_INVARIANT_FAILED ";
  const std::string column = "code=DB_REQUIRED_COLUMN_MISSING ";
  // The version in a text belongs to the check that fails and is not always the schema's 59: the
  // managed root check reports 18, the binding check 19 and the missing ledger row 17. The table
  // can also differ from the one tampered with, as before_purpose is added to the experiment
  // recoveries but reported under table=experiments. The two append cases put the word in a column
  // name in upper case and in a CHECK literal in mixed case, and both are refused.
  for (const Case& c : std::vector<Case>{
           {"six-field work table left over", "CREATE VIEW experiments_vx12_4_a1_six_field AS SELECT 1;",
            invariant + "stage=experiment-six-field-column-check version=59 table=experiments retryable=false "
                        "message=Query is not read-only"},
           {"legacy outline column back on experiments", "ALTER TABLE experiments ADD COLUMN hypothesis TEXT;",
            invariant + "stage=experiment-six-field-column-check version=59 table=experiments retryable=false "
                        "message=Query is not read-only"},
           {"legacy before_purpose on experiment recoveries",
            "ALTER TABLE experiment_manuscript_switch_recoveries ADD COLUMN before_purpose TEXT;",
            invariant + "stage=experiment-six-field-column-check version=59 table=experiments retryable=false "
                        "message=Query is not read-only"},
           {"append column on run recoveries",
            "ALTER TABLE experiment_run_manuscript_switch_recoveries ADD COLUMN APPEND_MARKER TEXT;",
            invariant + "stage=experiment-run-switch-recovery-canonical-check version=59 "
                        "table=experiment_run_manuscript_switch_recoveries retryable=false message=Run switch "
                        "recovery schema is not canonical writeback-only"},
           {"append word in the experiment recovery text",
            "ALTER TABLE experiment_manuscript_switch_recoveries ADD COLUMN note TEXT CHECK (note <> 'Append');",
            invariant + "stage=experiment-switch-recovery-canonical-check version=59 "
                        "table=experiment_manuscript_switch_recoveries retryable=false message=Experiment switch "
                        "recovery schema is not canonical writeback-only"},
           {"binding table with a column more", "ALTER TABLE manuscript_bindings ADD COLUMN extra TEXT;",
            column + "stage=manuscript-binding-check version=19 table=manuscript_bindings retryable=false "
                     "message=manuscript binding channel columns, owner/channel uniqueness, or FileRef foreign keys "
                     "are invalid"},
           {"candidate column missing", "ALTER TABLE file_refs DROP COLUMN candidate_occurred_at;",
            column + "stage=candidate-file-ref-metadata-check version=21 table=file_refs retryable=false "
                     "message=file_refs.candidate_occurred_at is missing"},
           {"literature manuscript on primary",
            "INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, title, created_at, updated_at, "
            "file_role) VALUES ('x', 'literature', 'l1', 'md', '/x.md', 'x', 't', 't', 'manuscript');",
            invariant + "stage=literature-channel-data-check version=20 table=manuscript_bindings retryable=false "
                        "message=Literature manuscript FileRefs and bindings must not use primary"},
           {"managed root without its singleton check",
            "DROP TABLE managed_root_settings; CREATE TABLE managed_root_settings (id TEXT PRIMARY KEY, "
            "configured_root TEXT NOT NULL, schema_version INTEGER NOT NULL DEFAULT 1 CHECK (schema_version = 1), "
            "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT);",
            column + "stage=managed-root-check version=18 table=managed_root_settings retryable=false "
                     "message=managed root singleton schema is invalid"},
           {"identity index with its columns reordered",
            "DROP INDEX idx_file_refs_identity; CREATE UNIQUE INDEX idx_file_refs_identity ON file_refs(owner_id, "
            "owner_type, manuscript_channel, resource_kind, file_role, location_mode, path_identity_key);",
            invariant + "stage=required-index-check version=59 table=manuscript_bindings retryable=false "
                        "message=required index is missing or malformed: idx_file_refs_identity"},
           {"run default folder index not unique",
            "DROP INDEX idx_file_refs_experiment_run_default_folder_owner; CREATE INDEX "
            "idx_file_refs_experiment_run_default_folder_owner ON file_refs(owner_type, owner_id);",
            invariant + "stage=required-index-check version=59 table=manuscript_bindings retryable=false "
                        "message=required index is missing or malformed: "
                        "idx_file_refs_experiment_run_default_folder_owner"},
           {"obsolete run manuscript index",
            "CREATE INDEX idx_file_refs_experiment_run_managed_manuscript_owner ON file_refs(owner_id);",
            invariant + "stage=obsolete-index-check version=59 table=file_refs retryable=false message=obsolete "
                        "ExperimentRun per-owner manuscript index still exists"},
           {"ledger row 17 missing", "DELETE FROM schema_migrations WHERE version = 17;",
            "code=DB_SCHEMA_VERSION_INVALID stage=migration-marker-check version=17 table=none retryable=false "
            "message=schema migration marker 17 is missing"},
       }) {
    SCOPED_TRACE(c.name);
    // GoogleTest calls SetUp once for the whole test body, not once per case, so the loop renews
    // the fixture by hand. TearDown comes first because the framework, or the previous round, has
    // already set one up. Without this pair the damage of one case would still be there in the
    // next, and the baseline check below would fail.
    TearDown();
    SetUp();
    migrate_fresh();
    // Baseline: a fresh schema has to pass, otherwise the refusal below would say nothing about
    // the tampering.
    ASSERT_TRUE(db::schema::verify_schema_invariants(conn_).has_value());
    exec(c.tamper);
    auto r = db::schema::verify_schema_invariants(conn_);
    // This has to be an ASSERT, because the next line reads the error, which exists only when the
    // verifier refused.
    ASSERT_FALSE(r.has_value());
    // The comparison is exact, so a change to the wording, stage, version or table of a check has
    // to be repeated in the table above.
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

}  // namespace
}  // namespace schema_files_test

// Formal switch schema: the recovery state matrix and its SQL, the triggers of migration 53 and the
// capability check the verifier runs.
#include <nlohmann/json.hpp>

#include "db/schema/formal_switch_matrix.h"
#include "db/schema/migrations.h"
#include "db/schema/verifier.h"
#include "schema_ops_fixture.h"

namespace {

namespace switch_schema = db::schema::formal_switch;
using nlohmann::json;
using schema_ops_test::FreshSchema;
using schema_ops_test::refused_as;

// Tests the formal switch rules at three levels: as rendered SQL text and direct state checks, as
// a JSON document that the loader must accept or refuse, and as constraints and triggers in a
// migrated database. The matrix tests need no database and build their states with this helper,
// which takes phase, settlement, db and activation outcome in that order, with no terminal code
// unless one is given. The table tests start from a fresh schema and work on rows whose SQL comes
// from a shared builder. Several of them run their cases in sequence on the same rows, so the
// order of those cases matters.
switch_schema::MatrixState state(std::string phase, std::string settlement, std::string db, std::string activation,
                      std::optional<std::string> code = std::nullopt) {
  return {std::move(phase), std::move(settlement), std::move(db), std::move(activation), std::move(code)};
}

// Length and opening text together pin the rendered SQL, so a change to the matrix document or the
// renderer that alters the length shows up here.
TEST(FormalSwitchMatrix, RendersTheDocumentedSqlTexts) {
  auto predicate = switch_schema::render_matrix_state_predicate("");
  ASSERT_TRUE(predicate.has_value()) << predicate.error();
  EXPECT_EQ(predicate->size(), 3843u);
  EXPECT_TRUE(predicate->starts_with("((phase='prepared' AND settlement_outcome='UNKNOWN' AND db_outcome='NOT_APPLIED'"
                                     " AND activation_outcome='PENDING' AND terminal_code IS NULL) OR "));
  auto guard = switch_schema::render_matrix_transition_guard();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(guard->size(), 6400u);
  // The first arm shows how a move is written: old phase, then the complete new state, then an
  // equality for each outcome that must stay as it was. From prepared to settlement_started the db
  // and activation outcomes are held that way.
  EXPECT_TRUE(guard->starts_with(
      "((OLD.phase='prepared' AND (NEW.phase='settlement_started' AND NEW.settlement_outcome IN ('UNKNOWN') AND "
      "NEW.db_outcome IN ('NOT_APPLIED') AND NEW.activation_outcome IN ('PENDING') AND NEW.terminal_code IS NULL) "
      "AND NEW.db_outcome=OLD.db_outcome AND NEW.activation_outcome=OLD.activation_outcome) OR "));
  // The NULL test is needed because NOT IN gives NULL, not true, for a NULL code. An operation
  // without a code, or with one such as CONTAINED_CONTINUATION_BLOCKED, therefore counts as
  // unresolved.
  EXPECT_EQ(switch_schema::render_unresolved_predicate().value(),
            "(terminal_code IS NULL OR terminal_code NOT IN ('RESOLVED','CANCELLED_SAFE'))");
  // A quote inside a value is doubled, and the result carries no parentheses of its own. An empty
  // list gives empty text.
  EXPECT_EQ(switch_schema::render_sql_in_list({"O'Brien"}), "'O''Brien'");
  EXPECT_EQ(switch_schema::render_sql_in_list({}), "");
}

TEST(FormalSwitchMatrix, ChecksStatesAndTransitions) {
  const auto prepared = state("prepared", "UNKNOWN", "NOT_APPLIED", "PENDING");
  struct Case {
    const char* name;
    switch_schema::MatrixState from;
    switch_schema::MatrixState to;
    const char* error;  // "" when allowed
  };
  // The error tells which rule was broken. A target that is no valid state, such as db_complete
  // with NOT_APPLIED, gives INVALID_TRANSITION_STATE. A move the matrix does not list gives
  // INVALID_TRANSITION. A listed move that changes an outcome it must keep names that outcome:
  // going from APPLIED to ALREADY_APPLIED during the db commit is a settlement delta. The first
  // case shows that a settlement outcome may change on another move, from UNKNOWN to NOT_REQUIRED.
  const Case cases[] = {
      {"prepared to settlement complete without settlement", prepared,
       state("settlement_complete", "NOT_REQUIRED", "NOT_APPLIED", "PENDING"), ""},
      {"prepared straight to db pending", prepared, state("db_pending", "NOT_REQUIRED", "NOT_APPLIED", "PENDING"),
       "INVALID_TRANSITION"},
      {"db commit that also changes the settlement", state("db_pending", "APPLIED", "NOT_APPLIED", "PENDING"),
       state("db_complete", "ALREADY_APPLIED", "COMMITTED", "PENDING"), "INVALID_SETTLEMENT_OUTCOME_DELTA"},
      {"containment that changes the db outcome", state("activation_pending", "APPLIED", "COMMITTED", "PENDING"),
       state("contained", "APPLIED", "ALREADY_COMMITTED", "UNKNOWN", "CONTAINED_CONTINUATION_BLOCKED"),
       "INVALID_DB_OUTCOME_DELTA"},
      {"an invalid next state", prepared, state("db_complete", "APPLIED", "NOT_APPLIED", "PENDING"),
       "INVALID_TRANSITION_STATE"},
      {"resolved without its terminal code", state("activation_pending", "APPLIED", "COMMITTED", "PENDING"),
       state("resolved", "APPLIED", "COMMITTED", "APPLIED"), "INVALID_TRANSITION_STATE"},
      {"leaving cancelled_safe", state("cancelled_safe", "UNKNOWN", "NOT_APPLIED", "PENDING", "CANCELLED_SAFE"),
       prepared, "INVALID_TRANSITION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = switch_schema::check_formal_switch_transition(c.from, c.to);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
  // A prepared operation must have no terminal code, so the same four values that are valid above
  // become invalid once a code is added.
  EXPECT_FALSE(switch_schema::check_formal_switch_state(state("prepared", "UNKNOWN", "NOT_APPLIED", "PENDING", "CANCELLED_SAFE")));
}

TEST(FormalSwitchMatrix, LoaderRefusesDocumentsThatDriftFromTheRules) {
  // The document is parsed once, and each edit receives its own copy by value, so changes do not
  // add up across cases.
  const json base = json::parse(switch_schema::formal_switch_state_matrix_document());
  struct Case {
    const char* name;
    std::function<std::string(json)> edit;
    // A prefix is enough because the JSON errors continue after their colon with further detail.
    const char* error_prefix;  // "" when the document loads
  };
  // Leaving effectPermission out is reported as invalid JSON, while an empty one is a phase error.
  // The repeated key has to be made in text, since a json object cannot hold the same key twice:
  // substr(1) drops the opening brace of the dump, and the new text supplies a brace and an extra
  // matrixId in front.
  const Case cases[] = {
      {"the built-in document", [](json d) { return d.dump(); }, ""},
      {"an unknown key is ignored", [](json d) { d["phases"][0]["colour"] = "red"; return d.dump(); }, ""},
      {"a phase written as an array", [](json d) { d["phases"][0] = json::array({"prepared", false, true}); return d.dump(); },
       ""},
      {"version 2", [](json d) { d["matrixVersion"] = 2; return d.dump(); },
       "FORMAL_SWITCH_STATE_MATRIX_IDENTITY_INVALID"},
      {"no transitions", [](json d) { d["transitions"] = json::array(); return d.dump(); },
       "FORMAL_SWITCH_STATE_MATRIX_IDENTITY_INVALID"},
      {"transition without effect permission", [](json d) { d["transitions"][0].erase("effectPermission"); return d.dump(); },
       "FORMAL_SWITCH_STATE_MATRIX_INVALID_JSON:"},
      {"empty effect permission", [](json d) { d["transitions"][0]["effectPermission"] = ""; return d.dump(); },
       "FORMAL_SWITCH_STATE_MATRIX_PHASE_INVALID"},
      {"a repeated key", [](json d) { return "{\"matrixId\": \"x\", " + d.dump().substr(1); },
       "FORMAL_SWITCH_STATE_MATRIX_INVALID_JSON:"},
      {"a repeated transition", [](json d) { d["transitions"].push_back(d["transitions"][0]); return d.dump(); },
       "FORMAL_SWITCH_STATE_MATRIX_TRANSITION_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = switch_schema::load_formal_switch_state_matrix(c.edit(base));
    std::string error = loaded ? std::string() : loaded.error();
    // Success needs its own comparison, because starts_with("") is true for any error text and
    // would let a refused document pass.
    if (std::string_view(c.error_prefix).empty()) EXPECT_EQ(error, "");
    else EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
  }
}

// Adds to the migrated database a builder for operation rows, so that the cases state only what
// differs.
class FormalSwitchTable : public FreshSchema {
 protected:
  // The id and phase are quoted here, but code and resolved_at are pasted in as SQL, so callers
  // pass NULL bare and text with its own quotes, as in "'CANCELLED_SAFE'". The owner and channel
  // are fixed, which makes any two unresolved rows compete for the same slot.
  static std::string row(const std::string& id, const std::string& phase = "prepared",
                         const std::string& code = "NULL", const std::string& resolved_at = "NULL") {
    return "INSERT INTO formal_switch_operations (operation_id, owner_type, owner_id, manuscript_channel, entry_kind,"
           " payload_version, canonical_encoding_version, engine_contract_version, descriptor_identity,"
           " descriptor_version, descriptor_hash, candidate_contract_version, settlement_plan_version,"
           " transaction_payload_version, recovery_payload_version, immutable_payload, payload_sha256, phase,"
           " settlement_outcome, db_outcome, activation_outcome, terminal_code, created_at_epoch_ms,"
           " updated_at_epoch_ms, resolved_at_epoch_ms) VALUES ('" + id + "', 'experiment', 'e1', 'primary',"
           " 'USER_CONFIRMED_SWITCH', 1, 'CanonicalEnvelopeEncodingV1', 1, 'd', 1, zeroblob(32), 1, 1, 1, 1, x'00',"
           " zeroblob(32), '" + phase + "', 'UNKNOWN', 'NOT_APPLIED', 'PENDING', " + code + ", 1, 1, " +
           resolved_at + ")";
  }
};

// The cases run in order on the single row op1. The refused ones leave it in prepared, and the
// last one really moves it, which the steps after the loop depend on.
TEST_F(FormalSwitchTable, TriggersKeepIdentityAndMoveStatesOnlyByTheMatrix) {
  ASSERT_EQ(exec(row("op1")), "");
  struct Case {
    const char* name;
    std::string sql;
    const char* refusal;  // "" when accepted
  };
  // Dropping the first seven characters, "INSERT ", turns the builder's text into "INSERT OR
  // REPLACE INTO ...". Replacement has a refusal of its own because SQLite fires delete triggers
  // for replaced rows only when recursive triggers are on. The move to db_pending carries the
  // right revision, 1, so the revision step is not what refuses it. The op3 row would also compete
  // with op1 for the owner, yet the CHECK failure is the one reported.
  const Case cases[] = {
      {"identity column set to its own value", "UPDATE formal_switch_operations SET owner_id = owner_id",
       "FORMAL_SWITCH_IMMUTABLE_PAYLOAD"},
      {"replacing a row", "INSERT OR REPLACE " + row("op1").substr(7), "FORMAL_SWITCH_OPERATION_REPLACEMENT_FORBIDDEN"},
      {"deleting a row", "DELETE FROM formal_switch_operations", "FORMAL_SWITCH_OPERATION_DELETE_FORBIDDEN"},
      {"phase change without a revision step", "UPDATE formal_switch_operations SET phase = 'settlement_started'",
       "FORMAL_SWITCH_INVALID_TRANSITION"},
      {"a move the matrix does not allow",
       "UPDATE formal_switch_operations SET phase = 'db_pending', phase_revision = 1, settlement_outcome = 'APPLIED'",
       "FORMAL_SWITCH_INVALID_TRANSITION"},
      {"a second unresolved operation for the owner", row("op2"), "UNIQUE constraint failed"},
      {"a state outside the matrix", row("op3", "resolved", "NULL", "1"), "CHECK constraint failed"},
      {"an allowed move", "UPDATE formal_switch_operations SET phase = 'settlement_started', phase_revision = 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = exec(c.sql);
    // An empty refusal demands an empty message; otherwise the expected words may stand anywhere
    // in the database's message.
    EXPECT_TRUE(refused_as(error, c.refusal)) << error;
  }
  // A contained operation keeps the owner's slot; a cancelled one releases it.
  ASSERT_EQ(exec("UPDATE formal_switch_operations SET phase = 'contained', phase_revision = 2,"
                 " terminal_code = 'CONTAINED_CONTINUATION_BLOCKED'"),
            "");
  EXPECT_TRUE(refused_as(exec(row("op2")), "UNIQUE constraint failed"));
  // This row is accepted although op1 still holds the slot, because its own code, CANCELLED_SAFE,
  // places it outside the unresolved operations that must be unique per owner.
  EXPECT_EQ(exec(row("op3", "cancelled_safe", "'CANCELLED_SAFE'", "1")), "");
}

// No operation row is inserted here, so the accepted log with 'op1' also shows that the id need
// not match a stored operation.
TEST_F(FormalSwitchTable, SuccessLogsCarryAnImmutableOperationId) {
  const std::string log =
      "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, actor_id,"
      " actor_label, created_at, updated_at, formal_switch_operation_id) VALUES ";
  struct Case {
    const char* name;
    std::string sql;
    const char* refusal;
  };
  // Order matters: l2 is the one log that gets stored, and the last three cases need it, first as
  // the holder of op1's success entry and then as the row to change and delete.
  const Case cases[] = {
      {"success log without operation id",
       log + "('l1', 'formal_switch', 's', 'm', 'success', 'low', 't', 's', 'a', 'a', 't', 't', NULL)",
       "FORMAL_SWITCH_SUCCESS_OPERATION_ID_REQUIRED"},
      {"success log with operation id",
       log + "('l2', 'formal_switch', 's', 'm', 'success', 'low', 't', 's', 'a', 'a', 't', 't', 'op1')", ""},
      {"second success log of the operation",
       log + "('l3', 'formal_switch', 's', 'm', 'success', 'low', 't', 's', 'a', 'a', 't', 't', 'op1')",
       "UNIQUE constraint failed"},
      {"changing its status", "UPDATE operation_logs SET status = 'failed' WHERE id = 'l2'",
       "FORMAL_SWITCH_SUCCESS_IDENTITY_IMMUTABLE"},
      {"deleting it", "DELETE FROM operation_logs WHERE id = 'l2'", "FORMAL_SWITCH_SUCCESS_DELETE_FORBIDDEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = exec(c.sql);
    EXPECT_TRUE(refused_as(error, c.refusal)) << error;
  }
}

TEST_F(FormalSwitchTable, CapabilityCheckAndVerifierSeeATamperedSchema) {
  struct Case {
    const char* tamper;
    // Comparing the whole expected value keeps "the check ran and said no" apart from "the check
    // could not run": an error would not equal false.
    std::expected<bool, std::string> capability;
  };
  const Case cases[] = {
      {"DROP TRIGGER trg_operation_logs_formal_switch_success_identity_delete", false},
      {"DELETE FROM schema_migrations WHERE version = 53", false},
      {"ALTER TABLE formal_switch_operations ADD COLUMN extra TEXT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tamper);
    // SQLite can roll back schema changes, so a savepoint restores the trigger, ledger row or
    // column without migrating again.
    ASSERT_EQ(exec("SAVEPOINT t"), "");
    ASSERT_EQ(exec(c.tamper), "");
    EXPECT_EQ(db::schema::verify_formal_switch_repository_capability(conn()), c.capability);
    auto r = db::schema::verify_schema_invariants(conn());
    ASSERT_FALSE(r.has_value());
    // The three kinds of damage give the same text. Even the missing ledger row 53 is reported by
    // this check and not as a missing migration marker.
    EXPECT_EQ(r.error().text(),
              "code=DB_SCHEMA_INVARIANT_FAILED stage=formal-switch-foundation-schema-check version=59 "
              "table=formal_switch_operations retryable=false message=v53 Formal Switch foundation schema is incomplete");
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE is needed to close
    // it before the next case opens t again.
    ASSERT_EQ(exec("ROLLBACK TO t; RELEASE t"), "");
  }
  // The migration refuses a database that already holds the table.
  auto again = db::schema::migration_53(conn());
  // The schema is whole again after the rollbacks, so it is the presence of the migration's own
  // objects that makes it refuse to run a second time.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(),
            "code=DB_MIGRATION_FAILED stage=formal-switch-shared-durable-persistence-foundation version=53 "
            "table=formal_switch_operations retryable=false message=FORMAL_SWITCH_SECOND_GENERIC_TABLE_OR_PARTIAL_SCHEMA");
}

}  // namespace

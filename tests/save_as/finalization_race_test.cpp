// Two connections racing one decision or one finalize change the rows once; a lock held past the
// busy timeout answers the storage code and writes nothing.
#include <thread>

#include "db/save_as/finalization/finalization.h"
#include "save_as/finalization_fixture.h"

namespace save_as_test {
namespace {

namespace fs = db::save_as;
using Race = FinalizationTest;

// Each thread opens its own connection, so the two calls compete through the database file and not
// through a shared handle. A thread writes only its own slot of `results`, which is why no mutex
// is needed and why the slots are read only after both joins. A connection that fails to open
// becomes that slot's error.
template <class Body>
void race(const std::filesystem::path& db_path, fs::FinalizationOutcome (&results)[2], Body body) {
  std::thread writers[2];
  for (int w = 0; w < 2; ++w)
    writers[w] = std::thread([&, w] {
      auto conn = db::open_database_file_with_foreign_keys(db_path);
      results[w] = conn ? body(*conn) : fs::FinalizationOutcome(std::unexpected(conn.error()));
    });
  for (auto& t : writers) t.join();
}

TEST_F(Race, TwoWritersOfOneDecisionOrFinalizeChangeTheRowOnce) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The rows of earlier rounds stay in the same database, so each round uses its own id, op0 to
    // op4.
    const std::string id = "op" + std::to_string(round);
    seed_operation(id, old_generation, "transferred", "outputs_lifecycle");
    auto row = claimed(id);
    auto decision = fs::decode_record_lifecycle_decision_input(decision_input(row, receipt(row, "prepared")));
    ASSERT_TRUE(decision.has_value());
    fs::FinalizationOutcome decided_rows[2];
    race(db_path_, decided_rows, [&](db::Connection& conn) { return fs::record_save_as_lifecycle_decision(conn, *decision); });
    ASSERT_TRUE(decided_rows[0].has_value()) << decided_rows[0].error();
    ASSERT_TRUE(decided_rows[1].has_value()) << decided_rows[1].error();
    // Both callers get revision 3: the later one is answered with the row as already decided, not
    // with an error or a further increment.
    EXPECT_EQ(decided_rows[0]->revision, 3);
    EXPECT_EQ(decided_rows[1]->revision, 3);

    // The finalize input comes from a fresh readback, because `row` was taken before the decision
    // changed the record.
    auto done = decided(readback(id), "installed");
    auto finalize = fs::decode_finalize_operation_input(finalize_input(done));
    fs::FinalizationOutcome finalized_rows[2];
    race(db_path_, finalized_rows, [&](db::Connection& conn) { return fs::finalize_save_as_operation(conn, *finalize); });
    for (auto& r : finalized_rows) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->revision, 5);
      EXPECT_EQ(r->finalization_state, "finalized");
    }
    // The operation row counts its revisions apart from the finalization row, so a second
    // application would show here even if both answers agreed.
    EXPECT_EQ(number("SELECT revision FROM manuscript_save_as_operations WHERE operation_id='" + id + "'"), 7);
  }
}

TEST_F(Race, ALockPastTheBusyTimeoutWritesNothing) {
  seed_operation("op1");
  auto row = claimed("op1");
  auto holder = db::open_database_file_with_foreign_keys(db_path_);
  // BEGIN IMMEDIATE takes SQLite's write lock at once without changing a row, so the command's own
  // write has to wait until its timeout runs out.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE;").has_value());
  EXPECT_EQ(call(cmd::block_save_as_finalization_command, settle_input(row)).value, "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN");
  // The holder wrote nothing, so after this rollback a difference from `row` could come only from
  // the command.
  ASSERT_TRUE(holder->execute_batch("ROLLBACK;").has_value());
  EXPECT_EQ(readback("op1"), row);
  EXPECT_EQ(stage("op1"), "p4_presentation_pending");
}

}  // namespace
}  // namespace save_as_test

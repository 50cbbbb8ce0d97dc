// What the durable precondition reads for each kind of scope, and what it refuses.
#include "db/provisioning/precondition.h"
#include "db_fixture.h"

namespace provtest {
namespace {

using Kind = pid::ProvisioningFailureKind;
using CaptureResult = std::expected<dbp::DurablePreconditionCapture, Kind>;

// Captures the durable precondition of a scope from a seeded database and checks which rows enter
// the snapshot, how they appear in its canonical JSON, and which states are refused. Each test
// runs inside one write transaction opened in SetUp and rolled back in TearDown, so rows added
// through exec are visible to the capture on the same connection but are never committed. The
// capture helper fills in operation id op-1 and defaults to create-default without a predecessor;
// kind reduces a result to one comparable value.
class Capture : public ProvisioningDb {
 protected:
  void SetUp() override { ASSERT_TRUE(conn_.execute_batch("BEGIN IMMEDIATE")); }
  void TearDown() override { dbp::rollback_if_in_transaction(conn_); }
  CaptureResult capture(const pid::ProvisioningScope& scope, bool allow_deleted = false,
                        pid::Intent intent = pid::Intent::create_default,
                        std::optional<std::string> predecessor = std::nullopt) {
    return dbp::capture_provisioning_durable_precondition(conn_, {"op-1", scope, std::move(predecessor), intent},
                                                          allow_deleted);
  }
  // Success maps to active_claim_conflict, a kind that no test here expects, so an unwanted
  // success fails the comparison.
  static Kind kind(const CaptureResult& c) { return c ? Kind::active_claim_conflict : c.error(); }
  // The id also forms the path and its identity key, so references with different ids never share
  // a path.
  void file_ref(const std::string& id, const std::string& channel, bool deleted = false) {
    exec("INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, title, created_at, updated_at, "
         "resource_kind, file_role, location_mode, path_identity_key, manuscript_channel, deleted_at) VALUES ('" + id +
         "', 'literature', 'lit-7', 'markdown', '/m/" + id + "', 't', 't0', 't0', 'file', 'manuscript', 'managed', "
         "'/m/" + id + "', '" + channel + "', " + (deleted ? "'t1'" : "NULL") + ")");
  }
};

TEST_F(Capture, ScopesReadTheirOwnRows) {
  file_ref("f-out", "literature_outline");
  file_ref("f-notes", "dedicated_notes", true);  // a deleted reference is recorded, never refused
  exec("INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, default_manuscript_file_ref_id, "
       "current_file_ref_id, created_at, updated_at) VALUES ('b-out', 'literature', 'lit-7', 'literature_outline', "
       "'f-out', NULL, 't0', 't0')");
  auto aggregate = capture(aggregate_scope());
  ASSERT_TRUE(aggregate);
  // Both channels' references count for the aggregate, the deleted one included.
  EXPECT_EQ(aggregate->snapshot.file_refs.size(), 2u);
  ASSERT_TRUE(aggregate->snapshot.bindings);
  EXPECT_NE(aggregate->canonical_json.find("\"currentFileRefId\":null"), std::string::npos);
  EXPECT_NE(aggregate->canonical_json.find("\"scope\":{\"manuscriptChannel\":null"), std::string::npos);
  EXPECT_NE(aggregate->canonical_json.find("\"lifecycle\":\"deleted\""), std::string::npos);

  pid::ProvisioningScope notes{"lit-7", pid::ScopeKind::literature_child, pid::ManuscriptChannel::dedicated_notes,
                               pid::OwnerType::literature};
  auto child = capture(notes);
  ASSERT_TRUE(child);
  // The same two rows seen from the notes child: only f-notes lies on its channel, and the sole
  // binding belongs to the outline.
  EXPECT_EQ(child->snapshot.file_refs.size(), 1u);
  EXPECT_FALSE(child->snapshot.bindings);  // no binding on that channel: null, never an empty list

  pid::ProvisioningScope review{"rev-1", pid::ScopeKind::channel, pid::ManuscriptChannel::primary, pid::OwnerType::review};
  // No row for rev-1 is inserted here, yet the capture succeeds with a null owner. An experiment
  // without its row is refused as not found instead.
  auto reviewed = capture(review);
  ASSERT_TRUE(reviewed);
  EXPECT_NE(reviewed->canonical_json.find("\"durableOwner\":null"), std::string::npos);

  // The same unchanged state gives the same bytes; a deleted binding is refused unless allowed.
  EXPECT_EQ(capture(aggregate_scope())->snapshot_hash, aggregate->snapshot_hash);
  // Marking the binding deleted changes the answer from success to refusal, unlike the deleted
  // file reference above. The second capture passes true for allow_deleted and succeeds.
  exec("UPDATE manuscript_bindings SET deleted_at='t2' WHERE id='b-out'");
  EXPECT_EQ(kind(capture(aggregate_scope())), Kind::durable_invalid_operation_state);
  EXPECT_TRUE(capture(aggregate_scope(), true));
}

TEST_F(Capture, IdentityRulesComeBeforeAnyRead) {
  auto with_id = experiment_scope();
  with_id.owner_id = "a/b";
  auto on_notes = experiment_scope();
  on_notes.manuscript_channel = pid::ManuscriptChannel::dedicated_notes;
  // The captures run while this array is being built; the loop only compares their stored results.
  // The last case uses op-1 because that is the operation id the helper sends, making the attempt
  // its own predecessor.
  const std::pair<std::string, CaptureResult> cases[] = {
      {"owner id with a slash", capture(with_id)},
      {"experiment on notes", capture(on_notes)},
      {"retry without predecessor", capture(experiment_scope(), false, pid::Intent::retry)},
      {"create-default with predecessor", capture(experiment_scope(), false, pid::Intent::create_default, "prov-x")},
      {"itself as predecessor", capture(experiment_scope(), false, pid::Intent::repair, "op-1")},
  };
  for (const auto& [name, result] : cases) EXPECT_EQ(kind(result), Kind::durable_invalid_operation_state) << name;
  auto missing = experiment_scope();
  missing.owner_id = "exp-404";
  // Allowing deleted rows does not excuse an absent one: the owner must still exist.
  EXPECT_EQ(kind(capture(missing, true)), Kind::durable_not_found);
  EXPECT_TRUE(capture(experiment_scope(), false, pid::Intent::recover));  // recover needs no predecessor here
}

TEST_F(Capture, TwoLeavesInOneScopeConflict) {
  // Neither attempt names a predecessor, so neither continues the other and both are ends of a
  // chain in the same scope. The table accepts the two rows, which leaves it to the capture to
  // detect the conflict.
  for (std::string id : {"prov-a", "prov-b"})
    exec("INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, owner_type, owner_id, "
         "manuscript_channel, intent, trigger_kind, phase, operation_status, started_at, updated_at) VALUES ('" + id +
         "', 'channel', 'experiment', 'exp-1', 'primary', 'create-default', 'owner-create', 'preflight', 'active', "
         "'2026-12-14T10:00:00Z', '2026-12-14T10:00:00Z')");
  EXPECT_EQ(kind(capture(experiment_scope())), Kind::durable_identity_conflict);
}

}  // namespace
}  // namespace provtest

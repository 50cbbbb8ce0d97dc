// Provisioning of a finding's manuscript as the page drives it (lease, begin, the managed entry,
// file references and binding, finish), killed in begin, in the entry or in finish. On restart the
// start-up scan must list every attempt left active; the page then retries, which must complete.
#include <chrono>
#include <thread>

#include "harness.h"
#include "provisioning_mainline/mainline_fixture.h"

namespace crash {
namespace {

namespace pid = ::provisioning::identity;

// Each act provisions a new finding and stops at a random step. The recovery runs the same
// sequence again for that finding without a killer, so by the time check runs every finding
// created so far is expected to be complete, not just consistent.
class ProvisioningFlow final : public Flow {
 public:
  explicit ProvisioningFlow(const Profile& profile) : profile_(profile) {}
  std::string name() const override { return "provisioning"; }
  std::vector<std::string> points() const override {
    return {"db:before-commit", "db:committed", "manuscript-write:temp-synced"};
  }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64& rng, Faults& faults) override {
    // The first owner is fin-p1. The counter is the only record of earlier owners: check rebuilds
    // their names from 1 to owners_, so the naming here and there must stay the same.
    owner_ = "fin-p" + std::to_string(++owners_);
    auto saved = app.call("db_save_record",
                          {{"tableName", "findings"},
                           {"record", {{"id", owner_}, {"project_id", "p1"}, {"title", "F"}, {"summary", "S"},
                                       {"created_at", "2026-01-01T00:00:00.000Z"},
                                       {"updated_at", "2026-01-01T00:00:00.000Z"}}}});
    if (!saved.contains("ok")) faults.add(name(), "findings " + owner_, "cannot be created: " + saved.dump());
    // The numbers are compared with strike_at inside run; the steps before the chosen one are
    // ordinary calls that have to succeed.
    int strike_at = static_cast<int>(rng() % 3);  // 0 begin, 1 entry, 2 finish
    run(app, &killer, strike_at, faults);
  }

  Outcome recover(HeadlessSession& app, Faults& faults) override {
    // Read before the retry below, which would end the interrupted attempt and leave nothing to
    // compare with the scan.
    auto issues = app.call("provisioning_runtime_get_startup_issues")["ok"]["issues"];
    // A direct connection, used to see the attempts independently of what the app reports. It is
    // replaced by an empty Connection before the retry starts, so it is not held while the app
    // writes.
    auto conn = db::open_database_file_with_foreign_keys(profile_.database());
    if (!conn) return Outcome::shown;
    bool shown = false;
    for (const auto& a : rows(*conn,
                              "SELECT operation_id, owner_id FROM manuscript_provisioning_operation_attempts "
                              "WHERE operation_status = 'active'")) {
      const std::string op = a["operation_id"];
      bool listed = false;
      for (const auto& issue : issues)
        if (issue.value("key", std::string()).ends_with("|" + op)) listed = true;
      if (!listed)
        faults.add(name(), "manuscript_provisioning_operation_attempts " + op,
                   "active attempt of " + a["owner_id"].get<std::string>() + " not listed by the start-up scan");
      // Only an active attempt of the latest owner counts as shown. If begin was killed before its
      // commit there is no such row, and the outcome is recovered.
      if (a["owner_id"] == owner_) shown = true;
    }
    *conn = db::Connection();
    // The page's retry of the interrupted owner completes it.
    if (!owner_.empty()) run(app, nullptr, -1, faults);
    // The value was settled before the retry, so it tells what the restart found and not what the
    // retry left.
    return shown ? Outcome::shown : Outcome::recovered;
  }

  void check(db::Connection& conn, Faults& faults) override {
    // Every ended attempt has its audit row, and a delivered audit its operation log entry.
    for (const auto& a : rows(conn,
                              "SELECT a.operation_id, o.delivery_status, o.operation_log_id, l.id AS log "
                              "FROM manuscript_provisioning_operation_attempts a "
                              "LEFT JOIN manuscript_provisioning_audit_outbox o ON o.operation_id = a.operation_id "
                              "LEFT JOIN operation_logs l ON l.id = o.operation_log_id "
                              "WHERE a.operation_status <> 'active'")) {
      const std::string op = a["operation_id"];
      // The outbox is joined with LEFT JOIN, so a null delivery_status reveals the missing audit
      // row. An audit not yet delivered may lack its log entry; only the status delivered demands
      // one.
      if (a["delivery_status"].is_null())
        faults.add(name(), "manuscript_provisioning_audit_outbox", "no audit row for the ended attempt " + op);
      else if (a["delivery_status"] == "delivered" && a["log"].is_null())
        faults.add(name(), "operation_logs", "the delivered audit of " + op + " has no operation log entry");
    }
    // The attempt row and the file on disk are tested separately, because a completed status in
    // the database does not prove that the manuscript was written.
    for (int i = 1; i <= owners_; ++i) {
      std::string owner = "fin-p" + std::to_string(i);
      auto done = rows(conn,
                       "SELECT operation_id FROM manuscript_provisioning_operation_attempts WHERE owner_id = ?1 AND "
                       "operation_status = 'terminal-completed'",
                       {owner});
      if (done.empty()) faults.add(name(), "findings " + owner, "no completed provisioning after the retry");
      if (!std::filesystem::is_regular_file(body(owner)))
        faults.add(name(), body(owner), "the provisioned manuscript is missing");
    }
  }

 private:
  std::string dir(const std::string& owner) const { return (profile_.root / "finding" / owner).string(); }
  std::string body(const std::string& owner) const { return dir(owner) + "/finding.md"; }

  // The page's provisioning of owner_; with a killer, the step `strike_at` is where it dies.
  void run(HeadlessSession& app, Killer* killer, int strike_at, Faults& faults) {
    // Scope, paths and hashes depend only on owner_ and the profile root, so a retry describes the
    // same resource and placement as the interrupted run and can meet the attempt it left.
    pid::ProvisioningScope scope{owner_, pid::ScopeKind::channel, pid::ManuscriptChannel::primary, pid::OwnerType::finding};
    std::vector<provisioning::MainlineExpectedManuscriptPath> paths = {{"primary", body(owner_)}};
    json authority = lease(app, scope, faults);
    json expected = json::array({{{"manuscriptChannel", "primary"}, {"path", body(owner_)}}});
    // The same single path as in paths, in the type that the placement text takes; the fixture
    // helpers further down take the other type.
    std::vector<pid::MainlineExpectedManuscriptPath> placed = {{"primary", body(owner_)}};
    // Both hashes are computed from the scope, directory and path that the input also states in
    // clear. Changing one of those in only one place would make the input contradict itself.
    json begin = {{"ownerType", "finding"},
                  {"ownerId", owner_},
                  {"scopeKind", "channel"},
                  {"manuscriptChannel", "primary"},
                  {"canonicalResourceIdentityHash", *pid::compute_canonical_resource_identity_hash(scope)},
                  {"canonicalPlacementIdentityHash",
                   core::sha256_hex_lower(*pid::mainline_placement_text(scope.scope_kind, scope.manuscript_channel,
                                                                        dir(owner_), placed))},
                  {"parentSharedIdentityHash", nullptr},
                  {"expectedDirectoryPath", dir(owner_)},
                  {"expectedManuscriptPaths", expected},
                  {"authority", authority}};
    // A strike ends the run at once, since the later steps need an answer from this one and a
    // living app.
    if (killer && strike_at == 0) return (void)killer->strike(app, "provisioning_mainline_begin", {{"input", begin}});
    auto begun = app.call("provisioning_mainline_begin", {{"input", begin}});
    if (!begun.contains("ok")) return faults.add(name(), dir(owner_), "begin refused: " + begun.dump().substr(0, 300));
    // This is the retry after a finish that was committed before the kill: begin answers that the
    // work is complete, and there is no entry or finish left to send.
    if (begun["ok"].contains("operationStatus") && begun["ok"]["operationStatus"] == "terminal-completed") return;
    json entry = {{"ownerType", "finding"}, {"manuscriptChannel", "primary"}, {"configuredRoot", profile_.root.string()},
                  {"targetDirectory", dir(owner_)}, {"bodyPath", body(owner_)}, {"initialContent", ""},
                  {"allowCreateBody", true}};
    if (killer && strike_at == 1) return (void)killer->strike(app, "provision_managed_entry", entry);
    auto made = app.call("provision_managed_entry", entry);
    if (made["ok"]["status"] == "error") return faults.add(name(), body(owner_), "entry failed: " + made.dump().substr(0, 300));
    // The file references and the binding are written from here, between the entry and finish, as
    // the page would do. The connection lives only for this statement and is closed before finish
    // is called.
    if (auto conn = db::open_database_file_with_foreign_keys(profile_.database()))
      provtest::make_entries(*conn, dir(owner_), paths, scope);
    // The round trip through text turns the answer into the ordered JSON type that the helper
    // takes. An error has already returned above, so any status other than success is reported as
    // reused, which covers a retry that does not create the file anew.
    auto steps = provtest::reports_for(nlohmann::ordered_json::parse(begun["ok"].dump()), scope, dir(owner_), paths,
                                       made["ok"]["status"] == "success" ? "created" : "reused");
    // The operation id ties the reports to the attempt that begin opened, and the directory, paths
    // and authority are the same values that begin received.
    json finish = {{"operationId", begun["ok"]["operationId"]}, {"ready", true}, {"steps", provtest::reports_json(steps)},
                   {"expectedDirectoryPath", dir(owner_)}, {"expectedManuscriptPaths", expected}, {"authority", authority}};
    if (killer && strike_at == 2) return (void)killer->strike(app, "provisioning_mainline_finish", {{"input", finish}});
    auto done = app.call("provisioning_mainline_finish", {{"input", finish}});
    if (done["ok"]["operationStatus"] != "terminal-completed")
      faults.add(name(), dir(owner_), "the retry did not complete: " + done.dump().substr(0, 400));
    app.call("owner_authority_release", {{"token", authority["token"]}});
  }

  json lease(HeadlessSession& app, const pid::ProvisioningScope& scope, Faults& faults) {
    using K = authorities::AuthorityKeyKind;
    using M = authorities::AuthorityLeaseMode;
    // Write access is asked for the one manuscript channel, while the managed root and the finding
    // above it are only read.
    std::vector<authorities::AuthorityLeaseRequest> requests = {{{K::managed_root, {}}, M::read},
                                                                {{K::owner, {"finding", scope.owner_id}}, M::read},
                                                                {{K::channel_scope, {"finding", scope.owner_id, "primary"}}, M::write}};
    json wire = json::array();
    // The requests are serialised by the authorities code itself and parsed back, so the test does
    // not keep its own copy of the wire format.
    for (const auto& r : requests) wire.push_back(json::parse(authorities::authority_lease_request_json(r).dump()));
    auto reply = app.call("owner_authority_try_acquire_many", {{"requestId", "req-" + scope.owner_id}, {"requests", wire}});
    if (!reply.contains("ok")) faults.add(name(), dir(scope.owner_id), "lease refused: " + reply.dump().substr(0, 300));
    // The authority carries the requests as the reply returned them, not the local list, together
    // with the token that run later releases.
    return {{"token", reply["ok"]["token"]}, {"requests", reply["ok"]["requests"]}};
  }

  // Held by reference, so the profile has to outlive the flow.
  const Profile& profile_;
  // Empty until the first act, which is how recover knows that there is nothing to retry.
  std::string owner_;
  int owners_ = 0;
};

}  // namespace

std::unique_ptr<Flow> make_provisioning_flow(const Profile& profile) { return std::make_unique<ProvisioningFlow>(profile); }

}  // namespace crash

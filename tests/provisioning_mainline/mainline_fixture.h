// A migrated database, a managed root folder and a lease registry, with a driver that plays the
// interface's part between begin and finish: it makes the folder and manuscripts, registers their
// file references and binding, and reports each step with the hashes the interface computes.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "db/provisioning/repository.h"
#include "provisioning/db_fixture.h"
#include "provisioning/mainline/begin.h"
#include "provisioning/mainline/finish.h"

namespace provtest {

namespace pm = ::provisioning::mainline;
namespace au = ::authorities;

// Folder, empty manuscripts, file references and bindings as the interface makes them; running
// it again reuses what exists.
inline void make_entries(db::Connection& conn, const std::string& directory,
                         const std::vector<provisioning::MainlineExpectedManuscriptPath>& manuscripts,
                         const pid::ProvisioningScope& s) {
  std::filesystem::create_directories(directory);
  std::string type(pid::word(s.owner_type));
  // The ids are built from owner and channel, so a second run meets the existing row and OR IGNORE
  // leaves it as it is. The path is also stored as its own identity key, by using ?7 twice.
  auto ref = [&](const std::string& id, const std::string& channel, const std::string& kind, const std::string& role,
                 const std::string& path) {
    auto r = conn.execute(
        "INSERT OR IGNORE INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, "
        "location_mode, file_type, path, path_identity_key, title, created_at, updated_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, 'managed', 'md', ?7, ?7, 't', 't0', 't0')",
        {id, type, s.owner_id, channel, kind, role, path});
    // error() may be read only when the result holds one, hence the conditional message.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  };
  // The folder has one reference for the whole scope, filed under "primary" even when the
  // manuscripts belong to other channels. It is written first because each binding below names it.
  ref("fr-folder-" + s.owner_id, "primary", "folder", "defaultFolder", directory);
  for (const auto& m : manuscripts) {
    // Opening an output stream truncates, so an existing manuscript is skipped to keep its
    // content.
    if (!std::filesystem::exists(m.path)) std::ofstream(m.path).flush();
    ref("fr-" + m.manuscript_channel + "-" + s.owner_id, m.manuscript_channel, "file", "manuscript", m.path);
    // ?6 fills both the default and the current manuscript reference. For exp-1 on primary,
    // mb-primary-exp-1 ties fr-folder-exp-1 to fr-primary-exp-1 twice, which is the state the
    // converge-default-current report describes.
    auto r = conn.execute(
        "INSERT OR IGNORE INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, "
        "default_folder_file_ref_id, default_manuscript_file_ref_id, current_file_ref_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 't0', 't0')",
        {"mb-" + m.manuscript_channel + "-" + s.owner_id, type, s.owner_id, m.manuscript_channel,
         "fr-folder-" + s.owner_id, "fr-" + m.manuscript_channel + "-" + s.owner_id});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
}

// One report per step of a begin answer, as the interface computes it after make_entries.
inline std::vector<provisioning::MainlineObservedStepInput> reports_for(
    const nlohmann::ordered_json& begun, const pid::ProvisioningScope& s, const std::string& directory,
    const std::vector<provisioning::MainlineExpectedManuscriptPath>& manuscripts, std::string effect = "created") {
  // The reports keep the order of the answer's steps, and tests rely on it when they pick one by
  // index. For an experiment channel, 0 is the folder, 1 the manuscript, 2 and 3 their references
  // and 4 the binding.
  std::vector<provisioning::MainlineObservedStepInput> out;
  auto path_of = [&](const std::string& channel) {
    for (const auto& m : manuscripts)
      if (m.manuscript_channel == channel) return m.path;
    // An unknown channel gives an empty path, not a failure here; the evidence made from it would
    // name no real file.
    return std::string();
  };
  for (const auto& step : begun["steps"]) {
    std::string kind = step["stepKind"], scope = step["stepScope"];
    provisioning::MainlineObservedStepInput r{kind, scope, effect, "", std::nullopt, std::nullopt};
    std::string observed;
    // The two physical steps carry a read-back path and no record id; the path is also the
    // observed identity.
    if (kind == "ensure-directory") {
      r.readback_path = directory;
      observed = directory;
    } else if (kind == "ensure-manuscript") {
      r.readback_path = path_of(scope);
      observed = path_of(scope);
    } else if (kind == "register-folder-fileref") {
      r.resource_record_id = "fr-folder-" + s.owner_id;
      observed = directory;
    } else if (kind == "register-manuscript-fileref") {
      r.resource_record_id = "fr-" + scope + "-" + s.owner_id;
      observed = path_of(scope);
    } else if (kind == "establish-binding") {
      r.resource_record_id = "mb-" + scope + "-" + s.owner_id;
      observed = *r.resource_record_id;
    } else if (kind == "converge-default-current") {
      // Folder, default manuscript and current manuscript reference, in that order: for exp-1,
      // "fr-folder-exp-1|fr-primary-exp-1|fr-primary-exp-1". No record id is reported for this
      // step.
      observed = "fr-folder-" + s.owner_id + "|fr-" + scope + "-" + s.owner_id + "|fr-" + scope + "-" + s.owner_id;
    } else {
      // Remaining step kinds are identified by the owner alone.
      observed = std::string(pid::word(s.owner_type)) + "|" + s.owner_id;
    }
    // The hash covers scope, step kind, step scope, observed identity and record id. A test that
    // changes one of these in a finished report has to compute the hash again, unless the mismatch
    // is what it wants.
    r.observed_identity_hash = *pid::compute_mainline_step_evidence_hash(
        s, *pid::decode_step_kind(kind), *pid::decode_step_scope(scope), observed, r.resource_record_id);
    out.push_back(std::move(r));
  }
  return out;
}


// Holds what begin and finish share across a test: the root folder, the lease registry and the
// process context. The helpers derive paths, hashes and lease requests from a scope alone, so
// begin and finish built from the same scope agree with each other.
class Mainline : public ProvisioningDb {
 protected:
  Mainline() {
    root_ = (dir_ / "root").string();
    std::filesystem::create_directories(root_);
    registry_ = au::new_owner_authority_lease_registry(context_.process_instance_id);
  }

  // Plays a process: a non-empty process_id stands in for another instance, while database,
  // registry and window stay the same. The registry is passed as a plain pointer, so the
  // environment must not outlive the fixture.
  pm::MainlineEnvironment env(std::string process_id = {}) {
    pm::MainlineEnvironment e;
    e.window = "main";
    e.registry = registry_.get();
    auto path = path_;
    // The path is captured by value and each call opens a new connection, so begin and finish do
    // not depend on conn_, which some tests close.
    e.open_connection = [path]() -> std::expected<db::Connection, std::string> {
      auto conn = db::open_database_file_with_foreign_keys(path);
      if (!conn) return std::unexpected(std::string(pm::provider_failed));
      return std::move(*conn);
    };
    e.context = context_;
    if (!process_id.empty()) e.context.process_instance_id = std::move(process_id);
    return e;
  }

  std::string directory_of(const pid::ProvisioningScope& s) const { return root_ + "/" + s.owner_id; }
  // An aggregate covers two manuscripts, in this order; a channel scope has exactly one, with
  // "primary" when the channel has no word.
  std::vector<std::string> channels_of(const pid::ProvisioningScope& s) const {
    if (s.scope_kind == pid::ScopeKind::literature_aggregate) return {"literature_outline", "dedicated_notes"};
    return {std::string(pid::channel_word(s.manuscript_channel).value_or("primary"))};
  }
  // For exp-1 on primary the single entry is exp-1/primary.md below the root.
  std::vector<provisioning::MainlineExpectedManuscriptPath> manuscripts_of(const pid::ProvisioningScope& s) const {
    std::vector<provisioning::MainlineExpectedManuscriptPath> out;
    for (const auto& c : channels_of(s)) out.push_back({c, directory_of(s) + "/" + c + ".md"});
    return out;
  }
  // Hashes the folder and manuscript paths that begin_input and finish_input also send, so the
  // hash and the paths always describe the same placement. The paths are copied because the
  // hashing code has a path type of its own.
  std::string placement_hash(const pid::ProvisioningScope& s) const {
    std::vector<pid::MainlineExpectedManuscriptPath> paths;
    for (const auto& m : manuscripts_of(s)) paths.push_back({m.manuscript_channel, m.path});
    return core::sha256_hex_lower(*pid::mainline_placement_text(s.scope_kind, s.manuscript_channel, directory_of(s), paths));
  }

  // Read on the managed root and the owner, write on each channel scope. One experiment channel
  // gives three requests; a literature aggregate gives six.
  static std::vector<au::AuthorityLeaseRequest> requests_for(const pid::ProvisioningScope& s) {
    using K = au::AuthorityKeyKind;
    using M = au::AuthorityLeaseMode;
    std::string type(pid::word(s.owner_type));
    std::vector<au::AuthorityLeaseRequest> r = {{{K::managed_root, {}}, M::read}, {{K::owner, {type, s.owner_id}}, M::read}};
    // A set, because "primary" can come in twice, as the scope's own channel and as the extra one
    // for literature; it also gives the requests a fixed order.
    std::set<std::string> channels;
    if (s.scope_kind == pid::ScopeKind::literature_aggregate)
      channels = {"primary", "literature_outline", "dedicated_notes", "literature-aggregate"};
    else {
      channels.insert(std::string(pid::channel_word(s.manuscript_channel).value_or("primary")));
      // A single literature channel locks "primary" as well, so it excludes an aggregate on the
      // same owner and other literature channels.
      if (s.owner_type == pid::OwnerType::literature) channels.insert("primary");
    }
    for (const auto& c : channels) r.push_back({{K::channel_scope, {type, s.owner_id, c}}, M::write});
    return r;
  }
  // Returns the token together with the requests it was granted for, since begin and finish take
  // both. When the lease is refused the expectation fails and the token is empty, but the test
  // goes on.
  provisioning::MainlineAuthorityInput lease(const pid::ProvisioningScope& s) {
    auto requests = requests_for(s);
    auto token = au::acquire_authority_lease(*registry_, "main", "req-" + s.owner_id, requests);
    EXPECT_TRUE(token);
    return {token ? token->token : "", requests};
  }

  provisioning::MainlineBeginInput begin_input(const pid::ProvisioningScope& s,
                                               const provisioning::MainlineAuthorityInput& authority) const {
    provisioning::MainlineBeginInput in;
    in.owner_type = pid::word(s.owner_type);
    in.owner_id = s.owner_id;
    in.scope_kind = pid::word(s.scope_kind);
    // Left unset for a scope whose channel has no word.
    if (auto c = pid::channel_word(s.manuscript_channel)) in.manuscript_channel = std::string(*c);
    in.canonical_resource_identity_hash = *pid::compute_canonical_resource_identity_hash(s);
    in.canonical_placement_identity_hash = placement_hash(s);
    in.expected_directory_path = directory_of(s);
    in.expected_manuscript_paths = manuscripts_of(s);
    in.authority = authority;
    return in;
  }
  // Sends the paths again beside the operation id, so finish can compare them with the placement
  // fixed at begin. The default is a ready finish; callers pass false to end the attempt early.
  provisioning::MainlineFinishInput finish_input(const pid::ProvisioningScope& s, std::string operation_id,
                                                 std::vector<provisioning::MainlineObservedStepInput> steps,
                                                 const provisioning::MainlineAuthorityInput& authority,
                                                 bool ready = true) const {
    provisioning::MainlineFinishInput in;
    in.operation_id = std::move(operation_id);
    in.ready = ready;
    in.steps = std::move(steps);
    in.expected_directory_path = directory_of(s);
    in.expected_manuscript_paths = manuscripts_of(s);
    in.authority = authority;
    return in;
  }

  // Begin, make everything, finish ready: the finish answer.
  pm::MainlineAnswer provision(const pid::ProvisioningScope& s, const provisioning::MainlineAuthorityInput& authority,
                               const std::string& process_id = {}) {
    auto begun = pm::provisioning_mainline_begin(env(process_id), begin_input(s, authority));
    // A refused begin is handed back as it is, before any entry is made.
    if (!begun) return begun;
    make_entries(conn_, directory_of(s), manuscripts_of(s), s);
    auto reports = reports_for(*begun, s, directory_of(s), manuscripts_of(s));
    // The same process id as for begin, because finish refuses an attempt claimed by another
    // instance.
    return pm::provisioning_mainline_finish(
        env(process_id), finish_input(s, (*begun)["operationId"], std::move(reports), authority));
  }

  std::string root_;
  std::shared_ptr<au::OwnerAuthorityLeaseRegistry> registry_;
};

// The reports as the interface sends them.
inline nlohmann::json reports_json(const std::vector<provisioning::MainlineObservedStepInput>& reports) {
  auto out = nlohmann::json::array();
  for (const auto& r : reports) {
    nlohmann::json j = {{"stepKind", r.step_kind}, {"stepScope", r.step_scope}, {"effectOutcome", r.effect_outcome},
                        {"observedIdentityHash", r.observed_identity_hash}};
    // Absent optional values are left out of the object and not written as null.
    if (r.resource_record_id) j["resourceRecordId"] = *r.resource_record_id;
    if (r.readback_path) j["readbackPath"] = *r.readback_path;
    out.push_back(j);
  }
  return out;
}

// Folds success into "ok", so a table of cases can name the expected result, good or bad, in one
// string.
inline std::string error_of(const pm::MainlineAnswer& a) { return a ? std::string("ok") : a.error(); }

}  // namespace provtest

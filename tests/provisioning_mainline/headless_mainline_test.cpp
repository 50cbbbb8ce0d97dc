// The mainline through marlune-headless, as the interface drives it: lease, begin, the provision
// command, file references and binding, finish; then begin and finish again answer unchanged.
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mainline_fixture.h"
#include "support/headless_session.h"

namespace {

namespace pid = ::provisioning::identity;
namespace au = ::authorities;
using nlohmann::json;
using Paths = std::vector<provisioning::MainlineExpectedManuscriptPath>;

struct Owner {
  pid::ProvisioningScope scope;
  std::string directory;
  Paths manuscripts;
  std::string provision_command;
  json provision_args;
  std::optional<std::string> parent_hash;
};

class HeadlessMainline : public ::testing::Test {
 protected:
  HeadlessMainline() {
    home_ = std::filesystem::temp_directory_path() / ("prov-mainline-" + std::to_string(std::random_device{}()));
    root_ = (home_ / "root").string();
    std::filesystem::create_directories(root_);
  }
  ~HeadlessMainline() override { std::filesystem::remove_all(home_); }

  db::Connection open() {
    auto conn = db::open_database_file_with_foreign_keys(home_ / "local.vorlix.desktop" / "vorlix.sqlite3");
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }

  json lease(test_support::HeadlessSession& session, const Owner& o) {
    using K = au::AuthorityKeyKind;
    using M = au::AuthorityLeaseMode;
    std::string type(pid::word(o.scope.owner_type));
    std::vector<au::AuthorityLeaseRequest> requests = {{{K::managed_root, {}}, M::read},
                                                       {{K::owner, {type, o.scope.owner_id}}, M::read}};
    std::vector<std::string> channels;
    if (o.scope.scope_kind == pid::ScopeKind::literature_aggregate)
      channels = {"primary", "literature_outline", "dedicated_notes", "literature-aggregate"};
    else
      channels = {"primary"};
    for (const auto& c : channels) requests.push_back({{K::channel_scope, {type, o.scope.owner_id, c}}, M::write});
    json wire = json::array();
    for (const auto& r : requests) wire.push_back(json::parse(au::authority_lease_request_json(r).dump()));
    auto reply = session.call("owner_authority_try_acquire_many", {{"requestId", "req-" + o.scope.owner_id}, {"requests", wire}});
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return {{"token", reply["ok"]["token"]}, {"requests", reply["ok"]["requests"]}};
  }

  json expected_paths(const Owner& o) {
    json out = json::array();
    for (const auto& m : o.manuscripts) out.push_back({{"manuscriptChannel", m.manuscript_channel}, {"path", m.path}});
    return out;
  }

  json begin_input(const Owner& o, const json& authority) {
    std::vector<pid::MainlineExpectedManuscriptPath> paths;
    for (const auto& m : o.manuscripts) paths.push_back({m.manuscript_channel, m.path});
    auto placement = *pid::mainline_placement_text(o.scope.scope_kind, o.scope.manuscript_channel, o.directory, paths);
    auto channel = pid::channel_word(o.scope.manuscript_channel);
    return {{"ownerType", pid::word(o.scope.owner_type)},
            {"ownerId", o.scope.owner_id},
            {"scopeKind", pid::word(o.scope.scope_kind)},
            {"manuscriptChannel", channel ? json(std::string(*channel)) : json(nullptr)},
            {"canonicalResourceIdentityHash", *pid::compute_canonical_resource_identity_hash(o.scope)},
            {"canonicalPlacementIdentityHash", core::sha256_hex_lower(placement)},
            {"parentSharedIdentityHash", o.parent_hash ? json(*o.parent_hash) : json(nullptr)},
            {"expectedDirectoryPath", o.directory},
            {"expectedManuscriptPaths", expected_paths(o)},
            {"authority", authority}};
  }

  // The managed root and the owner rows, in the database the first session created.
  void plant_owners(test_support::HeadlessSession& session) {
    ASSERT_TRUE(session.call("provisioning_runtime_get_snapshot").contains("ok"));
    {
      auto conn = open();
      ASSERT_TRUE(conn.execute_batch(
          "INSERT INTO managed_root_settings (id, configured_root, created_at, updated_at) VALUES ('managed-root', '" +
          root_ + "', 't', 't');"
          "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
          "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, "
          "workspace_title_identity) VALUES ('exp-1', 'p1', 'n', 'm', 'f', 's', 'd', 'r', '2024-05-17', '0930', 't0', "
          "'t0', 'experiment');"
          "INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, "
          "created_local_time, created_at, updated_at, workspace_title_identity) VALUES ('run-1', 'exp-1', 'p1', 'r', "
          "'draft', '2024-06-01', '1200', 't0', 't0', 'run');"
          "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) VALUES ('lit-1', 'Paper', "
          "'unread', 't0', 't0');"
          "INSERT INTO findings (id, project_id, title, summary, created_at, updated_at) VALUES ('fin-1', 'p1', 'f', "
          "'s', 't0', 't0');"));
    }
  }

  json finish_input(const Owner& o, const json& begun, const json& authority, const std::string& effect) {
    auto steps = provtest::reports_for(nlohmann::ordered_json::parse(begun.dump()), o.scope, o.directory,
                                       o.manuscripts, effect);
    return {{"operationId", begun["operationId"]}, {"ready", true}, {"steps", provtest::reports_json(steps)},
            {"expectedDirectoryPath", o.directory}, {"expectedManuscriptPaths", expected_paths(o)},
            {"authority", authority}};
  }

  std::filesystem::path home_;
  std::string root_;
};

TEST_F(HeadlessMainline, OwnersReachCompletedThenAnswerUnchanged) {
  test_support::HeadlessSession session(home_);
  plant_owners(session);
  const std::string project = root_ + "/projects/Growth_0123456789ab";
  const std::string exp = project + "/2024-05/17/experiment/2024-05-17_0930_exp_0123456789ab_growth";
  const std::string run = exp + "/runs/2024-06/01/2024-06-01_1200_run_abcdefabcdef_first";
  pid::ProvisioningScope exp_scope{"exp-1", pid::ScopeKind::channel, pid::ManuscriptChannel::primary,
                                   pid::OwnerType::experiment};
  std::vector<Owner> owners = {
      {exp_scope, exp, {{"primary", exp + "/experiment.md"}}, "provision_experiment_manuscript",
       {{"configuredRoot", root_}, {"projectWorkspace", project}, {"targetWorkspace", exp},
        {"defaultFilePath", exp + "/experiment.md"}, {"initialContent", "# 实验\n"}}, {}},
      {{"run-1", pid::ScopeKind::channel, pid::ManuscriptChannel::primary, pid::OwnerType::experiment_run}, run,
       {{"primary", run + "/experiment-run.md"}}, "provision_experiment_run_manuscript",
       {{"configuredRoot", root_}, {"projectWorkspace", project}, {"parentExperimentWorkspace", exp},
        {"targetWorkspace", run}, {"defaultFilePath", run + "/experiment-run.md"}, {"initialContent", "# Run\n"}},
       *pid::compute_canonical_resource_identity_hash(exp_scope)},
      {{"lit-1", pid::ScopeKind::literature_aggregate, std::nullopt, pid::OwnerType::literature},
       root_ + "/literature/lit-1",
       {{"literature_outline", root_ + "/literature/lit-1/literature-outline.md"},
        {"dedicated_notes", root_ + "/literature/lit-1/dedicated-notes.md"}},
       "", {}, {}},
      {{"rev-1", pid::ScopeKind::channel, pid::ManuscriptChannel::primary, pid::OwnerType::review},
       root_ + "/review/rev-1", {{"primary", root_ + "/review/rev-1/review.md"}}, "provision_managed_entry",
       {{"ownerType", "review"}, {"manuscriptChannel", "primary"}, {"configuredRoot", root_},
        {"targetDirectory", root_ + "/review/rev-1"}, {"bodyPath", root_ + "/review/rev-1/review.md"},
        {"initialContent", ""}, {"allowCreateBody", true}}, {}},
      {{"fin-1", pid::ScopeKind::channel, pid::ManuscriptChannel::primary, pid::OwnerType::finding},
       root_ + "/finding/fin-1", {{"primary", root_ + "/finding/fin-1/finding.md"}}, "provision_managed_entry",
       {{"ownerType", "finding"}, {"manuscriptChannel", "primary"}, {"configuredRoot", root_},
        {"targetDirectory", root_ + "/finding/fin-1"}, {"bodyPath", root_ + "/finding/fin-1/finding.md"},
        {"initialContent", ""}, {"allowCreateBody", true}}, {}},
  };

  for (const auto& o : owners) {
    SCOPED_TRACE(o.scope.owner_id);
    auto authority = lease(session, o);
    auto begun = session.call("provisioning_mainline_begin", {{"input", begin_input(o, authority)}});
    ASSERT_TRUE(begun.contains("ok")) << begun.dump();
    EXPECT_EQ(begun["ok"]["resumed"], false);
    if (o.provision_command.empty()) {
      for (const auto& m : o.manuscripts)
        ASSERT_EQ(session.call("provision_managed_entry",
                               {{"ownerType", "literature"}, {"manuscriptChannel", m.manuscript_channel},
                                {"configuredRoot", root_}, {"targetDirectory", o.directory}, {"bodyPath", m.path},
                                {"initialContent", ""},
                                {"allowCreateBody", true}})["ok"]["status"] == "error",
                  false);
    } else {
      auto made = session.call(o.provision_command, o.provision_args);
      ASSERT_TRUE(made.contains("ok")) << made.dump();
      ASSERT_NE(made["ok"]["status"], "error") << made.dump();
    }
    {
      auto conn = open();
      provtest::make_entries(conn, o.directory, o.manuscripts, o.scope);
    }
    json finish = finish_input(o, begun["ok"], authority, "created");
    auto done = session.call("provisioning_mainline_finish", {{"input", finish}});
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    EXPECT_EQ(done["ok"]["operationStatus"], "terminal-completed");
    EXPECT_EQ(done["ok"]["resumed"], false);

    auto again = session.call("provisioning_mainline_finish", {{"input", finish}});
    auto begun_again = session.call("provisioning_mainline_begin", {{"input", begin_input(o, authority)}});
    done["ok"]["resumed"] = true;
    EXPECT_EQ(again, done);
    EXPECT_EQ(begun_again, done);
    ASSERT_TRUE(session.call("owner_authority_release", {{"token", authority["token"]}}).contains("ok"));
  }
  auto missing = session.call("provisioning_mainline_begin", json::object());
  EXPECT_EQ(missing["err"], "invalid args `input` for command `provisioning_mainline_begin`: command "
                            "provisioning_mainline_begin missing required key input");
  EXPECT_EQ(session.finish(), 0);
}

TEST_F(HeadlessMainline, KilledProcessLeavesAnAttemptTheNextProcessRepairs) {
  const std::string dir = root_ + "/finding/fin-1";
  // Member by member: GCC 12 warns falsely (-Wmaybe-uninitialized) on the nested brace form.
  Owner o;
  o.scope = {"fin-1", pid::ScopeKind::channel, pid::ManuscriptChannel::primary, pid::OwnerType::finding};
  o.directory = dir;
  o.manuscripts = {{"primary", dir + "/finding.md"}};
  o.provision_command = "provision_managed_entry";
  o.provision_args = {{"ownerType", "finding"}, {"manuscriptChannel", "primary"}, {"configuredRoot", root_},
                      {"targetDirectory", dir}, {"bodyPath", dir + "/finding.md"}, {"initialContent", ""},
                      {"allowCreateBody", true}};
  std::string first_id;
  {
    test_support::HeadlessSession first(home_);
    plant_owners(first);
    auto begun = first.call("provisioning_mainline_begin", {{"input", begin_input(o, lease(first, o))}});
    ASSERT_TRUE(begun.contains("ok")) << begun.dump();
    first_id = begun["ok"]["operationId"];
    ASSERT_EQ(first.call(o.provision_command, o.provision_args)["ok"]["status"], "success");
    first.kill_now();  // before its references were saved or finish was called
  }
  test_support::HeadlessSession second(home_);
  auto authority = lease(second, o);
  auto begun = second.call("provisioning_mainline_begin", {{"input", begin_input(o, authority)}});
  ASSERT_TRUE(begun.contains("ok")) << begun.dump();
  EXPECT_EQ(begun["ok"]["intent"], "repair");
  EXPECT_EQ(begun["ok"]["rootOperationId"], first_id);
  {
    auto conn = open();
    provtest::make_entries(conn, o.directory, o.manuscripts, o.scope);
  }
  auto done = second.call("provisioning_mainline_finish", {{"input", finish_input(o, begun["ok"], authority, "reused")}});
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(done["ok"]["operationStatus"], "terminal-completed");
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace

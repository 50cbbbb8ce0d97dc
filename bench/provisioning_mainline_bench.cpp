// The managed entry command through the dispatcher beside the bare file calls it makes (mkdir,
// create-new, write, fsyncs, read-back) on the same disk; and begin plus a seven-step finish
// through the dispatcher beside as many bare BEGIN IMMEDIATE…COMMIT transactions on one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "app/process_start.h"
#include "authorities/owner_authority_lease.h"
#include "core/sha256.h"
#include "db/database.h"
#include "dispatch_call.h"
#include "provisioning/identity/mainline_identity.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

namespace pid = provisioning::identity;
namespace au = authorities;
using nlohmann::json;

// Begin's one initialisation, 28 progress moves and the terminal transaction.
constexpr int mainline_transactions = 30;

// Keeps one application instance and one temporary directory for every benchmark in this program.
// The members are declared in dependency order: the shell's paths are built from dir_, and the
// dispatcher takes the shell. Reordering them would initialise one from another that does not
// exist yet.
class Store {
 public:
  Store()
      : dir_(std::filesystem::temp_directory_path() / ("marlune-mainline-bench-" + std::to_string(::getpid()))),
        shell_(dir_ / "local.vorlix.desktop", dir_ / "resources", stdout),
        dispatcher_(shell_, 1) {
    // Shared state has to be registered before the lease registry can be fetched from the shell at
    // the end of this constructor.
    auto context = app::make_process_context();
    if (!context || !app::register_shared_state(shell_, *context) || !app::setup_application(shell_, *context))
      std::exit(1);
    root_ = (dir_ / "root").string();
    std::filesystem::create_directories(root_);
    auto path = db::resolve_database_path_in(shell_.app_data_dir());
    if (!path) std::exit(1);
    conn_ = std::move(*db::open_database_file_with_foreign_keys(*path));
    (void)conn_.execute("INSERT INTO managed_root_settings (id, configured_root, created_at, updated_at) VALUES "
                        "('managed-root', ?1, 't0', 't0')",
                        {root_});
    // This is the registry held in the application's own state, so a token from a lease taken
    // directly through it can be passed to the dispatched commands.
    registry_ = shell_.state().get<au::OwnerAuthorityLeaseRegistry>();
  }
  ~Store() {
    // The connection would otherwise be destroyed only after this body, when the directory holding
    // its database file is already gone.
    conn_ = db::Connection();
    std::filesystem::remove_all(dir_);
  }

  // The payload is taken by value, so a caller can pass a named json and keep using it. The finish
  // step relies on this when it reads the begin payload again.
  nlohmann::ordered_json call(const char* command, json payload) {
    return bench::call_or_exit(dispatcher_, command, std::move(payload));
  }
  // The counter is never reset, so names run entry-0, entry-1 and so on across all benchmarks and
  // repetitions. That matters because mkdir and O_EXCL both fail on a name that already exists.
  std::string fresh_name() { return "entry-" + std::to_string(next_++); }
  const std::string& root() const { return root_; }
  db::Connection& conn() { return conn_; }
  au::OwnerAuthorityLeaseRegistry& registry() { return *registry_; }

 private:
  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
  std::string root_;
  db::Connection conn_;
  std::shared_ptr<au::OwnerAuthorityLeaseRegistry> registry_;
  int next_ = 0;
};

// The store is built on first use and destroyed at normal exit. std::exit also destroys a fully
// constructed static, so the failure exits in the benchmarks still remove the temporary directory.
Store& store() {
  static Store s;
  return s;
}

// Each iteration provisions a new directory with an empty body file. Entries are not deleted
// between iterations, so the root keeps growing until the store is destroyed.
void BM_provision_managed_entry_command(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) {
    // Building the path counts towards the time here and in the bare version alike, so it does not
    // favour either side.
    auto dir = s.root() + "/" + s.fresh_name();
    auto answer = s.call("provision_managed_entry",
                         {{"ownerType", "finding"}, {"manuscriptChannel", "primary"}, {"configuredRoot", s.root()},
                          {"targetDirectory", dir}, {"bodyPath", dir + "/finding.md"}, {"initialContent", ""},
                          {"allowCreateBody", true}});
    if (answer["status"] != "success") std::exit(1);
  }
}
BENCHMARK(BM_provision_managed_entry_command);

// The floor uses the same root, naming and empty content as the command. With empty content, write
// and read both return 0 on success, so the checks treat only negative results as errors.
void BM_bare_entry_calls(benchmark::State& state) {
  auto& s = store();
  const std::string content = "";
  for (auto _ : state) {
    auto dir = s.root() + "/" + s.fresh_name();
    if (::mkdir(dir.c_str(), 0755) != 0) std::exit(1);
    // O_CREAT with O_EXCL makes the open fail if the file already exists, so an iteration can
    // never reuse an earlier file.
    int fd = ::open((dir + "/finding.md").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) < 0 || ::fsync(fd) != 0) std::exit(1);
    ::close(fd);
    // Syncing a file does not guarantee that its name in the parent directory is durable, so the
    // directory gets its own fsync.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) std::exit(1);
    ::close(dfd);
    // The read-back opens the file again by name instead of reusing the write descriptor, which
    // was opened write-only.
    fd = ::open((dir + "/finding.md").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    char buffer[64];
    if (fd < 0 || ::read(fd, buffer, sizeof buffer) < 0) std::exit(1);
    ::close(fd);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_bare_entry_calls);

// One owner as the interface provisions it; everything but begin and finish is outside the timing.
struct Owner {
  // The id serves both as the finding's key and as the name of its directory under the root.
  std::string id, dir, manuscript, token;
  // The lease requests in JSON form, sent along with the token in the authority part of begin and
  // finish.
  json requests;
};

// Inserts the finding row and then takes the lease. The caller must release that lease after
// finish, using the same "main" label and the token stored here.
Owner prepare_owner(Store& s) {
  Owner o;
  o.id = s.fresh_name();
  o.dir = s.root() + "/" + o.id;
  o.manuscript = o.dir + "/finding.md";
  auto& c = s.conn();
  if (auto r = c.execute("INSERT INTO findings (id, project_id, title, summary, created_at, updated_at) VALUES "
                         "(?1, 'p1', 'f', 's', 't0', 't0')",
                         {o.id});
      !r) {
    std::fprintf(stderr, "finding: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  using K = au::AuthorityKeyKind;
  using M = au::AuthorityLeaseMode;
  // Only the channel being provisioned is requested for writing; the managed root and the owner
  // are requested for reading.
  std::vector<au::AuthorityLeaseRequest> requests = {{{K::managed_root, {}}, M::read},
                                                     {{K::owner, {"finding", o.id}}, M::read},
                                                     {{K::channel_scope, {"finding", o.id, "primary"}}, M::write}};
  auto token = au::acquire_authority_lease(s.registry(), "main", "bench-" + o.id, requests);
  if (!token) std::exit(1);
  o.token = token->token;
  o.requests = json::array();
  // Dumping and parsing again turns each request into a plain nlohmann::json value that fits the
  // payload.
  for (const auto& r : requests) o.requests.push_back(json::parse(au::authority_lease_request_json(r).dump()));
  return o;
}

// The resource hash depends on the scope alone, while the placement hash also covers the directory
// and the manuscript path. The paths sent in the payload must therefore be the ones hashed here.
json begin_payload(const Owner& o, const pid::ProvisioningScope& scope) {
  std::vector<pid::MainlineExpectedManuscriptPath> paths = {{"primary", o.manuscript}};
  auto placement = core::sha256_hex_lower(*pid::mainline_placement_text(scope.scope_kind, scope.manuscript_channel, o.dir, paths));
  return {{"input",
           {{"ownerType", "finding"}, {"ownerId", o.id}, {"scopeKind", "channel"}, {"manuscriptChannel", "primary"},
            {"canonicalResourceIdentityHash", *pid::compute_canonical_resource_identity_hash(scope)},
            {"canonicalPlacementIdentityHash", placement}, {"expectedDirectoryPath", o.dir},
            {"expectedManuscriptPaths", json::array({{{"manuscriptChannel", "primary"}, {"path", o.manuscript}}})},
            {"authority", {{"token", o.token}, {"requests", o.requests}}}}}};
}

// Creates the files and rows that the steps between begin and finish stand for. The ids with the
// prefixes fd-, fm- and mb- are the ones reports() cites, so both functions must build them alike.
void make_entries(Store& s, const Owner& o) {
  std::filesystem::create_directories(o.dir);
  // The temporary stream creates an empty file and closes it at the end of the statement.
  std::ofstream(o.manuscript).flush();
  auto& c = s.conn();
  (void)c.execute(
      "INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode, "
      "file_type, path, path_identity_key, title, created_at, updated_at) VALUES "
      "(?1, 'finding', ?2, 'primary', 'folder', 'defaultFolder', 'managed', 'dir', ?3, ?3, 't', 't0', 't0'), "
      "(?4, 'finding', ?2, 'primary', 'file', 'manuscript', 'managed', 'md', ?5, ?5, 't', 't0', 't0')",
      {"fd-" + o.id, o.id, o.dir, "fm-" + o.id, o.manuscript});
  (void)c.execute(
      "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, default_folder_file_ref_id, "
      "default_manuscript_file_ref_id, current_file_ref_id, created_at, updated_at) VALUES "
      "(?1, 'finding', ?2, 'primary', ?3, ?4, ?4, 't0', 't0')",
      {"mb-" + o.id, o.id, "fd-" + o.id, "fm-" + o.id});
}

// Answers each step that begin returned, in the same order, so the length of the report follows
// the plan and is not fixed here.
json reports(const Owner& o, const pid::ProvisioningScope& scope, const nlohmann::ordered_json& begun) {
  json out = json::array();
  for (const auto& step : begun["steps"]) {
    std::string kind = step["stepKind"];
    json report = {{"stepKind", kind}, {"stepScope", "primary"}, {"effectOutcome", "created"}};
    std::optional<std::string> record;
    std::string observed;
    // The comma operator puts two assignments under one condition. For owner entry-5,
    // converge-default-current observes "fd-entry-5|fm-entry-5|fm-entry-5". The manuscript id
    // appears twice because the binding row uses it both as the default and as the current file.
    if (kind == "ensure-directory") observed = o.dir, report["readbackPath"] = o.dir;
    else if (kind == "ensure-manuscript") observed = o.manuscript, report["readbackPath"] = o.manuscript;
    else if (kind == "register-folder-fileref") observed = o.dir, record = "fd-" + o.id;
    else if (kind == "register-manuscript-fileref") observed = o.manuscript, record = "fm-" + o.id;
    else if (kind == "establish-binding") record = "mb-" + o.id, observed = *record;
    else if (kind == "converge-default-current") observed = "fd-" + o.id + "|fm-" + o.id + "|fm-" + o.id;
    else observed = "finding|" + o.id;
    // Only the two file reference steps and the binding step set a record. The others leave the
    // field out of the report and pass an empty optional to the hash.
    if (record) report["resourceRecordId"] = *record;
    // The hash takes the same observed text and record id as the report describes, so a change to
    // either must be made before this call.
    report["observedIdentityHash"] = *pid::compute_mainline_step_evidence_hash(
        scope, *pid::decode_step_kind(kind), pid::StepScope::primary, observed, record);
    out.push_back(report);
  }
  return out;
}

// One iteration is a full provisioning of a new owner. The timer runs only around the two
// dispatcher calls, and it must be running again when the iteration ends.
void BM_mainline_begin_and_finish(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) {
    state.PauseTiming();
    auto o = prepare_owner(s);
    pid::ProvisioningScope scope{o.id, pid::ScopeKind::channel, pid::ManuscriptChannel::primary, pid::OwnerType::finding};
    auto payload = begin_payload(o, scope);
    state.ResumeTiming();
    auto begun = s.call("provisioning_mainline_begin", payload);
    state.PauseTiming();
    // The entries are made after begin and before finish, because finish reports them as already
    // created.
    make_entries(s, o);
    // The copy keeps only the outer shape, since "input" is replaced whole. The paths and the
    // authority are read from the untouched begin payload, so both calls send identical values.
    json finish = payload;
    finish["input"] = {{"operationId", begun["operationId"]}, {"ready", true}, {"steps", reports(o, scope, begun)},
                       {"expectedDirectoryPath", o.dir},
                       {"expectedManuscriptPaths", payload["input"]["expectedManuscriptPaths"]},
                       {"authority", payload["input"]["authority"]}};
    state.ResumeTiming();
    auto done = s.call("provisioning_mainline_finish", finish);
    state.PauseTiming();
    // The status is checked before the lease is released. Releasing it each time keeps leases from
    // piling up over the iterations.
    if (done["operationStatus"] != "terminal-completed") std::exit(1);
    (void)au::release_authority_lease(s.registry(), "main", o.token);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_mainline_begin_and_finish);

// One iteration runs all 30 transactions, so its time compares directly with one begin and finish
// pair. BEGIN IMMEDIATE takes SQLite's write lock at the start, not at the first update.
void BM_bare_write_transactions(benchmark::State& state) {
  auto& c = store().conn();
  (void)c.execute_batch("CREATE TABLE IF NOT EXISTS bench_counter (n INTEGER); INSERT INTO bench_counter VALUES (0);");
  for (auto _ : state)
    for (int i = 0; i < mainline_transactions; ++i)
      if (!c.execute_batch("BEGIN IMMEDIATE; UPDATE bench_counter SET n = n + 1; COMMIT;")) std::exit(1);
}
BENCHMARK(BM_bare_write_transactions);

}  // namespace

// The names must equal the benchmark function names, because the reporter looks its times up by
// them and silently drops a pair it cannot find. A target of 1.5 means that with a floor of 100 µs
// the command may take up to 150 µs.
int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv,
                                {{"BM_provision_managed_entry_command", "BM_bare_entry_calls", 1.5},
                                 {"BM_mainline_begin_and_finish", "BM_bare_write_transactions", 2.0}});
}

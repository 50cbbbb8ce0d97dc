// marlune-crash [--kills N] [--seed S] [--keep] [--only FLOW]: runs scripted sessions of the application on one
// profile, kills the process with SIGKILL in the middle of each (after a random delay or at a
// chosen crash point), starts it again, lets start-up recovery and the page's reopening run,
// then checks the invariants. Prints the seed, the faults and a table per flow; exits 1 on any
// fault.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include "harness.h"

namespace {

using namespace crash;

// Turns a seed into a series of kill rounds and judges what each leaves on disk. A round takes the
// next flow, lets it act on a live process until that process is dead, reopens the same profile,
// waits in await_startup, lets the flow recover, and reads the database only after the restarted
// process has ended. The generator made in main also goes to plan_for and the flows, so adding or
// moving a draw changes what a seed replays. Faults grows over the whole run; a Row counts each
// round as one kill and as either recovered or shown.
struct Row {
  int kills = 0, recovered = 0, shown = 0, faults = 0, kept = 0;
};

// The window marks itself ready; the start-up scan then runs on the process's own threads.
void await_startup(HeadlessSession& app, Faults& faults) {
  app.call("provisioning_runtime_mark_main_window_ready");
  // 1000 polls, 10 ms apart, give the scan and the audit about ten seconds. A reply without "ok"
  // makes the snapshot null and ends the wait at once, with the same fault as a timeout.
  for (int i = 0; i < 1000; ++i) {
    auto snapshot = app.call("provisioning_runtime_get_snapshot")["ok"];
    if (snapshot.is_null()) break;
    if (snapshot["startupScanStatus"] != "running" && snapshot["startupScanStatus"] != "not-started" &&
        snapshot["auditStatus"] != "running")
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  faults.add("start-up", "provisioning runtime", "the start-up scan did not settle");
}

// A flow without crash points always gets a delay. count runs from 1 to 3: with 3 the handler lets
// two passes go and kills on the third. A delay is below 20 ms three times in four, otherwise
// anywhere below 200 ms.
KillPlan plan_for(const Flow& flow, std::mt19937_64& rng) {
  KillPlan plan;
  auto points = flow.points();
  if (!points.empty() && rng() % 2 == 0) {
    plan.at_point = true;
    plan.point = points[rng() % points.size()];
    plan.count = 1 + static_cast<int>(rng() % 3);
  } else {
    // Mostly inside the step, sometimes well after it.
    plan.delay_us = rng() % 4 == 0 ? static_cast<int>(rng() % 200000) : static_cast<int>(rng() % 20000);
  }
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  int kills = 20;
  std::uint64_t seed = std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
  bool keep = false;
  std::string only;
  // An option that needs a value but stands last fails its own test and ends in the usage text, as
  // an unknown option does.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--kills") && i + 1 < argc) kills = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--keep")) keep = true;
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: marlune-crash [--kills N] [--seed S] [--keep] [--only FLOW]\n");
      return 2;
    }
  }
  std::printf("crash: seed %llu, %d kills (replay with --seed %llu --kills %d)\n",
              static_cast<unsigned long long>(seed), kills, static_cast<unsigned long long>(seed), kills);
  std::fflush(stdout);
  std::mt19937_64 rng(seed);

  Profile profile;
  profile.home = std::filesystem::temp_directory_path() / ("marlune-crash-" + std::to_string(seed) + "-" + std::to_string(::getpid()));
  profile.xdg = profile.home / "xdg";
  profile.root = profile.home / "root";
  std::filesystem::remove_all(profile.home);
  std::filesystem::create_directories(profile.xdg);
  std::filesystem::create_directories(profile.root);

  // Built before the first session, because the AI flow's constructor sets an environment variable
  // for the processes to come and puts its keyring helper under profile.home.
  std::vector<std::unique_ptr<Flow>> flows;
  flows.push_back(make_save_flow(profile));
  flows.push_back(make_output_lifecycle_flow(profile));
  flows.push_back(make_provisioning_flow(profile));
  flows.push_back(make_save_as_flow(profile));
  flows.push_back(make_ai_settlement_flow(profile));
  flows.push_back(make_formal_switch_flow(profile));
  flows.push_back(make_review_delete_flow(profile));
  flows.push_back(make_record_writes_flow(profile));

  // The filter changes flows.size(), and with it which flow a round gets, so a seed found with
  // --only replays only with the same --only.
  if (!only.empty())
    std::erase_if(flows, [&](const auto& flow) { return flow->name() != only; });
  if (flows.empty()) {
    std::fprintf(stderr, "no flow named %s\n", only.c_str());
    return 2;
  }
  Faults faults;
  {
    // Faults found during setup belong to no flow's row but still make the exit code 1.
    HeadlessSession first(profile.xdg);
    auto root = first.call("configure_managed_root_first_time", {{"selectedPath", profile.root.string()}});
    if (!root.contains("ok")) faults.add("setup", profile.root.string(), "managed root not configured: " + root.dump());
    for (auto& flow : flows) flow->setup(first, profile, faults);
    if (first.finish() != 0) faults.add("setup", profile.xdg.string(), "the first process did not exit cleanly");
  }

  std::map<std::string, Row> table;
  for (int round = 0; round < kills; ++round) {
    // Flows take turns: 20 kills over 8 flows give the first four 3 rounds each and the others 2.
    Flow& flow = *flows[round % flows.size()];
    // Must come before own_profile() is read, since a flow may build that profile anew here.
    flow.before_round(rng, faults);
    const Profile& where = flow.own_profile() ? *flow.own_profile() : profile;
    Killer killer(where, plan_for(flow, rng));
    std::size_t before = faults.size(), kept_before = faults.kept().size();
    // Now and then another flow's operation runs at the same time and meets the same kill.
    Flow* beside = nullptr;
    {
      auto app = killer.start();
      if (!app->call("app_health").contains("ok"))
        faults.add(flow.name(), where.xdg.string(), "the process ended before its first command of the round");
      // Only flows on the shared profile get company; one with its own profile runs in a different
      // database.
      if (&where == &profile && rng() % 3 == 0) {
        Flow* other = flows[rng() % flows.size()].get();
        if (other != &flow && other->start_in_background(*app, rng, faults)) beside = other;
      }
      flow.act(*app, killer, rng, faults);
      // A strike can miss, or the flow can finish its steps; the round still ends in a kill, never
      // in a clean exit.
      if (!app->exited()) app->kill_now();
    }
    // Sometimes the restart itself is killed while its start-up recovery runs.
    if (rng() % 6 == 0) {
      HeadlessSession restarting(where.xdg);
      restarting.send("provisioning_runtime_mark_main_window_ready");
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
      restarting.kill_now();
    }
    Outcome outcome;
    {
      HeadlessSession next(where.xdg);
      await_startup(next, faults);
      outcome = flow.recover(next, faults);
      // The second flow's outcome is dropped, and its faults count in the main flow's row.
      if (beside) beside->recover(next, faults);
      if (next.finish() != 0) faults.add(flow.name(), where.xdg.string(), "the restarted process did not exit cleanly");
    }
    // Opened only after the session above has closed, so the checks read a database that the
    // application no longer changes.
    auto conn = db::open_database_file_with_foreign_keys(where.database());
    if (!conn) {
      faults.add(flow.name(), where.database().string(), "cannot open the database: " + conn.error());
    } else {
      check_common(*conn, where, flow.name(), faults);
      flow.check(*conn, faults);
      if (beside) beside->check(*conn, faults);
    }
    Row& row = table[flow.name()];
    ++row.kills;
    ++(outcome == Outcome::shown ? row.shown : row.recovered);
    row.faults += static_cast<int>(faults.size() - before);
    row.kept += static_cast<int>(faults.kept().size() - kept_before);
    // Kept entries are printed and counted but, unlike faults, do not affect the exit code.
    for (std::size_t i = kept_before; i < faults.kept().size(); ++i)
      std::printf("KEPT round %d (%s, kill %s): %s\n", round, flow.name().c_str(), killer.plan().describe().c_str(),
                  faults.kept()[i].c_str());
    for (std::size_t i = before; i < faults.size(); ++i)
      std::printf("FAULT round %d (%s, kill %s): %s\n", round, flow.name().c_str(), killer.plan().describe().c_str(),
                  faults.all()[i].c_str());
    std::fflush(stdout);
  }

  std::printf("\n%-20s %6s %24s %14s %13s %5s\n", "flow", "kills", "recovered automatically", "shown to user",
              "faults found", "kept");
  Row total;
  for (const auto& [name, row] : table) {
    std::printf("%-20s %6d %24d %14d %13d %5d\n", name.c_str(), row.kills, row.recovered, row.shown, row.faults, row.kept);
    total.kills += row.kills, total.recovered += row.recovered, total.shown += row.shown, total.faults += row.faults,
        total.kept += row.kept;
  }
  std::printf("%-20s %6d %24d %14d %13d %5d\n", "total", total.kills, total.recovered, total.shown, total.faults, total.kept);
  flows.clear();  // their helpers (the keyring daemon) end before the profile goes
  if (!keep && faults.size() == 0) std::filesystem::remove_all(profile.home);
  else std::printf("profile kept at %s\n", profile.home.c_str());
  return faults.size() == 0 ? 0 : 1;
}

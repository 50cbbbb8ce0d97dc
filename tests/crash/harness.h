// The crash driver's shared pieces: the profile a session runs on, the kill plan of one round,
// the faults found, and the flow interface every scripted session implements.
#pragma once
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/headless_session.h"

namespace crash {

using nlohmann::json;
using test_support::HeadlessSession;

// One application profile: its data folder (XDG_DATA_HOME) and the managed root with the
// manuscripts, both under one temporary folder.
struct Profile {
  std::filesystem::path home, xdg, root;
  std::filesystem::path database() const { return xdg / "local.vorlix.desktop" / "vorlix.sqlite3"; }
  std::filesystem::path arm_file() const { return home / "crash-arm"; }
};

// Faults found, each naming the operation and the file; one found again in a later round (a
// file still left over) is not counted twice.
class Faults {
 public:
  void add(const std::string& operation, const std::string& file, const std::string& what);
  // A state left as it is on purpose (nothing lost, documented): printed and counted, never failing.
  void add_kept(const std::string& operation, const std::string& file, const std::string& what);
  const std::vector<std::string>& all() const { return lines_; }
  std::size_t size() const { return lines_.size(); }
  const std::vector<std::string>& kept() const { return kept_; }

 private:
  std::vector<std::string> lines_, kept_;
  std::set<std::string> seen_;
};

// How the process of one round dies: after a random delay once the step's request is written,
// or at the count-th pass through a named crash point once the step begins.
struct KillPlan {
  bool at_point = false;
  std::string point;
  int count = 1;
  int delay_us = 0;
  std::string describe() const;
};

// Starts the crash build on the profile, and carries out the kill plan on one chosen step.
class Killer {
 public:
  Killer(const Profile& profile, KillPlan plan) : profile_(profile), plan_(std::move(plan)) {}
  std::unique_ptr<HeadlessSession> start() const;
  // Sends the step and ends the process as planned; the reply when it came first (else empty).
  json strike(HeadlessSession& app, const std::string& command, const json& payload);
  const KillPlan& plan() const { return plan_; }

 private:
  const Profile& profile_;
  KillPlan plan_;
};

// What the restarted application showed about the flow's interrupted work.
enum class Outcome { recovered, shown };

class Flow {
 public:
  virtual ~Flow() = default;
  virtual std::string name() const = 0;
  // Points worth stopping at in this flow's step.
  virtual std::vector<std::string> points() const = 0;
  // A flow that cannot be set up through commands yet works on its own profile, made afresh by
  // before_round; the others share the session's profile.
  virtual const Profile* own_profile() const { return nullptr; }
  virtual void before_round(std::mt19937_64&, Faults&) {}
  // Once, on the fresh profile, with a normal process.
  virtual void setup(HeadlessSession&, const Profile&, Faults&) {}
  // One scripted piece of session ending in the planned kill.
  virtual void act(HeadlessSession& app, Killer& killer, std::mt19937_64& rng, Faults& faults) = 0;
  // In the restarted process, after its start-up: what the page does on opening (listings,
  // notices, retry). Returns whether the interrupted work needed the user.
  virtual Outcome recover(HeadlessSession& app, Faults& faults) = 0;
  // The flow's own invariants on the database and the disk, after recovery.
  virtual void check(db::Connection& conn, Faults& faults) = 0;
  // Starts one of its operations without waiting for the answer, so that the kill of another
  // flow's step meets it too (a save while provisioning runs). False when the flow has none.
  virtual bool start_in_background(HeadlessSession&, std::mt19937_64&, Faults&) { return false; }
};

std::unique_ptr<Flow> make_save_flow(const Profile& profile);
std::unique_ptr<Flow> make_provisioning_flow(const Profile& profile);
std::unique_ptr<Flow> make_output_lifecycle_flow(const Profile& profile);
std::unique_ptr<Flow> make_save_as_flow(const Profile& profile);
std::unique_ptr<Flow> make_ai_settlement_flow(const Profile& profile);
std::unique_ptr<Flow> make_formal_switch_flow(const Profile& profile);
std::unique_ptr<Flow> make_review_delete_flow(const Profile& profile);
std::unique_ptr<Flow> make_record_writes_flow(const Profile& profile);

// The invariants every flow shares; `operation` names what was interrupted.
void check_common(db::Connection& conn, const Profile& profile, const std::string& operation, Faults& faults);

// Rows of a query as JSON objects (column name to value).
std::vector<json> rows(db::Connection& conn, const std::string& sql, const std::vector<db::Value>& params = {});

// A text of `bytes` bytes that no other call returns: a header naming `tag`, then filler.
std::string unique_text(const std::string& tag, std::size_t bytes);

}  // namespace crash

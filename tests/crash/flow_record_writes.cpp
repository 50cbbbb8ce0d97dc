// Lists of record writes sent as one db_apply_record_writes: a deposition (candidate, source link,
// relation) that also moves the previous step's candidate to the bin with its operation log,
// killed between two writes, before or after the commit. After a restart each list is stored
// whole or not at all; one that was answered is stored whole.
#include <map>
#include <optional>

#include "harness.h"

namespace crash {
namespace {

constexpr const char* written_at = "2026-01-01T00:00:00.000Z";

// What check needs to judge one list without asking the app: the rows that must appear together,
// the candidate that must leave with them, and whether the app confirmed the list.
struct SentList {
  std::vector<std::pair<std::string, std::string>> saved;  // table, id
  std::optional<std::string> deleted;                       // the earlier candidate it moves to the bin
  bool answered = false;
};

// Every list is noted in steps_ while it is being built, before it is sent. A list whose answer
// never came is therefore still examined, only with the weaker demand of whole or absent.
class RecordWritesFlow final : public Flow {
 public:
  std::string name() const override { return "record writes"; }
  std::vector<std::string> points() const override {
    return {"record-writes:between-writes", "db:before-commit", "db:committed"};
  }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64&, Faults& faults) override {
    json writes = next_list(app, faults);
    auto reply = killer.strike(app, "db_apply_record_writes", {{"writes", writes}});
    // The map is ordered by the list number and the numbers only grow, so the last element is the
    // list that next_list has just added.
    if (reply.contains("ok")) steps_.rbegin()->second.answered = true;
  }

  bool start_in_background(HeadlessSession& app, std::mt19937_64&, Faults& faults) override {
    // Nothing marks this list as answered, so check accepts it either stored whole or absent.
    app.send("db_apply_record_writes", {{"writes", next_list(app, faults)}});
    return true;
  }

  Outcome recover(HeadlessSession&, Faults&) override { return Outcome::recovered; }

  void check(db::Connection& conn, Faults& faults) override {
    for (const auto& [n, step] : steps_) {
      std::size_t present = 0;
      for (const auto& [table, id] : step.saved)
        present += rows(conn, "SELECT id FROM " + table + " WHERE id = ?1", {id}).size();
      const std::string what = "list " + std::to_string(n);
      // With three saved rows, 0 and 3 pass this test while 1 or 2 mean that part of the list was
      // committed.
      if (present != 0 && present != step.saved.size())
        faults.add(name(), what, std::to_string(present) + " of its " + std::to_string(step.saved.size()) +
                                     " saved rows are stored: the list was cut");
      // An answered list loses the choice of being absent: 0 rows, which the test above lets
      // through, is a fault here.
      if (step.answered && present != step.saved.size())
        faults.add(name(), what, "answered as stored, yet its rows are missing");
      if (!step.deleted) continue;
      const bool in_bin =
          !rows(conn, "SELECT id FROM output_candidates WHERE id = ?1 AND deleted_at IS NOT NULL", {*step.deleted}).empty();
      // The move to the bin must share the fate of the saved rows. Candidate cand-4 can only be
      // deleted by list 5, so finding it in the bin without the rows of list 5 means the list was
      // split.
      if (in_bin != (present != 0))
        faults.add(name(), what, "candidate " + *step.deleted + (in_bin ? " is in the bin without" : " is active despite") +
                                     " the rest of its list");
    }
  }

 private:
  // The next list: a deposition of a new candidate, and the previous candidate to the bin with
  // its operation log when that one is stored and active.
  json next_list(HeadlessSession& app, Faults& faults) {
    const int n = ++count_;
    // Seconds stay between 10 and 59 and repeat after 50 lists; the ids use n itself and do not
    // repeat.
    const std::string at = "2026-02-01T00:00:" + std::to_string(10 + n % 50) + ".000Z";
    const std::string candidate = "cand-" + std::to_string(n), link = "link-" + std::to_string(n),
                      relation = "rel-" + std::to_string(n), log = "wlog-" + std::to_string(n);
    json writes = json::array();
    // The candidate comes first because the link and the relation that follow refer to it by id.
    writes.push_back({{"op", "save"}, {"tableName", "output_candidates"},
                      {"record", {{"id", candidate}, {"project_id", "p1"}, {"title", "Candidate " + candidate},
                                  {"candidate_type", "paper"}, {"status", "draft"}, {"created_at", written_at},
                                  {"updated_at", written_at}}}});
    writes.push_back({{"op", "save"}, {"tableName", "output_source_links"},
                      {"record", {{"id", link}, {"project_id", "p1"}, {"owner_type", "outputCandidate"},
                                  {"owner_id", candidate}, {"source_type", "finding"}, {"source_id", "fin-1"},
                                  {"source_title_snapshot", "Finding"}, {"relation_type", "supports"},
                                  {"created_at", written_at}, {"updated_at", written_at}}}});
    writes.push_back({{"op", "save"}, {"tableName", "output_conversion_relations"},
                      {"record", {{"id", relation}, {"project_id", "p1"}, {"source_type", "finding"},
                                  {"source_id", "fin-1"}, {"target_type", "outputCandidate"},
                                  {"target_id", candidate}, {"relation_type", "supports"}, {"created_at", written_at},
                                  {"updated_at", written_at}}}});
    SentList step;
    step.saved = {{"output_candidates", candidate}, {"output_source_links", link}, {"output_conversion_relations", relation}};
    const std::string previous = "cand-" + std::to_string(n - 1);
    // Asked from the app because the previous list may have been lost in a kill. For n = 1 the
    // name is cand-0, which no list creates, so the first list has just its three saves.
    auto live = app.call("db_get_record", {{"tableName", "output_candidates"}, {"id", previous}});
    if (!live.contains("ok")) faults.add(name(), "output_candidates " + previous, "cannot be read: " + live.dump().substr(0, 300));
    if (live.contains("ok") && !live["ok"].is_null()) {
      writes.push_back({{"op", "soft_delete"}, {"tableName", "output_candidates"}, {"id", previous},
                        {"updatedAt", at}, {"deletedAt", at}});
      writes.push_back({{"op", "save"}, {"tableName", "operation_logs"},
                        {"record", {{"id", log}, {"operation_type", "delete"}, {"source", "user"}, {"module", "outputs"},
                                    {"status", "success"}, {"risk_level", "low"}, {"target", "outputCandidate"},
                                    {"summary", "crash test"}, {"actor_id", "local"}, {"actor_label", "Local user"},
                                    {"created_at", at}, {"updated_at", at}}}});
      // The log counts as one more saved row, so a list with a deletion has four rows to be found
      // whole, and a missing log shows up as a cut list.
      step.saved.emplace_back("operation_logs", log);
      step.deleted = previous;
    }
    // Stored before the caller sends the writes; act relies on this entry being the newest one
    // when the answer arrives.
    steps_[n] = step;
    return writes;
  }

  std::map<int, SentList> steps_;
  int count_ = 0;
};

}  // namespace

std::unique_ptr<Flow> make_record_writes_flow(const Profile&) { return std::make_unique<RecordWritesFlow>(); }

}  // namespace crash

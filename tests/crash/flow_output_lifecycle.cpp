// Outputs and findings moved to the recycle bin and back (owner, operation log and recycle entry
// in one commit), killed in the middle; a literature record deleted to the bin and then deleted
// permanently. Nothing needs the page after a restart: each step is all or nothing.
#include <map>

#include "harness.h"

namespace crash {
namespace {

// Creation stamp of the planted rows; permanent_delete also passes it as the deletion time of its
// literature record. The moves built by next_move carry stamps from February 2026, so they fall
// after it.
constexpr const char* created = "2026-01-01T00:00:00.000Z";

// The commands name one record in different vocabularies, so each owner carries all of them: for
// out-0 the table is outputs, the transaction's ownerType is researchOutput, and the recycle entry
// and log target say output. Using one in place of another would make the lookups in check and
// rows_of miss their rows.
struct Owner {
  std::string table, owner_type, entity_type, id;
};

// The owners planted in setup are reused for the whole run and swing between active and deleted.
// What the app has promised is kept in finished_logs_ and hard_deleted_, and check compares both
// with the database after a restart.
class OutputLifecycleFlow final : public Flow {
 public:
  std::string name() const override { return "delete and restore"; }
  std::vector<std::string> points() const override { return {"db:before-commit", "db:committed"}; }

  void setup(HeadlessSession& app, const Profile&, Faults& faults) override {
    for (int i = 0; i < 4; ++i) {
      Owner o{"outputs", "researchOutput", "output", "out-" + std::to_string(i)};
      json row = {{"id", o.id}, {"project_id", "p1"}, {"output_name", o.id}, {"output_type", "paper"},
                  {"description", ""}, {"created_at", created}, {"updated_at", created}};
      // Odd numbers become findings and even ones stay outputs, so the set is out-0, fin-1, out-2,
      // fin-3 and both owner types go through the same moves.
      if (i % 2) {
        o = {"findings", "finding", "finding", "fin-" + std::to_string(i)};
        row = {{"id", o.id}, {"project_id", "p1"}, {"title", "F"}, {"summary", "S"}, {"created_at", created},
               {"updated_at", created}};
      }
      auto saved = app.call("db_save_record", {{"tableName", o.table}, {"record", row}});
      if (!saved.contains("ok")) faults.add(name(), o.table + " " + o.id, "cannot be created: " + saved.dump());
      owners_.push_back(o);
    }
  }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64& rng, Faults& faults) override {
    // Counted before anything else because the log, recycle entry and literature ids are built
    // from it; a step that was killed therefore never shares an id with a later one.
    ++step_;
    if (rng() % 4 == 0) return permanent_delete(app, killer, faults);
    json input = next_move(app, rng, faults);
    // With no possible move the killer still gets a command to strike, so the step does not pass
    // without one.
    if (input.is_null()) return (void)killer.strike(app, "app_health", json::object());
    auto reply = killer.strike(app, "commit_output_lifecycle_transaction", {{"input", input}});
    // Only an answer that says committed puts the log id on the list that check insists on. After
    // a kill without such an answer, both the old and the new state are acceptable.
    if (reply.contains("ok") && reply["ok"]["committed"] == true) finished_logs_.push_back(input["operationLogRecord"]["id"]);
  }

  bool start_in_background(HeadlessSession& app, std::mt19937_64& rng, Faults& faults) override {
    ++step_;
    json input = next_move(app, rng, faults);
    if (input.is_null()) return false;
    // The reply is not read here, so the log id is not remembered as finished; check can then
    // judge this move only by whether owner, entry and log agree.
    app.send("commit_output_lifecycle_transaction", {{"input", input}});
    return true;
  }

  Outcome recover(HeadlessSession&, Faults&) override { return Outcome::recovered; }

  // The next delete or restore of a random owner, from its state now; null when it cannot go on.
  json next_move(HeadlessSession& app, std::mt19937_64& rng, Faults& faults) {
    const Owner& o = owners_[rng() % owners_.size()];
    // The seconds run from 10 to 59, which keeps them two digits wide: step 7 gives 17, step 49
    // gives 59 and step 50 gives 10 again. Stamps may repeat, the ids built from step_ do not.
    const std::string at = "2026-02-01T00:00:" + std::to_string(10 + step_ % 50) + ".000Z";
    const std::string log_id = "log-" + std::to_string(step_);
    json log = {{"id", log_id}, {"operation_type", "delete"}, {"source", "user"}, {"module", "outputs"},
                {"status", "success"}, {"risk_level", "low"}, {"target", o.entity_type}, {"summary", "crash test"},
                {"actor_id", "local"}, {"actor_label", "Local user"}, {"created_at", at}, {"updated_at", at}};
    auto deleted = app.call("db_get_deleted_record", {{"tableName", o.table}, {"id", o.id}});
    json input;
    // No deleted record means the owner is active, so the move is a delete. Reading the state from
    // the app each time matters because a killed transaction may or may not have taken effect.
    if (deleted["ok"].is_null()) {
      // The entry names the log of the same move through operation_log_id; check follows that link
      // to find an entry stored without its log.
      json entry = {{"id", "rec-" + std::to_string(step_)}, {"entity_type", o.entity_type}, {"entity_id", o.id},
                    {"title", o.id}, {"module", "outputs"}, {"entity_deleted_at", at}, {"deleted_by", "local"},
                    {"operation_log_id", log_id}, {"can_restore", 1}, {"restore_status", "not_started"},
                    {"created_at", at}, {"updated_at", at}};
      input = {{"mode", "softDelete"}, {"ownerType", o.owner_type}, {"ownerId", o.id}, {"occurredAt", at},
               {"operationLogRecord", log}, {"recycleEntryRecord", entry}};
    } else {
      auto open = rows_of(app, o);
      if (open.empty()) {
        faults.add(name(), o.table + " " + o.id, "deleted without an open recycle entry: it cannot be restored");
        return nullptr;
      }
      log["operation_type"] = "restore";
      // A restore sends the id of the existing entry instead of a new entry record. Taking the
      // first is enough, as check reports an owner in the bin whose open entries are not exactly
      // one.
      input = {{"mode", "restore"}, {"ownerType", o.owner_type}, {"ownerId", o.id}, {"occurredAt", at},
               {"operationLogRecord", log}, {"recycleEntryId", open.front()}};
    }
    return input;
  }

  void check(db::Connection& conn, Faults& faults) override {
    for (const auto& id : finished_logs_)
      if (rows(conn, "SELECT id FROM operation_logs WHERE id = ?1", {id}).empty())
        faults.add(name(), "operation_logs", "no entry " + id + " for a delete or restore that was reported finished");
    for (const auto& o : owners_) {
      auto owner = rows(conn, "SELECT deleted_at FROM " + o.table + " WHERE id = ?1", {o.id});
      if (owner.empty()) {
        faults.add(name(), o.table + " " + o.id, "the record is gone");
        continue;
      }
      // The LEFT JOIN keeps an entry whose log is absent and returns it with a null log column; an
      // inner join would hide the very case the last loop looks for.
      auto open = rows(conn,
                       "SELECT e.id, e.operation_log_id, l.id AS log FROM recycle_entries e LEFT JOIN operation_logs l "
                       "ON l.id = e.operation_log_id WHERE e.entity_type = ?1 AND e.entity_id = ?2 AND "
                       "e.restore_status = 'not_started' AND e.can_restore = 1",
                       {o.entity_type, o.id});
      bool is_deleted = !owner[0]["deleted_at"].is_null();
      // Owner and entry must have moved together: deleted_at set with 0 open entries is half a
      // delete, and deleted_at null with 1 open entry is half a restore.
      if (is_deleted && open.size() != 1)
        faults.add(name(), o.table + " " + o.id, "in the bin with " + std::to_string(open.size()) + " open recycle entries");
      if (!is_deleted && !open.empty())
        faults.add(name(), o.table + " " + o.id, "active but its recycle entry still offers a restore");
      for (const auto& e : open)
        if (e["log"].is_null()) faults.add(name(), "recycle entry " + e["id"].get<std::string>(), "its operation log is missing");
    }
    // A row that is gone and a row still in the bin both pass, since the kill may come before or
    // after the commit of the hard delete. Only a row with a null deleted_at is a fault.
    for (const auto& id : hard_deleted_)
      if (!rows(conn, "SELECT id FROM literatures WHERE id = ?1 AND deleted_at IS NULL", {id}).empty())
        faults.add(name(), "literatures " + id, "a permanently deleted record is active again");
  }

 private:
  // The open recycle entries of an owner, as the recycle bin lists them.
  std::vector<std::string> rows_of(HeadlessSession& app, const Owner& o) {
    auto list = app.call("db_list_records", {{"tableName", "recycle_entries"}})["ok"];
    std::vector<std::string> out;
    for (const auto& e : list)
      if (e["entity_id"] == o.id && e["entity_type"] == o.entity_type && e["restore_status"] == "not_started")
        out.push_back(e["id"]);
    return out;
  }

  // A literature record to the bin, then permanently deleted; killed in either step.
  void permanent_delete(HeadlessSession& app, Killer& killer, Faults& faults) {
    const std::string id = "lit-" + std::to_string(step_);
    auto made = app.call("db_insert_record_if_absent",
                         {{"tableName", "literatures"},
                          {"record", {{"id", id}, {"title", "Paper " + id}, {"reading_status", "unread"},
                                      {"created_at", created}, {"updated_at", created}}}});
    if (!made.contains("ok")) faults.add(name(), "literatures " + id, "cannot be created: " + made.dump().substr(0, 300));
    auto soft = app.call("db_soft_delete_record", {{"tableName", "literatures"}, {"id", id}, {"updatedAt", created}, {"deletedAt", created}});
    if (soft["ok"] != true) faults.add(name(), "literatures " + id, "soft delete failed: " + soft.dump().substr(0, 300));
    // Listed before the strike and whatever its answer: the record is already in the bin at this
    // point, so it must stay inactive even if the hard delete is cut off.
    hard_deleted_.push_back(id);
    killer.strike(app, "db_hard_delete_record", {{"tableName", "literatures"}, {"id", id}});
  }

  std::vector<Owner> owners_;
  std::vector<std::string> finished_logs_, hard_deleted_;
  int step_ = 0;
};

}  // namespace

std::unique_ptr<Flow> make_output_lifecycle_flow(const Profile&) { return std::make_unique<OutputLifecycleFlow>(); }

}  // namespace crash

// Shared fixture of the representative-run tests: the record store's temporary database, the
// commands reached through the dispatcher as the page would call them, and small seeding helpers.
#pragma once
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "db/records_test_fixture.h"

namespace representative_test {

// Replies keep the key order the command built.
struct Answer {
  // Starts as false with a null value, so a command that never replies reads as a failed one.
  bool ok = false;
  nlohmann::ordered_json value;
};
using Json = nlohmann::ordered_json;

// The earlier of the two instants and the default of add(). The calls that change existing
// relations default to t1 instead, so an updated_at still equal to t0 shows a row those calls left
// alone.
constexpr const char* t0 = "2026-01-01T00:00:00.000Z";
constexpr const char* t1 = "2026-02-01T08:00:00.000Z";

// Each helper builds the JSON payload of one command and goes through call(), while positions()
// and updated_at() look past the commands at the stored rows. A test can therefore compare what a
// command answered with what it wrote.
class RepresentativeTest : public records_test::RecordStoreTest {
 protected:
  // shell_ belongs to the base fixture, which is fully constructed before dispatcher_ receives it.
  RepresentativeTest() : dispatcher_(shell_, 1) {}

  // Sends one command and hands back its reply as a plain value. This works for commands that
  // reply before handle() returns; for any other, the answer would come back in its initial failed
  // state.
  Answer call(const std::string& command, nlohmann::json payload) {
    Answer answer;
    app::InvokeMessage message;
    message.command = command;
    message.payload = std::move(payload);
    // Captures the local answer by reference, so the callback must not be run after call() has
    // returned, when that variable no longer exists.
    message.reply = [&answer](bool ok, nlohmann::ordered_json value) {
      answer.ok = ok;
      answer.value = std::move(value);
    };
    dispatcher_.handle(std::move(message));
    return answer;
  }

  Answer list(const std::string& experiment) { return call("db_list_representative_runs", {{"experimentId", experiment}}); }
  Answer aggregate(const std::string& experiment) {
    return call("db_get_representative_run_aggregate", {{"experimentId", experiment}});
  }
  // The caller picks the relation id, so a test can repeat one on purpose or look the row up later
  // with updated_at().
  Answer add(const std::string& relation, const std::string& experiment, const std::string& run, const std::string& at = t0) {
    return call("db_add_representative_run",
                {{"input", {{"relationId", relation}, {"experimentId", experiment}, {"runId", run}, {"occurredAt", at}}}});
  }
  Answer remove(const std::string& experiment, const std::string& run, const std::string& at = t1) {
    return call("db_remove_representative_run",
                {{"input", {{"experimentId", experiment}, {"runId", run}, {"occurredAt", at}}}});
  }
  // The run list is sent exactly as given: duplicates, unknown ids and gaps reach the command, and
  // an empty vector goes out as an empty array, not as null.
  Answer set_order(const std::string& experiment, const std::vector<std::string>& runs, const std::string& at = t1) {
    return call("db_set_representative_run_order",
                {{"input", {{"experimentId", experiment}, {"orderedRunIds", runs}, {"occurredAt", at}}}});
  }
  Answer cleanup(const std::string& owner_type, const std::string& owner, const std::string& at = t1) {
    return call("db_cleanup_representative_run_relations",
                {{"input", {{"ownerType", owner_type}, {"ownerId", owner}, {"occurredAt", at}}}});
  }

  // ASSERT_TRUE leaves this helper alone, not the calling test. A failed seed is reported, yet the
  // test body goes on.
  void seed_experiment(const std::string& id, const std::string& project = "p1") {
    auto r = save("experiments", experiment(id, project));
    ASSERT_TRUE(r.ok) << r.value;
  }
  void seed_runs(const std::string& experiment_id, const std::vector<std::string>& ids, const std::string& project = "p1") {
    for (const auto& id : ids) {
      auto r = save("experiment_runs", run_row(id, experiment_id, project));
      ASSERT_TRUE(r.ok) << r.value;
    }
  }
  // Adds the runs as representative runs "rel-<run>" in the given order.
  void choose(const std::string& experiment_id, const std::vector<std::string>& runs) {
    // Adds go one by one because the order of the calls is what gives the runs their order. They
    // all carry the default instant t0.
    for (const auto& run : runs) {
      auto r = add("rel-" + run, experiment_id, run);
      ASSERT_TRUE(r.ok) << r.value;
    }
  }

  // "run@position" for each relation of the experiment as stored, by position.
  std::vector<std::string> positions(const std::string& experiment_id) {
    // Reads over a connection of its own, so it sees what the command committed.
    auto conn = connect();
    auto stmt = conn.prepare(
        "SELECT run_id, sort_order FROM experiment_representative_runs WHERE experiment_id = ?1 ORDER BY sort_order");
    std::vector<std::string> out;
    // A statement that cannot be prepared or bound gives an empty list, the same result as an
    // experiment without relations.
    if (!stmt || !stmt->bind(1, experiment_id)) return out;
    while (*stmt->step()) out.push_back(stmt->column_text(0) + "@" + std::to_string(stmt->column_int(1)));
    return out;
  }

  std::string updated_at(const std::string& relation_id) {
    auto conn = connect();
    auto v = conn.query_value("SELECT updated_at FROM experiment_representative_runs WHERE id = ?1", {relation_id});
    if (!v || !*v) return "<none>";
    return std::get<std::string>(**v);
  }

  app::Dispatcher dispatcher_;
};

}  // namespace representative_test

// Shared fixture of the D2 and custody tests: the record store's temporary database, raw rows
// of operations and receipts in any state the schema admits, a clock moved by hand, and a
// target folder for the files the D2 checks read.
#pragma once
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "authorities/manuscript_save_as_target_guard.h"
#include "core/sha256.h"
#include "db/records_test_fixture.h"
#include "save_as/save_as_fixture.h"

namespace d2_test {

using records_test::Answer;

using save_as_test::FakeClock;  // starts at 2026-01-01T10:00:00.000Z

// Gives the D2 tests one database seen by three simulated processes, plus builders for the rows
// and files that the commands inspect. The processes are shells over the same data directory, each
// with its own process generation, so one test can act as producer, successor and stranger. A
// typical test builds a row as JSON, inserts it, writes the matching target file, runs a command
// through a shell and reads the tables back. The body below ties these together: the row's hashes
// and lengths are computed from it, and it is what a target holds by default.
inline const std::string text_body = "# Saved\n\nBody of the saved manuscript.\n";

class D2Test : public records_test::RecordStoreTest {
 public:  // case tables call these from lambdas
  using RecordStoreTest::connect;
  using RecordStoreTest::exec;
  // The base class is built first, so its shell's data directory can be handed to the three
  // shells. Sharing it is what lets one process see the rows another has written.
  D2Test()
      : files_(records_test::fresh_temp_dir("d2-files")),
        producer_shell_(shell_.app_data_dir()),
        successor_shell_(shell_.app_data_dir()),
        third_shell_(shell_.app_data_dir()) {
    // The generation held in the shell's state is what tells the processes apart, so it must be
    // put there before any command runs.
    auto put = [](records_test::TestShell& s, const std::string& generation) {
      (void)s.state().put(std::make_shared<authorities::ManuscriptSaveAsTargetGuardAuthority>(generation));
    };
    put(producer_shell_, producer);
    put(successor_shell_, successor);
    put(third_shell_, third);
  }
  ~D2Test() override { std::filesystem::remove_all(files_); }

  // Runs a command in the process whose shell is given (each has its own process generation).
  Answer in_process(records_test::TestShell& process, Fn fn, const nlohmann::json& args) {
    // Each top-level key of args becomes one command argument, which is why most callers wrap
    // their data in "input". A refusal is returned as JSON too, so tests read codes and reasons
    // the same way as results.
    shell::CommandCall call(process, "command", "main");
    for (const auto& [key, value] : args.items()) call.set_value(key, value);
    auto reply = fn(call);
    if (reply) return {true, nlohmann::json(*reply)};
    return {false, nlohmann::json(reply.error())};
  }
  Answer as_producer(Fn fn, const nlohmann::json& input) { return in_process(producer_shell_, fn, {{"input", input}}); }
  Answer as_successor(Fn fn, const nlohmann::json& input) {
    return in_process(successor_shell_, fn, {{"input", input}});
  }
  Answer as_third(Fn fn, const nlohmann::json& input) { return in_process(third_shell_, fn, {{"input", input}}); }

  // The operation row and the file on disk both take their path from here, so the same id has to
  // be used for both: "op1" gives op1.md in the target folder.
  std::string target_path(const std::string& id) const { return (files_ / (id + ".md")).string(); }

  void write_target(const std::string& id, const std::string& bytes = text_body) {
    // Replaces earlier content. Binary mode keeps the length and hash as recorded, and the
    // temporary stream closes at the end of the statement, so a command run next sees all the
    // bytes.
    std::ofstream(target_path(id), std::ios::binary) << bytes;
  }

  // A complete operation row in `stage` (d1 proof of text_body present), with overrides.
  nlohmann::json operation_row(const std::string& id, const std::string& stage = "d1_confirmed") const {
    // Lower case matters: a commit test turns the D1 hash into upper case and expects a refusal.
    const std::string hex(64, 'a');
    // Revision and fence start at different numbers, 3 and 2, so a test can tell which of them
    // ended up in an answer or an event id. The snapshot and the D1 readback carry the same hash
    // and length, which makes the proof consistent.
    nlohmann::json row = {
        {"operation_id", id},
        {"revision", 3},
        {"commit_fence_revision", 2},
        {"operation_generation", 1},
        {"producer_process_generation", producer},
        {"owner_type", "experiment"},
        {"owner_id", "e1"},
        {"channel", "primary"},
        {"source_window_role", "current"},
        {"source_file_ref_id", "fr-source"},
        {"source_path_identity_key", "/src/" + id + ".md"},
        {"source_revision", "manuscript-physical-v2:src"},
        {"source_runtime_generation", 1},
        {"snapshot_sha256", core::sha256_hex_lower(text_body)},
        {"snapshot_byte_length", static_cast<std::int64_t>(text_body.size())},
        {"encoding_contract_version", "utf8-v1"},
        {"newline_contract_version", "lf-v1"},
        {"target_display_path", target_path(id)},
        {"target_path_identity_key", target_path(id)},
        {"target_location_mode", "external"},
        {"target_parent_path_identity_key", files_.string()},
        {"target_parent_physical_identity_hash", hex},
        {"d1_physical_identity_hash", hex},
        {"d1_readback_sha256", core::sha256_hex_lower(text_body)},
        {"d1_readback_revision", "manuscript-physical-v2:target"},
        {"d1_byte_length", static_cast<std::int64_t>(text_body.size())},
        {"d1_proof_generation", 1},
        {"target_file_ref_id", nullptr},
        {"d2_readback_revision", nullptr},
        {"containment_fence_token", nullptr},
        {"reconciliation_result_code", nullptr},
        {"reconciliation_resolved_at", nullptr},
        {"stage", stage},
        {"d1_commit_state", "confirmed"},
        {"d2_commit_state", "not_started"},
        {"reconciliation_state", "resolved"},
        {"blocking_code", nullptr},
        {"claim_token", nullptr},
        {"claim_revision", nullptr},
        {"claim_process_generation", nullptr},
        {"observation_generation", nullptr},
        {"observation_revision", nullptr},
        {"created_at", "2026-01-01T09:00:00.000Z"},
        {"updated_at", "2026-01-01T09:00:00.000Z"},
        {"terminal_at", nullptr}};
    // Adjusts the fields that must agree with the stage. A stage not named here keeps the
    // d1_confirmed values.
    if (stage == "d2_commit_unknown") {
      row["d2_commit_state"] = "unknown";
      row["reconciliation_state"] = "pending";
    } else if (stage == "d2_reconciliation_contained") {
      row["d2_commit_state"] = "unknown";
      row["reconciliation_state"] = "pending";
      // A fixed token, so a test can insert a contained operation without running the containment
      // command.
      row["containment_fence_token"] = "fence-1";
      row["reconciliation_result_code"] = "D2_UNKNOWN_CONTAINED";
    } else if (stage == "d2_confirmed" || stage == "r3_activation_pending" || stage == "p4_presentation_pending") {
      row["d2_commit_state"] = "confirmed";
      // Only the id is set. The file reference itself is not inserted, so a test that needs the
      // row has to add it.
      row["target_file_ref_id"] = "save-as-d2-" + id;
    }
    return row;
  }

  // Columns, placeholders and values are built in the same pass, so they stay aligned whatever
  // order the keys come in: {"a":1,"b":"x"} becomes (a,b) VALUES (?1,?2). Table and column names
  // go into the SQL as they are; only the values are bound.
  void insert_row(const std::string& table, const nlohmann::json& row) {
    std::string cols, marks;
    std::vector<db::Value> values;
    for (const auto& [key, value] : row.items()) {
      cols += (cols.empty() ? "" : ",") + key;
      // The number is taken before the value is appended, so the first placeholder is ?1.
      marks += (marks.empty() ? "?" : ",?") + std::to_string(values.size() + 1);
      if (value.is_null()) values.emplace_back(nullptr);
      else if (value.is_number_integer()) values.emplace_back(value.get<std::int64_t>());
      else values.emplace_back(value.get<std::string>());
    }
    exec("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", values);
  }

  void insert_operation(const nlohmann::json& row) { insert_row("manuscript_save_as_operations", row); }

  // A live manuscript file reference of the operation's owner at its target.
  nlohmann::json target_file_ref_row(const std::string& id, const std::string& op_id) const {
    // The first id names the reference, the second only selects the path, so a test can place a
    // reference with any id at an operation's target.
    return {{"id", id},
            {"owner_type", "experiment"},
            {"owner_id", "e1"},
            {"manuscript_channel", "primary"},
            {"resource_kind", "file"},
            {"file_role", "manuscript"},
            {"location_mode", "external"},
            {"file_type", "markdown"},
            {"path", target_path(op_id)},
            {"path_identity_key", target_path(op_id)},
            {"title", "Earlier"},
            {"schema_version", 2},
            {"source", "system"},
            {"custom_fields", "[]"},
            {"created_at", "2026-01-01T08:00:00.000Z"},
            {"updated_at", "2026-01-01T08:30:00.000Z"}};
  }

  // A receipt in `activation_planned` for an operation inserted before.
  nlohmann::json receipt_row(const std::string& op_id) const {
    // Owner, channel, generations and candidate id repeat what operation_row uses for the same
    // operation, so the two rows fit together.
    return {{"operation_id", op_id},
            {"revision", 0},
            {"receipt_version", 1},
            {"receipt_id", "receipt-" + op_id},
            {"operation_generation", 1},
            {"process_generation", producer},
            {"owner_type", "experiment"},
            {"owner_id", "e1"},
            {"channel", "primary"},
            {"candidate_file_ref_id", "save-as-d2-" + op_id},
            {"candidate_role", "save_as_target"},
            {"runtime_handle", nullptr},
            {"runtime_consumer_id", "consumer-1"},
            {"runtime_generation", nullptr},
            {"activation_authority", "r3_authority"},
            {"current_custody_authority", "r3_authority"},
            {"custody_state", "activation_planned"},
            {"created_at", "2026-01-01T09:30:00.000Z"},
            {"updated_at", "2026-01-01T09:30:00.000Z"}};
  }


  // The stored row with camelCase keys, as the interface holds it after a read-back.
  nlohmann::json row_json(const std::string& id) {
    auto conn = connect();
    // Selecting every column means a new one in the schema shows up in the JSON without a change
    // here.
    auto st = conn.prepare("SELECT * FROM manuscript_save_as_operations WHERE operation_id=?1");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind(1, id).has_value());
    nlohmann::json out;
    // With no such row the result is a null JSON value, not an empty object.
    if (!*st->step()) return out;
    for (int i = 0; i < st->column_count(); ++i) {
      std::string name = st->column_name(i), camel;
      // An underscore is dropped and the character after it raised, so d2_commit_state becomes
      // d2CommitState. An underscore at the very end is kept.
      for (std::size_t k = 0; k < name.size(); ++k) {
        if (name[k] == '_' && k + 1 < name.size()) camel += static_cast<char>(std::toupper(name[++k]));
        else camel += name[k];
      }
      // NULL is tested first so that it stays null in the JSON. Values that are neither null nor
      // integer are read as text.
      if (st->column_is_null(i)) out[camel] = nullptr;
      else if (st->column_type(i) == 1 /* SQLITE_INTEGER */) out[camel] = st->column_int(i);
      else out[camel] = st->column_text(i);
    }
    return out;
  }

  // The expectation the interface builds from its last read of the row.
  nlohmann::json expectation(const std::string& id) { return save_as_test::expectation_of(row_json(id)); }

  // One column of one row, as text (or null).
  nlohmann::json column(const std::string& table, const std::string& col, const std::string& key_col,
                        const std::string& key) {
    auto conn = connect();
    auto v = conn.query_value("SELECT " + col + " FROM " + table + " WHERE " + key_col + "=?1", {key});
    // A failed query, a missing row and a stored NULL all come back as null, so a comparison with
    // null can't tell them apart.
    if (!v || !*v) return nullptr;
    if (auto* i = std::get_if<std::int64_t>(&**v)) return *i;
    if (auto* s = std::get_if<std::string>(&**v)) return *s;
    return nullptr;
  }
  std::int64_t count(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto conn = connect();
    auto n = conn.query_int(sql, params);
    EXPECT_TRUE(n.has_value());
    // A failed query marks the test as failed and returns -1, which no real count can equal.
    return n.value_or(-1);
  }

  // Static, so the constructor, the row builders and the tests all refer to the same three
  // generations.
  static inline const std::string producer = "11111111-1111-4111-8111-111111111111";
  static inline const std::string successor = "22222222-2222-4222-8222-222222222222";
  static inline const std::string third = "33333333-3333-4333-8333-333333333333";
  FakeClock clock_;
  std::filesystem::path files_;
  // Declared after the folder and built in this order. They live inside the one test process; only
  // their state differs.
  records_test::TestShell producer_shell_, successor_shell_, third_shell_;
};

}  // namespace d2_test

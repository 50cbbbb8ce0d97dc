// A recorded experiment switch on a real database and real files: the owner, its three file
// references and binding, the envelope built from the live state as begin builds it, and prepare.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/formal_switch/prepare.h"

namespace formal_switch_test {

class SwitchScenario {
 public:
  // `old_text` is the old current manuscript; the switch appends `archive` to it.
  explicit SwitchScenario(std::string old_text = "# Old\nbody\n", std::string archive = "\n<!-- archive -->\n");
  ~SwitchScenario();

  db::Connection connect() const;
  // Executes one statement on a fresh connection; fails the test on error.
  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) const;
  std::string text(const std::string& sql) const;
  std::int64_t integer(const std::string& sql) const;

  db::formal_switch::FormalSwitchImmutableEnvelopeV1 build_envelope(db::Connection& conn,
                                                                   const std::string& operation_id,
                                                                   std::int64_t created_at_ms = 1767261600000) const;
  db::formal_switch::FormalSwitchFinalConfirmation confirmation(
      const db::formal_switch::FormalSwitchImmutableEnvelopeV1& e) const;
  db::formal_switch::ReferenceOwnerRuntimeEvidenceInput old_runtime() const;
  db::formal_switch::ReferenceOwnerRuntimeEvidenceInput target_runtime() const;
  std::expected<db::formal_switch::PreparedFormalSwitchOperation, std::string> prepare(
      db::Connection& conn, const db::formal_switch::FormalSwitchImmutableEnvelopeV1& e) const;
  // Builds and prepares a switch in one go.
  db::formal_switch::PreparedFormalSwitchOperation prepared(const std::string& operation_id = "experiment-formal-switch-1");

  // The state that a completed switch leaves: owner row, binding, success log, both files.
  std::string fingerprint() const;

  // XDG_DATA_HOME of a headless process that should see this database.
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path data_dir() const { return root_ / "data" / "local.vorlix.desktop"; }
  std::filesystem::path database_path() const { return data_dir() / "vorlix.sqlite3"; }
  std::string old_path() const { return (root_ / "old.md").string(); }
  std::string target_path() const { return (root_ / "target.md").string(); }
  const std::string& old_text() const { return old_text_; }
  const std::string& archive() const { return archive_; }

 private:
  std::filesystem::path root_;
  std::string old_text_;
  std::string archive_;
};

// One unfinished legacy experiment switch recovery row, which every switch must wait for.
void insert_legacy_recovery(const SwitchScenario& s);

// A change made behind a prepared switch, the code its continuation answers and the phase the
// operation is left in.
struct ContainmentCause {
  const char* name;
  std::function<void(SwitchScenario&)> interfere;
  std::string error;
  std::string phase;
};
std::vector<ContainmentCause> containment_causes();

}  // namespace formal_switch_test

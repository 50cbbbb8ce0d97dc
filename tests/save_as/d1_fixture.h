// A save-as ready for its create-new phase: a target folder, the guard held by the main window,
// the operation row created, and the request the interface would send.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "authorities/manuscript_save_as_target_guard.h"
#include "db/save_as/create/create.h"
#include "db/save_as/create/d1/create_new.h"
#include "db/save_as/create/record/row.h"
#include "save_as_fixture.h"

namespace save_as_test {

// Sets up a save-as whose database row, guard and request agree, so that a test can break one of
// them and watch the outcome. prepare() observes the target path once and feeds the result to all
// three, and it must run before run(), row() or guard_held(), which read the request it fills.
// run() sends that request through the create-new phase, and the other helpers look at what it
// left in the row, the guard and the file.
inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class D1Test : public SaveAsDatabase {
 protected:
  void prepare(const std::string& text = "hello, world\n", const std::string& id = "op-1") {
    folder_ = dir_ / "target";
    std::filesystem::create_directories(folder_);
    target_path_ = (folder_ / "new.md").string();
    // The folder must exist by now because its identity is part of the observation. The target
    // file itself is not created.
    auto observed = authorities::observe_save_as_target(target_path_);
    ASSERT_TRUE(observed) << observed.error();
    request_.target = {target_path_,
                       observed->normalized_target_path,
                       observed->proposed_target_path_identity,
                       observed->canonical_parent_path_identity,
                       observed->parent_physical_identity_hash,
                       observed->normalized_final_filename,
                       "external"};
    auto p = proposal(id, request_.target.path_identity_key, text);
    p.target_display_path = target_path_;
    p.target_parent_path_identity_key = request_.target.parent_path_identity_key;
    p.target_parent_physical_identity_hash = request_.target.parent_physical_identity_hash;
    // The row comes before the request because the claim token and process generation sent below
    // are taken from it.
    auto row = db::save_as::create_save_as_operation(conn_, p, clock_);
    ASSERT_TRUE(row) << row.error().reason;
    // The guard belongs to window "main", so run() with another window name presents a proof that
    // is not its own.
    auto grant = authority_->acquire("main", id, 1, request_.target);
    ASSERT_TRUE(grant);
    auto& s = request_.source;
    s = {id, 1, "proc-1", p.source_path_identity_key, p.source_revision, 0, p.snapshot_sha256,
         p.snapshot_byte_length, p.encoding_contract_version, p.newline_contract_version};
    request_.j0_revision = 0;
    request_.claim_identity = {*row->claim_token, 0, *row->claim_process_generation, 0, 0};
    request_.guard_proof = grant->proof;
    request_.frozen_raw_text = text;
  }
  // The phase gets a function that opens connections and does not share conn_, so row() reads what
  // was really stored.
  std::expected<db::save_as::SaveAsD1Result, std::string> run(const std::string& window = "main") {
    const db::save_as::D1Context context{*authority_, window, [this] { return open(); }, clock_};
    return db::save_as::save_as_create_new_with_readback(context, request_);
  }
  db::save_as::SaveAsOperationRecord row() {
    return **db::save_as::read_save_as_operation_row(conn_, request_.source.operation_id);
  }
  // This compares the current request_.target too, so a test that alters the target cannot use it
  // to ask whether the guard survived.
  bool guard_held() { return authority_->validate("main", request_.guard_proof, request_.target).has_value(); }

  // Grants live in this object. Tests that loop over cases replace it before calling prepare()
  // again, which drops the earlier grant.
  std::shared_ptr<authorities::ManuscriptSaveAsTargetGuardAuthority> authority_ =
      authorities::new_save_as_target_guard_authority("proc-1");
  std::filesystem::path folder_;
  std::string target_path_;
  db::save_as::SaveAsD1Request request_;
};

}  // namespace save_as_test

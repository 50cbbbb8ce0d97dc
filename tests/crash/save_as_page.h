// The interface's save-as steps, sent through marlune-headless as the window sends them: the road
// that takes an operation from the rows it reads back to its end, the owner's list of unresolved
// operations, and the two start-up scans that contain what an earlier process left behind.
#pragma once
#include <optional>
#include <set>
#include <string>

#include "harness.h"

namespace crash {

struct SaveAsRows {
  json op, custody, fin;
  std::string fingerprint() const;
};

SaveAsRows read_save_as_rows(HeadlessSession& app, const std::string& id);

// One operation's road in one process. `d1` is the create-new request, which only the process
// that created the operation holds; `bound` says this process holds the copy's runtime binding.
struct SaveAsRoad {
  std::string id;
  json d1;
  bool bound = false;
  int activations = 0;
  bool contain_window_p = false;  // the owner contains a copy whose binding is gone (reviews)
  bool reject = false;            // the owner's lifecycle refuses the copy: the road compensates
  std::string d1_outcome;         // why a first write in doubt was left as it is
  std::string process_generation; // of the process that drives the road, read when it starts
};

// The next command of the road from the rows read back, or how the road ends.
struct SaveAsStep {
  std::string command;
  json payload;
  std::string end, code;  // end: success, failed, blocked, recovery-required, contained
};

SaveAsStep next_save_as_step(SaveAsRoad& road, const SaveAsRows& rows);

// Runs the road until it ends; with `killer` set, the step numbered `strike_at` is the one killed
// (the answer "killed"). The answer is the end and its code, joined by a colon.
std::string drive_save_as(HeadlessSession& app, SaveAsRoad& road, Killer* killer = nullptr, int strike_at = -1);

// The owner's unresolved operations as the page lists them: the reconcilable operations and the
// pending finalizations of that owner.
std::set<std::string> list_unresolved_save_as(HeadlessSession& app, const std::string& owner_type,
                                              const std::string& owner_id, const std::string& channel);

// The start-up scans of the shell: operations in doubt after their second phase are contained,
// presented copies of an earlier process are contained as interrupted; answers the operations
// the two notices show.
std::set<std::string> run_save_as_startup_scans(HeadlessSession& app, Faults& faults);

}  // namespace crash

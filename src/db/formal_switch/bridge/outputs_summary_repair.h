// At start-up: output rows whose structured summary an earlier interface stored as a map of its
// five sections are rewritten as the list of items the switch reads and writes.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"

namespace db::formal_switch {

struct OutputsSummaryRepair {
  std::vector<std::pair<std::string, int>> rewritten;  // table, rows rewritten (only tables with any)
  std::vector<std::string> failures;                   // "table: message"; that table is left as it was
};

// One transaction per output table. A row is rewritten only when its summary is a JSON object
// with exactly the layer's five structured keys, each a text: the list gets those values, in key
// order, as {key, order, value}. Every other row, and the updated_at of a rewritten one, is kept.
OutputsSummaryRepair repair_outputs_summary_maps(Connection& conn);

}  // namespace db::formal_switch

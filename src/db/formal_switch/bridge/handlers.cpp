/*
 * Picks the handler that reads and updates the rows of a given owner type.
 */
#include "db/formal_switch/bridge/handlers.h"

#include "db/formal_switch/bridge/handler_kinds.h"

namespace db::formal_switch {

const ReferenceOwnerHandler& formal_switch_owner_handler(ManuscriptOwnerType owner) {
  using O = ManuscriptOwnerType;
  switch (owner) {
    case O::experiment: return experiment_formal_switch_handler();
    case O::experiment_run: return experiment_run_formal_switch_handler();
    case O::literature: return literature_formal_switch_handler();
    case O::review: return review_formal_switch_handler();
    // These five share one handler. With no default label, a compiler can warn about an enumerator
    // missing from the list, which would otherwise end up here too.
    case O::result_item:
    case O::finding:
    case O::output_candidate:
    case O::output_gap:
    case O::research_output: break;
  }
  return outputs_formal_switch_handler();
}

}  // namespace db::formal_switch

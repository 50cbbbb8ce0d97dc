// One process-wide handler per owner implementation; formal_switch_owner_handler picks among them.
#pragma once
#include "db/formal_switch/owner_handler.h"

namespace db::formal_switch {

const ReferenceOwnerHandler& experiment_formal_switch_handler();
const ReferenceOwnerHandler& experiment_run_formal_switch_handler();
const ReferenceOwnerHandler& literature_formal_switch_handler();
const ReferenceOwnerHandler& review_formal_switch_handler();
const ReferenceOwnerHandler& outputs_formal_switch_handler();

}  // namespace db::formal_switch

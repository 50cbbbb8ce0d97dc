// The owner handler of each owner kind.
#pragma once
#include "db/formal_switch/owner_handler.h"

namespace db::formal_switch {

const ReferenceOwnerHandler& formal_switch_owner_handler(ManuscriptOwnerType owner);

}  // namespace db::formal_switch

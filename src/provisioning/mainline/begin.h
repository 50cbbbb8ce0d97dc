// Opening, resuming or continuing the durable provisioning operation of one owner scope. Begin
// writes only through the initialisers and, for an attempt an ended process left active, through
// the terminal transaction that closes it for repair.
#pragma once
#include "provisioning/mainline/environment.h"
#include "provisioning/mainline_input.h"

namespace provisioning::mainline {

MainlineAnswer provisioning_mainline_begin(const MainlineEnvironment& env, const MainlineBeginInput& input);

}  // namespace provisioning::mainline

// Closing a provisioning attempt: verify each reported step, record its progress, and end the
// attempt with its terminal outcome. A settled attempt is answered unchanged.
#pragma once
#include "provisioning/mainline/environment.h"
#include "provisioning/mainline_input.h"

namespace provisioning::mainline {

MainlineAnswer provisioning_mainline_finish(const MainlineEnvironment& env, const MainlineFinishInput& input);

}  // namespace provisioning::mainline

// The cross-window authority commands, as the dispatcher's command table calls them. Each
// receives the calling window through the call and finds its authority in the shared state.
#pragma once
#include "shell/command.h"

namespace authorities {

shell::Reply owner_authority_try_acquire_many(shell::CommandCall& call);
shell::Reply owner_authority_validate(shell::CommandCall& call);
shell::Reply owner_authority_release(shell::CommandCall& call);

shell::Reply planning_authority_register_producer(shell::CommandCall& call);
shell::Reply planning_authority_revoke_producer(shell::CommandCall& call);
shell::Reply planning_authority_submit_attestation(shell::CommandCall& call);

shell::Reply manuscript_writable_admit(shell::CommandCall& call);
shell::Reply manuscript_writable_retain(shell::CommandCall& call);
shell::Reply manuscript_writable_validate(shell::CommandCall& call);
shell::Reply manuscript_writable_renew(shell::CommandCall& call);
shell::Reply manuscript_writable_release(shell::CommandCall& call);
shell::Reply manuscript_writable_detach_window(shell::CommandCall& call);

shell::Reply observe_save_as_target_candidate(shell::CommandCall& call);
shell::Reply observe_save_as_process_generation(shell::CommandCall& call);
shell::Reply acquire_save_as_target_guard(shell::CommandCall& call);
shell::Reply retain_save_as_target_guard(shell::CommandCall& call);
shell::Reply validate_save_as_target_guard(shell::CommandCall& call);
shell::Reply release_save_as_target_guard(shell::CommandCall& call);
shell::Reply detach_save_as_target_guard_window(shell::CommandCall& call);

}  // namespace authorities

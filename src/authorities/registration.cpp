/*
 * Puts the four cross-window authorities into the application's shared state, and later finds them
 * there by type to end one window's holdings or to stop the planning producer. Registration stops
 * at the first refusal and leaves the earlier entries in place. Both teardown functions look an
 * authority up again before using it, so they also work after a registration that stopped halfway.
 */
#include "authorities/registration.h"

#include "authorities/manuscript_save_as_target_guard.h"
#include "authorities/manuscript_writable_admission.h"
#include "authorities/owner_authority_lease.h"
#include "authorities/planning_authority_transport.h"

namespace authorities {

std::expected<void, std::string> register_authorities(shell::StateRegistry& state, std::string_view process_instance_id,
                                                      std::shared_ptr<const core::MonotonicClock> clock) {
  if (auto r = state.put(new_owner_authority_lease_registry(process_instance_id)); !r) return r;
  // Of the four, this one alone takes the clock, which its challenge deadlines need. The pointer
  // is moved in, so `clock` is empty from here on.
  if (auto r = state.put(new_planning_authority_transport(process_instance_id, std::move(clock))); !r) return r;
  if (auto r = state.put(new_writable_admission_authority(process_instance_id)); !r) return r;
  if (auto r = state.put(new_save_as_target_guard_authority(process_instance_id)); !r) return r;
  return {};
}

void detach_window_from_authorities(shell::StateRegistry& state, std::string_view window_label) {
  if (auto leases = state.get<OwnerAuthorityLeaseRegistry>()) detach_window_authority_leases(*leases, window_label);
  if (auto transport = state.get<PlanningAuthorityTransportFoundation>()) {
    transport->detach_planning_producer_window(window_label);
  }
  if (auto admissions = state.get<ManuscriptWritableAdmissionAuthority>()) admissions->detach_window(window_label);
  if (auto guards = state.get<ManuscriptSaveAsTargetGuardAuthority>()) guards->detach_window(window_label);
}

void shutdown_planning_authority(shell::StateRegistry& state) {
  if (auto transport = state.get<PlanningAuthorityTransportFoundation>()) transport->shutdown_planning_transport();
}

}  // namespace authorities

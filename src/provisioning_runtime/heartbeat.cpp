/*
 * Renews registered heartbeat entries on a tick and keeps the table of slots that such entries may
 * hold. A tick copies the due entries, calls their renewals without the registry lock, and writes
 * an outcome back if the entry is still the same generation. When a renewal reports its end, the
 * entry is erased and the slot held under that key and generation is released. The registry and
 * the slot table have separate locks, and a tick takes the slot lock after it has let go of the
 * registry lock.
 */
#include "provisioning_runtime/heartbeat.h"

#include "provisioning_runtime/audit_scheduler.h"

namespace provisioning_runtime {
namespace {
constexpr std::string_view registry_lock = "heartbeat registry lock";
constexpr std::string_view slot_lock = "slot state lock";
// Compared with a strict greater-than, so an entry 29999 ms old is left alone and one 30000 ms old
// is due.
constexpr std::int64_t heartbeat_due_after_ms = 29999;

// Gives 1 for a held slot that close_slot has marked, or for a phased slot in phase 6, 7, 11 or
// 12, and 0 otherwise, so read() can simply add up the results.
std::uint64_t abandoned_weight(const RuntimeSlot& s) {
  if (s.state == 3) return s.abandoned ? 1 : 0;
  if (s.state == 0 || s.state == 1) return (s.phase == 6 || s.phase == 7 || s.phase == 11 || s.phase == 12) ? 1 : 0;
  return 0;
}

// A held slot is only marked, keeping its holder so that release_heartbeat_slot can still find it.
// A phased slot in phase 0 or 3 moves to phase 6, which abandoned_weight counts, and other phases
// stay as they are. Closing twice therefore changes nothing more.
void close_slot(RuntimeSlot& s) {
  if (s.state == 3) {
    s.abandoned = true;
  } else if ((s.state == 0 || s.state == 1) && (s.phase == 0 || s.phase == 3)) {
    s.state = 0;
    s.phase = 6;
    s.payload.reset();
    s.code = 18;
    s.flag = 0;
  }
}

// The generation must match as well as the key, so a late release for generation 4 cannot free a
// slot now held by generation 5.
bool holds(const RuntimeSlot& s, const std::string& key, std::uint64_t generation) {
  return s.state == 3 && s.holder_key == key && s.holder_generation == generation;
}
}  // namespace

void SlotTable::close() {
  auto guard = mu_.lock();
  check_not_broken(guard, slot_lock);
  closed_ = true;
  for (auto& [k, slot] : standalone_) close_slot(slot);
  for (auto& [k, group] : groups_) {
    if (group.kind0) close_slot(*group.kind0);
    for (auto& [kind, slot] : group.by_kind) close_slot(slot);
  }
}

// Frees at most one slot, looking at standalone slots before groups, and returns false if none
// matches. Both loops return right after erasing, because the erased iterator must not be
// advanced.
bool SlotTable::release_heartbeat_slot(const std::string& key, std::uint64_t generation) {
  auto guard = mu_.lock();
  check_not_broken(guard, slot_lock);
  for (auto it = standalone_.begin(); it != standalone_.end(); ++it) {
    if (holds(it->second, key, generation)) {
      standalone_.erase(it);
      return true;
    }
  }
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    auto& group = it->second;
    bool released = false;
    if (group.kind0 && holds(*group.kind0, key, generation)) {
      group.kind0.reset();
      released = true;
    } else {
      for (std::uint8_t kind : {1, 2}) {
        auto slot = group.by_kind.find(kind);
        if (slot != group.by_kind.end() && holds(slot->second, key, generation)) {
          group.by_kind.erase(slot);
          released = true;
          break;
        }
      }
    }
    if (released) {
      // A group goes away with its last slot, so no empty groups pile up in the map.
      if (!group.kind0 && group.by_kind.empty()) groups_.erase(it);
      return true;
    }
  }
  return false;
}

SlotTableSummary SlotTable::read() {
  auto guard = mu_.lock();
  check_not_broken(guard, slot_lock);
  SlotTableSummary s;
  s.closed = closed_;
  s.standalone = standalone_.size();
  for (const auto& [k, slot] : standalone_) s.abandoned += abandoned_weight(slot);
  for (const auto& [k, group] : groups_) {
    // Counts slots, not groups: one group with kind0 and two others adds 3.
    s.grouped += group.by_kind.size() + (group.kind0 ? 1 : 0);
    if (group.kind0) s.abandoned += abandoned_weight(*group.kind0);
    for (const auto& [kind, slot] : group.by_kind) s.abandoned += abandoned_weight(slot);
  }
  return s;
}

void SlotTable::put_standalone(std::string a, std::string b, std::string c, RuntimeSlot slot) {
  auto guard = mu_.lock();
  check_not_broken(guard, slot_lock);
  standalone_[{std::move(a), std::move(b), std::move(c)}] = std::move(slot);
}

void SlotTable::put_grouped(const std::string& group, std::uint8_t kind, RuntimeSlot slot) {
  auto guard = mu_.lock();
  check_not_broken(guard, slot_lock);
  if (kind == 0) {
    groups_[group].kind0 = std::move(slot);
  } else {
    groups_[group].by_kind[kind] = std::move(slot);
  }
}

void HeartbeatScheduler::run_tick(SlotTable& slots) {
  const std::int64_t now = elapsed_ms_();
  std::vector<HeartbeatEntry> due;
  {
    auto guard = mu_.lock();
  check_not_broken(guard, registry_lock);
    if (stopped_) return;
    // Copies are taken because the registry may change while the renewals run unlocked.
    for (const auto& [key, entry] : registry_)
      if (!entry.stopped && now - entry.last_heartbeat_ms > heartbeat_due_after_ms) due.push_back(entry);
  }
  std::vector<std::pair<std::string, std::uint64_t>> ended;
  for (const auto& copy : due) {
    // Must be called with mu_ held. It tells whether the copied entry is still registered under
    // the same generation; need_live also demands that it is not stopped.
    auto still = [&](bool need_live) {
      if (stopped_ || registry_.empty()) return false;
      auto it = registry_.find(copy.resource_key);
      return it != registry_.end() && it->second.generation == copy.generation && (!need_live || !it->second.stopped);
    };
    {
      auto guard = mu_.lock();
  check_not_broken(guard, registry_lock);
      if (!still(true)) continue;
    }
    // Runs with no lock held, so a slow renewal does not block other users of the registry.
    auto outcome = (*copy.renewal)({copy.resource_key, copy.renewal_text, copy.value, copy.generation, now});
    auto guard = mu_.lock();
  check_not_broken(guard, registry_lock);
    // The entry may have been erased or replaced, or the scheduler stopped, during the renewal;
    // the outcome is then dropped.
    if (!still(false)) continue;
    auto& entry = registry_.at(copy.resource_key);
    if (auto* renewed = std::get_if<Renewed>(&outcome)) {
      entry.value = renewed->value;
      entry.last_heartbeat_ms = now;
      entry.failure_count = 0;
      entry.last_failure.reset();
    } else if (auto* failed = std::get_if<RenewalFailed>(&outcome)) {
      // A failure also restarts the interval, so the next attempt comes about 30 seconds later and
      // not on the very next tick.
      entry.last_heartbeat_ms = now;
      // Stops at 255, since one more would wrap the one-byte counter to 0.
      if (entry.failure_count < 255) ++entry.failure_count;
      if (entry.last_failure != failed->reason) entry.last_failure = failed->reason;
    } else {
      // Only noted here; the slot is released after the loop, when the registry lock is free. The
      // entry reference is dangling after the erase below.
      ended.emplace_back(copy.resource_key, copy.generation);
      registry_.erase(copy.resource_key);
    }
  }
  {
    auto guard = mu_.lock();
  check_not_broken(guard, registry_lock);
    // With nothing left to renew the ticker is cancelled. put_entry does not start it again, so
    // whoever registers an entry must also request a tick.
    if (registry_.empty()) ticker_->cancel_lifecycle_tick();
  }
  for (const auto& [key, generation] : ended) slots.release_heartbeat_slot(key, generation);
}

// Entries stay in the registry and are still counted. A tick already under way makes no further
// renewals and discards the outcome of the one in progress.
void HeartbeatScheduler::stop() {
  auto guard = mu_.lock();
  check_not_broken(guard, registry_lock);
  stopped_ = true;
  for (auto& [key, entry] : registry_) entry.stopped = true;
}

std::uint64_t HeartbeatScheduler::entry_count() {
  auto guard = mu_.lock();
  check_not_broken(guard, registry_lock);
  return registry_.size();
}

// Replaces any entry under the same key whole. The new one needs a different generation, or the
// outcome of a renewal still running for the old entry would be applied to it.
void HeartbeatScheduler::put_entry(HeartbeatEntry entry) {
  auto guard = mu_.lock();
  check_not_broken(guard, registry_lock);
  auto key = entry.resource_key;
  registry_[key] = std::move(entry);
}

std::optional<HeartbeatEntry> HeartbeatScheduler::entry(const std::string& key) {
  auto guard = mu_.lock();
  check_not_broken(guard, registry_lock);
  auto it = registry_.find(key);
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

}  // namespace provisioning_runtime

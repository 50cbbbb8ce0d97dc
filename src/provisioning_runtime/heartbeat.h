// The heartbeat registry renewed by the lifecycle tick, and the slot table its entries may hold.
// Nothing registers entries or slots today, so both stay empty; their rules are kept intact.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/breakable_mutex.h"
#include "core/clock.h"
#include "provisioning_runtime/lifecycle.h"

namespace provisioning_runtime {

struct RenewalRequest {
  std::string resource_key, renewal_text;
  std::uint64_t value = 0, generation = 0;
  std::int64_t tick_ms = 0;
};
struct Renewed {
  std::uint64_t value = 0;
};
struct RenewalFailed {
  std::string reason;
};
struct RenewalEnded {
  int kind = 0;
};
using RenewalOutcome = std::variant<Renewed, RenewalFailed, RenewalEnded>;
using RenewalHandle = std::shared_ptr<std::function<RenewalOutcome(const RenewalRequest&)>>;

struct HeartbeatEntry {
  std::string resource_key, renewal_text;
  std::optional<std::string> last_failure;
  RenewalHandle renewal;
  std::uint64_t value = 0, generation = 0;
  std::int64_t last_heartbeat_ms = 0;
  bool stopped = false;
  std::uint8_t failure_count = 0;
};

struct RuntimeSlot {
  std::uint8_t state = 2;  // 0 or 1 phased, 2 inert, 3 held
  std::string holder_key;
  std::uint64_t holder_generation = 0;
  bool abandoned = false;
  std::uint8_t phase = 0, code = 0, flag = 0;
  std::optional<std::string> payload;
};
struct SlotGroup {
  std::optional<RuntimeSlot> kind0;
  std::map<std::uint8_t, RuntimeSlot> by_kind;
};
struct SlotTableSummary {
  std::uint64_t standalone = 0, grouped = 0, abandoned = 0;
  bool closed = false;
};

class SlotTable {
 public:
  void close();
  bool release_heartbeat_slot(const std::string& resource_key, std::uint64_t generation);
  SlotTableSummary read();
  // For code that holds slots (and for tests).
  void put_standalone(std::string a, std::string b, std::string c, RuntimeSlot slot);
  void put_grouped(const std::string& group, std::uint8_t kind, RuntimeSlot slot);

 private:
  core::BreakableMutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, RuntimeSlot> standalone_;
  std::map<std::string, SlotGroup> groups_;
  bool closed_ = false;
};

class HeartbeatScheduler {
 public:
  // `elapsed_ms`: milliseconds of the process's monotonic clock (a seam for tests).
  HeartbeatScheduler(std::function<std::int64_t()> elapsed_ms, std::shared_ptr<LifecycleTicker> ticker)
      : elapsed_ms_(std::move(elapsed_ms)), ticker_(std::move(ticker)) {}
  void run_tick(SlotTable& slots);
  void stop();
  std::uint64_t entry_count();
  void put_entry(HeartbeatEntry entry);  // for code that registers entries (and for tests)
  std::optional<HeartbeatEntry> entry(const std::string& key);
  LifecycleTicker& ticker() { return *ticker_; }

 private:
  std::function<std::int64_t()> elapsed_ms_;
  std::shared_ptr<LifecycleTicker> ticker_;
  core::BreakableMutex mu_;
  std::unordered_map<std::string, HeartbeatEntry> registry_;
  bool stopped_ = false;
};

}  // namespace provisioning_runtime

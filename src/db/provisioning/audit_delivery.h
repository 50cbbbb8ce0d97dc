// Turning a finished attempt's pending audit outbox row into exactly one operation log row.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/provisioning/records.h"

namespace db::provisioning {

inline constexpr std::string_view outbox_delivery_conflict = "PROVISIONING_OUTBOX_DELIVERY_CONFLICT";

struct ProvisioningAuditDeliveryAction {
  std::string operation_id;
  std::string expected_delivery_status;  // "pending" or "failed"
  std::int64_t expected_revision = 0;
  std::string now;
};
struct ProvisioningAuditDeliveryOutcome {
  ProvisioningAuditOutboxEntry outbox;
  bool delivered = false;
};

std::expected<std::optional<ProvisioningAuditOutboxEntry>, ProvisioningOperationError> read_provisioning_audit_outbox(
    Connection& conn, std::string_view operation_id);
// One BEGIN IMMEDIATE transaction. A log row that cannot be written or verified is a committed
// "failed" outcome that a later delivery with expected status "failed" may turn into "delivered".
std::expected<ProvisioningAuditDeliveryOutcome, ProvisioningOperationError> deliver_provisioning_audit_outbox(
    Connection& conn, const ProvisioningAuditDeliveryAction& action, std::string_view expected_status);

}  // namespace db::provisioning

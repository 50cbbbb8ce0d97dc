#include "db/reviews/permanent_delete_commands.h"

#include <nlohmann/json.hpp>

#include "db/reviews/permanent_delete_inventory.h"
#include "db/reviews/permanent_delete_records.h"

namespace db::reviews {
namespace {

template <class T>
shell::Reply text_reply(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(nlohmann::ordered_json(r.error()));
  if constexpr (requires { r->has_value(); }) {
    if (!r->has_value()) return nlohmann::ordered_json(nullptr);
    return (*r)->to_json();
  } else {
    return r->to_json();
  }
}

}  // namespace

shell::Reply read_review_permanent_delete_metadata_inventory_command(shell::CommandCall& call) {
  return text_reply(read_review_permanent_delete_metadata_inventory(call.shell(), call.text("reviewId")));
}

shell::Reply readback_review_permanent_delete_action_command(shell::CommandCall& call) {
  return text_reply(readback_review_permanent_delete_action(call.shell(), call.text("lifecycleActionId")));
}

shell::Reply read_pending_review_permanent_delete_action_command(shell::CommandCall& call) {
  return text_reply(read_pending_review_permanent_delete_action(call.shell(), call.text("reviewId")));
}

}  // namespace db::reviews

/*
 * Runs one AI text request for a command: it finds the two shared services, passes on the prompt
 * and the expected configuration revision, and returns an error text as a JSON string.
 */
#include "commands/ai/ai_text_request.h"
#include "commands/ai/commands.h"
#include "commands/ai_provider_configuration/configuration_errors.h"

namespace ai {

shell::Reply run_ai_text(shell::CommandCall& call) {
  auto configuration = call.state<ProviderConfigurationService>();
  auto transport = call.state<ProviderTransport>();
  // One missing service is enough to stop here, since both are dereferenced below.
  if (!configuration || !transport) {
    return std::unexpected(nlohmann::ordered_json(configuration_error::service_not_registered().json()));
  }
  auto result = run_ai_text(*configuration, *transport, call.text("prompt"), call.number("expectedConfigurationRevision"));
  if (!result) return std::unexpected(nlohmann::ordered_json(result.error()));
  return std::move(*result);
}

}  // namespace ai

// The provider configuration commands, as the command table binds them. Each looks up the
// ProviderConfigurationService by type, answers with the status object, and rejects with the
// JSON string of a SafeAIError.
#pragma once
#include "shell/command.h"

namespace ai {
shell::Reply get_ai_provider_configuration_status(shell::CommandCall& call);
shell::Reply set_ai_provider_api_key(shell::CommandCall& call);
shell::Reply clear_ai_provider_api_key(shell::CommandCall& call);
shell::Reply save_ai_provider_active_tuple(shell::CommandCall& call);
shell::Reply clear_ai_provider_active_tuple(shell::CommandCall& call);
}  // namespace ai

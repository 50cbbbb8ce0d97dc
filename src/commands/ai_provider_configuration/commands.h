// The provider configuration commands, as the command table binds them. Each looks up the
// ProviderConfigurationService by type, answers with the status object, and rejects with the
// JSON string of a SafeAIError.
#pragma once
#include "shell/command.h"

namespace ai {
shell::Command get_ai_provider_configuration_status, set_ai_provider_api_key, clear_ai_provider_api_key,
    save_ai_provider_active_tuple, clear_ai_provider_active_tuple;
}  // namespace ai

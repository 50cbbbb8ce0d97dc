// The one Standard Result outcome contract a parse call may carry: every value is fixed, so the
// interface cannot loosen what the model is asked to return.
#pragma once
#include <expected>
#include <string>

#include "commands/ai/streaming/prompt_envelope.h"

namespace ai::streaming {

const ProviderStandardResultResponseContract& canonical_standard_result_contract();
// Error: the SafeAIError JSON of material_prompt_assembly_failed, the same for every difference.
std::expected<void, std::string> check_standard_result_contract(const ProviderStandardResultResponseContract& contract);

}  // namespace ai::streaming

// The one text a provider receives per call attempt, assembled from the checked prompt envelope.
// Its headings, sentences and JSON forms are the protocol with the model, byte for byte.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/ai/streaming/prompt_envelope.h"

namespace ai::streaming {

// The envelope must have passed material authorization (two or three constraint segments).
std::string assemble_provider_prompt_text(const ProviderPromptEnvelope& envelope,
                                          const std::vector<ProviderPromptHistoryMessage>& history,
                                          const std::optional<std::string>& material_segment);

// The one legal example of a Standard Result batch that the outcome contract shows the model.
nlohmann::json render_standard_result_outcome_contract();

}  // namespace ai::streaming

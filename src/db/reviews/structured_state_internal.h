// Shared inside the structured-state files only.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/reviews/structured_state.h"

namespace db::reviews {

// A JSON array of {key, content} objects (other members ignored), in the JSON reader's words.
std::expected<std::vector<ReviewOutlineSectionRecord>, std::string> decode_sections(const nlohmann::json& value);

}  // namespace db::reviews

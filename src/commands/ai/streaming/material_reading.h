// Reading the files a call attempt authorizes, under fixed limits, each tied through its open
// descriptor to the freshness receipt the user reviewed: one receipt before and one after the
// read, so a file that changes in between is caught. Nothing is ever cut to fit.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ai_material/material.h"
#include "db/ai/attempt_authorization.h"

namespace ai::streaming {

inline constexpr std::size_t max_authorized_materials = 3;
inline constexpr std::uint64_t max_material_file_bytes = 65'536;
inline constexpr std::uint64_t max_material_total_bytes = 131'072;
inline constexpr std::uint64_t max_material_total_characters = 32'000;

// The material segment of the authorized files (nullopt when there are none), or one SafeAIError
// JSON text. `receipts` are the request's, in the request's order.
std::expected<std::optional<material::MaterialPromptSegment>, std::string> read_authorized_materials(
    const std::vector<db::ai::AuthorizedFileRow>& files, const std::optional<std::string>& managed_root,
    const std::vector<material::MaterialFreshnessReceipt>& receipts);

}  // namespace ai::streaming

// What the canonical envelope codec fixes and its registry document must agree with: the tag
// bytes, the wire order of the envelope's root fields and the four enumerations carried as text.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "db/formal_switch/codec/canonical_value.h"

namespace db::formal_switch {

inline constexpr std::array<std::pair<std::string_view, std::uint8_t>, 11> canonical_tags = {{
    {"absent", 0}, {"null", 1}, {"false", 2}, {"true", 3}, {"string", 16}, {"i64", 17},
    {"u64", 18}, {"bytes", 32}, {"array", 48}, {"object", 49}, {"map", 50}}};

inline constexpr std::array<std::string_view, 35> envelope_root_fields = {
    "operationId", "payloadVersion", "canonicalEncodingVersion", "engineContractVersion", "descriptorIdentity",
    "descriptorVersion", "descriptorHash", "candidateContractVersion", "settlementPlanVersion",
    "transactionPayloadVersion", "recoveryPayloadVersion", "ownerType", "ownerId", "manuscriptChannel", "entryKind",
    "ownerSubtype", "oldCurrentFileRefIdentity", "defaultFileRefIdentity", "targetFileRefIdentity",
    "oldCurrentLogicalSessionIdentity", "targetLogicalSessionIdentity", "candidate", "replacementDto",
    "ownerProtectedRowDigest", "bindingDigest", "lifecycleCoverageDigest", "oldCurrentExpectedPhysicalRevision",
    "settlementPlan", "transactionPayload", "successOperationLogId", "formalSwitchOperationId",
    "activationLogicalIdentity", "finalizationIdentity", "operationCustodyIdentity", "createdAtEpochMs"};

inline constexpr std::array<std::string_view, 9> owner_types = {
    "experiment", "experimentRun", "literature", "review", "resultItem", "finding", "outputCandidate", "outputGap",
    "researchOutput"};
inline constexpr std::array<std::string_view, 3> manuscript_channels = {"primary", "literature_outline",
                                                                       "dedicated_notes"};
inline constexpr std::array<std::string_view, 2> entry_kinds = {"USER_CONFIRMED_SWITCH", "REPAIR_CONFIRMED_SWITCH"};
inline constexpr std::array<std::string_view, 5> review_types = {"stage", "periodic", "experiment_comparison",
                                                                "literature_comparison", "custom"};

// Checks the compiled-in registry document against the constants above; the error is one of the
// CANONICAL_REGISTRY_* texts.
std::expected<void, std::string> verify_canonical_envelope_registry();
// The compiled-in registry document, and the same check over any document.
std::string_view canonical_envelope_registry_document();
std::expected<void, std::string> verify_canonical_envelope_registry_document(std::string_view document);

}  // namespace db::formal_switch

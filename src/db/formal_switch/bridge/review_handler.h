// The review's owner handler works on its structured state; begin also reads that state directly.
#pragma once
#include <expected>
#include <string>

#include "db/formal_switch/codec/envelope.h"
#include "db/reviews/structured_state.h"

namespace db::formal_switch {

// The switch's review type, or "FORMAL_SWITCH_REVIEW_ENVELOPE_IDENTITY_INVALID" /
// "FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED".
std::expected<ReviewType, std::string> check_review_switch_envelope(const FormalSwitchImmutableEnvelopeV1& e);
// The state matching the switch's review type; "SECOND_LAYER_NOT_PROVISIONED",
// "FORMAL_SWITCH_REVIEW_DESCRIPTOR_IDENTITY_CONFLICT" or the state reader's text.
std::expected<reviews::ReviewStructuredState, std::string> read_review_second_layer(
    Connection& conn, const FormalSwitchImmutableEnvelopeV1& e);

}  // namespace db::formal_switch

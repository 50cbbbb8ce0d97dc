// Begin: every fact the interface's preview rested on is read again, and the switch is prepared
// only when none has moved. Writes nothing but the prepared operation row.
#pragma once
#include <expected>
#include <string>

#include "db/formal_switch/bridge/request.h"

namespace db::formal_switch {

// The final confirmation evidence of a sealed envelope, its identity not yet computed.
FormalSwitchFinalConfirmation formal_switch_confirmation_of(const FormalSwitchImmutableEnvelopeV1& e,
                                                            std::string preview_snapshot_identity,
                                                            const Digest& replacement_dto_sha256);

std::expected<PreparedFormalSwitchOperation, std::string> begin_reference_owner_formal_switch(
    Connection& conn, const ReferenceOwnerBeginInput& input);

}  // namespace db::formal_switch

// Strictly increasing timestamps for the save-as writers, even when the clock steps back or two
// writes fall within one millisecond.
#pragma once
#include <string>
#include <string_view>

#include "core/clock.h"

namespace db::save_as {

// The later of now and `previous` + 1 ms, in the 24-character UTC form. A `previous` that is not
// in that form counts as absent (the answer is now).
std::string next_save_as_timestamp(std::string_view previous, const core::WallClock& clock);

}  // namespace db::save_as

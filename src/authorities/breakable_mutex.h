// The authorities' lock is the shared breakable mutex of the core kit.
#pragma once
#include "core/breakable_mutex.h"

namespace authorities {
using core::BreakableMutex;
}  // namespace authorities

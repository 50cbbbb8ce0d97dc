// The script injected at document start into application pages: it defines window.__MARLUNE__.
#pragma once
#include <string_view>

namespace gtk_shell {
std::string_view bridge_script();
}

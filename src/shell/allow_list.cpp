/*
 * Decides what a page address and a facility call may do, from the strings alone and without
 * keeping state. is_app_uri is the base: app_path, decide_navigation and authorize_facility all
 * ask it first, so a change to it shifts all three. External links are judged separately, by the
 * scheme that scheme_of extracts.
 */
#include "shell/allow_list.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/text.h"

namespace shell {
namespace {

// The size must equal the number of rows: a missing row would leave a pair with an empty name,
// which an empty command would then match.
constexpr std::array<std::pair<std::string_view, Facility>, 11> facilities{{
    {"shell|dialog_open", Facility::dialog_open},
    {"shell|dialog_save", Facility::dialog_save},
    {"shell|open_path", Facility::open_path},
    {"shell|reveal_item_in_dir", Facility::reveal_item_in_dir},
    {"shell|open_url", Facility::open_url},
    {"shell|window_destroy", Facility::window_destroy},
    {"shell|app_name", Facility::app_name},
    {"shell|app_version", Facility::app_version},
    {listen_command, Facility::event_listen},
    {unlisten_command, Facility::event_unlisten},
    {emit_command, Facility::event_emit},
}};

// The scheme of `uri` in lower case, or empty when it has none.
std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    // std::isalnum is undefined for negative values, so a char of 0x80 or above must be made
    // unsigned first.
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    scheme.push_back(core::ascii_lower(c));
  }
  return std::isalpha(static_cast<unsigned char>(scheme[0])) ? scheme : std::string();
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return false;
  // "marlune://app.example/", "marlune://app@host/" and "marlune://app:1/" name other places.
  std::string_view rest = uri.substr(app_origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string app_path(std::string_view uri) {
  if (!is_app_uri(uri)) return {};
  std::string_view rest = uri.substr(app_origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

bool is_external_url(std::string_view url) {
  std::string scheme = scheme_of(url);
  // "mailto:" is 7 characters long, so at least one more must follow.
  if (scheme == "mailto") return url.size() > 7;
  if (scheme != "http" && scheme != "https") return false;
  // A web address needs a host: "https:" alone or "https:///x" opens nothing sensible.
  std::string_view rest = url.substr(scheme.size() + 1);
  return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
}

Navigation decide_navigation(std::string_view uri, bool link_clicked) {
  if (is_app_uri(uri)) return Navigation::allow;
  // An external address reached without a click falls through to refuse.
  if (link_clicked && is_external_url(uri)) return Navigation::open_externally;
  return Navigation::refuse;
}

std::expected<Facility, std::string> authorize_facility(std::string_view command, std::string_view window,
                                                        std::string_view page_uri) {
  // An unknown command is reported first, then a foreign page, then a wrong window, so a call
  // failing several checks gets the earliest text.
  auto it = std::find_if(facilities.begin(), facilities.end(), [&](const auto& f) { return f.first == command; });
  if (it == facilities.end()) return std::unexpected("Command " + std::string(command) + " not found");
  if (!is_app_uri(page_uri)) return std::unexpected(std::string(command) + " not allowed for remote content");
  if (window != main_window_label)
    return std::unexpected(std::string(command) + " not allowed on window '" + std::string(window) + "'");
  return it->second;
}

}  // namespace shell

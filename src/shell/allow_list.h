// What the page may reach: the application's origin, the shell facilities of the bridge and
// where navigation may go. Pure decisions, so they can be checked without a display.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace shell {

// The fixed origin of the interface. It never changes: the page's local storage is keyed by it.
inline constexpr std::string_view app_scheme = "marlune";
inline constexpr std::string_view app_origin = "marlune://app";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view app_name = "Marlune";
inline constexpr std::string_view app_version = "0.1.0";

// True when `uri` names a page or file of the application itself (scheme and host exact, no
// user, no port).
bool is_app_uri(std::string_view uri);

// The address after the origin ("/assets/a.js" for "marlune://app/assets/a.js?x#y"); empty when
// `uri` is not an application address.
std::string app_path(std::string_view uri);

// Addresses the opener may hand to the desktop: http, https and mailto.
bool is_external_url(std::string_view url);

enum class Navigation { allow, open_externally, refuse };
// A navigation of the web view (any frame, or a request for a new window). Only application
// addresses load; a clicked link to an external address goes to the opener; the rest is refused.
Navigation decide_navigation(std::string_view uri, bool link_clicked);

// The shell facilities, called through invoke with reserved names.
enum class Facility {
  dialog_open,
  dialog_save,
  open_path,
  reveal_item_in_dir,
  open_url,
  window_destroy,
  app_name,
  app_version,
  event_listen,
  event_unlisten,
  event_emit,
};

inline constexpr std::string_view facility_prefix = "shell|";
inline bool is_facility_command(std::string_view command) { return command.starts_with(facility_prefix); }

// Names for the event facilities, which travel as their own message kinds.
inline constexpr std::string_view listen_command = "shell|event_listen";
inline constexpr std::string_view unlisten_command = "shell|event_unlisten";
inline constexpr std::string_view emit_command = "shell|event_emit";

// Checks one facility call against the allow-list: the main window only, and only a page of the
// application's origin. The error is the refusal text the page's promise rejects with.
std::expected<Facility, std::string> authorize_facility(std::string_view command, std::string_view window,
                                                        std::string_view page_uri);

}  // namespace shell

// The web context, the application scheme and the window "main" with its web view.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <webkit2/webkit2.h>

#include "core/json.h"
#include "shell/allow_list.h"
#include "shell/asset_response.h"
#include "shell/gtk/bridge_log.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/page_reply.h"
#include "shell/gtk/ports.h"

namespace gtk_shell {
namespace {

// Signal handlers hold the window's state through a heap reference released with the widget.
struct Binding {
  // Plain pointer: the shell must outlive every widget and content manager whose handlers carry
  // it.
  GtkShell* shell;
  // Shared ownership keeps the state alive for handlers that still fire after the shell has
  // dropped the window from its own map.
  std::shared_ptr<WindowState> window;
};

// GLib calls this when a handler's closure is released, on disconnect or when the emitting object
// is finalized. Each connection has its own Binding, so each is deleted once.
void free_binding(gpointer data, GClosure*) { delete static_cast<Binding*>(data); }

// Answers one request for the application scheme. Status, type and body come from
// respond_to_asset_request; this function only wraps them in WebKit's objects and adds the
// headers. The data pointer is the context inside the shell's options, registered by the
// constructor.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto assets = static_cast<const shell::GeneratedContext*>(data)->assets;
  auto response = shell::respond_to_asset_request(webkit_uri_scheme_request_get_uri(request), assets);
  // The body moves to the heap because GBytes borrows its buffer instead of copying it. The string
  // must stay at one address until the last reader is done, which can be after this function
  // returns; the free function then deletes it.
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(shell::content_security_policy).c_str());
  soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The response takes ownership of the headers, which is why they are missing from the releases
  // below.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Entry point for a page's call through the bridge. The text is copied out of the JavaScript
// value, logged if a bridge log is open, and handed to the shell together with an answer object
// that may be settled later. TRUE marks the message as handled.
gboolean receive_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* b = static_cast<Binding*>(data);
  GtkShell* shell = b->shell;
  // Answers may be settled by a worker's reply; the reply object is let go on the main thread.
  std::shared_ptr<PageReply> answer(new PageReply(reply, jsc_value_get_context(value)), [shell](PageReply* p) {
    // Whichever thread drops the last reference runs this deleter. If that thread currently owns
    // the default main context, the reply is deleted at once; otherwise the deletion is posted
    // there.
    if (g_main_context_is_owner(g_main_context_default())) delete p;
    else shell->post_to_main([p] { delete p; });
  });
  // Must be asked of the value itself: the conversion below turns other types into text too, so
  // the number 5 would look the same as the text "5".
  bool is_text = jsc_value_is_string(value);
  char* text = jsc_value_to_string(value);
  // One copy, with the spare room the JSON reader needs to read it where it lies.
  std::string message;
  if (text) {
    std::size_t size = std::strlen(text);
    // Reserving before assigning gives one allocation. A text of 100 bytes gets room for 100 plus
    // the padding, and the assign then fits without moving.
    message.reserve(size + core::json_read_padding);
    message.assign(text, size);
  }
  g_free(text);
  // The log is attached before the message is dispatched, so an answer given during dispatch is
  // already covered.
  if (BridgeLog* log = shell->bridge_log()) answer->log_to(log, log->message(b->window->label, is_text ? message : "(not a text) " + message));
  if (!is_text) return TRUE;
  shell->on_script_message(b->window, message, answer);
  return TRUE;
}

// Decides where a navigation may go. TRUE means the decision was settled here; FALSE leaves it to
// WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // Response decisions are left to WebKit. They are not navigation decisions, so the cast below
  // would not fit them.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* b = static_cast<Binding*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Whether the user clicked a link is passed on as well, so the verdict can differ between a
  // click and a navigation started by script.
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  switch (shell::decide_navigation(uri ? uri : "", clicked)) {
    case shell::Navigation::allow:
      // A new window is never opened; an application link in one stays unopened.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) webkit_policy_decision_ignore(decision);
      else webkit_policy_decision_use(decision);
      return TRUE;
    case shell::Navigation::open_externally:
      // The view is told to stay where it is before the opener is tried, so a failed launch leaves
      // the page in place and only writes a warning.
      webkit_policy_decision_ignore(decision);
      if (auto r = b->shell->opener().open_url(uri); !r) g_warning("open link: %s", r.error().c_str());
      return TRUE;
    case shell::Navigation::refuse:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

// Returning no widget denies the request for a new view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Commit is the moment the new document replaces the old one, so state tied to the old page is
// dropped here, not when loading starts or finishes.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) b->shell->on_page_committed(b->window);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // The page is gone: its listeners must not keep the close button from closing the window.
  auto* b = static_cast<Binding*>(data);
  b->shell->on_page_committed(b->window);
}

// Any question a page still raises goes to the shell's own box over this window.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  // The box is attached to the window that raised the question. TRUE then keeps WebKit from
  // showing its own dialog as well.
  show_script_dialog(GTK_WINDOW(b->window->window), dialog);
  return TRUE;
}

// TRUE stops the close and the window stays. FALSE lets GTK destroy it, which leads on to
// on_destroy.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  return b->shell->on_close_requested(b->window) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  b->shell->on_window_destroyed(b->window);
}

// Runs when the page itself asks to be closed, for example through window.close().
void on_view_close(WebKitWebView*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  b->shell->close_window(b->window);
}

// The driver is given the existing main view, not a new one. The data here is the shell itself,
// not a Binding.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell*>(data)->main_view();
}

void on_automation_will_close(WebKitAutomationSession*, gpointer data) {
  // The driver ended its session: close the way a user would, so the page's storage is kept.
  auto* shell = static_cast<GtkShell*>(data);
  // The view is looked up when the task runs, because the window may have gone in the meantime.
  // gtk_widget_destroy sends no delete-event, so on_delete_event is not consulted and on_destroy
  // follows directly.
  shell->post_to_main([shell] {
    if (shell->main_view()) gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(shell->main_view())));
  });
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "marlune");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  // The session holds its own reference to the info.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
  g_signal_connect(session, "will-close", G_CALLBACK(on_automation_will_close), data);
}

void report_startup_probe(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::fputs("startup-probe: page scripts ran\n", stderr);
  std::fflush(stderr);
}

// For the start-up benchmark only: one stderr line once the page's own scripts have run
// (module scripts run before DOMContentLoaded).
void add_startup_probe(WebKitUserContentManager* content) {
  // Injected at document start so the listener exists before DOMContentLoaded fires.
  WebKitUserScript* probe = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.startup_probe.postMessage(''));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);
  // The detail after "::", the name registered below and the name used in the script must be
  // identical, or the message never arrives.
  g_signal_connect(content, "script-message-received::startup_probe", G_CALLBACK(report_startup_probe), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "startup_probe");
}

template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, GtkShell* shell,
             const std::shared_ptr<WindowState>& window) {
  // G_CALLBACK erases the handler's type, so the compiler cannot check it against the signal:
  // parameters and return type must be matched by hand, with the data pointer last.
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new Binding{shell, window}, free_binding,
                        GConnectFlags(0));
}

}  // namespace

// Prepares the web context that every window shares. It has to be complete, with scheme and
// security settings, before create_windows builds views on it.
GtkShell::GtkShell(Options options)
    : options_(std::move(options)), dialogs_(std::make_unique<Dialogs>(*this)), opener_(std::make_unique<Opener>()) {
  // Local storage lives here and must survive restarts: the origin and this folder never change.
  std::filesystem::path data = options_.app_data_dir / "webview";
  std::filesystem::path cache = data / "cache";
  std::error_code ec;
  // The cache lies inside the data folder, so this one call makes both, and it must come before
  // the permissions are set. An error is not reported here.
  std::filesystem::create_directories(cache, ec);
  ::chmod(options_.app_data_dir.c_str(), 0700);
  ::chmod(data.c_str(), 0700);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  // WebKit keeps the address of the options' context, so options_ must stay in place as long as
  // requests can be served.
  webkit_web_context_register_uri_scheme(context_, std::string(shell::app_scheme).c_str(), serve_asset,
                                         &options_.context, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure, so the page has crypto.subtle and crypto.randomUUID; CORS-enabled for module scripts.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(shell::app_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(shell::app_scheme).c_str());

  if (options_.automation) {
    bridge_log_ = BridgeLog::open_if_asked(true);
    webkit_web_context_set_automation_allowed(context_, TRUE);
    // Connected with the shell alone, since a session belongs to no single window.
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// Builds the windows without loading or showing them; run does that.
void GtkShell::create_windows() {
  for (const auto& config : options_.context.windows) create_window(config);
}

// Builds one window in dependency order: content manager and bridge script, view, toplevel, signal
// handlers, and last the entry in the window map.
void GtkShell::create_window(const shell::WindowConfig& config) {
  auto state = std::make_shared<WindowState>();
  state->label = std::string(config.label);
  state->url = std::string(shell::app_origin) + "/" + std::string(config.url);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Limits the bridge script to the application's own pages; the list ends with a null pointer.
  const char* allow[] = {"marlune://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // This handler gets the state while its window and view are still unset. They are filled in
  // below, before run loads the first page.
  connect(content, "script-message-with-reply-received::marlune", receive_script_message, this, state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "marlune", nullptr);
  // An empty variable counts as unset.
  if (const char* probe = std::getenv("MARLUNE_STARTUP_PROBE"); probe && *probe) add_startup_probe(content);

  // The context and content manager can only be given at construction, hence g_object_new with
  // properties.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The pages are forms, lists and text: painting them on the CPU keeps up with a streaming answer,
  // while compositing without a GPU runs every layer through software OpenGL, which stalls the
  // window for up to a second whenever a new kind of layer needs its shaders compiled.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), view);

  state->window = window;
  state->view = WEBKIT_WEB_VIEW(view);
  connect(view, "decide-policy", on_decide_policy, this, state);
  connect(view, "create", on_create, this, state);
  connect(view, "load-changed", on_load_changed, this, state);
  connect(view, "close", on_view_close, this, state);
  connect(view, "web-process-terminated", on_web_process_terminated, this, state);
  connect(view, "script-dialog", on_script_dialog, this, state);
  connect(window, "delete-event", on_delete_event, this, state);
  connect(window, "destroy", on_destroy, this, state);
  // Only the main window becomes the parent of the file dialogs.
  if (state->label == shell::main_window_label) dialogs_->set_parent(GTK_WINDOW(window));
  {
    // Entered last, so whoever finds the state under this lock sees it with window and view set.
    std::lock_guard lock(windows_mu_);
    windows_[state->label] = state;
  }
}

// Loads and shows the windows, then blocks in the GTK loop until it is told to quit.
int GtkShell::run() {
  std::vector<std::shared_ptr<WindowState>> windows;
  {
    // The lock covers only the copying. Loading and showing can run signal handlers, which should
    // not find it held, and the copied references keep the states alive.
    std::lock_guard lock(windows_mu_);
    for (const auto& [label, window] : windows_) windows.push_back(window);
  }
  if (windows.empty()) return 0;
  for (const auto& window : windows) {
    // All handlers are connected by now, so even the first load passes through on_decide_policy.
    webkit_web_view_load_uri(window->view, window->url.c_str());
    gtk_widget_show_all(window->window);
  }
  gtk_main();
  // Reached only once the main loop has ended.
  dialogs_->shut_down();
  return 0;
}

}  // namespace gtk_shell

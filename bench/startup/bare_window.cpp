// The floor of the start-up benchmark: a bare WebKitGTK window serving the same embedded page
// from memory, with the same probe line once the page's scripts have run.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "shell/asset_response.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Same origin string as the application, so the same lookup answers.
  auto response = shell::respond_to_asset_request("marlune://app" + uri.substr(uri.find("://app") + 6),
                                                  shell::embedded_assets());
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. The GBytes does not copy it; its free function deletes the string when the last
  // reference goes.
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, reply);
  // These give up only this function's own references; the request keeps what it still needs.
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_probe(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::fputs("startup-probe: page scripts ran\n", stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks the scheme as a secure origin and lets it answer cross-origin requests. This is done
  // before the page is loaded.
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start so that the listener is in place before DOMContentLoaded, which
  // fires after the page's deferred scripts have run.
  WebKitUserScript* probe = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.startup_probe.postMessage(''));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);
  // Connected before the handler is registered, so no message can arrive unheard. The name
  // startup_probe must be the same in the script, the signal detail and the registration.
  g_signal_connect(content, "script-message-received::startup_probe", G_CALLBACK(on_probe), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "startup_probe");

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window ends gtk_main, and with it the process.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

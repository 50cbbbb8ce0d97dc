// The page bridge: messages from the page go to the dispatcher or to a shell facility; answers
// go back through the injected bridge object, on the main thread, in order.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "app/dispatch/dispatcher.h"
#include "shell/allow_list.h"
#include "shell/bridge_message.h"
#include "shell/command.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/page_reply.h"
#include "shell/gtk/ports.h"

namespace gtk_shell {
namespace {

// Reads an optional member of the facility payload; the error is the page's rejection text.
struct PayloadReader {
  const std::string& command;
  const nlohmann::json& payload;
  // Holds the first error only. The readers return an empty value on failure, so the caller must
  // check this before it uses what they returned.
  std::string error;

  // A null member counts as absent, so the page may send null for an optional one.
  const nlohmann::json* member(const char* key) {
    auto it = payload.find(key);
    return it == payload.end() || it->is_null() ? nullptr : &*it;
  }
  // An empty string counts as present, so it satisfies `required`; only an absent or null member
  // is reported as missing.
  std::string text(const char* key, bool required = false) {
    const nlohmann::json* v = member(key);
    if (!v) {
      if (required && error.empty()) error = shell::invalid_args_text(key, command, "missing required key " + std::string(key));
      return {};
    }
    if (!v->is_string()) {
      if (error.empty()) error = shell::invalid_args_text(key, command, "expected a string");
      return {};
    }
    return v->get<std::string>();
  }
  bool flag(const char* key) {
    const nlohmann::json* v = member(key);
    if (!v) return false;
    if (!v->is_boolean()) {
      if (error.empty()) error = shell::invalid_args_text(key, command, "expected a boolean");
      return false;
    }
    return v->get<bool>();
  }
  // Reads a list such as [{"name": "Images", "extensions": ["png"]}]. An absent list means no
  // filters. After a malformed entry the result may hold only some of the filters, so it is usable
  // only while `error` is empty.
  std::vector<shell::DialogFilter> filters() {
    std::vector<shell::DialogFilter> out;
    const nlohmann::json* v = member("filters");
    if (!v) return out;
    bool ok = v->is_array();
    // A value that is not an array loops over an empty one instead, so it reaches the error below
    // without being walked.
    for (const auto& f : ok ? *v : nlohmann::json::array()) {
      auto name = f.find("name");
      auto extensions = f.find("extensions");
      // The order of the tests matters: each iterator is compared with end() before it is
      // dereferenced.
      if (!f.is_object() || name == f.end() || !name->is_string() || extensions == f.end() || !extensions->is_array()) {
        ok = false;
        break;
      }
      shell::DialogFilter filter{name->get<std::string>(), {}};
      for (const auto& e : *extensions) {
        if (!e.is_string()) ok = false;
        else filter.extensions.push_back(e.get<std::string>());
      }
      out.push_back(std::move(filter));
    }
    if (!ok && error.empty()) error = shell::invalid_args_text("filters", command, "expected [{name, extensions}]");
    return out;
  }
};

// Settles the page's request with the success value or the rejection.
auto answer_through(const std::shared_ptr<PageReply>& reply) {
  // The lambda owns a share of the reply, so a copy kept by a dialog or a command can still answer
  // after the message handler has returned.
  return [reply](bool ok, const nlohmann::ordered_json& value) { reply->send_text(shell::page_reply_text(ok, value)); };
}

// Shapes chosen paths for the page: none gives null in both modes, ["/a"] gives "/a" for a single
// choice and ["/a"] for a multiple one.
nlohmann::ordered_json dialog_value(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  if (!multiple) return paths.front();
  return paths;
}

}  // namespace

// Handles one message from start to end: checks the page's address, parses the text, then branches
// on the message kind. An invoke goes to handle_facility or the dispatcher; listen, unlisten and
// emit are authorised and carried out here.
void GtkShell::on_script_message(const std::shared_ptr<WindowState>& window, const std::string& text,
                                 const std::shared_ptr<PageReply>& reply) {
  // Only the application's own pages may talk to the backend.
  const char* uri = webkit_web_view_get_uri(window->view);
  if (!uri || !shell::is_app_uri(uri)) return;
  // The answer travels back with the message itself: a later document never receives it.
  auto answer = answer_through(reply);

  // The second argument is the string's unused capacity: 100 bytes of text in a 120-byte buffer
  // pass 20.
  auto message = shell::parse_bridge_message(text, text.capacity() - text.size());
  if (!message) {
    // Only an error that carries an id is answered; for the others nothing is sent through the
    // reply.
    if (message.error().id) answer(false, message.error().text);
    return;
  }

  if (auto* invoke = std::get_if<shell::BridgeInvoke>(&*message)) {
    // handle_facility receives only the payload and could not see the repetition, so it is refused
    // here. For other commands the repeated key travels on in the call.
    if (!invoke->repeated_key.empty() && shell::is_facility_command(invoke->cmd))
      return answer(false, shell::repeated_key_text(invoke->cmd, invoke->repeated_key));
    if (shell::is_facility_command(invoke->cmd)) {
      handle_facility(window, reply, invoke->cmd, invoke->payload);
      return;
    }
    app::InvokeMessage call;
    // The message's members are moved out from here on, so the facility tests, which read cmd,
    // have to come first.
    call.command = std::move(invoke->cmd);
    call.payload = std::move(invoke->payload);
    call.repeated_key = std::move(invoke->repeated_key);
    call.window = window->label;  // from the web view that sent it, never from the message
    call.from_webview_window = true;
    // May run long after this function has returned; the captured answer keeps the reply alive
    // until then.
    call.reply = [answer](bool ok, nlohmann::ordered_json value) { answer(ok, value); };
    if (dispatcher_) dispatcher_->handle(std::move(call));
    return;
  }
  if (auto* listen = std::get_if<shell::BridgeListen>(&*message)) {
    auto allowed = shell::authorize_facility(shell::listen_command, window->label, uri);
    if (!allowed) return answer(false, allowed.error());
    // Recorded before the page is told of success. The request id is the key and also the answered
    // value, which is what the page later passes to unlisten. A second listen under the same id
    // replaces the event.
    window->listeners[listen->id] = listen->event;
    return answer(true, listen->id);
  }
  if (auto* unlisten = std::get_if<shell::BridgeUnlisten>(&*message)) {
    auto allowed = shell::authorize_facility(shell::unlisten_command, window->label, uri);
    if (!allowed) return answer(false, allowed.error());
    // Erasing an id that is not registered does nothing, and the page still gets success.
    window->listeners.erase(unlisten->id);
    return answer(true, nullptr);
  }
  if (auto* emit_message = std::get_if<shell::BridgeEmit>(&*message)) {
    auto allowed = shell::authorize_facility(shell::emit_command, window->label, uri);
    if (!allowed) return answer(false, allowed.error());
    emit(emit_message->event, emit_message->payload);
    return answer(true, nullptr);
  }
}

// Runs one facility command for the page. Authorisation comes before any of the payload is read.
// Each branch then either answers at once or hands a copy of `answer` to a callback that does so
// later.
void GtkShell::handle_facility(const std::shared_ptr<WindowState>& window, const std::shared_ptr<PageReply>& reply,
                               const std::string& cmd, const nlohmann::json& payload) {
  auto answer = answer_through(reply);
  auto facility = shell::authorize_facility(cmd, window->label, webkit_web_view_get_uri(window->view));
  if (!facility) return answer(false, facility.error());

  // Holds references to cmd and payload, so it must not be used in a callback that outlives this
  // call.
  PayloadReader in{cmd, payload, {}};
  // Captures `answer` by reference, so it suits only results that are ready before this function
  // returns. The asynchronous branches copy `answer` instead.
  auto settle = [&](const std::expected<void, std::string>& r) {
    if (r) answer(true, nullptr);
    else answer(false, r.error());
  };
  switch (*facility) {
    case shell::Facility::app_name:
      return answer(true, std::string(shell::app_name));
    case shell::Facility::app_version:
      return answer(true, std::string(shell::app_version));
    case shell::Facility::window_destroy:
      answer(true, nullptr);
      // After the answer is queued; the page is gone once the window closes.
      post_to_main([this, window] { close_window(window); });
      return;
    case shell::Facility::open_path: {
      std::string path = in.text("path", true);
      if (!in.error.empty()) return answer(false, in.error);
      return settle(opener_->open_path(path));
    }
    case shell::Facility::reveal_item_in_dir: {
      std::string path = in.text("path", true);
      if (!in.error.empty()) return answer(false, in.error);
      // Answered once the file manager or the folder fallback has, so a failure is not success.
      opener_->reveal_item_async(path, [answer](std::expected<void, std::string> r) {
        if (r) answer(true, nullptr);
        else answer(false, r.error());
      });
      return;
    }
    case shell::Facility::open_url: {
      std::string url = in.text("url", true);
      if (!in.error.empty()) return answer(false, in.error);
      return settle(opener_->open_url(url));
    }
    case shell::Facility::dialog_open: {
      shell::OpenDialogRequest request;
      request.title = in.text("title");
      request.default_path = in.text("defaultPath");
      request.directory = in.flag("directory");
      request.multiple = in.flag("multiple");
      request.filters = in.filters();
      // One check after all the members is enough, because the reader keeps the first error: a bad
      // title and a bad filter list together report the title.
      if (!in.error.empty()) return answer(false, in.error);
      // `multiple` is copied because the local request is gone by the time the user chooses.
      dialogs_->open_async(request, [answer, multiple = request.multiple](DialogAnswer paths) {
        if (!paths) return answer(false, paths.error());
        answer(true, dialog_value(*paths, multiple));
      });
      return;
    }
    case shell::Facility::dialog_save: {
      shell::SaveDialogRequest request;
      request.title = in.text("title");
      std::string default_path = in.text("defaultPath");
      request.filters = in.filters();
      if (!in.error.empty()) return answer(false, in.error);
      if (!default_path.empty()) {
        std::filesystem::path p(default_path);
        std::error_code ec;
        // With the error code, a path that is missing or cannot be examined counts as not a
        // directory instead of throwing.
        if (std::filesystem::is_directory(p, ec)) {
          request.default_directory = default_path;
        } else {
          // Splits "/home/u/a.txt" into the folder "/home/u" and the suggested name "a.txt". A
          // bare "a.txt" leaves the folder empty, and the dialog then sets none.
          request.default_directory = p.parent_path().string();
          request.default_file_name = p.filename().string();
        }
      }
      dialogs_->save_async(request, [answer](DialogAnswer paths) {
        if (!paths) return answer(false, paths.error());
        // A save has one target, so the page gets a single path, or null when the user cancelled.
        answer(true, dialog_value(*paths, false));
      });
      return;
    }
    case shell::Facility::event_listen:
    case shell::Facility::event_unlisten:
    case shell::Facility::event_emit:
      // These travel as their own message kinds, not through invoke.
      return answer(false, "Command " + cmd + " not found");
  }
}

}  // namespace gtk_shell

// The shell port over GTK: main-thread tasks, windows, events and channels.
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/process_start.h"
#include "core/json.h"
#include "shell/bridge_message.h"
#include "shell/gtk/bridge_log.h"
#include "shell/gtk/ports.h"

namespace gtk_shell {
namespace {

// Sends messages only to the document that was showing when the channel was made. The window is
// held weakly, so a channel does not keep a closed window's state in memory; the shell is held by
// reference and must outlive the channel.
class PageChannel final : public shell::Channel {
 public:
  PageChannel(GtkShell& shell, std::int64_t id, std::weak_ptr<WindowState> window)
      : shell_(shell), id_(id), window_(std::move(window)) {
    // For an unknown label the pointer is empty: generation_ stays 0 and post() stops at its own
    // lock().
    if (auto w = window_.lock()) generation_ = w->page_generation.load();
  }

  bool send(const nlohmann::json& message) override { return post(shell::channel_script(id_, message)); }
  bool send(const nlohmann::ordered_json& message) override { return post(shell::ordered_channel_script(id_, message)); }
  std::int64_t id() const override { return id_; }

 private:
  bool post(std::string script) {
    auto window = window_.lock();
    if (!window || !window->alive.load() || window->page_generation.load() != generation_) return true;
    // The task holds the window state and a copy of the generation, so it never touches this
    // channel, which may be gone by the time it runs. If 2 was captured and a new document has
    // since raised the counter to 3, the check inside drops the script.
    shell_.post_to_main([window, generation = generation_, script = std::move(script)] {
      if (!window->alive.load() || window->page_generation.load() != generation) return;
      webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
    return false;
  }

  GtkShell& shell_;
  std::int64_t id_;
  std::weak_ptr<WindowState> window_;
  std::uint64_t generation_ = 0;
};

}  // namespace

GtkShell::~GtkShell() {
  if (icons_) g_list_free_full(static_cast<GList*>(icons_), g_object_unref);
  if (context_) g_object_unref(context_);
}

std::expected<std::filesystem::path, std::string> GtkShell::resource_dir() const {
  if (options_.resource_dir.empty()) return std::unexpected(std::string("resource directory not found"));
  return options_.resource_dir;
}

void GtkShell::post_to_main(std::function<void()> task) {
  // One wake-up per batch keeps the tasks in the order they were posted.
  if (tasks_.push(std::move(task)))
    g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&GtkShell::run_tasks), this, nullptr);
}

int GtkShell::run_tasks(void* self) {
  static_cast<GtkShell*>(self)->run_posted();
  return G_SOURCE_REMOVE;
}

void GtkShell::run_posted() { tasks_.run_all(); }

// Returns a shared copy, so the state stays valid after the lock is released even if the window is
// erased from the map meanwhile; null for an unknown label.
std::shared_ptr<WindowState> GtkShell::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

bool GtkShell::has_window(std::string_view label) const {
  auto window = find_window(label);
  return window && window->view != nullptr;
}

WebKitWebView* GtkShell::main_view() const {
  auto window = find_window("main");
  return window ? window->view : nullptr;
}

void GtkShell::evaluate(const std::shared_ptr<WindowState>& window, std::uint64_t generation,
                        const std::string& script) {
  if (!window->alive.load() || window->page_generation.load() != generation) return;
  webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  emit_script(shell::event_script(event, payload));
}

void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  emit_script(shell::ordered_event_script(event, payload));
}

void GtkShell::emit_script(std::string script) {
  post_to_main([this, script = std::move(script)] {
    if (bridge_log_) bridge_log_->event(script);
    std::vector<std::shared_ptr<WindowState>> windows;
    {
      // The list is copied under the lock and evaluated after its release, so no WebKit call runs
      // with windows_mu_ held.
      std::lock_guard lock(windows_mu_);
      for (const auto& [label, window] : windows_) windows.push_back(window);
    }
    // The generation is read when the task runs, not when the event was emitted, so an event
    // reaches whichever document is showing by then, unlike a channel message.
    for (const auto& window : windows) evaluate(window, window->page_generation.load(), script);
  });
}

std::shared_ptr<shell::Channel> GtkShell::channel(std::int64_t id, std::string_view window) {
  return std::make_shared<PageChannel>(*this, id, find_window(window));
}

shell::DialogPort& GtkShell::dialogs() { return *dialogs_; }
shell::OpenerPort& GtkShell::opener() { return *opener_; }

std::expected<void, std::string> GtkShell::load_dialog_responses() {
  const char* file = std::getenv("MARLUNE_AUTOMATION_DIALOG_RESPONSES");
  // Outside automation, or with the variable unset or empty, this succeeds and leaves the dialogs
  // as they are.
  if (!options_.automation || !file || !*file) return {};
  gchar* text = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file, &text, &size, &error)) {
    std::string why = error->message;
    g_error_free(error);
    return std::unexpected("cannot read the scripted dialog answers: " + why);
  }
  auto entries = core::parse_json(std::string_view(text, size));
  g_free(text);
  if (!entries) return std::unexpected("the scripted dialog answers are not JSON: " + entries.error());
  return dialogs_->set_scripted_answers(*entries);
}

// Returns true when the page was asked and will settle the matter itself. Without a listener for
// the event nobody would answer, so the result is false and no event is sent.
bool GtkShell::on_close_requested(const std::shared_ptr<WindowState>& window) {
  bool listening = false;
  for (const auto& [id, event] : window->listeners) listening = listening || event == "shell://close-requested";
  if (!listening) return false;
  // The page decides: it finishes what it has open, then asks for window_destroy.
  evaluate(window, window->page_generation.load(), shell::event_script("shell://close-requested", nullptr));
  return true;
}

// Destroying the widget raises no delete request, so the page is not asked a second time. A window
// already gone is left alone.
void GtkShell::close_window(const std::shared_ptr<WindowState>& window) {
  if (window->alive.load() && window->window) gtk_widget_destroy(window->window);
}

void GtkShell::on_window_destroyed(const std::shared_ptr<WindowState>& window) {
  // Cleared first, so that scripts still queued for this window return before using the view
  // pointer, which is reset below.
  window->alive.store(false);
  bool last = false;
  {
    std::lock_guard lock(windows_mu_);
    windows_.erase(window->label);
    last = windows_.empty();
  }
  window->view = nullptr;
  window->window = nullptr;
  // Runs after the lock is released, because windows_mu_ is not recursive and window lookups
  // through the shell take it again.
  app::on_window_destroyed(*this, window->label);
  if (last) gtk_main_quit();
}

// Raising the counter from 4 to 5, say, silences the channels made under 4, including their
// scripts already queued. The old listeners are dropped before the application is told, so a later
// close request cannot count them.
void GtkShell::on_page_committed(const std::shared_ptr<WindowState>& window) {
  // Replies, channels and listeners of the previous document have nobody left to answer.
  std::uint64_t generation = window->page_generation.fetch_add(1) + 1;
  if (bridge_log_) bridge_log_->page_committed(window->label, generation);
  window->listeners.clear();
  app::on_page_replaced(*this, window->label);
}

}  // namespace gtk_shell

// The desktop shell: one GTK window per label, each with one WebKitGTK web view showing the
// embedded interface, the page bridge, the shell facilities, dialogs and the opener.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/generated_context.h"
#include "shell/main_queue.h"
#include "shell/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace app {
class Dispatcher;
}

namespace gtk_shell {

class BridgeLog;
class Dialogs;
class Opener;
class PageReply;

struct Options {
  shell::GeneratedContext context;
  std::filesystem::path app_data_dir;
  std::filesystem::path resource_dir;  // may be empty: resource_dir() then reports the failure
  bool automation = false;             // WebDriver may take over the main web view
};

// One window and its web view. Shared with channels and pending replies, which may outlive it.
struct WindowState {
  std::string label;
  std::string url;               // the page the window shows
  GtkWidget* window = nullptr;   // main thread only
  WebKitWebView* view = nullptr; // main thread only
  std::atomic<bool> alive{true};
  std::atomic<std::uint64_t> page_generation{0};  // a new document makes earlier ids meaningless
  std::map<std::int64_t, std::string> listeners;  // listener id → event; main thread only
};

class GtkShell final : public shell::Shell {
 public:
  // Needs gtk_init first. Creates the web context with its persistent data folder.
  explicit GtkShell(Options options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Reads the scripted dialog answers named by MARLUNE_AUTOMATION_DIALOG_RESPONSES (automation
  // only). Error: why the file cannot be used.
  std::expected<void, std::string> load_dialog_responses();
  // Creates the configured windows and their web views, without loading their pages yet.
  void create_windows();
  void set_dispatcher(app::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  // Loads the interface, shows the window and runs the event loop until every window is gone.
  int run();
  // Runs the tasks posted to the main thread until none is queued (used at exit).
  void run_posted();

  std::filesystem::path app_data_dir() const override { return options_.app_data_dir; }
  std::expected<std::filesystem::path, std::string> resource_dir() const override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void post_to_main(std::function<void()> task) override;
  std::shared_ptr<shell::Channel> channel(std::int64_t id, std::string_view window) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, std::string> install_window_icons() override;
  shell::DialogPort& dialogs() override;
  shell::OpenerPort& opener() override;

  // Main thread: the bridge's entry points, called by the GTK signal handlers.
  // `reply` answers the page's postMessage; every message gets exactly one answer through it.
  void on_script_message(const std::shared_ptr<WindowState>& window, const std::string& text,
                         const std::shared_ptr<PageReply>& reply);
  bool on_close_requested(const std::shared_ptr<WindowState>& window);
  void on_window_destroyed(const std::shared_ptr<WindowState>& window);
  // A new document (or none, after the web process ended): earlier ids and listeners lapse.
  void on_page_committed(const std::shared_ptr<WindowState>& window);
  WebKitWebView* main_view() const;
  // The automation-only traffic log, or null (main thread).
  BridgeLog* bridge_log() const { return bridge_log_.get(); }
  void close_window(const std::shared_ptr<WindowState>& window);

 private:
  void create_window(const shell::WindowConfig& config);
  void emit_script(std::string script);
  void evaluate(const std::shared_ptr<WindowState>& window, std::uint64_t generation, const std::string& script);
  void handle_facility(const std::shared_ptr<WindowState>& window, const std::shared_ptr<PageReply>& reply,
                       const std::string& cmd, const nlohmann::json& payload);
  std::shared_ptr<WindowState> find_window(std::string_view label) const;
  static int run_tasks(void* self);

  Options options_;
  app::Dispatcher* dispatcher_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<Opener> opener_;
  mutable std::mutex windows_mu_;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows_;
  shell::MainQueue tasks_;
  void* icons_ = nullptr;  // GList of GdkPixbuf kept for the life of the shell
  std::unique_ptr<BridgeLog> bridge_log_;
};

}  // namespace gtk_shell

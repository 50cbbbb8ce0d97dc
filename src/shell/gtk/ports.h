// The GTK shell's dialog and opener ports.
#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/shell.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileChooserNative GtkFileChooserNative;
typedef struct _WebKitScriptDialog WebKitScriptDialog;

namespace gtk_shell {

// The chosen paths (empty when cancelled), or why no dialog could run.
using DialogAnswer = std::expected<std::vector<std::string>, std::string>;

// Native file choosers. In automation mode a list of scripted answers may stand in for the user.
class Dialogs final : public shell::DialogPort {
 public:
  explicit Dialogs(shell::Shell& shell) : shell_(shell) {}

  void set_parent(GtkWindow* parent) { parent_ = parent; }
  // Each entry answers the next dialog: a path, a list of paths or null (cancelled).
  std::expected<void, std::string> set_scripted_answers(const nlohmann::json& entries);

  // Main thread. `done` is called once, on the main thread, after the dialog closes.
  void open_async(const shell::OpenDialogRequest& request, std::function<void(DialogAnswer)> done);
  void save_async(const shell::SaveDialogRequest& request, std::function<void(DialogAnswer)> done);

  // Any thread; blocks the caller until the user answers.
  std::expected<std::optional<std::string>, std::string> save_file(const shell::SaveDialogRequest& request) override;
  std::expected<std::vector<std::string>, std::string> open_files(const shell::OpenDialogRequest& request) override;

  // Main thread: ends a shown dialog with `answer`.
  void finish(GtkFileChooserNative* native, DialogAnswer answer);
  // Main thread, after the event loop has ended: open dialogs and later requests answer cancelled.
  void shut_down();

 private:
  void show(GtkFileChooserNative* native, std::function<void(DialogAnswer)> done);
  std::optional<DialogAnswer> next_scripted();
  DialogAnswer wait_for(std::function<void(std::function<void(DialogAnswer)>)> start);

  shell::Shell& shell_;
  GtkWindow* parent_ = nullptr;
  std::mutex scripted_mu_;
  bool scripted_ = false;
  std::deque<std::optional<std::vector<std::string>>> answers_;
  std::map<GtkFileChooserNative*, std::function<void(DialogAnswer)>> pending_;  // main thread only
  std::atomic<bool> closed_{false};
};

// The desktop's default applications and file manager. Never waits for what it launches.
class Opener final : public shell::OpenerPort {
 public:
  using Settled = std::function<void(std::expected<void, std::string>)>;
  // What a reveal answers when neither the file manager nor the folder's default handler took it.
  static constexpr std::string_view reveal_failed_text =
      "the item could not be revealed: no file manager answered and its folder did not open";

  std::expected<void, std::string> open_path(const std::string& path) override;
  std::expected<void, std::string> reveal_item(const std::string& path) override;
  // Main thread. `done` runs once, on the main thread, after the file manager (or the fallback
  // of opening the item's folder) has answered.
  void reveal_item_async(const std::string& path, Settled done);
  std::expected<void, std::string> open_url(const std::string& url) override;
};

// Main thread: asks a page's alert, confirm, prompt or leave warning in the shell's own box over
// `parent` (the application's name as title, buttons in the interface language) and answers the
// page once the user has. Keeps its own reference on `dialog` until then.
void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog);

}  // namespace gtk_shell

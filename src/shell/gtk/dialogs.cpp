// File choosers: GtkFileChooserNative, or scripted answers for end-to-end tests.
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "shell/gtk/ports.h"

namespace gtk_shell {
namespace {

// Each filter becomes one entry in the chooser's list, matching a file when one of its patterns
// does.
void add_filters(GtkFileChooser* chooser, const std::vector<shell::DialogFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Extensions come without a dot: "png" becomes "*.png", while "*" stays as it is and matches
      // every file.
      std::string pattern = ext == "*" ? std::string("*") : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// GTK hands over both the list and its strings, so each name is copied and freed before the list
// itself is freed.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = names; it; it = it->next) {
    paths.emplace_back(static_cast<char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(names);
  return paths;
}

// A response other than accept leaves the list empty, which stands for "cancelled" throughout this
// class.
void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  static_cast<Dialogs*>(data)->finish(GTK_FILE_CHOOSER_NATIVE(dialog), std::move(paths));
}

}  // namespace

// Takes over the caller's reference to the chooser, which finish() releases, and returns without
// waiting for the user.
void Dialogs::show(GtkFileChooserNative* native, std::function<void(DialogAnswer)> done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Registered before the dialog is shown, because finish() ignores a chooser it does not find
  // here.
  pending_.emplace(native, std::move(done));
  g_signal_connect(native, "response", G_CALLBACK(on_response), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Ends one dialog and delivers its answer, for a user's response as well as for shut_down.
void Dialogs::finish(GtkFileChooserNative* native, DialogAnswer answer) {
  auto it = pending_.find(native);
  if (it == pending_.end()) return;
  // The callback is taken out and its entry erased first, so it runs at most once and may itself
  // open another dialog. It is called last, when the chooser is already gone.
  auto done = std::move(it->second);
  pending_.erase(it);
  g_signal_handlers_disconnect_by_data(native, this);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
  g_object_unref(native);
  done(std::move(answer));
}

void Dialogs::shut_down() {
  // Set before the loop, so a callback that asks for another dialog is answered at once instead of
  // adding a new pending entry.
  closed_.store(true);
  // Commands waiting on a worker thread for an answer get "cancelled", so exit never hangs.
  while (!pending_.empty()) finish(pending_.begin()->first, std::vector<std::string>{});
}

// Each entry answers one dialog, in order: null cancels, "/a" chooses one path and ["/b", "/c"]
// chooses two. The entries are collected in a local queue first, so a malformed one leaves the
// earlier answers in place.
std::expected<void, std::string> Dialogs::set_scripted_answers(const nlohmann::json& entries) {
  if (!entries.is_array()) return std::unexpected(std::string("scripted dialog answers must be a JSON array"));
  std::deque<std::optional<std::vector<std::string>>> answers;
  for (const auto& entry : entries) {
    if (entry.is_null()) {
      answers.emplace_back(std::nullopt);
    } else if (entry.is_string()) {
      answers.emplace_back(std::vector<std::string>{entry.get<std::string>()});
    } else if (entry.is_array() && std::all_of(entry.begin(), entry.end(), [](const auto& p) { return p.is_string(); })) {
      answers.emplace_back(entry.get<std::vector<std::string>>());
    } else {
      return std::unexpected("scripted dialog answer is not a path, a list of paths or null: " + entry.dump());
    }
  }
  std::lock_guard lock(scripted_mu_);
  // Stays set once the answers are used up, so an empty array also switches real dialogs off.
  scripted_ = true;
  answers_ = std::move(answers);
  return {};
}

// An outer nullopt means that dialogs are not scripted and a real one should be shown; otherwise
// the inner value is the answer or an error.
std::optional<DialogAnswer> Dialogs::next_scripted() {
  std::lock_guard lock(scripted_mu_);
  if (!scripted_) return std::nullopt;
  // Running out is a fault of the test script; say so rather than pretend the user cancelled.
  if (answers_.empty()) return DialogAnswer(std::unexpected(std::string("no scripted dialog answer left")));
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  // A scripted null becomes the empty list, the same as a user's cancel.
  return DialogAnswer(answer.value_or(std::vector<std::string>{}));
}

void Dialogs::open_async(const shell::OpenDialogRequest& request, std::function<void(DialogAnswer)> done) {
  if (closed_.load()) return done(std::vector<std::string>{});
  if (auto scripted = next_scripted()) {
    // A single choice keeps only the first path, so ["/b", "/c"] becomes ["/b"].
    if (scripted->has_value() && !request.multiple && (*scripted)->size() > 1) (*scripted)->resize(1);
    // Posted rather than called here, so the answer comes from the main loop, as it does with a
    // real dialog.
    shell_.post_to_main([done = std::move(done), answer = std::move(*scripted)] { done(answer); });
    return;
  }
  GtkFileChooserAction action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                             parent_, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (!request.default_path.empty()) {
    // A folder is opened as it is; another path is set as the chooser's file.
    if (g_file_test(request.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, request.default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, request.default_path.c_str());
    }
  }
  add_filters(chooser, request.filters);
  show(native, std::move(done));
}

// Follows the same steps as open_async, but a scripted answer is always cut to one path.
void Dialogs::save_async(const shell::SaveDialogRequest& request, std::function<void(DialogAnswer)> done) {
  if (closed_.load()) return done(std::vector<std::string>{});
  if (auto scripted = next_scripted()) {
    if (scripted->has_value() && (*scripted)->size() > 1) (*scripted)->resize(1);
    shell_.post_to_main([done = std::move(done), answer = std::move(*scripted)] { done(answer); });
    return;
  }
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                             parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.default_directory.empty()) gtk_file_chooser_set_current_folder(chooser, request.default_directory.c_str());
  // Sets the typed name only, so the suggested file need not exist yet.
  if (!request.default_file_name.empty()) gtk_file_chooser_set_current_name(chooser, request.default_file_name.c_str());
  add_filters(chooser, request.filters);
  show(native, std::move(done));
}

// Blocks the caller until the dialog that `start` opens has answered, on the main thread or on a
// worker.
DialogAnswer Dialogs::wait_for(std::function<void(std::function<void(DialogAnswer)>)> start) {
  if (closed_.load()) return std::vector<std::string>{};
  if (g_main_context_is_owner(g_main_context_default())) {
    // Called by a command on the main thread: keep the window responsive meanwhile.
    std::optional<DialogAnswer> result;
    // Blocking on a future here would stop the main loop that has to deliver the dialog's
    // response, so a nested loop runs instead.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    start([&result, loop](DialogAnswer answer) {
      result = std::move(answer);
      g_main_loop_quit(loop);
    });
    // The answer may already have come inside start, as it does after shut_down. Quitting a loop
    // that is not yet running has no effect, so running it then would never end.
    if (!result) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return std::move(*result);
  }
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<DialogAnswer>>();
  auto future = promise->get_future();
  // GTK must be used from the main thread, so the worker posts the start there and waits on the
  // future.
  shell_.post_to_main([start = std::move(start), promise] {
    start([promise](DialogAnswer answer) { promise->set_value(std::move(answer)); });
  });
  return future.get();
}

// Waits for the user and keeps three outcomes apart: an error, nullopt for a cancel, and the
// chosen path.
std::expected<std::optional<std::string>, std::string> Dialogs::save_file(const shell::SaveDialogRequest& request) {
  auto answer = wait_for([this, request](auto done) { save_async(request, std::move(done)); });
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return std::optional<std::string>();
  return std::optional<std::string>(answer->front());
}

// Waits in the same way; here an empty list means cancelled.
std::expected<std::vector<std::string>, std::string> Dialogs::open_files(const shell::OpenDialogRequest& request) {
  return wait_for([this, request](auto done) { open_async(request, std::move(done)); });
}

}  // namespace gtk_shell

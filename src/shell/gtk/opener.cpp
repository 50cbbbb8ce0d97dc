// Opening with the desktop's default application and revealing in the file manager.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/linux/program_file.h"
#include "shell/allow_list.h"
#include "shell/gtk/ports.h"

namespace gtk_shell {
namespace {

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::expected<std::string, std::string> file_uri(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::unexpected("not an absolute path: " + path);
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(take_error(error));
  std::string text = uri;
  g_free(uri);
  return text;
}

std::expected<void, std::string> launch(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(take_error(error));
  return {};
}

struct PendingReveal {
  std::string parent_uri;
  Opener::Settled done;
};

// The file manager's answer; without one, the folder that holds the item is shown instead, and
// only when that fails too is the reveal a failure.
void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return pending->done({});
  }
  std::string asked = take_error(error);
  auto shown = launch(pending->parent_uri);
  if (shown) return pending->done({});
  g_warning("reveal: %s; %s", asked.c_str(), shown.error().c_str());
  pending->done(std::unexpected(std::string(Opener::reveal_failed_text)));
}

}  // namespace

std::expected<void, std::string> Opener::open_path(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(path + ": " + std::strerror(errno));
  // Opening a document is the job; running a program found in a record is not.
  if (S_ISREG(st.st_mode) && platform::is_program_file(path))
    return std::unexpected("refusing to open a program: " + path);
  return launch(*uri);
}

std::expected<void, std::string> Opener::reveal_item(const std::string& path) {
  // The port's callers cannot wait: what is known before the request goes out is answered, a later
  // failure only logged.
  struct Slot {
    bool returned = false;
    std::expected<void, std::string> early;
  };
  auto slot = std::make_shared<Slot>();
  reveal_item_async(path, [slot](std::expected<void, std::string> r) {
    if (!slot->returned) slot->early = std::move(r);
    else if (!r) g_warning("reveal: %s", r.error().c_str());
  });
  slot->returned = true;
  return slot->early;
}

void Opener::reveal_item_async(const std::string& path, Settled done) {
  auto uri = file_uri(path);
  if (!uri) return done(std::unexpected(uri.error()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return done(std::unexpected(path + ": " + std::strerror(errno)));
  auto parent = file_uri(std::filesystem::path(path).parent_path().string());
  if (!parent) return done(std::unexpected(parent.error()));

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    if (auto r = launch(*parent); !r) {
      g_warning("reveal: %s", r.error().c_str());
      return done(std::unexpected(std::string(Opener::reveal_failed_text)));
    }
    return done({});
  }
  const char* uris[] = {uri->c_str(), nullptr};
  // Asynchronous, so a file manager that takes long to start never holds the window.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_show_items,
                         new PendingReveal{*parent, std::move(done)});
  g_object_unref(bus);
}

std::expected<void, std::string> Opener::open_url(const std::string& url) {
  if (!shell::is_external_url(url)) return std::unexpected("only http, https and mailto addresses open: " + url);
  return launch(url);
}

}  // namespace gtk_shell

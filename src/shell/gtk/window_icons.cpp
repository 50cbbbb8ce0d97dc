// The window icons: PNGs of several sizes compiled into the program, set on the window "main".
#include <gtk/gtk.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "shell/assets.h"
#include "shell/allow_list.h"
#include "shell/gtk/gtk_shell.h"

namespace shell {
std::span<const EmbeddedAsset> window_icon_assets();  // generated from resources/icons
}

namespace gtk_shell {
namespace {

// "/marlune-32.png" → 32; 0 when the name carries no size.
int icon_size(std::string_view path) {
  auto dash = path.rfind('-');
  auto dot = path.rfind('.');
  int size = 0;
  if (dash == std::string_view::npos || dot == std::string_view::npos || dot < dash) return 0;
  std::from_chars(path.data() + dash + 1, path.data() + dot, size);
  return size;
}

std::expected<GdkPixbuf*, std::string> load_icon(const shell::EmbeddedAsset& asset) {
  int size = icon_size(asset.path);
  auto fail = [size](const std::string& why) {
    return std::unexpected("failed to load the " + std::to_string(size) + "x" + std::to_string(size) +
                           " Marlune icon: " + why);
  };
  auto bytes = shell::decompress_asset(asset);
  if (!bytes) return fail(bytes.error());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  bool ok = loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                                              &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  if (loader) {
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  if (!pixbuf) {
    std::string why = error ? error->message : "no PNG loader";
    if (error) g_error_free(error);
    return fail(why);
  }
  if (gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size) {
    g_object_unref(pixbuf);
    return fail("the image is not " + std::to_string(size) + " pixels square");
  }
  return pixbuf;
}

}  // namespace

std::expected<void, std::string> GtkShell::install_window_icons() {
  auto window = find_window(shell::main_window_label);
  if (!window || !window->window) return std::unexpected(std::string("failed to resolve the Marlune window handle: no window labelled main"));
  auto table = shell::window_icon_assets();
  if (table.empty() || table.front().path.empty())
    return std::unexpected(std::string("failed to access the Marlune executable icon resource: no icon images compiled in"));

  // Smallest first: the X server takes the list only up to its request size, so the large
  // images must not crowd out the small ones.
  std::vector<const shell::EmbeddedAsset*> ordered;
  for (const auto& asset : table) ordered.push_back(&asset);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return icon_size(a->path) < icon_size(b->path); });

  // Load every size before touching the window: it keeps its old icons unless all load.
  GList* icons = nullptr;
  for (const auto* asset : ordered) {
    auto pixbuf = load_icon(*asset);
    if (!pixbuf) {
      g_list_free_full(icons, g_object_unref);
      return std::unexpected(pixbuf.error());
    }
    icons = g_list_append(icons, *pixbuf);
  }
  gtk_window_set_icon_list(GTK_WINDOW(window->window), icons);
  if (icons_) g_list_free_full(static_cast<GList*>(icons_), g_object_unref);
  icons_ = icons;
  return {};
}

}  // namespace gtk_shell

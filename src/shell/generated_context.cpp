/*
 * Fills in the application's fixed identity, its one main window and the caller's embedded assets.
 */
#include "shell/generated_context.h"

#include "shell/allow_list.h"
#include "shell/shell.h"

namespace shell {

GeneratedContext build_generated_context(std::span<const EmbeddedAsset> assets) {
  GeneratedContext context;
  context.product_name = app_name;
  context.version = app_version;
  context.authors = "Marlune";
  context.description = "Marlune local desktop application";
  context.short_name = "vorlix";
  context.identifier = app_identifier;
  context.windows.push_back(WindowConfig{main_window_label, "index.html", app_name, 1200, 800, 960, 640});
  // Only a view is kept, so the asset array must outlive the context.
  context.assets = assets;
  return context;
}

}  // namespace shell

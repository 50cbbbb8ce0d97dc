/*
 * Turns an asset request into status, type and body: foreign addresses and unknown paths both give
 * 404, a failed decompression gives 500 with its error text.
 */
#include "shell/asset_response.h"

#include "shell/allow_list.h"

namespace shell {

AssetResponse respond_to_asset_request(std::string_view uri, std::span<const EmbeddedAsset> table) {
  const EmbeddedAsset* asset = is_app_uri(uri) ? find_asset(app_path(uri), table) : nullptr;
  if (!asset) return {404, "text/plain; charset=utf-8", "Not Found"};
  auto bytes = decompress_asset(*asset);
  if (!bytes) return {500, "text/plain; charset=utf-8", bytes.error()};
  return {200, std::string(asset->content_type), std::move(*bytes)};
}

}  // namespace shell

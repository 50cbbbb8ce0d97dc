/*
 * Finds an embedded file by path and unpacks it into a new string.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace shell {

const EmbeddedAsset* find_asset(std::string_view path, std::span<const EmbeddedAsset> table) {
  if (path == "/" || path.empty()) path = "/index.html";
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // The binary search yields the first path not less than the wanted one, so it may be the end or
  // a different file.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t out_size = asset.size;
  auto rc = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                    &out_size, reinterpret_cast<uint8_t*>(out.data()));
  // out_size goes in as the buffer's capacity and comes back as the bytes written; fewer than the
  // recorded size counts as failure.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
    return std::unexpected("failed to decompress " + std::string(asset.path));
  return out;
}

}  // namespace shell

// The interface's files, compiled in Brotli-compressed and served from memory.
#pragma once
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct EmbeddedAsset {
  std::string_view path;          // URL path: "/index.html", "/assets/index-….js"
  std::string_view content_type;  // with charset for text types
  std::string_view brotli;        // compressed bytes
  std::size_t size;               // uncompressed size
};

// The generated table, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();
// Exact, case-sensitive lookup; "/" names "/index.html". Null when absent.
const EmbeddedAsset* find_asset(std::string_view path, std::span<const EmbeddedAsset> table = embedded_assets());
std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace shell

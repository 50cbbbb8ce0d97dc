// Answers the web view's requests for the application's own pages and files from the embedded
// asset table.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace shell {

// Sent with every asset: the page may load only its own scripts, styles and images.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'";

struct AssetResponse {
  int status = 200;  // 200, 404 (no such file) or 500 (the stored file cannot be unpacked)
  std::string content_type;
  std::string body;
};

// Looks the request's path up exactly (case-sensitive, no decoding; "/" is "/index.html") and
// answers the file's decompressed bytes with its content type.
AssetResponse respond_to_asset_request(std::string_view uri, std::span<const EmbeddedAsset> table);

}  // namespace shell

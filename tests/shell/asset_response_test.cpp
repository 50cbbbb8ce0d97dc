// Serving the embedded files to the web view.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

#include "shell/asset_response.h"

namespace {

// Returns the brotli form of the text, used to fill the table as stored files would be.
std::string compress(const std::string& in) {
  // The size is passed in as the room available and comes back as the bytes written, which is why
  // the buffer is cut to it afterwards. Without that cut, the stored file would end in zero bytes.
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Gives each test a small table of its own. The compressed strings are declared before the table,
// so they exist before it is filled and are destroyed after it.
class AssetResponseTest : public ::testing::Test {
 protected:
  AssetResponseTest()
      : page_(compress("<!doctype html><title>Marlune</title>")), script_(compress("console.log(1)")) {
    // The last field is the length after decompression: 14 for console.log(1) and 37 for the page.
    // The third entry holds text that is not a brotli stream, to reach the failure path.
    table_ = {
        {"/assets/index-A.js", "text/javascript; charset=utf-8", script_, 14},
        {"/index.html", "text/html; charset=utf-8", page_, 37},
        {"/x.bin", "application/octet-stream", "not brotli", 99},
    };
  }
  std::string page_, script_;
  std::vector<shell::EmbeddedAsset> table_;
};

TEST_F(AssetResponseTest, ServesExactPathsDecompressed) {
  struct Case {
    std::string_view uri;
    std::string_view type;
    std::string_view body;
  };
  // The bare "/" is answered with /index.html, and a query does not take part in the lookup.
  for (const Case& c : {
           Case{"marlune://app/index.html", "text/html; charset=utf-8", "<!doctype html><title>Marlune</title>"},
           Case{"marlune://app/", "text/html; charset=utf-8", "<!doctype html><title>Marlune</title>"},
           Case{"marlune://app/assets/index-A.js?v=1", "text/javascript; charset=utf-8", "console.log(1)"},
       }) {
    SCOPED_TRACE(c.uri);
    auto r = shell::respond_to_asset_request(c.uri, table_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(AssetResponseTest, AnswersNotFoundForEverythingElse) {
  // Paths are compared as written: case counts, %69 is not decoded to "i", and ".." is not
  // resolved. A directory other than the root has no index page, and a foreign host gets the same
  // 404 as a missing file.
  for (std::string_view uri : {"marlune://app/INDEX.html", "marlune://app/assets/index-B.js", "marlune://app/assets/",
                               "marlune://app/%69ndex.html", "marlune://app/../index.html",
                               "marlune://other/index.html", "marlune://app.evil/index.html"}) {
    SCOPED_TRACE(uri);
    auto r = shell::respond_to_asset_request(uri, table_);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found");
  }
}

// A file that is listed but cannot be unpacked answers 500 with its path, which keeps it apart
// from a 404.
TEST_F(AssetResponseTest, ACorruptStoredFileIsAServerError) {
  auto r = shell::respond_to_asset_request("marlune://app/x.bin", table_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to decompress /x.bin");
}

}  // namespace

namespace {

// The table compiled into this build (the interface, or the placeholder page without it).
TEST(EmbeddedAssets, EveryFileIsServedWholeAtItsPath) {
  auto table = shell::embedded_assets();
  ASSERT_FALSE(table.empty());
  // The start page must be in every build's table, since "/" leads to it.
  ASSERT_NE(shell::find_asset("/index.html", table), nullptr);
  for (const auto& asset : table) {
    SCOPED_TRACE(std::string(asset.path));
    auto r = shell::respond_to_asset_request("marlune://app" + std::string(asset.path), table);
    EXPECT_EQ(r.status, 200);
    // The recorded size must equal the length after decompression, so a table whose sizes were
    // taken from the compressed data fails here.
    EXPECT_EQ(r.body.size(), asset.size);
    EXPECT_EQ(r.content_type, asset.content_type);
  }
}

}  // namespace

// How provider requests travel: one POST over HTTPS per call (libcurl), with the fixed limits,
// certificate checks always on, no redirects, and a body that is judged before it is read.
#pragma once
#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ai_provider_configuration/provider_presets.h"
#include "core/secret_buffer.h"

namespace ai {

struct TransportLimits {
  long connect_timeout_ms = 10'000;
  long total_timeout_ms = 30'000;  // from sending until the last byte of the body
  std::size_t max_body_bytes = 1'000'000;
  std::size_t max_error_body_bytes = 16'384;
};

struct TransportOptions {
  // Replaces scheme, host and port of every endpoint (the path is kept). Only the test seam and
  // unit tests set it.
  std::optional<std::string> origin;
  bool plain_http = false;  // only with a loopback origin: the test seam
  std::string ca_file;      // empty: the system certificate store
  TransportLimits limits;
};

// The process's transport, registered as shared state at start-up. Thread-safe.
class ProviderTransport {
 public:
  explicit ProviderTransport(TransportOptions options = {}) : options_(std::move(options)) {}
  const TransportOptions& options() const { return options_; }
  std::string endpoint_for(const ProviderPreset& preset) const;
  // Exit: every transfer in flight stops at its next progress check.
  void abort_all() { aborted_.store(true); }
  bool aborted() const { return aborted_.load(); }

 private:
  TransportOptions options_;
  std::atomic<bool> aborted_{false};
};

// The test seam's value: an "http://127.0.0.1:<port>" origin, nothing else. Error: the one line
// printed when start-up refuses it.
std::expected<TransportOptions, std::string> seam_transport_options(std::string_view base_url);
inline constexpr const char* test_base_url_variable = "MARLUNE_TEST_AI_BASE_URL";

// What the header lines of a response tell, an interim 1xx head replaced by the final one.
struct ResponseHead {
  long status = 0;
  bool complete = false;            // the final head has ended
  bool declared_too_large = false;  // a success response announced more than the body limit
  // False when the line shows the announced body is too large: stop before reading it.
  bool feed(std::string_view line, std::size_t max_body_bytes);
  bool success() const { return status >= 200 && status <= 299; }
};

// The header lines of one provider call: "Authorization: Bearer <key>", the JSON content type,
// and no "Expect:". Every copy of the key's line is wiped when freed.
class ProviderRequestHeaders {
 public:
  explicit ProviderRequestHeaders(std::string_view api_key);
  ~ProviderRequestHeaders();
  ProviderRequestHeaders(const ProviderRequestHeaders&) = delete;
  ProviderRequestHeaders& operator=(const ProviderRequestHeaders&) = delete;
  void* list() const { return list_; }  // a curl_slist

 private:
  void* list_ = nullptr;
};

// Whether a transfer that failed with `curl_code` (a CURLcode) ended in a time-out: libcurl's own
// limit, or a socket error of the time-out kind (`os_errno` ETIMEDOUT) that libcurl passes on as
// a failed connect, send or receive.
bool is_timeout_failure(int curl_code, long os_errno);
// The same for a failed transfer of the libcurl easy handle `easy`, its socket error read from it.
bool transfer_timed_out(void* easy, int curl_code);

// Sets on a libcurl easy handle what every provider POST shares: the URL, HTTPS only (plain HTTP
// only through the test seam), no redirects, verified TLS 1.2 or later, the time limits, the
// headers and the body. `body` must outlive the transfer. Callbacks are the caller's.
void set_provider_post_options(void* easy, const TransportOptions& options, const std::string& url,
                               const ProviderRequestHeaders& headers, std::string_view body);

// Once per process, before the first handle; false when libcurl cannot start.
bool ensure_curl_global_init();

struct HttpResponse {
  long status = 0;
  std::string body;  // a 2xx body whole; otherwise at most its first max_error_body_bytes
};

enum class PostFailure {
  timeout,        // connect or total limit
  network,        // every other failure before a usable response or while reading a 2xx body
  body_too_large  // a 2xx response over max_body_bytes, announced or read
};

// One transfer handle, created per call and released at its end.
class HttpsClient {
 public:
  // nullopt when libcurl cannot make a handle.
  static std::optional<HttpsClient> create(const ProviderTransport& transport);
  ~HttpsClient();
  HttpsClient(HttpsClient&& other) noexcept;
  HttpsClient& operator=(HttpsClient&&) = delete;
  HttpsClient(const HttpsClient&) = delete;

  // POSTs `body` as application/json with "Authorization: Bearer <key>". Never logs or keeps
  // the key; every copy the call makes is wiped.
  std::expected<HttpResponse, PostFailure> post_json(const std::string& url, std::string_view api_key,
                                                     std::string_view body);

 private:
  HttpsClient(const ProviderTransport& transport, void* handle) : transport_(&transport), handle_(handle) {}
  const ProviderTransport* transport_;
  void* handle_;
};

}  // namespace ai

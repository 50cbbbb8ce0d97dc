/*
 * Posts JSON to a provider through libcurl and collects the reply within time and size limits.
 * post_json sets the options, and its callbacks share one Transfer: ResponseHead::feed works out
 * the status from the header lines, and on_body uses it to keep a whole success body or only a
 * sample of an error body. Once curl returns, the size flag is judged first, then a usable
 * response, then the kind of failure. An HttpsClient owns its curl handle but only points at the
 * ProviderTransport, which must outlive it.
 */
#include "commands/ai/provider_transport.h"

#include <curl/curl.h>
#include <string.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "core/text.h"

namespace ai {
namespace {

// The state of one post. It lives on post_json's stack, and the callbacks get its address as their
// user pointer. body_too_large is set for a declared length as well as for bytes that really
// arrived.
struct Transfer {
  const ProviderTransport* transport;
  ResponseHead head;
  bool body_too_large = false;
  std::string body;

  bool success() const { return head.success(); }
  const TransportLimits& limits() const { return transport->options().limits; }
};

// Only `line` is lowered, so `prefix` must already be lower case.
bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (core::ascii_lower(line[i]) != prefix[i]) return false;
  return true;
}

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl passes one complete header line per call, line ending included and without a
  // terminating zero, so feed can judge each line by itself.
  if (!t->head.feed(std::string_view(data, size * count), t->limits().max_body_bytes)) {
    t->body_too_large = true;
    return 0;  // stops the transfer before the body
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->success()) {
    // Tested before appending, so the body never grows past the limit; exactly the limit is
    // allowed. This is still needed after the Content-Length check, because a chunked reply
    // declares no length.
    if (t->body.size() + n > t->limits().max_body_bytes) {
      t->body_too_large = true;
      return 0;
    }
    t->body.append(data, n);
    return n;
  }
  // An error body is only sampled for classification; the rest is never read.
  std::size_t room = t->limits().max_error_body_bytes - t->body.size();
  // The body never exceeds the limit, so `room` cannot wrap below zero. With a limit of 16,384 and
  // 16,000 bytes held, a 1,000-byte piece adds 384 and returns 0. That makes curl fail with a
  // write error, which post_json accepts because the error head is complete.
  t->body.append(data, std::min(room, n));
  return t->body.size() >= t->limits().max_error_body_bytes ? 0 : n;
}

// curl calls this repeatedly during a transfer, even while no data moves, so an abort is noticed
// while waiting for a slow reply. Returning nonzero ends curl_easy_perform with an error.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->transport->aborted() ? 1 : 0;
}

}  // namespace

bool ResponseHead::feed(std::string_view line, std::size_t max_body_bytes) {
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx, say): its own status and headers.
    complete = false;
    // "HTTP/1.1 200 OK" has its first space at 8 and "HTTP/2 204" at 6; the three characters after
    // it are the status. Without a space or digits `parsed` stays 0.
    std::size_t space = line.find(' ');
    long parsed = 0;
    if (space != std::string_view::npos) {
      std::string_view digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    }
    status = parsed;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a head, but an interim 1xx head is followed by another one, so it does
    // not count as complete.
    if (status >= 200) complete = true;
  } else if (success() && starts_with_ignoring_case(line, "content-length:")) {
    // 15 is the length of "content-length:". An error response skips this check because its body
    // is only sampled, whatever length it declares.
    std::string_view value = trim_header_value(line.substr(15));
    unsigned long long length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // A length too big for the integer type is certainly over the limit. A value that is no number
    // at all is passed over, and the count in on_body then enforces the limit.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > max_body_bytes)) {
      declared_too_large = true;
      return false;
    }
  }
  return true;
}

ProviderRequestHeaders::ProviderRequestHeaders(std::string_view api_key) {
  core::SecretBuffer authorization = core::SecretBuffer::concat("Authorization: Bearer ", api_key);
  // curl_slist_append copies the string, so from here the list holds a second copy of the key,
  // which the destructor has to wipe.
  auto* headers = curl_slist_append(nullptr, authorization.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  list_ = headers;
}

ProviderRequestHeaders::~ProviderRequestHeaders() {
  // Wipes what curl copied of our header lines before the list is freed.
  auto* headers = static_cast<curl_slist*>(list_);
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  for (curl_slist* node = headers; node; node = node->next)
    if (node->data) explicit_bzero(node->data, strlen(node->data));
  curl_slist_free_all(headers);
}

// curl copies the URL but keeps only pointers to the header list and the body, so both must stay
// alive and unchanged until the transfer has ended.
void set_provider_post_options(void* easy, const TransportOptions& options, const std::string& url,
                               const ProviderRequestHeaders& headers, std::string_view body) {
  auto* curl = static_cast<CURL*>(easy);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Exactly one scheme is allowed, so a URL of the other kind fails instead of being sent.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.plain_http ? "http" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // the key never reaches another host
  // This sets the lowest version accepted; newer TLS versions can still be negotiated.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  // An overridden origin is a local test server: no proxy from the environment in between.
  if (options.origin) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its time-outs, which is not safe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.limits.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.limits.total_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers.list()));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // With the size given, curl does not look for a terminating zero, which a string_view need not
  // have.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

bool ensure_curl_global_init() {
  static std::once_flag global_init;
  static bool global_ok = false;
  // The first caller initializes while concurrent callers wait. A failure is remembered and not
  // tried again.
  std::call_once(global_init, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return global_ok;
}

// When the system itself gives up on a connection, curl may report a connect or receive error, and
// only the errno shows that it was a time-out.
bool is_timeout_failure(int curl_code, long os_errno) {
  return curl_code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
}

bool transfer_timed_out(void* easy, int curl_code) {
  long os_errno = 0;
  if (curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) os_errno = 0;
  return is_timeout_failure(curl_code, os_errno);
}

// The origin and the path are joined as they stand, so an origin must not end in a slash;
// seam_transport_options refuses one that does.
std::string ProviderTransport::endpoint_for(const ProviderPreset& preset) const {
  if (options_.origin) return *options_.origin + std::string(preset.endpoint_path);
  return std::string(preset.endpoint_url);
}

std::expected<TransportOptions, std::string> seam_transport_options(std::string_view base_url) {
  const std::string refusal = std::string(test_base_url_variable) +
                              " must be an http://127.0.0.1:<port> origin (plain HTTP is allowed to loopback only)";
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!base_url.starts_with(prefix)) return std::unexpected(refusal);
  std::string_view port = base_url.substr(prefix.size());
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The empty test must stay ahead of front(). "8080" passes; "8080/" fails because parsing stops
  // before the end, "080" for its leading zero, and "70000" for its range.
  if (port.empty() || port.size() > 5 || port.front() == '0' || ec != std::errc() || end != port.data() + port.size() ||
      value == 0 || value > 65535) {
    return std::unexpected(refusal);
  }
  TransportOptions options;
  options.origin = std::string(base_url);
  options.plain_http = true;
  return options;
}

std::optional<HttpsClient> HttpsClient::create(const ProviderTransport& transport) {
  if (!ensure_curl_global_init()) return std::nullopt;
  CURL* handle = curl_easy_init();
  if (!handle) return std::nullopt;
  return HttpsClient(transport, handle);
}

HttpsClient::~HttpsClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// The source gives up its handle, so only one destructor cleans it up. A moved-from client must
// not post.
HttpsClient::HttpsClient(HttpsClient&& other) noexcept : transport_(other.transport_), handle_(other.handle_) {
  other.handle_ = nullptr;
}

std::expected<HttpResponse, PostFailure> HttpsClient::post_json(const std::string& url, std::string_view api_key,
                                                                std::string_view body) {
  auto* curl = static_cast<CURL*>(handle_);
  Transfer transfer{transport_};

  ProviderRequestHeaders headers(api_key);
  set_provider_post_options(curl, transport_->options(), url, headers, body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // curl leaves progress reporting off by default; without this line on_progress would never run
  // and an abort would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  CURLcode rc = curl_easy_perform(curl);
  // The handle outlives `headers`, whose list is freed on return, so the handle must not keep
  // pointing at it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  // Must come first: a callback that stops the transfer makes curl return an error, which would
  // otherwise be reported as a network failure.
  if (transfer.body_too_large) return std::unexpected(PostFailure::body_too_large);
  if (rc == CURLE_OK || (transfer.head.complete && !transfer.success())) {
    // An error response is classified by what was gathered, whatever ended its reading.
    return HttpResponse{transfer.head.status, std::move(transfer.body)};
  }
  // A success response that broke off midway also ends here, so a partial 2xx body is never
  // returned as an answer.
  return std::unexpected(transfer_timed_out(curl, rc) ? PostFailure::timeout : PostFailure::network);
}

}  // namespace ai

#include "commands/ai/streaming/provider_stream.h"

#include <curl/curl.h>
#include <strings.h>

#include <charconv>
#include <cstring>

#include "commands/ai/chat_request.h"
#include "commands/ai/provider_errors.h"
#include "commands/ai/streaming/sse_decoder.h"
#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/secret_buffer.h"
#include "core/text.h"

namespace ai::streaming {
namespace {

struct Transfer {
  const TransportLimits* limits;
  CancelSignal* cancellation;
  StreamDelivery* delivery;
  long status = 0;
  bool head_done = false;
  bool declared_too_large = false;
  std::uint64_t streamed = 0;
  std::string error_body;
  std::optional<std::string> failure;  // decoding, size or delivery failure
  bool done = false;
  SseDecoder decoder;

  bool success() const { return status >= 200 && status <= 299; }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->head_done = false;
    t->status = 0;
    if (auto space = line.find(' '); space != std::string_view::npos && line.size() >= space + 4) {
      std::from_chars(line.data() + space + 1, line.data() + space + 4, t->status);
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->head_done = true;
  } else if (t->success() && line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    auto value = core::trim_white_space_view(line.substr(15));
    unsigned long long length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > t->limits->max_body_bytes)) {
      t->declared_too_large = true;
      return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->cancellation->cancelled()) return 0;
  if (!t->success()) {
    std::size_t room = t->limits->max_error_body_bytes - t->error_body.size();
    t->error_body.append(data, std::min(room, n));
    return t->error_body.size() >= t->limits->max_error_body_bytes ? 0 : n;
  }
  t->streamed = n > UINT64_MAX - t->streamed ? UINT64_MAX : t->streamed + n;
  if (t->streamed > t->limits->max_body_bytes) {
    t->failure = invalid_stream_response_error();
    return 0;
  }
  auto items = t->decoder.feed(std::string_view(data, n));
  if (!items) {
    t->failure = items.error();
    return 0;
  }
  auto delivered = t->delivery->deliver_items(*items);
  if (!delivered) {
    t->failure = delivered.error();
    return 0;
  }
  if (*delivered) {
    t->done = true;
    return 0;  // nothing after the marker is read
  }
  return n;
}

// Owns the multi and easy handles and the header list; wipes the key's header line.
struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  bool attached = false;
  ~Handles() {
    if (attached) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);  // closes the connection: the easy handle owns its cache
    if (multi) curl_multi_cleanup(multi);
    for (curl_slist* node = headers; node; node = node->next)
      if (node->data) explicit_bzero(node->data, std::strlen(node->data));
    curl_slist_free_all(headers);
  }
};

StreamOutcome failed(std::string error) { return {StreamOutcome::Kind::failed, std::move(error)}; }

StreamOutcome terminal_checks(StreamDelivery& delivery) {
  auto [finish_reason, text] = delivery.finish_reason_and_text();
  if (!finish_reason || (*finish_reason != "stop" && *finish_reason != "length")) {
    return failed(invalid_stream_response_error());
  }
  if (*finish_reason == "length") delivery.mark_truncated();
  if (core::trim_white_space_view(text).empty()) {
    return failed(safe_ai_error_json("empty_content", "The AI provider returned empty content.", false));
  }
  return {StreamOutcome::Kind::completed, {}};
}

}  // namespace

StreamOutcome run_ai_text_stream(std::string_view prompt, const ResolvedProviderCredentials& credentials,
                                 const ProviderTransport& transport, StreamDelivery& delivery, bool parse_draft,
                                 bool json_object, CancelSignal& cancellation) {
  if (cancellation.cancelled()) return {StreamOutcome::Kind::cancelled, {}};
  std::string validated;
  if (parse_draft) {
    validated = core::trim_white_space(prompt);
    if (validated.empty()) return failed(safe_ai_error_json("invalid_prompt", "请输入要发送给 AI 的问题。", false));
  } else {
    auto checked = validate_prompt_text(prompt);
    if (!checked) return failed(checked.error());
    validated = std::move(*checked);
  }
  const ProviderPreset& preset = credentials.preset;
  const TransportOptions& options = transport.options();
  Handles h;
  if (!h.multi || !h.easy) return failed(safe_ai_error_json("unknown_error", "AI 请求初始化失败。", false));
  const std::string body = build_chat_completions_request(validated, preset, json_object).dump();
  const std::string url = transport.endpoint_for(preset);
  Transfer t{&options.limits, &cancellation, &delivery};
  {
    core::SecretBuffer authorization = core::SecretBuffer::concat("Authorization: Bearer ", credentials.key.bytes());
    h.headers = curl_slist_append(nullptr, authorization.c_str());
  }
  h.headers = curl_slist_append(h.headers, "Content-Type: application/json");
  h.headers = curl_slist_append(h.headers, "Expect:");
  CURL* curl = h.easy;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.plain_http ? "http" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.origin) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.limits.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.limits.total_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (curl_multi_add_handle(h.multi, curl) != CURLM_OK) {
    return failed(safe_ai_error_json("unknown_error", "AI 请求初始化失败。", false));
  }
  h.attached = true;
  CURLM* multi = h.multi;
  cancellation.set_waker([multi] { curl_multi_wakeup(multi); });
  struct ClearWaker {
    CancelSignal& s;
    ~ClearWaker() { s.set_waker(nullptr); }
  } clear_waker{cancellation};

  CURLcode result = CURLE_OK;
  for (;;) {
    // The signal is looked at before the network on every wake-up.
    if (cancellation.cancelled()) return {StreamOutcome::Kind::cancelled, {}};
    int running = 0;
    curl_multi_perform(multi, &running);
    if (cancellation.cancelled()) return {StreamOutcome::Kind::cancelled, {}};
    int queued = 0;
    if (CURLMsg* msg = curl_multi_info_read(multi, &queued); msg && msg->msg == CURLMSG_DONE) {
      result = msg->data.result;
      break;
    }
    if (running == 0) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  if (t.declared_too_large) return failed(invalid_stream_response_error());
  if (t.failure) return failed(*t.failure);
  if (t.done) return terminal_checks(delivery);
  if (t.head_done && !t.success()) {
    return failed(classify_provider_http_error(preset.display_name, t.status, t.error_body));
  }
  if (result != CURLE_OK) {
    return failed(classify_transport_error(preset.display_name, result == CURLE_OPERATION_TIMEDOUT
                                                                     ? TransportFailure::timeout
                                                                     : TransportFailure::other));
  }
  auto rest = t.decoder.finish();
  if (!rest) return failed(rest.error());
  auto delivered = delivery.deliver_items(*rest);
  if (!delivered) return failed(delivered.error());
  if (!*delivered) {
    return failed(safe_ai_error_json("stream_ended_early", "The AI provider stream ended before its terminal marker.", true));
  }
  return terminal_checks(delivery);
}

}  // namespace ai::streaming

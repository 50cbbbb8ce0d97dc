/*
 * Runs one streamed chat request through libcurl. A StreamCall owns the request bytes, the easy
 * handle and the Transfer that the curl callbacks write to. Body bytes of a successful response go
 * through the decoder into the delivery, while those of another status are gathered as error text.
 * A callback that has to stop records the reason in Transfer and returns a short count, which
 * makes curl end the transfer. When the loop reports the end, outcome() reads these records in a
 * fixed order and turns them into one StreamOutcome.
 */
#include "commands/ai/streaming/provider_stream.h"

#include <curl/curl.h>

#include <future>

#include "commands/ai/chat_request.h"
#include "commands/ai/provider_errors.h"
#include "commands/ai/streaming/sse_decoder.h"
#include "commands/ai/streaming/transfer_loop.h"
#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/text.h"

namespace ai::streaming {
namespace {

// State shared by the two curl callbacks and outcome(). The raw pointers borrow from the
// StreamCall that holds this struct, so they are valid for as long as the callbacks can run.
struct Transfer {
  const TransportLimits* limits;
  CancelSignal* cancellation;
  StreamDelivery* delivery;
  ResponseHead head;
  std::uint64_t streamed = 0;
  std::string error_body;
  std::optional<std::string> failure;  // decoding, size or delivery failure
  bool done = false;
  SseDecoder decoder;
  std::vector<StreamItem> items;  // one buffer for every piece of the body

  bool success() const { return head.success(); }
};

// Returning 0 for a non-empty header line makes curl abort; outcome() then finds the reason in the
// head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->head.feed(std::string_view(data, size * count), t->limits->max_body_bytes) ? size * count : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->cancellation->cancelled()) return 0;
  if (!t->success()) {
    // The append below is capped by this room, so the subtraction cannot wrap. With a limit of 100
    // and 90 bytes held, a piece of 30 adds 10 and then stops the transfer; outcome() still
    // classifies by HTTP status because it looks at that before the curl code.
    std::size_t room = t->limits->max_error_body_bytes - t->error_body.size();
    t->error_body.append(data, std::min(room, n));
    return t->error_body.size() >= t->limits->max_error_body_bytes ? 0 : n;
  }
  // Saturates instead of wrapping: a wrapped sum would be small and slip under the limit check
  // below.
  t->streamed = n > UINT64_MAX - t->streamed ? UINT64_MAX : t->streamed + n;
  if (t->streamed > t->limits->max_body_bytes) {
    t->failure = invalid_stream_response_error();
    return 0;
  }
  if (auto fed = t->decoder.feed(std::string_view(data, n), t->items); !fed) {
    t->failure = fed.error();
    return 0;
  }
  auto delivered = t->delivery->deliver_items(t->items);
  if (!delivered) {
    t->failure = delivered.error();
    return 0;
  }
  // The 0 makes curl report a write error on a stream that ended well, so outcome() must test done
  // before the curl code.
  if (*delivered) {
    t->done = true;
    return 0;  // nothing after the marker is read
  }
  return n;
}

StreamOutcome failed(std::string error) { return {StreamOutcome::Kind::failed, std::move(error)}; }

// Judges a stream whose terminal marker has arrived. A missing finish reason, or one other than
// "stop" and "length", is an invalid response. Text cut by "length" is marked truncated before the
// blank check, so a blank one is marked and still fails.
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

// Everything one transfer needs until its end, owned by the loop's completion.
struct StreamCall {
  // The delivery and signal parameters are moved from by the time transfer is initialized, hence
  // this-> to reach the members. Transfer points into this object, so a StreamCall must stay at
  // one address.
  StreamCall(const ResolvedProviderCredentials& credentials, const ProviderTransport& transport,
             std::shared_ptr<StreamDelivery> delivery, std::shared_ptr<CancelSignal> signal)
      : headers(credentials.key.bytes()),
        display_name(credentials.preset.display_name),
        options(transport.options()),
        delivery(std::move(delivery)),
        signal(std::move(signal)),
        transfer{&options.limits, this->signal.get(), this->delivery.get()} {}
  ~StreamCall() {
    if (easy) curl_easy_cleanup(easy);  // closes the connection: the easy handle owns its cache
  }

  // The order decides the result: several of these ends also surface as a curl write error, so the
  // reasons recorded by the callbacks come before curl_code. Cancellation outranks them all, even
  // when the signal is published after the last byte.
  StreamOutcome outcome(TransferEnd end) {
    Transfer& t = transfer;
    if (end.cancelled || signal->cancelled()) return {StreamOutcome::Kind::cancelled, {}};
    if (t.head.declared_too_large) return failed(invalid_stream_response_error());
    if (t.failure) return failed(*t.failure);
    if (t.done) return terminal_checks(*delivery);
    if (t.head.complete && !t.success()) {
      return failed(classify_provider_http_error(display_name, t.head.status, t.error_body));
    }
    if (end.curl_code != CURLE_OK) {
      return failed(classify_transport_error(display_name, transfer_timed_out(easy, end.curl_code)
                                                               ? TransportFailure::timeout
                                                               : TransportFailure::other));
    }
    // A clean end without a marker so far. The last line may lack its line feed, as in a body
    // ending with "data: [DONE]"; finish() reads it, and the marker then counts.
    auto rest = t.decoder.finish();
    if (!rest) return failed(rest.error());
    auto delivered = delivery->deliver_items(*rest);
    if (!delivered) return failed(delivered.error());
    if (!*delivered) {
      return failed(
          safe_ai_error_json("stream_ended_early", "The AI provider stream ended before its terminal marker.", true));
    }
    return terminal_checks(*delivery);
  }

  ProviderRequestHeaders headers;  // wiped and freed after the easy handle is gone
  std::string display_name;
  // Declared before transfer, which takes the address of its limits during construction.
  const TransportOptions options;
  std::shared_ptr<StreamDelivery> delivery;
  std::shared_ptr<CancelSignal> signal;
  Transfer transfer;
  std::string body, url;
  CURL* easy = nullptr;
};

}  // namespace

void start_ai_text_stream(std::string_view prompt, const ResolvedProviderCredentials& credentials,
                          const ProviderTransport& transport, std::shared_ptr<StreamDelivery> delivery,
                          bool parse_draft, bool json_object, std::shared_ptr<CancelSignal> cancellation,
                          std::function<void(StreamOutcome)> on_end) {
  if (cancellation->cancelled()) return on_end({StreamOutcome::Kind::cancelled, {}});
  std::string validated;
  // A draft prompt is only trimmed and refused when blank; other prompts go through
  // validate_prompt_text.
  if (parse_draft) {
    validated = core::trim_white_space(prompt);
    if (validated.empty()) return on_end(failed(safe_ai_error_json("invalid_prompt", "请输入要发送给 AI 的问题。", false)));
  } else {
    auto checked = validate_prompt_text(prompt);
    if (!checked) return on_end(failed(checked.error()));
    validated = std::move(*checked);
  }
  auto call = std::make_shared<StreamCall>(credentials, transport, std::move(delivery), cancellation);
  call->easy = curl_easy_init();
  if (!call->easy) return on_end(failed(safe_ai_error_json("unknown_error", "AI 请求初始化失败。", false)));
  // Body and URL are stored in the call because the transfer goes on after this function returns.
  call->body = build_chat_completions_request(validated, credentials.preset, json_object).dump();
  call->url = transport.endpoint_for(credentials.preset);
  CURL* curl = call->easy;
  set_provider_post_options(curl, call->options, call->url, call->headers, call->body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &call->transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &call->transfer);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // Larger reads of a long body: fewer system calls and decoder passes; a short piece still
  // arrives as soon as it is there.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  // on_end is captured by copy, so the failure branch below can still call it.
  bool started = transfer_loop().start(curl, std::move(cancellation), [call, on_end](TransferEnd end) {
    // Only this completion holds the call now: it ends here, connection and key with it.
    StreamOutcome outcome = call->outcome(end);
    on_end(std::move(outcome));
  });
  if (!started) on_end(failed(safe_ai_error_json("unknown_error", "AI 请求初始化失败。", false)));
}

// Blocks until on_end has run, which keeps the promise captured by reference alive for that call.
// It must not run on the loop thread: the completion that ends the wait would need that same
// thread.
StreamOutcome run_ai_text_stream(std::string_view prompt, const ResolvedProviderCredentials& credentials,
                                 const ProviderTransport& transport, std::shared_ptr<StreamDelivery> delivery,
                                 bool parse_draft, bool json_object, std::shared_ptr<CancelSignal> cancellation) {
  std::promise<StreamOutcome> ended;
  auto outcome = ended.get_future();
  start_ai_text_stream(prompt, credentials, transport, std::move(delivery), parse_draft, json_object,
                       std::move(cancellation), [&ended](StreamOutcome o) { ended.set_value(std::move(o)); });
  return outcome.get();
}

}  // namespace ai::streaming

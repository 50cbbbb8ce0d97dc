// The provider stream against its floor, in one run: the time from the mock's first data line to
// the delta event at the caller, and a 900 KB stream read to its end, each beside a bare libcurl
// client reading the same mock response.
#include <curl/curl.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/ai/chat_request.h"
#include "commands/ai/streaming/provider_stream.h"
#include "bare_curl_post.h"
#include "memory_key_service.h"
#include "ratio_reporter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* key = "sk-bench-0123456789abcdef";

std::string chunk(const std::string& text, const char* finish = nullptr) {
  std::string out = R"(data: {"choices":[{"delta":{"content":")" + text + "\"}";
  if (finish) out += std::string(R"(,"finish_reason":")") + finish + "\"";
  return out + "}]}\n\n";
}

// A provider runs on another machine. A mock on this one that keeps writing after the first event
// competes for the CPU onto which the kernel's wake-up pulls the reading thread, which then waits
// for the mock rather than for the bytes. Its threads (the server's pool inherits this) keep to the
// last CPU the process may use, so either side reads as it would from a remote provider.
void keep_to_one_cpu() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  int last = CPU_SETSIZE - 1;
  while (!CPU_ISSET(last, &allowed)) --last;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// The long answer: 900 KB of events; the first-delta answer: one event, then the end.
struct Mock {
  Mock() {
    for (std::size_t i = 0; long_body.size() < 900'000; ++i) long_body += chunk(std::string(180, 'x'));
    long_body += chunk("end", "stop") + "data: [DONE]\n\n";
    server.Post("/long/.*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(long_body, "text/event-stream");
    });
    server.Post("/first/.*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
        std::string first = chunk("hello", "stop");
        first_sent.store(Clock::now().time_since_epoch().count());
        sink.write(first.data(), first.size());
        std::string rest = "data: [DONE]\n\n";
        sink.write(rest.data(), rest.size());
        sink.done();
        return true;
      });
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] {
      keep_to_one_cpu();
      server.listen_after_bind();
    });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Mock() {
    server.stop();
    thread.join();
  }
  std::string origin(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  httplib::Server server;
  std::string long_body;
  std::atomic<Clock::rep> first_sent{0};
  int port = 0;
  std::thread thread;
};

Mock& mock() {
  static Mock m;
  return m;
}

// A first byte waits on the kernel waking a sleeping thread, which takes 12 µs or 50 µs depending on
// where it slept; a few slow wake-ups decide a mean, and a batch's median does not. Each iteration
// of the latency rows is the median of a batch of requests, the same on both sides.
constexpr std::size_t latency_batch = 15;

template <typename Request>
double batch_median_seconds(Request request) {
  std::array<Clock::duration, latency_batch> times;
  for (auto& time : times) time = request();
  std::nth_element(times.begin(), times.begin() + latency_batch / 2, times.end());
  return std::chrono::duration<double>(times[latency_batch / 2]).count();
}

// Notes when the first delta reaches the page side; takes events in their order, as the shells do.
class TimingChannel final : public shell::Channel {
 public:
  bool send(const nlohmann::json& message) override { return note(message.value("eventKind", "")); }
  bool send(const nlohmann::ordered_json& message) override { return note(message.value("eventKind", "")); }
  std::int64_t id() const override { return 1; }
  Clock::rep first_delta = 0;

 private:
  bool note(const std::string& kind) {
    if (first_delta == 0 && kind == "delta") first_delta = Clock::now().time_since_epoch().count();
    return false;
  }
};

ai::ResolvedProviderCredentials credentials() {
  static auto service = bench::memory_key_service(key);
  auto resolved = service->resolve_provider_request_credentials(service->revision());
  if (!resolved) std::abort();
  return std::move(*resolved);
}

ai::streaming::StreamOutcome stream(const char* path, std::shared_ptr<shell::Channel> channel) {
  static const ai::ResolvedProviderCredentials resolved = credentials();
  ai::TransportOptions options;
  options.origin = mock().origin(path);
  options.plain_http = true;
  ai::ProviderTransport transport(options);
  auto delivery = std::make_shared<ai::streaming::StreamDelivery>(ai::streaming::StreamIdentities{"a", "c", "m", "a"},
                                                                  std::move(channel), "deepseek", "model");
  return ai::streaming::run_ai_text_stream("Summarise the experiment.", resolved, transport, delivery, false, false,
                                           std::make_shared<ai::streaming::CancelSignal>());
}

void first_delta(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(batch_median_seconds([&state] {
      auto channel = std::make_shared<TimingChannel>();
      auto outcome = stream("/first", channel);
      if (outcome.kind != ai::streaming::StreamOutcome::Kind::completed) state.SkipWithError(outcome.error.c_str());
      return Clock::duration(channel->first_delta - mock().first_sent);
    }));
  }
}
BENCHMARK(first_delta)->UseManualTime()->Iterations(100);

void long_stream_900kb(benchmark::State& state) {
  for (auto _ : state) {
    auto outcome = stream("/long", std::make_shared<TimingChannel>());
    if (outcome.kind != ai::streaming::StreamOutcome::Kind::completed) state.SkipWithError(outcome.error.c_str());
  }
}
BENCHMARK(long_stream_900kb)->UseRealTime();

struct BareRead {
  Clock::rep first_byte = 0;
  std::size_t bytes = 0;
};

std::size_t bare_collect(char*, std::size_t size, std::size_t count, void* user) {
  auto* read = static_cast<BareRead*>(user);
  if (read->first_byte == 0) read->first_byte = Clock::now().time_since_epoch().count();
  read->bytes += size * count;
  return size * count;
}

// Floor: one fresh libcurl handle POSTing the same body and reading the answer as it comes.
BareRead bare_post(const char* path) {
  const std::string url = mock().origin(path) + "/chat/completions";
  const std::string body =
      ai::build_chat_completions_request("Summarise the experiment.", ai::CURATED_PRESETS[0], false).dump();
  BareRead read;
  bench::bare_curl_post(url, key, body, bare_collect, &read);
  return read;
}

void bare_first_byte(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(batch_median_seconds([] {
      BareRead read = bare_post("/first");
      return Clock::duration(read.first_byte - mock().first_sent);
    }));
  }
}
BENCHMARK(bare_first_byte)->UseManualTime()->Iterations(100);

void bare_long_stream(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare_post("/long").bytes);
}
BENCHMARK(bare_long_stream)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, {{"first_delta", "bare_first_byte", 1.5},
                                             {"long_stream_900kb", "bare_long_stream", 2.0}});
}

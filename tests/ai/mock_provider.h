// A chat-completions provider on 127.0.0.1 for tests (cpp-httplib), over plain HTTP or over HTTPS
// with a certificate that only the tests' own CA vouches for.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace ai_test {

inline std::string cert_dir() { return std::string(MARLUNE_SOURCE_DIR) + "/tests/ai/certs/"; }

struct SeenRequest {
  std::string path, body;
  httplib::Headers headers;
};

class MockProvider {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit MockProvider(bool https = false) {
    if (https) {
      server_ = std::make_unique<httplib::SSLServer>((cert_dir() + "server.pem").c_str(),
                                                     (cert_dir() + "server.key").c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.body, req.headers});
      }
      Handler handler;
      {
        std::lock_guard lock(mu_);
        handler = handler_;
      }
      if (handler) handler(req, res);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MockProvider() {
    release_silence();
    server_->stop();
    thread_.join();
  }

  void on_post(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // Answers with `status` and `body` as JSON.
  void answer(int status, std::string body, std::string content_type = "application/json") {
    on_post([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type.c_str());
    });
  }
  // Accepts the request and says nothing until the mock is destroyed.
  void stay_silent() {
    on_post([this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      silence_cv_.wait(lock, [this] { return silence_over_; });
      res.status = 200;
    });
  }

  std::string origin() const { return std::string(https() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool https() const { return dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr; }
  void release_silence() {
    std::lock_guard lock(mu_);
    silence_over_ = true;
    silence_cv_.notify_all();
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable silence_cv_;
  bool silence_over_ = false;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

// A chat-completions body whose first choice's content is `content` (JSON-escaped by the caller).
inline std::string completion_body(const std::string& content_json, const std::string& extra = "") {
  return R"({"id":"c1","model":"provider-own-name","choices":[{"index":0,"message":{"role":"assistant","content":)" +
         content_json + "}}]" + extra + "}";
}

// Server-sent events of a streamed chat completion: one event, a content delta (JSON-escaped by
// the caller), the stop and the end of the stream.
inline std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }
inline std::string delta(const std::string& text) {
  return sse(R"({"choices":[{"index":0,"delta":{"content":")" + text + "\"}}]}");
}
inline std::string sse_finish_stop() { return sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"); }
inline constexpr const char* sse_done = "data: [DONE]\n\n";

}  // namespace ai_test

// run_ai_text against a provider mock on 127.0.0.1: the request it sends, the answer shapes, the
// body limits, provider statuses and transport failures, and the certificate checks of HTTPS.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include <curl/curl.h>

#include <gtest/gtest.h>

#include "commands/ai/ai_text_request.h"
#include "commands/ai/provider_transport.h"
#include "fake_credential_store.h"
#include "mock_provider.h"

namespace {

using ai_test::completion_body;
using ai_test::MockProvider;

constexpr const char* key = "sk-test-0123456789";

struct Outcome {
  bool ok = false;
  std::string text;  // the result's JSON or the error text
};

// Each test gets a fresh fake configuration with a DeepSeek key in its credential store. Most
// tests point a transport at a mock and compare the whole outcome text, so a changed field, order
// or wording fails them.
class AiTextTest : public ::testing::Test {
 protected:
  AiTextTest() { f_.store->entries[ai_test::deepseek_target] = key; }

  // The default prompt is padded on purpose: the request test expects it to reach the provider
  // trimmed.
  Outcome run(const ai::TransportOptions& options, const std::string& prompt = "  Hello  ") {
    ai::ProviderTransport transport(options);
    // The revision is read at the moment of the call, so it always matches here. Tests of a stale
    // revision call run_ai_text themselves with a fixed number.
    auto r = ai::run_ai_text(*f_.service, transport, prompt, f_.service->revision());
    Outcome out{r.has_value(), r ? r->dump() : r.error()};
    // Whatever happened, the key never comes back.
    EXPECT_EQ(out.text.find(key), std::string::npos);
    return out;
  }
  // The mock speaks plain HTTP unless built for HTTPS, and the transport refuses that scheme
  // without plain_http.
  static ai::TransportOptions plain(const MockProvider& mock) {
    ai::TransportOptions options;
    options.origin = mock.origin();
    options.plain_http = true;
    return options;
  }
  Outcome run_against(MockProvider& mock, const std::string& prompt = "  Hello  ") { return run(plain(mock), prompt); }

  ai_test::FakeConfiguration f_;
};

// Runs the same mock as two providers in turn. Only the prompt is trimmed ("  Hello  " is sent as
// "Hello"); the answer "  word  " must come back with its spaces.
TEST_F(AiTextTest, SendsOneExactRequestPerThinkingFlag) {
  MockProvider mock;
  mock.answer(200, completion_body(R"("  word  ")"));
  Outcome deepseek = run_against(mock);
  ASSERT_TRUE(deepseek.ok) << deepseek.text;
  EXPECT_EQ(deepseek.text, R"({"text":"  word  ","provider":"deepseek","model":"deepseek-v4-flash","truncated":null,"usage":null})");

  // Switching the active provider changes the path and drops the "thinking" member. The new
  // provider looks up its key under its own target, so one has to be stored there as well.
  ASSERT_TRUE(f_.service->save_active_tuple("openai", "gpt-5.4-mini"));
  f_.store->entries[ai_test::openai_target] = key;
  Outcome openai = run_against(mock, "你好");
  ASSERT_TRUE(openai.ok) << openai.text;

  auto seen = mock.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/chat/completions");
  EXPECT_EQ(seen[0].body,
            R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"Hello"}],"stream":false,"thinking":{"type":"disabled"}})");
  EXPECT_EQ(seen[1].path, "/v1/chat/completions");
  EXPECT_EQ(seen[1].body, R"({"model":"gpt-5.4-mini","messages":[{"role":"user","content":"你好"}],"stream":false})");
  for (const auto& request : seen) {
    // Turns a missing header into "(none)", so that absence can be checked with the same
    // comparison as a value.
    auto header = [&](const char* name) {
      auto it = request.headers.find(name);
      return it == request.headers.end() ? std::string("(none)") : it->second;
    };
    EXPECT_EQ(header("Authorization"), std::string("Bearer ") + key);
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("Accept-Encoding"), "(none)");
    // libcurl can add "Expect: 100-continue" to a larger POST by itself, so its absence has to be
    // checked on the wire.
    EXPECT_EQ(header("Expect"), "(none)");
  }
}

TEST_F(AiTextTest, AnswerShapes) {
  std::string long_text(12001, 'x');
  // Replaces the last two of 12,001 x's, giving 11,999 + 2 = 12,001 characters in 11,999 + 6 =
  // 12,005 bytes. The expected text keeps 12,000 characters, the last one a whole 题; a cut at byte
  // 12,000 would split that character.
  long_text.replace(11999, 2, "题题");  // the cut falls between two three-byte characters
  struct Case {
    const char* label;
    std::string body;
    std::string expected;
  };
  // Only the first choice is used. A total the provider leaves out stays null and is not worked
  // out as 5 + 7 = 12.
  const Case cases[] = {
      {"first of two choices, usage without total",
       R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}],"usage":{"prompt_tokens":5,"completion_tokens":7}})",
       R"({"text":"one","provider":"deepseek","model":"deepseek-v4-flash","truncated":null,"usage":{"inputTokens":5,"outputTokens":7,"totalTokens":null}})"},
      {"12,001 characters", completion_body("\"" + long_text + "\""),
       R"({"text":")" + long_text.substr(0, 11999) + R"(题","provider":"deepseek","model":"deepseek-v4-flash","truncated":true,"usage":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MockProvider mock;
    mock.answer(200, c.body);
    Outcome out = run_against(mock);
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, c.expected);
  }
}

TEST_F(AiTextTest, BodiesThatAreNotAnAnswer) {
  struct Case {
    const char* label;
    std::string body;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"not JSON", "<html>oops</html>", "invalid_response", "DeepSeek 返回了无法解析的响应。"},
      {"duplicate key", R"({"choices":[],"choices":[]})", "invalid_response", "DeepSeek 返回了无法解析的响应。"},
      {"no choices", R"({"choices":[]})", "empty_choices", "DeepSeek 未返回可用结果。"},
      {"no message", R"({"choices":[{"finish_reason":"stop"}]})", "invalid_response", "DeepSeek 响应缺少消息内容。"},
      {"white space only", completion_body(R"(" \n\u3000")"), "empty_content", "DeepSeek 返回了空内容。"},
      {"null content", completion_body("null"), "empty_content", "DeepSeek 返回了空内容。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MockProvider mock;
    mock.answer(200, c.body);
    Outcome out = run_against(mock);
    EXPECT_FALSE(out.ok);
    // None of these failures is marked retryable.
    EXPECT_EQ(out.text, ai::safe_ai_error_json(c.code, c.message, false));
  }
}

TEST_F(AiTextTest, SuccessBodyLimit) {
  // The text differs from the one for an unreadable body. The oversized bodies below are all
  // spaces and would not parse either, so the message proves that the size was what stopped them.
  const std::string too_large = ai::safe_ai_error_json("invalid_response", "DeepSeek 响应超过允许大小。", false);
  {
    SCOPED_TRACE("exactly 1,000,000 bytes");
    std::string body = completion_body(R"("ok")");
    // Trailing spaces leave the JSON valid, so this body sits exactly on the limit and nothing
    // else about it can fail.
    body.append(1'000'000 - body.size(), ' ');
    MockProvider mock;
    mock.answer(200, body);
    EXPECT_TRUE(run_against(mock).ok);
  }
  {
    SCOPED_TRACE("Content-Length 1,000,001, refused before the body");
    MockProvider mock;
    std::atomic<std::size_t> served{0};
    mock.on_post([&](const httplib::Request&, httplib::Response& res) {
      // Giving the provider a total size makes the server announce it as Content-Length, which
      // lets the client refuse from the headers.
      res.set_content_provider(1'000'001, "application/json", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        std::string chunk(std::min<std::size_t>(65536, 1'000'001 - offset), ' ');
        served += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
    });
    Outcome out = run_against(mock);
    EXPECT_EQ(out.text, too_large);
  }
  {
    SCOPED_TRACE("chunked, 1,000,001 bytes read");
    MockProvider mock;
    mock.on_post([&](const httplib::Request&, httplib::Response& res) {
      // No length is announced here, so the limit can only come from counting received bytes. Ten
      // chunks of 100,000 bytes reach the permitted 1,000,000 and the eleventh carries the single
      // byte that exceeds it.
      res.set_chunked_content_provider("application/json", [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        if (sent >= 1'000'001) {
          // Ends the chunked body; without it the server would go on asking for data.
          sink.done();
          return true;
        }
        std::string chunk(std::min<std::size_t>(100'000, 1'000'001 - sent), ' ');
        sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
    });
    EXPECT_EQ(run_against(mock).text, too_large);
  }
}

TEST_F(AiTextTest, ProviderStatuses) {
  const std::string detailed = R"({"error":{"code":"invalid_api_key","param":null}})";
  std::string big = R"({"error":{"code":"big"},"pad":")" + std::string(20'000, 'p') + "\"}";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The provider's own code is quoted for 400 and 401 but not for 429, although all three send the
  // same body. Of these statuses 429, 502 and 503 are retryable, while 400, 401 and the unknown
  // 600 are not.
  const Case cases[] = {
      {400, detailed, ai::safe_ai_error_json("invalid_request", "AI 请求参数无效。（Provider code=invalid_api_key）", false, 400)},
      {401, detailed, ai::safe_ai_error_json("auth_error", "DeepSeek 认证或权限校验失败。（Provider code=invalid_api_key）", false, 401)},
      {429, detailed, ai::safe_ai_error_json("rate_limited", "AI 请求过于频繁，请稍后重试。", true, 429)},
      {502, "<html><h1>502 Bad Gateway</h1></html>", ai::safe_ai_error_json("provider_error", "DeepSeek 服务暂时不可用，请稍后重试。", true, 502)},
      // 20 KB: only the first 16 KiB are read, which is no longer JSON, so no detail.
      {503, big, ai::safe_ai_error_json("provider_error", "DeepSeek 服务暂时不可用，请稍后重试。", true, 503)},
      {600, "", ai::safe_ai_error_json("provider_error", "DeepSeek 返回了异常状态。", false, 600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    MockProvider mock;
    mock.answer(c.status, c.body);
    EXPECT_EQ(run_against(mock).text, c.expected);
  }
}

// A 307 keeps the method and body, so following it would post the question to the second server.
// That server would answer 200, so a followed redirect would show up both as a success and in its
// list of requests.
TEST_F(AiTextTest, RedirectsAreNotFollowed) {
  MockProvider elsewhere;
  elsewhere.answer(200, completion_body(R"("stolen")"));
  MockProvider mock;
  mock.on_post([&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", elsewhere.origin() + "/chat/completions");
  });
  EXPECT_EQ(run_against(mock).text, ai::safe_ai_error_json("provider_error", "DeepSeek 返回了异常状态。", false, 307));
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST_F(AiTextTest, TransportFailures) {
  const std::string network = ai::safe_ai_error_json("network_error", "无法连接 DeepSeek，请检查网络后重试。", true);
  {
    SCOPED_TRACE("silence until the total limit");
    MockProvider mock;
    mock.stay_silent();
    ai::TransportOptions options = plain(mock);
    // Lowers the limit so that the silent mock costs the test only 300 ms.
    options.limits.total_timeout_ms = 300;
    EXPECT_EQ(run(options).text, ai::safe_ai_error_json("timeout", "AI 请求超时，请稍后重试。", true));
  }
  {
    SCOPED_TRACE("connection refused");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port, and getsockname reads back which one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // nobody listens on this port now
    ai::TransportOptions options;
    // The port is held in network byte order and needs ntohs before it is printed into the origin.
    options.origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    options.plain_http = true;
    EXPECT_EQ(run(options).text, network);
  }
  {
    SCOPED_TRACE("plain HTTP is refused unless the seam allows it");
    MockProvider mock;
    mock.answer(200, completion_body(R"("x")"));
    ai::TransportOptions options = plain(mock);
    // The mock is ready to answer 200, so the failure together with its empty request list shows
    // that the scheme is refused before anything is sent.
    options.plain_http = false;
    EXPECT_EQ(run(options).text, network);
    EXPECT_TRUE(mock.seen().empty());
  }
}

// A socket's own time-out, passed on by libcurl as a failed connect, send or receive, is a time-out.
TEST(TransportFailureKind, ASocketTimeOutCountsAsATimeOut) {
  struct Case {
    int curl_code;
    long os_errno;
    bool timeout;
  };
  // The first code is a time-out whatever the errno. The other three count only with ETIMEDOUT:
  // CURLE_RECV_ERROR with ECONNRESET stays an ordinary network failure.
  for (const Case& c : {Case{CURLE_OPERATION_TIMEDOUT, 0, true}, Case{CURLE_RECV_ERROR, ETIMEDOUT, true},
                        Case{CURLE_SEND_ERROR, ETIMEDOUT, true}, Case{CURLE_COULDNT_CONNECT, ETIMEDOUT, true},
                        Case{CURLE_RECV_ERROR, ECONNRESET, false}, Case{CURLE_COULDNT_CONNECT, ECONNREFUSED, false}}) {
    SCOPED_TRACE(std::to_string(c.curl_code) + " " + std::to_string(c.os_errno));
    EXPECT_EQ(ai::is_timeout_failure(c.curl_code, c.os_errno), c.timeout);
  }
}

TEST_F(AiTextTest, HttpsChecksTheCertificate) {
  MockProvider mock(/*https=*/true);
  mock.answer(200, completion_body(R"("secure")"));
  ai::TransportOptions trusted;
  trusted.origin = mock.origin();
  // Names the test CA as the trust source, which makes the mock's certificate verify.
  trusted.ca_file = ai_test::cert_dir() + "ca.pem";
  Outcome ok = run(trusted);
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_NE(ok.text.find("secure"), std::string::npos);

  ai::TransportOptions system_store;  // the test CA is not in the system store
  system_store.origin = mock.origin();
  // A certificate that does not verify gives the same text as any other failed connection.
  EXPECT_EQ(run(system_store).text,
            ai::safe_ai_error_json("network_error", "无法连接 DeepSeek，请检查网络后重试。", true));
  EXPECT_EQ(mock.seen().size(), 1u);  // the untrusted connection never sent the request
}

// Both checks must fail before a request is made. The literal revisions matter: a fresh
// configuration is at 1, and the save below moves it to 2.
TEST_F(AiTextTest, FailsBeforeTheNetworkOnBadPromptOrStaleRevision) {
  MockProvider mock;
  mock.answer(200, completion_body(R"("x")"));
  ai::ProviderTransport transport(plain(mock));
  // Remembered to show that a rejected prompt never gets as far as the credential store.
  const int calls = f_.store->store_calls;
  auto bad_prompt = ai::run_ai_text(*f_.service, transport, " \u3000 ", 1);
  ASSERT_FALSE(bad_prompt);
  EXPECT_EQ(bad_prompt.error(), ai::safe_ai_error_json("invalid_prompt", "请输入要发送给 AI 的问题。", false));
  EXPECT_EQ(f_.store->store_calls, calls);

  // Saves the provider and model already in use, yet the revision still rises, so a caller holding
  // 1 is stale even though nothing differs.
  ASSERT_TRUE(f_.service->save_active_tuple("deepseek", "deepseek-v4-flash"));
  auto stale = ai::run_ai_text(*f_.service, transport, "hi", 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), R"({"code":"configuration_changed","message":"AI provider configuration changed before network start. Retry the invocation.","retryable":true})");
  EXPECT_TRUE(mock.seen().empty());
  // The same transport and mock succeed with the current revision, so the two failures above came
  // from the checks and not from the setup.
  EXPECT_TRUE(ai::run_ai_text(*f_.service, transport, "hi", 2));
}

TEST_F(AiTextTest, ExitAbortsATransferInFlight) {
  MockProvider mock;
  mock.stay_silent();
  ai::ProviderTransport transport(plain(mock));
  // Waits until the mock has seen the request, so that the abort meets a running transfer and not
  // one that has yet to start.
  std::thread stopper([&] {
    while (mock.seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    transport.abort_all();
  });
  auto r = ai::run_ai_text(*f_.service, transport, "hi", 1);
  // Joined before the first ASSERT, because an early return with a joinable std::thread would end
  // the process, and before the transport it uses goes away.
  stopper.join();
  ASSERT_FALSE(r);
  // An abort is reported as a retryable network error, not as a time-out.
  EXPECT_EQ(r.error(), ai::safe_ai_error_json("network_error", "无法连接 DeepSeek，请检查网络后重试。", true));
}

TEST(TestSeam, AcceptsOnlyALoopbackHttpOrigin) {
  EXPECT_TRUE(ai::seam_transport_options("http://127.0.0.1:8080"));
  EXPECT_TRUE(ai::seam_transport_options("http://127.0.0.1:65535"));
  for (const char* refused : {"https://127.0.0.1:8080", "http://localhost:8080", "http://127.0.0.1", "http://127.0.0.1:",
                              "http://127.0.0.1:0", "http://127.0.0.1:65536", "http://127.0.0.1:80/v1",
                              "http://127.0.0.1:080", "http://127.0.0.1.evil.test:80", "http://10.0.0.1:80"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(ai::seam_transport_options(refused));
  }
}

}  // namespace

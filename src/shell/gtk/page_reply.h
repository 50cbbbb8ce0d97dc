// The answer to one message of the page, returned as the reply of its postMessage: WebKit carries
// it back on the message's own connection, so no script is compiled in the page to deliver it and
// a large reply is read there by JSON.parse.
#pragma once
#include <cstdint>
#include <string_view>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace gtk_shell {

class BridgeLog;

class PageReply {
 public:
  // Takes a reference to both; main thread.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  // A message that was never answered is answered with undefined, so the page's promise settles.
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // Main thread; the first answer counts, later ones are ignored.
  void send_text(std::string_view text);
  void send_undefined();
  // Main thread: the answer is also written to `log` under the message's number there.
  void log_to(BridgeLog* log, std::uint64_t message) {
    log_ = log;
    logged_ = message;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
  BridgeLog* log_ = nullptr;
  std::uint64_t logged_ = 0;
};

}  // namespace gtk_shell

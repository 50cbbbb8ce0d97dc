// A log of the page bridge's traffic for automation runs only: each message the page sends, the
// answer it gets (or that it got none), the events sent to it and each new document. Off unless the
// application runs with --automation and MARLUNE_BRIDGE_LOG names a file; a stuck page is then read
// beside what it asked and what came back.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace gtk_shell {

class BridgeLog {
 public:
  // Null when the log is off or its file cannot be opened (said once on stderr).
  static std::unique_ptr<BridgeLog> open_if_asked(bool automation);
  ~BridgeLog();
  BridgeLog(const BridgeLog&) = delete;
  BridgeLog& operator=(const BridgeLog&) = delete;

  // Main thread. A message gets a number its answer is logged under.
  std::uint64_t message(std::string_view window, std::string_view text);
  void answer(std::uint64_t message, std::string_view text);
  void unanswered(std::uint64_t message);
  void event(std::string_view script);
  void page_committed(std::string_view window, std::uint64_t generation);

 private:
  explicit BridgeLog(std::FILE* file);
  void line(std::string_view kind, std::string_view text);

  std::FILE* file_;
  std::uint64_t next_ = 1;
};

}  // namespace gtk_shell

// Channels and events of the headless shell: members keep their order, and a channel closed by
// a control line refuses later sends.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "shell/headless/headless_shell.h"

namespace {

// The shell writes to a temporary file in place of standard output, so a test can read back the
// exact lines. out_ is declared first because shell_ is constructed with it.
class HeadlessChannels : public ::testing::Test {
 protected:
  HeadlessChannels()
      : out_(std::tmpfile()),
        shell_(std::filesystem::temp_directory_path() / "marlune-headless-channel", "", out_),
        dispatcher_(shell_) {}
  ~HeadlessChannels() override { std::fclose(out_); }

  // Reads all that was written so far. The flush brings buffered lines into the file before the
  // rewind, and the final seek puts the position back at the end so that later writes by the shell
  // append instead of overwriting.
  std::string output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out_)) text.append(buffer, n);
    std::fseek(out_, 0, SEEK_END);
    return text;
  }

  std::FILE* out_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
};

TEST_F(HeadlessChannels, OrderedMessagesKeepTheirMemberOrder) {
  // The members are deliberately not in alphabetical order: a sorting JSON type on the way would
  // put eventKind first and fail the comparison below.
  nlohmann::ordered_json event;
  event["requestId"] = "a";
  event["eventSequence"] = 0;
  event["eventKind"] = "started";
  auto channel = shell_.channel(4, "main");
  // send() returns false while the channel is open, and true once it has been closed.
  EXPECT_FALSE(channel->send(event));
  shell_.emit("ready", event);
  // Plain nlohmann::json sorts its keys, so b and a come out as a and b.
  EXPECT_FALSE(channel->send(nlohmann::json{{"b", 1}, {"a", 2}}));  // the plain form still works
  EXPECT_EQ(output(),
            "{\"channel\":4,\"message\":{\"requestId\":\"a\",\"eventSequence\":0,\"eventKind\":\"started\"}}\n"
            "{\"event\":\"ready\",\"payload\":{\"requestId\":\"a\",\"eventSequence\":0,\"eventKind\":\"started\"}}\n"
            "{\"channel\":4,\"message\":{\"a\":2,\"b\":1}}\n");
}

TEST_F(HeadlessChannels, ACloseControlLineFailsLaterSendsOnThatChannelOnly) {
  auto closed = shell_.channel(7, "main");
  auto open = shell_.channel(8, "main");
  EXPECT_TRUE(shell_.handle_line(R"({"control":"close-channel","channel":7})", dispatcher_));
  EXPECT_TRUE(closed->send(nlohmann::ordered_json{{"x", 1}}));
  EXPECT_TRUE(closed->send(nlohmann::json{{"x", 1}}));
  EXPECT_FALSE(open->send(nlohmann::ordered_json{{"x", 2}}));
  // The number sent as a string is refused with an error line whose id is null, yet handle_line
  // still returns true.
  EXPECT_TRUE(shell_.handle_line(R"({"control":"close-channel","channel":"7"})", dispatcher_));
  // Channel 7 has no line here, so both refused sends wrote nothing.
  EXPECT_EQ(output(),
            "{\"channel\":8,\"message\":{\"x\":2}}\n"
            "{\"err\":\"invalid request: close-channel needs a channel number\",\"id\":null}\n");
}

}  // namespace

// The dispatcher's matching, argument conversion and replies, through the headless shell.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/command_row.h"
#include "app/dispatch/dispatcher.h"
#include "platform/linux/fs.h"
#include "shell/headless/headless_shell.h"

namespace {

// Holds what the reply callback delivered. The count of replies lets a test tell a single answer
// from none or from a repeated one, which the value alone would not show.
struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
  int replies = 0;
};

// Member order matters here: shell_ is built from dir_, and dispatcher_ from shell_, so the
// declarations below must stay in that sequence.
class DispatchTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes that run at the same time out of each
  // other's data.
  DispatchTest()
      : dir_(std::filesystem::temp_directory_path() / ("marlune-dispatch-" + std::to_string(::getpid()))),
        shell_(dir_ / "data", MARLUNE_SOURCE_DIR "/resources", stdout),
        dispatcher_(shell_) {}
  ~DispatchTest() override { std::filesystem::remove_all(dir_); }

  // Sends one command and returns its answer. The callback writes to a local through a reference,
  // so this helper fits only commands that reply before handle() returns. A command that did not
  // reply would leave ok false, the value null and replies at 0.
  Answer call(std::string cmd, nlohmann::json payload = nlohmann::json::object(), bool bytes = false) {
    Answer answer;
    app::InvokeMessage m;
    m.command = std::move(cmd);
    // The payload is either JSON or raw bytes. The string stands for the byte form, and the
    // payload argument is then left unused.
    if (bytes) {
      m.payload = std::string("raw");
    } else {
      m.payload = std::move(payload);
    }
    m.reply = [&answer](bool ok, nlohmann::ordered_json v) {
      answer.ok = ok;
      answer.value = std::move(v);
      ++answer.replies;
    };
    dispatcher_.handle(std::move(m));
    return answer;
  }

  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
};

TEST_F(DispatchTest, UnknownNamesAreRejectedWithTheNameAsSent) {
  // Near misses of a real name: other case, a trailing space, the last letter missing. Matching is
  // exact, so none of them may reach app_health, and the error repeats the name untrimmed, even
  // when it is empty.
  for (const std::string& name : std::vector<std::string>{"", "nope", "APP_HEALTH", "app_health ", "app_healt", std::string(50, 'x')}) {
    SCOPED_TRACE(name);
    auto a = call(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Command " + name + " not found");
    EXPECT_EQ(a.replies, 1);
  }
}

TEST_F(DispatchTest, HealthIgnoresItsPayload) {
  for (auto payload : {nlohmann::json::object(), nlohmann::json{{"x", 1}}, nlohmann::json::array()}) {
    auto a = call("app_health", payload);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "Marlune is running");
  }
  // A byte payload is not refused either, since the command takes no arguments that would need
  // decoding.
  EXPECT_TRUE(call("app_health", {}, /*bytes=*/true).ok);
}

TEST_F(DispatchTest, AReadErrorPartwayThroughTheDemoFileIsAReadFailure) {
  platform::FaultInjectingFs faulty;
  // The skip of 1 lets the first read of the file pass and fails a later one with EIO, so the
  // error strikes after the file has been opened and partly read.
  faulty.inject(platform::FsOp::read, EIO, "project-import.json", /*skip=*/1);
  // The faulty file system is in force until the end of this scope. The fixture has already built
  // the shell by then, so its start-up does not meet the fault.
  platform::ScopedFs scoped(faulty);
  auto a = call("read_bundled_demo_project_import");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "VX15_B2_DEMO_RESOURCE_READ_FAILED:hostshell-resource:Input/output error");
}

// Each row feeds one argument to the converter and states either the converted value or the exact
// refusal text.
TEST(ArgumentConversion, FollowsTheWrapperRules) {
  using app::ArgKind;
  using app::ArgSpec;
  struct Case {
    const char* label;
    ArgSpec spec;
    // An absent key is nullopt, while a key present with null is an empty json value. The two
    // differ for a required text: the first is a missing key, the second an invalid type.
    std::optional<nlohmann::json> member;
    std::optional<nlohmann::json> converted;  // nullopt: refused
    const char* detail;                        // expected refusal detail
  };
  // Nothing is coerced: 5 does not become "5", nor "true" a boolean. The integer rows sit on the
  // edges of their ranges, so 4294967295 passes as a limit and 4294967296 is refused. A channel
  // string is reduced to its number, "__CHANNEL__:42" giving 42.
  const Case cases[] = {
      {"missing required", {"id", ArgKind::text}, std::nullopt, std::nullopt, "command c missing required key id"},
      {"missing optional", {"x", ArgKind::text, true}, std::nullopt, nlohmann::json(), ""},
      {"null optional", {"x", ArgKind::text, true}, nlohmann::json(), nlohmann::json(), ""},
      {"null required text", {"id", ArgKind::text}, nlohmann::json(), std::nullopt, "invalid type: null, expected a string"},
      {"number for text", {"id", ArgKind::text}, 5, std::nullopt, "invalid type: integer `5`, expected a string"},
      {"text", {"id", ArgKind::text}, "t1", nlohmann::json("t1"), ""},
      {"string for boolean", {"b", ArgKind::boolean}, "true", std::nullopt, "invalid type: string \"true\", expected a boolean"},
      {"limit -1", {"limit", ArgKind::limit}, -1, std::nullopt, "invalid value: integer `-1`, expected u32"},
      {"limit 2^32", {"limit", ArgKind::limit}, 4294967296ULL, std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"limit max", {"limit", ArgKind::limit}, 4294967295ULL, nlohmann::json(4294967295ULL), ""},
      {"limit as a signed value", {"limit", ArgKind::limit}, nlohmann::json(std::int64_t{7}), nlohmann::json(7u), ""},
      {"limit float", {"limit", ArgKind::limit}, 1.5, std::nullopt, "invalid type: floating point `1.5`, expected u32"},
      {"generation -1", {"g", ArgKind::u64}, -1, std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"generation max", {"g", ArgKind::u64}, 18446744073709551615ULL, nlohmann::json(18446744073709551615ULL), ""},
      {"record kept as is", {"record", ArgKind::json}, nlohmann::json{{"a", 1}}, nlohmann::json{{"a", 1}}, ""},
      {"channel", {"onEvent", ArgKind::channel}, "__CHANNEL__:42", nlohmann::json(42), ""},
      {"bad channel", {"onEvent", ArgKind::channel}, "__CHANNEL__:x", std::nullopt,
       "invalid value: string \"__CHANNEL__:x\", expected a string in the format \"__CHANNEL__:id\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The converter takes a null pointer for an absent key, so the optional is turned into a
    // pointer rather than into a null value.
    auto r = app::convert_argument("c", c.spec, c.member ? &*c.member : nullptr);
    if (c.converted) {
      // This must be an ASSERT, because the next line dereferences the result and may do so only
      // when it holds a value.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.converted);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.detail);
    }
  }
}

TEST(CommandTable, HoldsEachOfTheCommandsOnceWithFourAsynchronous) {
  std::set<std::string_view> names;
  int async = 0, window = 0;
  for (const auto& spec : app::command_table()) {
    // insert() reports false in second when the name is already in the set, so a duplicate is
    // named in the failure.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    async += spec.mode == app::Mode::async;
    window += spec.window;
  }
  // These totals are pinned on purpose of the table as a whole: adding or removing a command, or
  // changing its mode or window flag, means changing the matching number here.
  EXPECT_EQ(names.size(), 160u);
  EXPECT_EQ(async, 4);
  EXPECT_EQ(window, 21);
}

}  // namespace

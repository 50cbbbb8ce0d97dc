// Shared fixtures of the manuscript tests: temporary folders outside the build tree, a shell
// whose opener and dialogs are scripted, and a direct way to call a command with a payload.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/command.h"
#include "shell/shell.h"

namespace mtest {

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, so a test that must tell absent from empty has to check existence separately.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The parent folder must exist already, since the stream creates
// only the file; the bytes are flushed when the stream closes on return.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A fresh folder under /tmp (never inside the build tree), removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/marlune-ms-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer and not a literal.
    path_ = ::mkdtemp(pattern.data());
    // Resolves links in the path to the temporary folder itself. The code under test refuses links
    // and returns paths the tests compare as text, so a linked /tmp would otherwise change the
    // results.
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // The empty case is separate because joining an empty path would append a trailing slash. rel
  // must be relative: an absolute one would replace path_ in the join.
  std::string str(std::string_view rel = {}) const { return rel.empty() ? path_.string() : (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

class ScriptedOpener final : public shell::OpenerPort {
 public:
  std::vector<std::string> opened, revealed;
  // While set, opening or revealing a path returns this text and records nothing, so opened and
  // revealed hold successful calls only. open_url ignores it.
  std::optional<std::string> fail_with;
  std::expected<void, std::string> open_path(const std::string& p) override {
    if (fail_with) return std::unexpected(*fail_with);
    opened.push_back(p);
    return {};
  }
  std::expected<void, std::string> reveal_item(const std::string& p) override {
    if (fail_with) return std::unexpected(*fail_with);
    revealed.push_back(p);
    return {};
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
};

class ScriptedDialogs final : public shell::DialogPort {
 public:
  // By default the dialog succeeds without a path. A test replaces this function to return a path
  // or an error.
  std::function<std::expected<std::optional<std::string>, std::string>(const shell::SaveDialogRequest&)> on_save =
      [](const shell::SaveDialogRequest&) { return std::optional<std::string>(); };
  std::vector<shell::SaveDialogRequest> requests;
  std::expected<std::optional<std::string>, std::string> save_file(const shell::SaveDialogRequest& r) override {
    // Recorded before the script runs, so on_save can already see its own request in the list.
    requests.push_back(r);
    return on_save(r);
  }
  std::expected<std::vector<std::string>, std::string> open_files(const shell::OpenDialogRequest&) override {
    return std::vector<std::string>();
  }
};

class TestShell final : public shell::Shell {
 public:
  explicit TestShell(std::filesystem::path data) : data_(std::move(data)) {}
  std::filesystem::path app_data_dir() const override { return data_; }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return std::filesystem::path(MARLUNE_SOURCE_DIR "/resources");
  }
  void emit(std::string_view, const nlohmann::json&) override {}
  // Runs the task at once on the calling thread, so its effects are visible when this returns and
  // no event loop is needed. A caller must not hold a lock that the task also takes.
  void post_to_main(std::function<void()> task) override { task(); }
  std::shared_ptr<shell::Channel> channel(std::int64_t, std::string_view) override { return nullptr; }
  // Agrees with the "main" label that invoke() gives to its calls.
  bool has_window(std::string_view label) const override { return label == "main"; }
  std::expected<void, std::string> install_window_icons() override { return {}; }
  shell::DialogPort& dialogs() override { return dialogs_; }
  shell::OpenerPort& opener() override { return opener_; }

  // Public so that a test can script and inspect them directly; code under test reaches the same
  // objects through opener() and dialogs().
  ScriptedOpener opener_;
  ScriptedDialogs dialogs_;

 private:
  std::filesystem::path data_;
};

// Calls a command as the dispatcher would after converting the payload's members.
inline shell::Reply invoke(shell::Shell& sh, shell::CommandFn fn, const nlohmann::json& payload,
                           std::string name = "test_command") {
  shell::CommandCall call(sh, std::move(name), "main");
  // Members are handed over one by one under their own keys, so a key left out of the payload is
  // never set on the call. The payload has to be an object, as array elements have no key.
  for (auto it = payload.begin(); it != payload.end(); ++it) call.set_value(it.key(), it.value());
  return fn(call);
}

// The reply's value, failing the test on a rejection.
inline nlohmann::ordered_json ok(const shell::Reply& r) {
  // An ASSERT can't be used in a function that returns a value, so a rejection is recorded and the
  // test goes on with a null JSON value.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().dump());
  return r ? *r : nlohmann::ordered_json();
}
// The rejection text, failing the test on success.
inline std::string rejected(const shell::Reply& r) {
  EXPECT_FALSE(r.has_value()) << (r ? r->dump() : "");
  // A string error is returned bare, without JSON quotes, so tests can compare codes directly;
  // anything else is dumped as JSON text.
  return r ? std::string() : r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
}

}  // namespace mtest

// An in-process headless shell with the dispatcher and the four authorities, for driving the
// authority commands as the page would, from several window labels.
#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "authorities/manuscript_save_as_target_guard.h"
#include "authorities/manuscript_writable_admission.h"
#include "authorities/owner_authority_lease.h"
#include "authorities/planning_authority_transport.h"
#include "shell/headless/headless_shell.h"

namespace authority_test {

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;

  // The rejection's text, or "" when the call succeeded.
  std::string error_text() const { return !ok && value.is_string() ? value.get<std::string>() : std::string(); }
};

inline std::filesystem::path fresh_temp_dir(const std::string& tag) {
  static std::atomic<int> serial{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("marlune-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  std::filesystem::create_directories(dir);
  return dir;
}

class AuthorityHarness : public ::testing::Test {
 protected:
  AuthorityHarness()
      : dir_(fresh_temp_dir("authorities")),
        out_(std::tmpfile()),
        shell_(dir_ / "data", dir_ / "resources", out_),
        dispatcher_(shell_) {
    // The planning transport reads a clock the tests move by hand.
    auto& state = shell_.state();
    EXPECT_TRUE(state.put(authorities::new_owner_authority_lease_registry(process_id)).has_value());
    EXPECT_TRUE(state.put(std::make_shared<authorities::PlanningAuthorityTransportFoundation>(
                              process_id, [this] { return now_ms_.load(); }))
                    .has_value());
    EXPECT_TRUE(state.put(authorities::new_writable_admission_authority(process_id)).has_value());
    EXPECT_TRUE(state.put(authorities::new_save_as_target_guard_authority(process_id)).has_value());
  }
  ~AuthorityHarness() override {
    std::fclose(out_);
    std::filesystem::remove_all(dir_);
  }

  Answer call(const std::string& window, const std::string& cmd, nlohmann::json payload = nlohmann::json::object()) {
    Answer answer;
    app::InvokeMessage m;
    m.command = cmd;
    m.window = window;
    m.payload = std::move(payload);
    m.reply = [&answer](bool ok, nlohmann::ordered_json v) {
      answer.ok = ok;
      answer.value = std::move(v);
    };
    dispatcher_.handle(std::move(m));
    return answer;
  }

  // The proof of a successful grant ("" after a failure, which is reported).
  std::string proof_of(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.ok ? a.value["proof"].get<std::string>() : std::string();
  }
  // A command whose payload is a proof and perhaps more.
  Answer with_proof(const std::string& window, const std::string& cmd, const std::string& proof,
                    nlohmann::json extra = {}) {
    nlohmann::json payload = {{"proof", proof}};
    if (extra.is_object()) payload.update(extra);
    return call(window, cmd, payload);
  }

  // What the shell does when the window is closed.
  void destroy_window(const std::string& label) {
    shell_.handle_line(nlohmann::json{{"control", "window-destroyed"}, {"window", label}}.dump(), dispatcher_);
  }

  // Every line the shell wrote to the page so far (channel messages, events).
  std::vector<nlohmann::json> written_lines() {
    std::fflush(out_);
    std::rewind(out_);
    std::vector<nlohmann::json> lines;
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, out_)) lines.push_back(nlohmann::json::parse(buffer));
    std::fseek(out_, 0, SEEK_END);
    return lines;
  }

  static constexpr const char* process_id = "0b4cc7a2-5f1e-4d0c-9a47-3c1e2f6d8b90";
  std::filesystem::path dir_;
  std::FILE* out_;
  std::atomic<std::int64_t> now_ms_{1000};
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
};

}  // namespace authority_test

// The headless shell's dialog and opener ports: no desktop, so dialogs answer "cancelled" and
// the opener launches nothing.
#include "shell/headless/headless_shell.h"

namespace headless {
namespace {

class CancellingDialogs final : public shell::DialogPort {
 public:
  std::expected<std::optional<std::string>, std::string> save_file(const shell::SaveDialogRequest&) override {
    return std::optional<std::string>();
  }
  std::expected<std::vector<std::string>, std::string> open_files(const shell::OpenDialogRequest&) override {
    return std::vector<std::string>();
  }
};

class InertOpener final : public shell::OpenerPort {
 public:
  std::expected<void, std::string> open_path(const std::string&) override { return {}; }
  std::expected<void, std::string> reveal_item(const std::string&) override { return {}; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
};

}  // namespace

shell::DialogPort& HeadlessShell::dialogs() {
  static CancellingDialogs dialogs;
  return dialogs;
}

shell::OpenerPort& HeadlessShell::opener() {
  static InertOpener opener;
  return opener;
}

}  // namespace headless

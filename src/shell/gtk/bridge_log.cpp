#include "shell/gtk/bridge_log.h"

#include <chrono>
#include <cstdlib>
#include <string>

namespace gtk_shell {
namespace {

// Seeding and large lists send megabytes; the head of a message says what it was.
constexpr std::size_t kept_bytes = 600;

std::string clipped(std::string_view text) {
  if (text.size() <= kept_bytes) return std::string(text);
  return std::string(text.substr(0, kept_bytes)) + "… (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::unique_ptr<BridgeLog> BridgeLog::open_if_asked(bool automation) {
  const char* path = std::getenv("MARLUNE_BRIDGE_LOG");
  if (!automation || !path || !*path) return nullptr;
  std::FILE* file = std::fopen(path, "a");
  if (!file) {
    std::fprintf(stderr, "bridge log: cannot open %s\n", path);
    return nullptr;
  }
  return std::unique_ptr<BridgeLog>(new BridgeLog(file));
}

BridgeLog::BridgeLog(std::FILE* file) : file_(file) {}

BridgeLog::~BridgeLog() { std::fclose(file_); }

void BridgeLog::line(std::string_view kind, std::string_view text) {
  // Wall-clock milliseconds, so lines can be set beside the driver's own times.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string clip = clipped(text);
  for (char& c : clip)
    if (c == '\n') c = ' ';
  std::fprintf(file_, "%lld %.*s %s\n", static_cast<long long>(ms), static_cast<int>(kind.size()), kind.data(), clip.c_str());
  // Flushed per line: the run that reads it may kill the application at any moment.
  std::fflush(file_);
}

std::uint64_t BridgeLog::message(std::string_view window, std::string_view text) {
  std::uint64_t n = next_++;
  line("> " + std::to_string(n), std::string(window) + " " + std::string(text));
  return n;
}

void BridgeLog::answer(std::uint64_t message, std::string_view text) { line("< " + std::to_string(message), text); }

void BridgeLog::unanswered(std::uint64_t message) { line("< " + std::to_string(message), "(no answer: undefined)"); }

void BridgeLog::event(std::string_view script) { line("!", script); }

void BridgeLog::page_committed(std::string_view window, std::uint64_t generation) {
  line("=", std::string(window) + " new document, generation " + std::to_string(generation));
}

}  // namespace gtk_shell

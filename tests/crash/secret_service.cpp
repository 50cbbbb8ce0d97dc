/*
 * Forks a bus daemon, reads the address it prints through a pipe, and exports that address before
 * forking the keyring daemon, which finds the bus through it. The keyring gets its password
 * through a second pipe, and start then polls until the default collection answers. Both process
 * ids live in the returned object, whose destruction stops the two daemons.
 */
#include "secret_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace crash {
namespace {

bool have(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0; }

// A pid that was never set or came from a failed fork is -1, and kill(-1) would signal every
// process the user may signal. Waiting after the signal leaves no zombie.
void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<PrivateSecretService> PrivateSecretService::start(const std::filesystem::path& dir) {
  if (!have("dbus-daemon") || !have("gnome-keyring-daemon") || !have("gdbus")) return nullptr;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  std::unique_ptr<PrivateSecretService> service(new PrivateSecretService());

  int address[2];
  if (::pipe(address) != 0) return nullptr;
  service->bus_ = ::fork();
  if (service->bus_ == 0) {
    ::dup2(address[1], 1);
    ::close(address[0]);
    if (FILE* null = std::fopen("/dev/null", "w")) ::dup2(fileno(null), 2);
    // With --nofork the daemon keeps the forked pid, so end() signals and reaps the right process.
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(address[1]);
  std::string line;
  char c;
  while (::read(address[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(address[0]);
  // If exec fails, the child exits, the pipe reaches end of file and the line stays empty.
  if (line.empty()) return nullptr;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);

  // A non-empty password makes the daemon create the login keyring as the default collection.
  int password[2];
  if (::pipe(password) != 0) return nullptr;
  service->keyring_ = ::fork();
  if (service->keyring_ == 0) {
    ::dup2(password[0], 0);
    ::close(password[1]);
    if (FILE* null = std::fopen("/dev/null", "w")) ::dup2(fileno(null), 1), ::dup2(fileno(null), 2);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(password[0]);
  (void)!::write(password[1], "marlune-test", 12);
  ::close(password[1]);
  // Asking the service before the daemon owns its name would make the bus start another keyring
  // daemon on the driver's own home, so the name's owner is awaited first.
  const char* ready =
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && "
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q login";
  // 300 tries with 100 ms pauses give about 30 seconds, plus the time the commands take.
  for (int i = 0; i < 300; ++i) {
    if (std::system(ready) == 0) return service;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Dropping the service here runs its destructor, so both daemons are stopped.
  return nullptr;
}

PrivateSecretService::~PrivateSecretService() {
  // The keyring is a client of the bus, so it goes first.
  end(keyring_);
  end(bus_);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace crash

// A private D-Bus session with an unlocked keyring daemon, so the processes the driver starts can
// keep a provider selection and a test key the way a desktop session does. Its address is put in
// the driver's own environment, which every later child inherits.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace crash {

class PrivateSecretService {
 public:
  // Null when dbus-daemon, gnome-keyring-daemon or gdbus is missing or the service never answers.
  static std::unique_ptr<PrivateSecretService> start(const std::filesystem::path& dir);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

 private:
  PrivateSecretService() = default;
  pid_t bus_ = -1, keyring_ = -1;
};

}  // namespace crash

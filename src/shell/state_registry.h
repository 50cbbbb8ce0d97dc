// Typed shared-state registry: each type is registered once and looked up by type.
#pragma once
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace shell {

// Thread-safe. Objects live as long as the registry (the application). Each registered object
// does its own locking.
class StateRegistry {
 public:
  // Fails (naming the type) when an object of type T is already registered.
  template <class T>
  std::expected<void, std::string> put(std::shared_ptr<T> object) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = objects_.try_emplace(std::type_index(typeid(T)), std::move(object));
    if (!inserted) return std::unexpected(std::string("state for type '") + typeid(T).name() + "' is already managed");
    return {};
  }

  // Null when no object of type T is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool contains() const {
    return get<T>() != nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace shell

/*
 * Stores, reads and clears one secret in the desktop's Secret Service through libsecret's blocking
 * calls. Every call uses the same schema and the slot's target as the only attribute, so the three
 * operations address the same entry. Copies of the value that pass through libsecret are
 * overwritten before they are freed: a write hands over a block with its own destroy function, and
 * a read wipes the returned value by hand.
 */
#include "platform/linux/credential_slot.h"

#include <libsecret/secret.h>
#include <string.h>

namespace platform {
namespace {

// One schema for every entry: the attribute "target" names it.
const SecretSchema* credential_schema() {
  // Lookups match the schema name as well as the attribute, so renaming it would make entries that
  // are already stored unfindable. The null name ends the attribute list.
  static const SecretSchema schema = {
      "local.vorlix.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A copy of the value for libsecret, with its length stored in front so the destroy function can
// wipe it whenever libsecret lets go of it.
gchar* new_wiped_on_free_copy(std::string_view value) {
  // Layout: length, value, terminating zero. With an 8-byte size_t a 5-byte value takes 14 bytes,
  // and the returned pointer is at offset 8. g_malloc ends the process when memory runs out, so
  // there is no null to handle.
  auto* block = static_cast<char*>(g_malloc(sizeof(std::size_t) + value.size() + 1));
  std::size_t size = value.size();
  memcpy(block, &size, sizeof size);
  if (size) memcpy(block + sizeof size, value.data(), size);
  block[sizeof size + size] = '\0';
  return block + sizeof size;
}

// Gets the pointer that new_wiped_on_free_copy returned and steps back over the length to the real
// start of the block, the only address g_free accepts.
void wipe_and_free_copy(gpointer bytes) {
  char* block = static_cast<char*>(bytes) - sizeof(std::size_t);
  std::size_t size;
  memcpy(&size, block, sizeof size);
  // explicit_bzero, because a plain memset just before a free may be optimised away.
  explicit_bzero(block, sizeof size + size + 1);
  g_free(block);
}

class SecretServiceCredentialSlot final : public ProviderCredentialSlot {
 public:
  explicit SecretServiceCredentialSlot(std::string target) : target_(std::move(target)) {}

  CredentialRead read() override {
    GError* error = nullptr;
    // The attribute list is variadic, name then value, and must end with a null pointer.
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "target",
                                                            target_.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      if (value) secret_value_unref(value);
      return CredentialUnavailable{};
    }
    // Null without an error means that no entry matched; a failure of the store was handled above.
    if (!value) return CredentialAbsent{};
    gsize length = 0;
    const gchar* stored = secret_value_get(value, &length);
    // The value has to be copied out before the wipe below clears the bytes it comes from.
    CredentialPresent present{credential_value_as_read(std::string_view(stored ? stored : "", stored ? length : 0))};
    // The value is ours alone (one reference): wipe libsecret's copy too before it is freed.
    if (stored && length > 0) explicit_bzero(const_cast<gchar*>(stored), length);
    secret_value_unref(value);
    return present;
  }

  bool write(std::string_view value) override {
    // The secret owns the copy from here on and calls wipe_and_free_copy when its last reference
    // is dropped.
    SecretValue* secret = secret_value_new_full(new_wiped_on_free_copy(value), static_cast<gssize>(value.size()),
                                                "text/plain", wipe_and_free_copy);
    GError* error = nullptr;
    // The target serves both as the visible label and as the attribute that lookups match.
    gboolean ok = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, target_.c_str(),
                                                    secret, nullptr, &error, "target", target_.c_str(), nullptr);
    // Dropped before the error check, so the failure path releases the copy too.
    secret_value_unref(secret);
    if (error) {
      g_error_free(error);
      return false;
    }
    return ok;
  }

  bool remove() override {
    GError* error = nullptr;
    secret_password_clear_sync(credential_schema(), nullptr, &error, "target", target_.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return false;
    }
    return true;  // FALSE without an error: nothing was stored
  }

 private:
  std::string target_;
};

}  // namespace

core::SecretBuffer credential_value_as_read(std::string_view stored) {
  // The limit itself still passes: 2560 bytes are copied, 2561 are replaced.
  if (stored.size() > credential_blob_limit) return core::SecretBuffer(oversized_credential_bytes);
  return core::SecretBuffer::copy_of(stored);
}

std::shared_ptr<ProviderCredentialSlot> make_secret_service_slot(std::string target) {
  return std::make_shared<SecretServiceCredentialSlot>(std::move(target));
}

}  // namespace platform

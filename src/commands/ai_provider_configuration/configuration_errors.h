// The provider configuration's failures, one builder per row of its error table, so each text
// is written once.
#pragma once
#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "shell/command_frame.h"

namespace ai::configuration_error {

// Failures count as not retryable unless a builder passes true, as the two unreadable stores and
// the changed configuration do.
inline SafeAIError make(const char* code, const char* message, bool retryable = false) {
  return SafeAIError{code, message, retryable, std::nullopt};
}

inline SafeAIError not_canonical_selection() {
  return make("invalid_provider_configuration",
              "The active AI provider/model selection is not a canonical curated preset.");
}
// Returned before the store is touched, so the old key and the revision stay as they were.
inline SafeAIError key_shape_rejected() {
  return make("invalid_provider_configuration",
              "The API key must be nonblank, contain no control characters, and be at most 2048 bytes.");
}
// Answers a request for credentials when the stored entry is malformed; a status reports the same
// entry as invalid_shape instead of failing.
inline SafeAIError stored_key_shape() {
  return make("invalid_provider_configuration", "The application API key has an invalid local shape.");
}
// Covers both a malformed value and a variable that could not be read.
inline SafeAIError environment_key_shape() {
  return make("invalid_provider_configuration", "The environment API key has an invalid local shape.");
}
// The write itself was refused, so the revision has not moved.
inline SafeAIError key_write_failed() {
  return make("settings_persistence_failed", "The API key could not be saved to the operating system credential store.");
}
// The write went through and the revision was raised, but the status read afterwards did not show
// a valid stored key.
inline SafeAIError key_write_unverified() {
  return make("settings_persistence_failed", "The API key write could not be verified by authoritative secure readback.");
}
inline SafeAIError key_clear_failed() {
  return make("settings_persistence_failed", "The application API key override could not be cleared.");
}
// The removal was reported as done, yet the entry does not read back as absent.
inline SafeAIError key_clear_unverified() {
  return make("settings_persistence_failed", "The API key clear could not be verified by authoritative secure readback.");
}
// Shared by saving and clearing the selection, for a failed read of the old value, a failed change
// and a failed readback alike.
inline SafeAIError selection_not_saved() {
  return make("settings_persistence_failed",
              "The active AI provider/model selection could not be saved and read back safely.");
}
inline SafeAIError selection_store_unavailable() {
  return make("secure_store_unavailable",
              "The active AI provider selection could not be read from the operating system store.", true);
}
// An unreadable store is not the same as an empty one: the environment key is used only when the
// entry is known to be absent.
inline SafeAIError key_store_unavailable() {
  return make("secure_store_unavailable",
              "The operating system credential store is unavailable. No environment fallback was attempted.", true);
}
// For deepseek this means that both the store and the environment variable are empty.
inline SafeAIError missing_api_key() {
  return make("missing_api_key", "No API key is configured for the selected AI provider. Open Settings to add one.");
}
// Retryable because nothing was sent yet and a new invocation can carry the current revision.
inline SafeAIError configuration_changed() {
  return make("configuration_changed", "AI provider configuration changed before network start. Retry the invocation.",
              true);
}

// A command ran in a process whose start-up did not register the shared objects.
inline SafeAIError service_not_registered() {
  return make("unknown_error", shell::not_managed_text("providerConfiguration").c_str());
}

}  // namespace ai::configuration_error

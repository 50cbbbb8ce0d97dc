/*
 * Turns raw values from credential slots and the process environment into checked results, and
 * produces the stored text of the active selection. An API key becomes a ValidatedProviderSecret
 * in validate_api_key_shape; the environment reader only sorts its value into absent, unreadable
 * or present. A stored selection passes from read_active_preset to parse_persisted_active_tuple,
 * where read_stored_tuple checks the form and find_curated_preset checks the pair. Nothing is
 * cached between calls and no lock is taken here.
 */
#include "commands/ai_provider_configuration/provider_credentials.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "commands/ai_provider_configuration/configuration_errors.h"
#include "core/json_pull.h"
#include "core/text.h"

namespace ai {
namespace {

// C0 controls, DEL and C1 controls (U+0080–U+009F, encoded C2 80–C2 9F) in valid UTF-8.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // C2 leads U+0080 to U+00BF, so the second byte decides: C2 85 is refused, C2 A0 passes.
    // Testing for 80 to 9F alone would also refuse letters such as C3 80.
    if (b == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

class ProcessEnvironmentSource final : public ApiKeyEnvironmentSource {
 public:
  EnvironmentRead read() override { return read_environment_api_key(std::getenv("DEEPSEEK_API_KEY")); }
};

struct StoredTuple {
  std::uint64_t version = 0;
  std::string provider, model;
};

std::expected<StoredTuple, std::string> read_stored_tuple(std::string_view text) {
  core::JsonPull in(text);
  StoredTuple tuple;
  auto read_field = [&](std::size_t i) -> std::expected<void, std::string> {
    if (i == 0) {
      auto n = in.number();
      if (!n) return std::unexpected(in.invalid_type("u8"));
      // 255 bounds the range only; a version of 2 is read here and turned down later by
      // parse_persisted_active_tuple.
      auto v = core::json_unsigned(*n, 255, "u8");
      if (!v) return std::unexpected(v.error());
      tuple.version = *v;
      return {};
    }
    auto s = in.string();
    if (!s) return std::unexpected(in.invalid_type("a string"));
    (i == 1 ? tuple.provider : tuple.model) = std::move(*s);
    return {};
  };
  static constexpr std::string_view keys[] = {"version", "provider", "model"};
  if (in.peek() == core::JsonPull::Kind::array) {
    if (auto r = in.begin_array(); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < 3; ++i) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected("invalid length " + std::to_string(i) + ", expected 3 elements");
      if (auto r = read_field(i); !r) return std::unexpected(r.error());
    }
    // A fourth element is refused, just as an unknown key is in the object form.
    auto more = in.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(std::string("invalid length, expected 3 elements"));
  } else {
    if (auto r = in.begin_object(); !r) return std::unexpected(in.invalid_type("struct PersistedActiveTuple"));
    bool seen[3] = {false, false, false};
    while (true) {
      auto key = in.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // Stays at 3 when no name matches; read_field must only get 0 to 2.
      std::size_t i = 0;
      while (i < 3 && keys[i] != **key) ++i;
      if (i == 3) return std::unexpected("unknown field `" + **key + "`");
      // Tested before the value is read, so a repeated key can't overwrite the first one.
      if (seen[i]) return std::unexpected("duplicate field `" + **key + "`");
      seen[i] = true;
      if (auto r = read_field(i); !r) return std::unexpected(r.error());
    }
    for (std::size_t i = 0; i < 3; ++i)
      if (!seen[i]) return std::unexpected("missing field `" + std::string(keys[i]) + "`");
  }
  if (auto r = in.finish(); !r) return std::unexpected(r.error());
  return tuple;
}

}  // namespace

std::optional<ValidatedProviderSecret> validate_api_key_shape(core::SecretBuffer raw) {
  // `raw` is wiped when it leaves this scope, whatever the outcome.
  if (!core::is_valid_utf8(raw.view())) return std::nullopt;
  std::string_view trimmed = core::trim_white_space_view(raw.view());
  // The limit counts trimmed bytes: 2048 key bytes and a final newline pass, 2049 key bytes don't.
  if (trimmed.empty() || trimmed.size() > api_key_max_bytes) return std::nullopt;
  // Has to follow the trim, because a pasted trailing newline is itself a control character; one
  // inside the key still fails.
  if (has_control_character(trimmed)) return std::nullopt;
  // `trimmed` points into `raw`, which ends with this call, so the secret needs its own copy.
  return ValidatedProviderSecret(core::SecretBuffer::copy_of(trimmed));
}

// The returned view borrows the secret's bytes and must not outlive it.
std::expected<std::string_view, std::string> secret_as_str(const ValidatedProviderSecret& secret) {
  if (!core::is_valid_utf8(secret.bytes())) return std::unexpected(std::string("validated provider secret"));
  return secret.bytes();
}

// Length and control characters are not looked at, so a value from here still has to go through
// validate_api_key_shape.
EnvironmentRead read_environment_api_key(const char* raw) {
  if (!raw) return EnvironmentAbsent{};
  std::string_view value(raw);
  if (!core::is_valid_utf8(value)) return EnvironmentUnreadable{};
  if (core::trim_white_space_view(value).empty()) return EnvironmentAbsent{};
  return EnvironmentValue{core::SecretBuffer::copy_of(value)};
}

std::shared_ptr<ApiKeyEnvironmentSource> make_deepseek_environment_source() {
  return std::make_shared<ProcessEnvironmentSource>();
}

// Unavailable matches neither branch: the earlier content is unknown, and a write or delete could
// destroy an entry that exists.
void restore_credential_slot(ProviderCredentialSlot& slot, const CredentialRead& previous) {
  if (const auto* present = std::get_if<CredentialPresent>(&previous)) {
    slot.write(present->bytes.view());
  } else if (std::holds_alternative<CredentialAbsent>(previous)) {
    slot.remove();
  }
}

std::string persisted_active_tuple_text(const ProviderPreset& preset) {
  nlohmann::ordered_json tuple;
  tuple["version"] = 1;
  tuple["provider"] = preset.provider;
  tuple["model"] = preset.model;
  return tuple.dump();
}

// The reader's error text is dropped. A well-formed pair whose row is not selectable, such as
// tencent_tokenhub with hy3, gives nullopt too.
std::optional<ProviderPreset> parse_persisted_active_tuple(std::string_view stored) {
  auto tuple = read_stored_tuple(stored);
  if (!tuple || tuple->version != 1) return std::nullopt;
  return find_curated_preset(tuple->provider, tuple->model);
}

// Only an absent entry falls back to row 0. A rejected text is an error, so a damaged selection is
// never silently replaced by the default.
std::expected<ActivePreset, SafeAIError> read_active_preset(ProviderCredentialSlot& slot) {
  CredentialRead read = slot.read();
  if (std::holds_alternative<CredentialUnavailable>(read)) {
    return std::unexpected(configuration_error::selection_store_unavailable());
  }
  if (std::holds_alternative<CredentialAbsent>(read)) return ActivePreset{CURATED_PRESETS[0], false};
  // The raw bytes are wiped when `read` goes out of scope.
  auto preset = parse_persisted_active_tuple(std::get<CredentialPresent>(read).bytes.view());
  if (!preset) return std::unexpected(configuration_error::not_canonical_selection());
  return ActivePreset{*preset, true};
}

}  // namespace ai

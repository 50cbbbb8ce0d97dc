// Turns a failed provider call into its SafeAIError text: a transfer that got no usable response,
// or a response whose status is outside 200 to 299.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ai {

enum class TransportFailure {
  timeout,  // the connect or total limit, or an I/O time-out
  other,    // refused, reset, name not resolved, TLS, malformed endpoint, interrupted body…
};

// "timeout" or "network_error" (with the display name); both retryable, no status.
std::string classify_transport_error(std::string_view display_name, TransportFailure failure);

// The status as received plus, except for 429, a detail made of the error body's "error.code" and
// "error.param" when they are short, plain identifiers. `body` is at most the first 16,384 bytes.
std::string classify_provider_http_error(std::string_view display_name, long status, std::string_view body);

// One value of the provider's error object as a detail part, or nothing.
std::optional<std::string> sanitize_provider_error_detail(const nlohmann::json* value);

}  // namespace ai

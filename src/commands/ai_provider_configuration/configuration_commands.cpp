#include "commands/ai_provider_configuration/commands.h"
#include "commands/ai_provider_configuration/configuration_errors.h"
#include "commands/ai_provider_configuration/provider_configuration_service.h"

namespace ai {
namespace {

// The registry always holds the service from start-up; its absence is a broken start.
std::shared_ptr<ProviderConfigurationService> service_of(shell::CommandCall& call) {
  return call.state<ProviderConfigurationService>();
}

shell::Reply missing_service() {
  return std::unexpected(nlohmann::ordered_json(configuration_error::service_not_registered().json()));
}

shell::Reply reply(const std::expected<ProviderConfigurationStatus, SafeAIError>& result) {
  if (!result) return std::unexpected(nlohmann::ordered_json(result.error().json()));
  return result->json();
}

}  // namespace

shell::Reply get_ai_provider_configuration_status(shell::CommandCall& call) {
  auto service = service_of(call);
  if (!service) return missing_service();
  auto provider = call.opt_text("provider");
  return reply(service->status(provider ? std::optional<std::string_view>(*provider) : std::nullopt));
}

shell::Reply set_ai_provider_api_key(shell::CommandCall& call) {
  // The converted argument is the command's own copy: take its bytes and wipe it in place, so the
  // key lives on only in buffers that wipe themselves.
  auto& argument = const_cast<nlohmann::json&>(call.value("apiKey"));
  core::SecretBuffer key;
  if (argument.is_string()) key = core::SecretBuffer::take(argument.get_ref<std::string&>());
  auto service = service_of(call);
  if (!service) return missing_service();
  return reply(service->set_api_key(call.text("provider"), std::move(key)));
}

shell::Reply clear_ai_provider_api_key(shell::CommandCall& call) {
  auto service = service_of(call);
  if (!service) return missing_service();
  return reply(service->clear_api_key(call.text("provider")));
}

shell::Reply save_ai_provider_active_tuple(shell::CommandCall& call) {
  auto service = service_of(call);
  if (!service) return missing_service();
  return reply(service->save_active_tuple(call.text("provider"), call.text("model")));
}

shell::Reply clear_ai_provider_active_tuple(shell::CommandCall& call) {
  auto service = service_of(call);
  if (!service) return missing_service();
  return reply(service->clear_active_tuple());
}

}  // namespace ai

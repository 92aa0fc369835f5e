/*
 * Backs plug-ins whose credential comes from a configuration the user submits rather than from an
 * OAuth2 flow. The operations that act on records first turn the request headers into a client and
 * user id, then call the shared integration store with those ids and the plug-in's name. Reading
 * the configuration is left to the derived class, while the rules given at construction supply the
 * names, error texts and permissions that vary. A store's not-found answer leaves here as an error
 * that names the integration.
 */
#include "vaxo_server_plugins/custom_configuration/plugin.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "vaxo_core/auth.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_server_plugins/common/exception.h"

namespace vaxo_server_plugins::custom_configuration {

using vaxo_core::Json;

namespace {

// Returns the id unchanged or throws. Its only caller runs it inside a try block, so a malformed
// id reaches the outside as a ValueError with the plug-in's own prefix.
std::string as_uuid(const std::string& id) {
  if (vaxo_core::is_uuid(id)) return id;
  throw std::invalid_argument("badly formed hexadecimal UUID string");
}

}  // namespace

vaxo_core::ThirdPartyIntegrationAuth integration_of_request(
    const common::helper::HeaderHelper& header_helper, vaxo_core::ThirdPartyIntegrationService& store,
    const std::string& name, const common::ExposedDefaultHeaders& headers,
    const std::optional<std::string>& missing_default_account) {
  // Checked before the helper is called, so a master key is refused without resolving a client or
  // user.
  if (vaxo_core::is_master_key(headers.x_api_key))
    throw common::IntegrationDoesNotExistException(name, "Master key not supported");
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  // The optional header value goes to the store as it is: with a value the store looks for that
  // record, without one for the default.
  auto integration = store.get_specific_or_default_integration(client.id, user_id, name, headers.x_vaxo_integration);
  if (integration) return std::move(*integration);
  // The most specific account wins in the error. A header of "alice" with no record names "alice";
  // with no header, the configured default account is named if there is one, and otherwise only
  // the plug-in.
  if (headers.x_vaxo_integration) throw common::IntegrationDoesNotExistException(name, *headers.x_vaxo_integration);
  if (missing_default_account) throw common::IntegrationDoesNotExistException(name, *missing_default_account);
  throw common::IntegrationDoesNotExistException(name);
}

CustomConfigurationPlugin::CustomConfigurationPlugin(const vaxo_core::HostServices& services,
                                                     CustomConfigurationRules rules)
    : config(services.config),
      client_aware_service(services.client_aware_service),
      token_service(services.verify_token_service),
      third_party_integration_service(services.third_party_integration_service),
      header_helper(services.client_aware_service, services.verify_token_service),
      rules_(std::move(rules)) {}

std::string CustomConfigurationPlugin::initialize_authorization(const std::string&,
                                                                const common::ExposedDefaultHeaders&) {
  throw vaxo_core::NotImplementedError(rules_.oauth2_refusal);
}

std::optional<std::string> CustomConfigurationPlugin::success_authorize_callback(const Json&) {
  throw vaxo_core::NotImplementedError(rules_.callback_refusal);
}

Json CustomConfigurationPlugin::initialize_custom_configuration(const Json& configuration,
                                                                const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  // Read outside the try block so that a validation error reaches the caller with its own type
  // instead of being wrapped as a storing failure. It also comes after the caller is identified,
  // so header errors take precedence.
  const StoredConfiguration stored = _read_configuration(configuration);
  try {
    vaxo_core::ThirdPartyIntegrationAuth integration;
    integration.client_id = as_uuid(client.id);
    integration.user_id = as_uuid(user_id);
    integration.connector = rules_.name;
    integration.user_identifier = stored.user_identifier;
    integration.auth_string = stored.auth_string;
    const auto created = third_party_integration_service->create_integration(integration);
    // Thrown inside the try block on purpose: the general handler below turns it into the same
    // ValueError as other storing failures.
    if (created.id.empty()) throw std::runtime_error("the store gave the record no id");
    Json out = Json::object();
    // Both values are taken from the record the store returned, not from the submitted
    // configuration, and the credential is not part of the answer.
    out["integration_id"] = created.id;
    out["user_identifier"] = created.user_identifier;
    return out;
  } catch (const vaxo_core::InfrastructureError&) {
    // This handler must stay ahead of the general one, since handlers are tried in order and the
    // general one would turn a store outage into a ValueError.
    throw;  // the store failed: no fault of the configuration's
  } catch (const std::exception& e) {
    // The reason is appended directly to the prefix, so any separator must be part of
    // store_failure. Nesting keeps the original exception reachable for the caller.
    std::throw_with_nested(vaxo_core::ValueError(rules_.store_failure + e.what()));
  }
}

// Asks by client, user and plug-in name only, so a record under any user identifier can satisfy
// it.
bool CustomConfigurationPlugin::user_has_integration(const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  return third_party_integration_service->has_integration(client.id, user_id, rules_.name);
}

void CustomConfigurationPlugin::select_integration(const std::string& user_identifier,
                                                   const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  try {
    // Only the not-found case is translated, with the store's exception nested inside; other
    // errors of the store pass through unchanged.
    third_party_integration_service->set_selected_integration(client.id, user_id, rules_.name, user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(rules_.name, user_identifier));
  }
}

Json CustomConfigurationPlugin::get_integration(const std::string& user_identifier,
                                                const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  // Tested before the lookup, so a refused client gets the same error whether or not the record
  // exists.
  if (rules_.reading_needs_can_get_integrations && !client.can_get_integrations)
    throw vaxo_core::UnauthorizedException("Client is not authorized to get integrations");
  const auto record = third_party_integration_service->get_integration(client.id, user_id, rules_.name, user_identifier);
  if (!record) throw common::IntegrationDoesNotExistException(rules_.name, user_identifier);
  Json out = vaxo_core::to_json(*record);
  // Removes the credential from the JSON answer only; the stored record is not touched. Erasing a
  // key that is absent does nothing.
  if (!rules_.reading_shows_credential) out.erase("auth_string");
  return out;
}

void CustomConfigurationPlugin::remove_integration(const std::string& user_identifier,
                                                   const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  try {
    // Relies on the store to report a missing record by throwing, so removing the same integration
    // twice can surface as the does-not-exist error.
    third_party_integration_service->delete_integration(client.id, user_id, rules_.name, user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(rules_.name, user_identifier));
  }
}

}  // namespace vaxo_server_plugins::custom_configuration

/*
 * Lets a user save, select, read and remove SQL database connections as integrations of this
 * plug-in. Saving finds the client and user from the headers, parses the configuration, refuses a
 * duplicate, tries a connection and then stores the URL under a hash of the configuration. That
 * hash is the user_identifier by which the other operations name the record. Errors about the
 * configuration become invalid_argument with the cause nested, while store failures and stopped
 * work pass through unchanged. A plug-in has to be constructed and then set up before its routes
 * exist, which make_sql_plugin does in that order.
 */
#include "vaxo_core/setting_values.h"
#include "vaxo_server_plugins/sql/plugin.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "vaxo_core/crypto.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/integration.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/common/auth/custom.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/sql/service/engine.h"
#include "vaxo_server_plugins/sql/service/url.h"

namespace vaxo_server_plugins::sql {
namespace {

using service::SqlUrlService;

// Returns the id unchanged or throws; it does not normalise the spelling.
std::string as_uuid(const std::string& id) {
  if (vaxo_core::is_uuid(id)) return id;
  throw std::invalid_argument("badly formed hexadecimal UUID string");
}

// The stored URL with its password replaced by "***": the record is shown to callers, the
// password is not.
std::string masked_url(const std::string& url) {
  try {
    const UrlParts parts = read_url(url);
    // With no password there is nothing to mask, and the URL is shown as stored.
    if (!parts.password || parts.password->empty()) return url;
    const std::string marker = ":" + *parts.password + "@";
    const auto at = url.find(marker);
    // If the marker is not found, the whole URL is withheld.
    if (at == std::string::npos) return "***";
    return url.substr(0, at) + ":***@" + url.substr(at + marker.size());
  } catch (const std::exception&) {
    return "***";
  }
}

}  // namespace

SqlApiPlugin::SqlApiPlugin(const vaxo_core::HostServices& services, std::shared_ptr<handler::Router> router_)
    : ThirdPartyIntegrationPlugin(std::move(router_)),
      config(services.config),
      cache(services.cache),
      client_aware_service(services.client_aware_service),
      third_party_integration_service(services.third_party_integration_service),
      token_service(services.verify_token_service) {
  // Made in the body because it takes the services that the initializer list has just stored in
  // the members.
  integration_helper = std::make_shared<common::helper::IntegrationHelper>(
      name(), cache, third_party_integration_service, token_service, client_aware_service);
  header_helper = std::make_shared<common::helper::HeaderHelper>(client_aware_service, token_service);
}

void SqlApiPlugin::setup() {
  ThirdPartyIntegrationPlugin::setup();
  // The routes are made after the base class's setup and live on the router that it holds.
  routes = std::make_shared<SqlApiRouter>(router, client_aware_service, third_party_integration_service, token_service);
}

common::auth::PluginAuthenticationSchemeResponse SqlApiPlugin::available_auth_schemes() const {
  common::auth::PluginAuthenticationSchemeResponse response;
  // The custom scheme is the one offered, which is why the two OAuth2 methods below just throw.
  response.supported_auth_types.emplace_back(common::auth::CustomAuthenticationScheme::of<SqlConfig>());
  return response;
}

std::string SqlApiPlugin::initialize_authorization(const std::string&, const handler::ExposedDefaultHeaders&) {
  throw vaxo_core::NotImplementedError("OAuth2 authorization not supported by this plugin. Provide a custom configuration instead.");
}

std::optional<std::string> SqlApiPlugin::success_authorize_callback(const Json&) {
  throw vaxo_core::NotImplementedError("OAuth2 authorization not supported by this plugin. Use success_custom_configuration instead.");
}

Json SqlApiPlugin::initialize_custom_configuration(const Json& configuration,
                                                   const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  // Parsed outside the try below, so a ValidationError reaches the caller as it is, without the
  // "Failed to save" text.
  const SqlConfig record = SqlConfig::from_configuration(configuration);
  // Comes before the connection test, so a configuration that is already saved is refused without
  // contacting the database.
  _check_if_configuration_exists(client.id, user_id, record);
  _validate_configuration(record, {client.id, user_id});
  // Must be built by the same function as in _check_if_configuration_exists; with another
  // identifier the check would not find saved duplicates.
  const std::string hash = SqlUrlService::build_configuration_hash(record);

  try {
    vaxo_core::ThirdPartyIntegrationAuth integration;
    // A malformed id throws inside the try and is reported as "Failed to save SQL configuration:
    // badly formed hexadecimal UUID string".
    integration.client_id = as_uuid(client.id);
    integration.user_id = as_uuid(user_id);
    integration.connector = name();
    integration.user_identifier = hash;
    integration.auth_string = SqlUrlService::build_url_from_config(record);
    const vaxo_core::ThirdPartyIntegrationAuth stored = third_party_integration_service->create_integration(integration);
    // Just the id and the identifier are returned; the stored URL, which can hold the password, is
    // left out.
    Json out = Json::object();
    out["configuration_id"] = stored.id;
    out["configuration_name"] = stored.user_identifier;
    return out;
  } catch (const vaxo_core::UserAlreadyExistsException&) {
    // Another save of the same identifier won between the check above and this one: the same
    // conflict as when it was found first.
    throw common::IntegrationExistsException(name(), hash);
  } catch (const vaxo_core::InfrastructureError&) {
    throw;  // the store failed: no fault of the configuration's
  } catch (const std::exception& e) {
    std::throw_with_nested(std::invalid_argument(std::string("Failed to save SQL configuration: ") + e.what()));
  }
}

void SqlApiPlugin::_check_if_configuration_exists(const std::string& client_id, const std::string& user_id,
                                                  const SqlConfig& configuration) const {
  const std::string hash = SqlUrlService::build_configuration_hash(configuration);
  // The search covers this client, user and connector, so the same database saved by another user
  // is no conflict.
  if (third_party_integration_service->get_integration(client_id, user_id, name(), hash))
    throw common::IntegrationExistsException(name(), hash);
}

void SqlApiPlugin::_validate_configuration(const SqlConfig& configuration, const service::DatabaseOwner& owner) {
  try {
    // Built inside the try, so a configuration from which no URL can be made is reported as
    // invalid too.
    const std::string url = SqlUrlService::build_url_from_config(configuration);
    // Opened and closed at once; nothing runs on it.
    service::check_connection(url, &owner);
  } catch (const vaxo_core::WorkStopped&) {
    throw;  // the server stopped the request's work: no fault of the configuration's
  } catch (const service::OperationalError& e) {
    std::throw_with_nested(std::invalid_argument(
        std::string("Database connection failed. This could be due to invalid credentials, incorrect database name, "
                    "network issues, or server not whitelisting this IP address. Error: ") +
        e.what()));
  } catch (const service::InterfaceError& e) {
    std::throw_with_nested(std::invalid_argument(
        std::string("Database interface error. This indicates a server-side configuration issue or unsupported "
                    "database type. Please contact administrators to verify if your database type is supported. "
                    "Error: ") +
        e.what()));
  } catch (const std::exception& e) {
    // Comes last because it catches every remaining standard exception; placed earlier, it would
    // take the database errors that have their own explanations above.
    std::throw_with_nested(std::invalid_argument(std::string("Invalid database configuration: ") + e.what()));
  }
}

void SqlApiPlugin::remove_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  try {
    // The identifier is matched together with client, user and connector, so a caller removes
    // records of its own user alone.
    third_party_integration_service->delete_integration(client.id, user_id, name(), user_identifier);
  } catch (const vaxo_core::NotFoundException&) {
    // The store's general "not found" is replaced by the plug-in's error, which names connector
    // and identifier; the original stays nested.
    std::throw_with_nested(common::IntegrationDoesNotExistException(name(), user_identifier));
  }
}

void SqlApiPlugin::select_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  integration_helper->select_integration(user_identifier, client.id, user_id);
}

bool SqlApiPlugin::user_has_integration(const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  return integration_helper->has_integration(client.id, user_id);
}

Json SqlApiPlugin::get_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper->get_client_and_user_id_from_http_headers(headers);
  // Checked before the record is read, so a client without this right does not learn whether the
  // identifier exists.
  if (!client.can_get_integrations)
    throw vaxo_core::UnauthorizedException("Client is not authorized to get integrations");
  const auto record = integration_helper->get_integration_by_name(user_identifier, client.id, user_id);
  Json out = vaxo_core::to_json(record);
  // to_json has copied the record with its stored URL, so the masked text must replace it before
  // `out` is returned.
  out["auth_string"] = masked_url(record.auth_string);
  return out;
}

void warn_if_sqlite_root_missing() {
  const auto root = vaxo_core::environment_setting("VAXO_SQLITE_ROOT");
  // An unset variable is no mistake and gives no warning.
  if (!root) return;
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined gives false instead of throwing.
  // It then leads to the same warning as a missing folder, and the plug-in is still created.
  if (!std::filesystem::is_directory(*root, ec))
    spdlog::warn("VAXO_SQLITE_ROOT names a folder that does not exist ({}): SQLite connections will be refused", *root);
}

std::shared_ptr<SqlApiPlugin> make_sql_plugin(const vaxo_core::HostServices& services) {
  warn_if_sqlite_root_missing();
  auto plugin = std::make_shared<SqlApiPlugin>(services);
  // `routes` stays empty until this call, so the plug-in is handed out after it.
  plugin->setup();
  return plugin;
}

}  // namespace vaxo_server_plugins::sql

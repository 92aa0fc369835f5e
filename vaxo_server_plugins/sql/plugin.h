#pragma once
// The SQL plug-in ("sql"): a user's database connections kept as integrations, and POST
// "/query" to run SQL on one of them.
#include <memory>
#include <optional>
#include <string>

#include "vaxo_core/config_service.h"
#include "vaxo_core/host.h"
#include "vaxo_server_plugins/common/plugin.h"
#include "vaxo_server_plugins/sql/config.h"
#include "vaxo_server_plugins/sql/router.h"
#include "vaxo_server_plugins/sql/service/engine.h"

namespace vaxo_server_plugins::sql {

class SqlApiPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  // The host services; the route table is a fresh one. Call setup() before mounting.
  explicit SqlApiPlugin(const vaxo_core::HostServices& services,
                        std::shared_ptr<handler::Router> router_ = std::make_shared<handler::Router>());

  std::string name() const override { return "sql"; }
  std::string version() const override { return "0.1.0"; }
  std::string description() const override { return "SQL plugin"; }

  // The integration routes, then POST "/query".
  void setup() override;

  // One custom scheme whose form is the JSON Schema of SqlConfig.
  common::auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // Throws vaxo_core::NotImplementedError: this plug-in takes custom configurations only.
  std::string initialize_authorization(const std::string& callback_url,
                                       const handler::ExposedDefaultHeaders& headers) override;
  std::optional<std::string> success_authorize_callback(const Json& params) override;

  // Stores a configuration: {"configuration_id": id, "configuration_name": hash}. Throws the
  // errors of HeaderHelper, vaxo_model::ValidationError, IntegrationExistsException (409),
  // std::invalid_argument for a failed test connection or a failed save.
  Json initialize_custom_configuration(const Json& configuration, const handler::ExposedDefaultHeaders& headers) override;
  void remove_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const handler::ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;
  Json get_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;

  // Throws IntegrationExistsException when the user already has this configuration.
  void _check_if_configuration_exists(const std::string& client_id, const std::string& user_id,
                                      const SqlConfig& configuration) const;
  // Opens and closes one connection (SQLite files in the owner's folder). Throws
  // std::invalid_argument with the reason, the cause nested.
  static void _validate_configuration(const SqlConfig& configuration, const service::DatabaseOwner& owner);

  std::shared_ptr<vaxo_core::ConfigService> config;
  std::shared_ptr<vaxo_core::CacheService> cache;
  std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  std::shared_ptr<vaxo_core::VerifyTokenService> token_service;
  std::shared_ptr<common::helper::HeaderHelper> header_helper;
  std::shared_ptr<SqlApiRouter> routes;
};

// Logs a warning when VAXO_SQLITE_ROOT is set but names no folder (every SQLite connection is
// then refused).
void warn_if_sqlite_root_missing();

// Makes the plug-in with the host's services and sets up its routes (warning first about a
// missing SQLite folder).
std::shared_ptr<SqlApiPlugin> make_sql_plugin(const vaxo_core::HostServices& services);

}  // namespace vaxo_server_plugins::sql

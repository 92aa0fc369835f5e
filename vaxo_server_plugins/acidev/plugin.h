#pragma once
// ACI.dev tool plug-in: the functions of one ACI.dev application as tools, run at ACI.dev for
// the caller's linked account. The factory (factory.h) makes one per configured application.
//
// Settings: ACIDEV_API_KEY, ACIDEV_BASE_URL, VAXO_API_URL (see constants.h).
// Routes, in registration order: the integration routes of RemoteServerPlugin
// (common/remote/plugin.h), then POST "/" + tool key per function, the key being the last "__"
// part of the function name in lower case (later functions win a shared key).
//
// Two halves make a user's integration: the record in the host's store (connector: the plug-in
// name; user identifier: "<user identifier>-<4 capitals>") and the linked account at ACI.dev,
// owned by the user linked id "<user identifier>-<4 capitals>-<first 8 of the user id>".
// Linking is by OAuth2 through ACI.dev, or at once for an application without authorisation.
#include <memory>
#include <optional>
#include <string>

#include "vaxo_core/host.h"
#include "vaxo_server_plugins/acidev/client.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/common/remote/plugin.h"

namespace vaxo_server_plugins::acidev {

using handler::ExposedDefaultHeaders;

class AcidevServerPlugin : public common::remote::RemoteServerPlugin {
 public:
  static constexpr const char* DEFAULT_ACIDEV_URL = "https://api.aci.dev";

  // Makes the ACI.dev client from the settings; setup() then starts loading the tools.
  // `name`: the plug-in name; `app_name`: the ACI.dev application (none: every application).
  AcidevServerPlugin(const vaxo_core::HostServices& services, std::string name = kBaseName,
                     std::optional<std::string> app_name = std::nullopt);
  ~AcidevServerPlugin() override;

  std::string name() const override { return name_; }
  std::string version() const override { return "1.0.0"; }
  std::string description() const override { return "ACI Dev Plugin"; }
  const std::optional<std::string>& app_name() const { return app_name_; }

  // ---- tools -----------------------------------------------------------------------------
  // One search at ACI.dev; key -> {"name", "description", "input_schema"}, each taken
  // unchanged. A definition lacking any of the three keys ends the whole fetch (it throws).
  Json _fetch_tools() override;
  // The function's data, or the text "Failed to execute tool, error: <error>" when ACI.dev
  // reports a failure. Throws UnauthorizedException without headers, and the errors of
  // _get_user_linked_id.
  Json execute_tool(const std::string& tool_name, const Json& arguments, const ExposedDefaultHeaders* headers) override;

  // ---- linking ---------------------------------------------------------------------------
  // ACI.dev's authorization URL (OAuth2 wins over no-auth), or {"success": true, "message":
  // "App linked successfully"} for an application linked at once. Any failure becomes
  // UnauthorizedException("This plugin does not support app integration yet.").
  Json initialize_authorization(const std::string& callback_url, const ExposedDefaultHeaders& headers) override;
  // Always throws vaxo_core::NotImplementedError.
  Json initialize_custom_configuration(const Json& configuration, const ExposedDefaultHeaders& headers) override;
  // Stores the record of an OAuth2 link and answers its user identifier.
  std::optional<std::string> success_authorize_callback(const Json& params) override;
  // VAXO_API_URL + "/connectors/" + name + "/success-authorize-callback".
  std::string _get_redirect_uri() const;
  // Links the application without authorisation and stores the record;
  // IntegrationExistsException when the store already has it.
  void _link_no_auth_app(const std::string& user_linked_id, const ExposedDefaultHeaders& headers);
  // "{'access_token': '<token>'}", or nothing when the account has no credentials.
  std::optional<std::string> _get_3rd_party_auth_token(const std::string& user_linked_id);

  // ---- linked-account identifiers --------------------------------------------------------
  std::string _generate_user_linked_id(const ExposedDefaultHeaders& headers);
  static std::string _construct_user_linked_id(const std::string& user_identifier, const std::string& user_id);
  static std::string _get_user_identifier(const std::string& user_linked_id);
  std::optional<std::string> _get_acidev_linked_account_id(const std::string& user_linked_id);
  // The caller's current integration, confirmed at ACI.dev; a record whose account is gone is
  // deleted and IntegrationDoesNotExistException thrown.
  std::string _get_user_linked_id(const ExposedDefaultHeaders& headers);

  // ---- integrations ----------------------------------------------------------------------
  // Never throws; may link a no-auth application and store its record.
  bool user_has_integration(const ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;
  // The record without its auth_string.
  Json get_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;
  // Deletes the linked account at ACI.dev (best effort), then the record.
  void remove_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override;

  std::shared_ptr<vaxo_core::ConfigService> config;
  std::shared_ptr<vaxo_core::CacheService> cache;
  std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  std::shared_ptr<vaxo_core::VerifyTokenService> verify_token_service;
  std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  std::shared_ptr<vaxo_core::UserService> get_user_service;
  common::helper::HeaderHelper header_helper;
  std::unique_ptr<ACI> aci;

 private:
  static constexpr const char* kBaseName = "acidev";
  // The application to name in ACI.dev calls: app_name when present and not empty.
  std::optional<std::string> app_filter() const;

  std::string name_;
  std::optional<std::string> app_name_;
};

// 4 capital letters, each drawn uniformly from the system's secure random source.
std::string random_capitals(std::size_t count = 4);

}  // namespace vaxo_server_plugins::acidev

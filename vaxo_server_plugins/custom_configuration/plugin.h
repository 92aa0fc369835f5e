#pragma once
// Base of the plug-ins a user connects with a custom configuration only (no OAuth2): the
// configuration is validated by the plug-in's record and stored as one integration record (a
// user identifier and a credential text); the integration operations touch the store alone,
// and each request of the plug-in's own routes finds its credential in the record named by
// "x-vaxo-integration", or in the user's default one. The Cursor analytics and Copilot seat
// plug-ins derive from it; what differs between them is in CustomConfigurationRules.
#include <memory>
#include <optional>
#include <string>

#include "vaxo_core/host.h"
#include "vaxo_core/integration.h"
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/common/plugin.h"

namespace vaxo_server_plugins::custom_configuration {

struct CustomConfigurationRules {
  std::string name;              // the plug-in's name: its routes' prefix and its records' connector
  std::string oauth2_refusal;    // initialize_authorization's NotImplementedError text
  std::string callback_refusal;  // success_authorize_callback's NotImplementedError text
  std::string store_failure;     // first words of the ValueError when storing fails
  // get_integration: refuse a client without can_get_integrations (before the store is
  // asked), and whether the answered record keeps its auth_string.
  bool reading_needs_can_get_integrations = false;
  bool reading_shows_credential = false;
  // The account named by IntegrationDoesNotExistException when a request without
  // "x-vaxo-integration" finds no default record (none: the error names no account).
  std::optional<std::string> missing_default_account;
};

// What a configuration stores.
struct StoredConfiguration {
  std::string user_identifier;
  std::string auth_string;
};

// The integration record a request of `name`'s routes acts with. Throws
// IntegrationDoesNotExistException(name, "Master key not supported") for a master key (compared
// in constant time, before any lookup), HeaderHelper's errors, and
// IntegrationDoesNotExistException naming the header's value (or `missing_default_account`)
// when there is no such record.
vaxo_core::ThirdPartyIntegrationAuth integration_of_request(
    const common::helper::HeaderHelper& header_helper, vaxo_core::ThirdPartyIntegrationService& store,
    const std::string& name, const common::ExposedDefaultHeaders& headers,
    const std::optional<std::string>& missing_default_account);

class CustomConfigurationPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  CustomConfigurationPlugin(const vaxo_core::HostServices& services, CustomConfigurationRules rules);

  std::string name() const override { return rules_.name; }

  // Both throw vaxo_core::NotImplementedError: OAuth2 is not offered.
  std::string initialize_authorization(const std::string& callback_url,
                                       const common::ExposedDefaultHeaders& headers) override;
  std::optional<std::string> success_authorize_callback(const vaxo_core::Json& params) override;

  // Stores the configuration and answers {"integration_id", "user_identifier"}. The caller is
  // identified first (HeaderHelper's errors); a configuration that does not fit the record
  // throws vaxo_model::ValidationError; any later failure (the store's refusal included) throws
  // vaxo_core::ValueError(store_failure + "<reason>").
  vaxo_core::Json initialize_custom_configuration(const vaxo_core::Json& configuration,
                                                  const common::ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const common::ExposedDefaultHeaders& headers) override;
  // IntegrationDoesNotExistException naming the user identifier when there is no such record.
  void select_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;
  vaxo_core::Json get_integration(const std::string& user_identifier,
                                  const common::ExposedDefaultHeaders& headers) override;
  // Deletes the record only; nothing is revoked at the outside service.
  void remove_integration(const std::string& user_identifier, const common::ExposedDefaultHeaders& headers) override;

  const std::shared_ptr<vaxo_core::ConfigService> config;
  const std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service;
  const std::shared_ptr<vaxo_core::VerifyTokenService> token_service;
  const std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service;
  const common::helper::HeaderHelper header_helper;

 protected:
  // The configuration validated by the plug-in's record (its ValidationError passes), as it
  // is to be stored.
  virtual StoredConfiguration _read_configuration(const vaxo_core::Json& configuration) const = 0;

  const CustomConfigurationRules& rules() const { return rules_; }

 private:
  CustomConfigurationRules rules_;
};

}  // namespace vaxo_server_plugins::custom_configuration

#pragma once
// Base of every connector plug-in that keeps per-user credentials of an outside service.
//
// The host constructs a plug-in with its services, then calls setup(), which registers the
// integration routes, in this order (a derived setup() calls this one first, then adds its own):
//   1 POST   /integrations                      start an OAuth2 authorization or store a custom configuration
//   2 POST   /integrations/{user_identifier}    select an integration
//   3 GET    /integration-exists                whether the user has one
//   4 DELETE /integrations/{user_identifier}    remove an integration
//   5 GET    /integrations/{user_identifier}    read an integration
//   6 GET    /auth-schema                       accepted credential set-ups (public, not an MCP tool)
//   7 GET    /success-authorize-callback        the OAuth2 return (public)
// The concrete plug-in supplies the seven operations below; the route handlers call them.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/common/auth/responses.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/common/helper/integration.h"
#include "vaxo_server_plugins/common/requests.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/plugin.h"
#include "vaxo_server_plugins/handler/router.h"
#include "vaxo_web/request.h"
#include "vaxo_web/response.h"

namespace vaxo_server_plugins::common {

using handler::ExposedDefaultHeaders;
using vaxo_core::Json;

inline constexpr std::string_view INTEGRATIONS_WITH_USER_PATH = "/integrations/{user_identifier}";

// Third Party Integration Plugin base class.
class ThirdPartyIntegrationPlugin : public handler::Plugin {
 public:
  using handler::Plugin::Plugin;

  // OAuth2 state handling and integration lookup; set by the plug-ins that need it. The OAuth2
  // return route needs it.
  std::shared_ptr<helper::IntegrationHelper> integration_helper;

  // "/connectors/" + name() + "/success-authorize-callback": the path of the OAuth2 return
  // route under a handler whose base prefix is "/connectors/".
  virtual std::string authorize_callback_url() const;

  // Registers the seven integration routes on `router`.
  void setup() override;

  // Default: one OAuth2 entry. Plug-ins taking a custom configuration (or none) override it.
  // The answer must be the same at every call: GET /auth-schema builds it once.
  virtual auth::PluginAuthenticationSchemeResponse available_auth_schemes() const;

  // ---- route handlers (called by the routes; the MCP layer calls some directly) -----------
  // {"url": ...} for an OAuth2 request; {"result": ..., "success": true} for a custom one.
  virtual Json _handle_initialize_authorization(const AuthorizationRequest& request,
                                                const ExposedDefaultHeaders& headers);
  // {"success": true}, or {"success": false, "error": message} on any error.
  virtual Json _handle_select_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers);
  // {"has_integration": bool}; errors propagate.
  virtual Json _handle_user_has_integration(const ExposedDefaultHeaders& headers);
  // {"success": true}, or {"success": false, "error": message} on any error.
  virtual Json _handle_remove_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers);
  // The operation's answer; {"success": false, "error": ...} on any error (a fixed text for an
  // expired token).
  virtual Json _handle_get_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers);
  // The OAuth2 return: a 307 redirect to the caller's callback URL, with "user_identifier" when
  // the plug-in returned one. Throws InvalidOAuth2StateException (state missing or not good)
  // or OAuth2CallbackException (the provider's error, or a failed completion).
  virtual vaxo_web::Response _handle_success_authorize_callback(const vaxo_web::Request& request);

  // ---- the seven operations a connector supplies -----------------------------------------
  // The outside service's authorization URL.
  virtual std::string initialize_authorization(const std::string& callback_url,
                                               const ExposedDefaultHeaders& headers) = 0;
  // Any value; answered as "result".
  virtual Json initialize_custom_configuration(const Json& configuration, const ExposedDefaultHeaders& headers) = 0;
  // `params`: every query parameter of the return (texts), with "state" holding the decoded
  // state record. The user identifier of the connected account, or nothing.
  virtual std::optional<std::string> success_authorize_callback(const Json& params) = 0;
  virtual void remove_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) = 0;
  virtual bool user_has_integration(const ExposedDefaultHeaders& headers) = 0;
  virtual void select_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) = 0;
  virtual Json get_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) = 0;

  // The error code of a failed OAuth2 return: by the provider's error text, or by the kind of
  // failure (exact kinds).
  static VaxoOAuth2ErrorEnum oauth2_error_mapping(std::string_view provider_error) {
    return oauth2_error_for_text(provider_error);
  }
  static VaxoOAuth2ErrorEnum oauth2_error_mapping(const std::exception& error) {
    return oauth2_error_for_exception(error);
  }
};

}  // namespace vaxo_server_plugins::common

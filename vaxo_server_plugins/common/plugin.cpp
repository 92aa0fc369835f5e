#include "vaxo_server_plugins/common/plugin.h"

#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_json/object_builder.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/utils/request.h"

namespace vaxo_server_plugins::common {
namespace {

// The answer {"success": false, "error": ...} of a refused integration operation. A failure of
// the host's own parts (the store, Redis) is no refusal: it goes on to its 503.
Json failure(const std::exception& e) {
  if (const auto* host = dynamic_cast<const vaxo_core::InfrastructureError*>(&e)) throw *host;
  Json out = Json::object();
  out["success"] = false;
  out["error"] = e.what();
  return out;
}

Json success() { return Json{{"success", true}}; }

}  // namespace

std::string ThirdPartyIntegrationPlugin::authorize_callback_url() const {
  return "/connectors/" + name() + "/success-authorize-callback";
}

auth::PluginAuthenticationSchemeResponse ThirdPartyIntegrationPlugin::available_auth_schemes() const {
  auth::PluginAuthenticationSchemeResponse response;
  response.supported_auth_types.emplace_back(auth::OAuth2AuthenticationScheme{});
  return response;
}

void ThirdPartyIntegrationPlugin::setup() {
  using vaxo_model::route;
  handler::Router& r = *router;
  const std::string with_user(INTEGRATIONS_WITH_USER_PATH);

  r.post("/integrations")(route("_handle_initialize_authorization", "Handle integration initialization request.",
                                {"request", "headers"},
                                [this](const AuthorizationRequest& request, const ExposedDefaultHeaders& headers) {
                                  return _handle_initialize_authorization(request, headers);
                                }));
  r.post(with_user)(route("_handle_select_integration", "Handle integration selection request.",
                          {"user_identifier", "headers"},
                          [this](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
                            return _handle_select_integration(user_identifier, headers);
                          }));
  // A store look-up: answered even while the caller's own slow calls hold the plug-in's share.
  r.get("/integration-exists")(handler::host_work(route("_handle_user_has_integration",
                                                        "Handle user integration existence check.", {"headers"},
                                                        [this](const ExposedDefaultHeaders& headers) {
                                                          return _handle_user_has_integration(headers);
                                                        })));
  r.delete_(with_user)(route("_handle_remove_integration", "Handle integration removal request.",
                             {"user_identifier", "headers"},
                             [this](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
                               return _handle_remove_integration(user_identifier, headers);
                             }));
  r.get(with_user)(route("_handle_get_integration", "Handle get integration request.", {"user_identifier", "headers"},
                         [this](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
                           return _handle_get_integration(user_identifier, headers);
                         }));

  // The schemes never change while the plug-in runs: the answer is built once.
  auto auth_schema = handler::constant_answer(handler::exclude_from_mcp(
      route("auth_schema", "Handle authentication schema request.", {"headers"},
            [this](const ExposedDefaultHeaders&) { return available_auth_schemes(); })));
  handler::public_(r.get("/auth-schema")(auth_schema));

  auto callback = route("success_authorize_callback", "Handle successful authorization callback.", {"request"},
                        [this](const vaxo_web::Request& request) { return _handle_success_authorize_callback(request); });
  handler::public_(r.get("/success-authorize-callback")(callback));
}

Json ThirdPartyIntegrationPlugin::_handle_initialize_authorization(const AuthorizationRequest& request,
                                                                   const ExposedDefaultHeaders& headers) {
  if (const auto* oauth2 = std::get_if<Oauth2AuthorizationRequest>(&request)) {
    // The record already refused anything but an absolute http(s) URL; a request built in code
    // is held to the same rule before anything is stored.
    utils::validate_callback_url(oauth2->callback_url);
    return Json{{"url", initialize_authorization(oauth2->callback_url, headers)}};
  }
  const auto& custom = std::get<CustomConfigurationRequest>(request);
  Json out = Json::object();
  out["result"] = initialize_custom_configuration(custom.configuration, headers);
  out["success"] = true;
  return out;
}

Json ThirdPartyIntegrationPlugin::_handle_select_integration(const std::string& user_identifier,
                                                             const ExposedDefaultHeaders& headers) {
  try {
    select_integration(user_identifier, headers);
    return success();
  } catch (const std::exception& e) {
    return failure(e);
  }
}

Json ThirdPartyIntegrationPlugin::_handle_user_has_integration(const ExposedDefaultHeaders& headers) {
  return Json{{"has_integration", user_has_integration(headers)}};
}

Json ThirdPartyIntegrationPlugin::_handle_remove_integration(const std::string& user_identifier,
                                                             const ExposedDefaultHeaders& headers) {
  try {
    remove_integration(user_identifier, headers);
    return success();
  } catch (const std::exception& e) {
    return failure(e);
  }
}

Json ThirdPartyIntegrationPlugin::_handle_get_integration(const std::string& user_identifier,
                                                          const ExposedDefaultHeaders& headers) {
  try {
    return get_integration(user_identifier, headers);
  } catch (const vaxo_core::ExpiredTokenError&) {
    Json out = Json::object();
    out["success"] = false;
    out["error"] = "Token expired and failed to refresh, please re-login";
    return out;
  } catch (const std::exception& e) {
    return failure(e);
  }
}

vaxo_web::Response ThirdPartyIntegrationPlugin::_handle_success_authorize_callback(const vaxo_web::Request& request) {
  auto state = request.query.get("state");
  if (!state || state->empty()) throw InvalidOAuth2StateException();
  if (!integration_helper) throw InvalidOAuth2StateException();

  auto [state_data, callback_url] = integration_helper->get_state_data(std::string(*state));

  if (auto error = request.query.get("error"); error && !error->empty())
    throw OAuth2CallbackException(oauth2_error_mapping(*error), callback_url);

  try {
    vaxo_json::ObjectBuilder query(request.query.size() + 1);
    for (const auto& [name, value] : request.query) query.add(name, value);  // the first value of a repeated name
    query.set("state", std::move(state_data));
    Json params = query.take();

    auto user_identifier = success_authorize_callback(params);
    if (user_identifier && !user_identifier->empty())
      callback_url = utils::append_query_param(callback_url, "user_identifier", *user_identifier);
    return vaxo_web::Response::redirect(callback_url, 307);
  } catch (const std::exception& e) {
    std::throw_with_nested(OAuth2CallbackException(oauth2_error_mapping(e), callback_url));
  }
}

}  // namespace vaxo_server_plugins::common

#pragma once
// The body of POST "/integrations": start an OAuth2 authorization, or store a filled-in
// custom configuration.
#include <string>
#include <variant>

#include "vaxo_model/model.h"

namespace vaxo_server_plugins::common {

struct Oauth2AuthorizationRequest : vaxo_model::Record {
  vaxo_model::Literal<"oauth2"> auth_type;
  // Where the user's browser goes back once the authorization has finished or failed; an
  // absolute http or https URL.
  std::string callback_url;

  // A map without "auth_type" is read as an OAuth2 request (on a copy).
  static void validate_before(vaxo_model::Json& raw);

  VAXO_RECORD_DECL(Oauth2AuthorizationRequest, vaxo_model::Record, "Request model for authorization callback.",
              VAXO_FIELD(auth_type), VAXO_FIELD(callback_url).validator(&validate_callback_url_field));

 private:
  static void validate_callback_url_field(std::string& url);
};

struct CustomConfigurationRequest : vaxo_model::Record {
  vaxo_model::Literal<"custom"> auth_type;
  // A JSON object: the filled-in form the plug-in publishes on "/auth-schema".
  vaxo_model::Json configuration = vaxo_model::Json::object();

  VAXO_RECORD_DECL(CustomConfigurationRequest, vaxo_model::Record, "Request model for custom configuration callback.",
              VAXO_FIELD(auth_type), VAXO_FIELD(configuration).validator(&validate_configuration_field));

 private:
  static void validate_configuration_field(vaxo_model::Json& configuration);
};

// Exactly one of the two, tried in this order.
using AuthorizationRequest = std::variant<Oauth2AuthorizationRequest, CustomConfigurationRequest>;

}  // namespace vaxo_server_plugins::common

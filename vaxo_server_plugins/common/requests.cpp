#include "vaxo_server_plugins/common/requests.h"

#include "vaxo_server_plugins/utils/request.h"

namespace vaxo_server_plugins::common {

void Oauth2AuthorizationRequest::validate_before(vaxo_model::Json& raw) {
  if (raw.is_object() && !raw.contains("auth_type")) raw["auth_type"] = "oauth2";
}

void Oauth2AuthorizationRequest::validate_callback_url_field(std::string& url) { utils::validate_callback_url(url); }

void CustomConfigurationRequest::validate_configuration_field(vaxo_model::Json& configuration) {
  if (!configuration.is_object()) throw vaxo_model::ValueError("Input should be a valid dictionary");
}

}  // namespace vaxo_server_plugins::common

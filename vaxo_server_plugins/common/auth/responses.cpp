#include "vaxo_server_plugins/common/auth/responses.h"

namespace vaxo_server_plugins::common::auth {

vaxo_model::Json PluginAuthenticationSchemeResponse::serialize_model() const {
  vaxo_model::Json list = vaxo_model::Json::array();
  for (const auto& entry : supported_auth_types) {
    if (const auto* custom = std::get_if<CustomAuthenticationScheme>(&entry.as_variant())) {
      if (!custom->config)
        throw std::invalid_argument("Unsupported authentication type: type='custom' config=None");
      vaxo_model::Json item = vaxo_model::Json::object();
      item["type"] = std::string(decltype(custom->type)::value());
      item["config"] = custom->config->json_schema();
      list.push_back(std::move(item));
    } else {
      const auto& oauth2 = std::get<OAuth2AuthenticationScheme>(entry.as_variant());
      list.push_back(vaxo_model::dump(oauth2));
    }
  }
  return vaxo_model::Json{{"supported_auth_types", std::move(list)}};
}

}  // namespace vaxo_server_plugins::common::auth

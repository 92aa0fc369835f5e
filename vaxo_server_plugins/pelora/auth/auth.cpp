#include "vaxo_server_plugins/pelora/auth/auth.h"

#include "vaxo_http/client.h"
#include "vaxo_server_plugins/pelora/constants.h"

namespace vaxo_server_plugins::pelora::auth {

vaxo_http::Headers PeloraCredentials::get_headers() const {
  vaxo_http::Headers headers;
  headers.add("Authorization", vaxo_http::bearer_auth(access_token));
  headers.add(kTenantHeader, tenant);
  headers.add("Content-Type", "application/json");
  return headers;
}

vaxo_core::Json PeloraCredentials::get_auth_data() const {
  vaxo_core::Json out = vaxo_core::Json::object();
  out["access_token"] = access_token;
  out["refresh_token"] = refresh_token;
  out["tenant"] = tenant;
  return out;
}

}  // namespace vaxo_server_plugins::pelora::auth

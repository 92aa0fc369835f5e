#include "vaxo_server_plugins/code_interpreter/router.h"

#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/code_interpreter/routes/execute_code.h"

namespace vaxo_server_plugins::code_interpreter {

CodeInterpreterApiRoutes::CodeInterpreterApiRoutes(const std::shared_ptr<handler::Router>& router,
                                                   std::shared_ptr<const vaxo_core::ConfigService> config_,
                                                   GetDefaultAuthScheme get_default_auth_scheme,
                                                   std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                                                   std::shared_ptr<vaxo_core::VerifyTokenService> token_service)
    : config(std::move(config_)),
      header_helper(std::move(client_aware_service), std::move(token_service)),
      get_default_auth_scheme_(std::move(get_default_auth_scheme)) {
  routes::ExecuteCodeRoutes(
      router, [this](const handler::ExposedDefaultHeaders& headers) { return _get_auth_scheme(headers); }, config);
}

std::shared_ptr<const auth::AuthenticationScheme> CodeInterpreterApiRoutes::_get_auth_scheme(
    const handler::ExposedDefaultHeaders& headers) const {
  if (!vaxo_core::is_master_key(headers.x_api_key)) {
    // Who the caller is does not change the credential; it only has to be resolvable.
    header_helper.get_client_and_user_id_from_http_headers(headers);
  }
  auto scheme = get_default_auth_scheme_();
  if (!scheme) throw vaxo_core::ValueError("Code Interpreter Plugin is disabled.");
  return scheme;
}

}  // namespace vaxo_server_plugins::code_interpreter

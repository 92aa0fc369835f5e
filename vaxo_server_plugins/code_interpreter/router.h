#pragma once
// The code interpreter's route set: registers POST "/execute_code" (routes/execute_code.h) and
// chooses each request's credential.
//
// Credential of a request (_get_auth_scheme): the plug-in's own E2B credential for every admitted
// caller. A master API key is admitted with no further check; any other caller must pass the
// client and user-token check of HeaderHelper (its errors pass unchanged). Only an admitted caller
// can then be refused with "Code Interpreter Plugin is disabled." (no E2B API key).
#include <functional>
#include <memory>

#include "vaxo_core/auth.h"
#include "vaxo_core/config_service.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::code_interpreter {

// The plug-in's credential, or null while it has no E2B API key.
using GetDefaultAuthScheme = std::function<std::shared_ptr<const auth::AuthenticationScheme>()>;

// Code Interpreter API Routes.
class CodeInterpreterApiRoutes {
 public:
  // Registers POST "/execute_code" on `router`. The route holds this object through its
  // credential function: keep it alive as long as the router.
  CodeInterpreterApiRoutes(const std::shared_ptr<handler::Router>& router,
                           std::shared_ptr<const vaxo_core::ConfigService> config,
                           GetDefaultAuthScheme get_default_auth_scheme,
                           std::shared_ptr<vaxo_core::ClientAwareService> client_aware_service,
                           std::shared_ptr<vaxo_core::VerifyTokenService> token_service);
  CodeInterpreterApiRoutes(const CodeInterpreterApiRoutes&) = delete;
  CodeInterpreterApiRoutes& operator=(const CodeInterpreterApiRoutes&) = delete;

  // Throws InvalidClientException / UnauthorizedException / the token check's error for a caller
  // that is neither a master key nor a registered client with a valid user token, then
  // vaxo_core::ValueError("Code Interpreter Plugin is disabled.") while there is no credential.
  std::shared_ptr<const auth::AuthenticationScheme> _get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const;

  const std::shared_ptr<const vaxo_core::ConfigService> config;
  const common::helper::HeaderHelper header_helper;

 private:
  GetDefaultAuthScheme get_default_auth_scheme_;
};

}  // namespace vaxo_server_plugins::code_interpreter

#pragma once
// The code interpreter's route:
//   POST /execute_code   execute_code   (MCP tool "code_interpreter_execute_code")
#include <functional>
#include <memory>

#include "vaxo_core/config_service.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::code_interpreter::routes {

// The outbound credential of a request, or an error refusing the caller.
using GetAuthScheme =
    std::function<std::shared_ptr<const auth::AuthenticationScheme>(const handler::ExposedDefaultHeaders&)>;

// Code Interpreter execute code routes.
class ExecuteCodeRoutes {
 public:
  // Registers POST "/execute_code" on `router`; keeps nothing itself.
  ExecuteCodeRoutes(const std::shared_ptr<handler::Router>& router, GetAuthScheme get_auth_scheme,
                    std::shared_ptr<const vaxo_core::ConfigService> config_service);
};

}  // namespace vaxo_server_plugins::code_interpreter::routes

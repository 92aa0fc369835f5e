#include "vaxo_server_plugins/code_interpreter/routes/execute_code.h"

#include <utility>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/code_interpreter/helper/execute_code.h"
#include "vaxo_server_plugins/code_interpreter/requests/execute_code.h"
#include "vaxo_server_plugins/code_interpreter/service/sandbox_creator.h"

namespace vaxo_server_plugins::code_interpreter::routes {

namespace {

const char* const kExecuteCodeDoc =
    "Execute code in the sandbox.\n"
    "\n"
    "            Args:\n"
    "                request: Request containing execute code details\n"
    "                http_headers: HTTP headers\n"
    "            ";

}  // namespace

ExecuteCodeRoutes::ExecuteCodeRoutes(const std::shared_ptr<handler::Router>& router, GetAuthScheme get_auth_scheme,
                                     std::shared_ptr<const vaxo_core::ConfigService> config_service) {
  router->post("/execute_code")(vaxo_model::route(
      "execute_code", kExecuteCodeDoc, {"request", "http_headers"},
      [get_auth_scheme = std::move(get_auth_scheme), config_service = std::move(config_service)](
          const requests::ExecuteCodeRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const service::SandboxCreatorService sandbox_creator_service(get_auth_scheme(http_headers), config_service);
        return helper::execute_code(sandbox_creator_service, request.code, request.data_source, request.timeout,
                                    std::nullopt, request.additional_packages, request.output_dirs);
      }));
}

}  // namespace vaxo_server_plugins::code_interpreter::routes

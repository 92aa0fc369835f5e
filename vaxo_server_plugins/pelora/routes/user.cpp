/*
 * Puts POST /userinfo on the plug-in's router and answers it with the Pelora account behind the
 * request's credential. The request's headers become a credential, the credential goes into a
 * service object made for this one request, and the JSON it fetches is parsed into the UserInfo
 * record. A failed call and an answer that does not fit the record are handled apart, so each gets
 * its own status.
 */
#include "vaxo_server_plugins/pelora/routes/user.h"

#include <stdexcept>
#include <utility>

#include "vaxo_core/exceptions.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/common/remote/outside_error.h"
#include "vaxo_server_plugins/pelora/response/user.h"
#include "vaxo_server_plugins/pelora/services/user.h"

namespace vaxo_server_plugins::pelora::routes {

namespace {

const char* const kUserinfoDoc =
    "Get user information from Pelora.\n"
    "\n"
    "            Args:\n"
    "                http_headers: The HTTP headers object.\n"
    "\n"
    "            Returns:\n"
    "                UserInfo: User information from Pelora API\n"
    "            ";

}  // namespace

response::UserInfo user_info_from_answer(const vaxo_core::Json& answer) {
  if (!answer.is_object()) throw std::runtime_error("Pelora's user answer is not a JSON object");
  return vaxo_model::parse<response::UserInfo>(answer, "response");
}

PeloraUserRoutes::PeloraUserRoutes(
    const std::shared_ptr<handler::Router>& router, GetAuthScheme get_auth_scheme,
    std::shared_ptr<vaxo_core::ConfigService> config_,
    std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> third_party_integration_service)
    : config(std::move(config_)) {
  // The handler captures shared pointers, not `this`, so it does not depend on this object staying
  // alive. It copies the member `config`, because `config_` has already been moved from.
  router->post("/userinfo")(vaxo_model::route(
      "userinfo", kUserinfoDoc, {"http_headers"},
      [this_config = config, get_auth_scheme = std::move(get_auth_scheme),
       store = std::move(third_party_integration_service)](const handler::ExposedDefaultHeaders& http_headers) {
        // Built before call_outside, so an error from get_auth_scheme is not reported as a failure
        // of Pelora.
        const services::PeloraUserInfoService service(get_auth_scheme(http_headers), this_config, store);
        const vaxo_core::Json answer = common::remote::call_outside("Pelora", [&] { return service.get_user_info(); });
        try {
          return user_info_from_answer(answer);
        } catch (const std::exception&) {
          // Not the caller's mistake; the answer's values stay out of the text.
          throw vaxo_core::VaxoException("Pelora answered a user record of another form", 502);
        }
      }));
}

}  // namespace vaxo_server_plugins::pelora::routes

#include "vaxo_server_plugins/google_mail/routes/auto_reply.h"

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_mail/helper/auto_reply.h"
#include "vaxo_server_plugins/google_mail/requests/auto_reply.h"
#include "vaxo_server_plugins/google_mail/routes/doc.h"
#include "vaxo_server_plugins/google_mail/services/auto_reply.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::google_mail::routes {

GoogleMailAutoReplyRoutes::GoogleMailAutoReplyRoutes(const std::shared_ptr<handler::Router>& router,
                                                     const google::GetAuthScheme& get_auth_scheme) {
  using services::GoogleMailAutoReplyService;
  router->post("/get_auto_reply")(vaxo_model::route(
      "get_auto_reply", handler_doc("Get auto reply settings.", {}, false), {"http_headers"},
      [get_auth_scheme](const handler::ExposedDefaultHeaders& http_headers) {
        return GoogleMailAutoReplyService(*get_auth_scheme(http_headers)).get_auto_reply();
      }));
  router->post("/set_auto_reply")(vaxo_model::route(
      "set_auto_reply", handler_doc("Set auto reply settings."), {"request", "http_headers"},
      [get_auth_scheme](const requests::SetAutoReplySettingsRequest& request,
                        const handler::ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        return helper::set_auto_reply(request, GoogleMailAutoReplyService(*credentials));
      }));
}

}  // namespace vaxo_server_plugins::google_mail::routes

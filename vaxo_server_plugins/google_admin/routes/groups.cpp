#include "vaxo_server_plugins/google_admin/routes/groups.h"

#include <utility>
#include <vector>

#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google/response/pagination.h"
#include "vaxo_server_plugins/google_admin/helper/list_groups.h"
#include "vaxo_server_plugins/google_admin/requests/groups.h"
#include "vaxo_server_plugins/google_admin/response/groups.h"
#include "vaxo_server_plugins/google_admin/services/groups.h"

namespace vaxo_server_plugins::google_admin::routes {

namespace {

const char* const kListGroupsDoc =
    "List groups in a Google Admin SDK.\n"
    "\n"
    "Args:\n"
    "    request: The request object.\n"
    "    http_headers: The HTTP headers.\n"
    "\n"
    "Returns:\n"
    "    The list of groups.";

}  // namespace

GoogleAdminGroupsRoutes::GoogleAdminGroupsRoutes(const std::shared_ptr<handler::Router>& router,
                                                 google::GetAuthScheme get_auth_scheme) {
  auto handler = vaxo_model::route(
      "list_groups", kListGroupsDoc, {"request", "http_headers"},
      [get_auth_scheme = std::move(get_auth_scheme)](const requests::ListGroupsRequest& request,
                                                     const handler::ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        const services::GoogleAdminGroupsService groups_service(*credentials);
        vaxo_core::Json answer = helper::list_groups(request, groups_service);
        vaxo_core::Json meta = google::response::page_meta(answer);
        vaxo_core::Json groups = vaxo_core::Json::array();
        if (answer.is_object()) {
          if (auto it = answer.find("groups"); it != answer.end() && !it->is_null()) groups = std::move(*it);
        }
        return std::pair{std::move(groups), std::move(meta)};
      });
  // The answer is Google's group resources as sent; its schema is that of the Group record.
  handler->set_result(vaxo_model::ResultInfo{vaxo_model::ResultKind::Pair, nullptr,
                                             vaxo_model::type_of<std::vector<response::Group>>(),
                                             vaxo_model::type_of<google::response::PaginationMeta>()});
  router->post("/list_groups")(std::move(handler));
}

}  // namespace vaxo_server_plugins::google_admin::routes

#include "vaxo_server_plugins/google_admin/helper/list_groups.h"

namespace vaxo_server_plugins::google_admin::helper {

vaxo_core::Json list_groups(const requests::ListGroupsRequest& request,
                            const services::GoogleAdminGroupsService& groups_service) {
  vaxo_core::Json params = vaxo_core::Json::object();
  params["userKey"] = request.email;
  params["maxResults"] = MAX_RESULTS;
  params["pageToken"] = request.cursor ? vaxo_core::Json(*request.cursor) : vaxo_core::Json(nullptr);
  return groups_service.list_groups(params);
}

}  // namespace vaxo_server_plugins::google_admin::helper

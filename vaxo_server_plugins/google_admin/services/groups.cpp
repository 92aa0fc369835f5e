#include "vaxo_server_plugins/google_admin/services/groups.h"

#include "vaxo_server_plugins/google/auth/auth.h"

namespace vaxo_server_plugins::google_admin::services {

GoogleAdminGroupsService::GoogleAdminGroupsService(const google::auth::GoogleCredentials& credentials)
    : GoogleAdminServiceBase(credentials, version) {}

vaxo_core::Json GoogleAdminGroupsService::list_groups(const vaxo_core::Json& params) const {
  return service.get("/groups", filter_none_params(params));
}

}  // namespace vaxo_server_plugins::google_admin::services

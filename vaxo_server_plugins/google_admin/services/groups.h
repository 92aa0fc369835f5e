#pragma once
// The Admin SDK Directory API v1 groups collection (GOOGLE_ADMIN_DIRECTORY_API_BASE_URL).
#include <string_view>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google_admin/services/base.h"

namespace vaxo_server_plugins::google_admin::services {

class GoogleAdminGroupsService : public GoogleAdminServiceBase {
 public:
  static constexpr std::string_view version = "directory_v1";

  // Builds the Directory API client from credentials.get_credentials() (a service-account
  // credential reads its key and subject here). Throws the credential's errors; nothing is sent.
  explicit GoogleAdminGroupsService(const google::auth::GoogleCredentials& credentials);

  // One call of Google's groups.list with the non-null entries of `params`, each a form-encoded
  // query parameter under its own name. Answers Google's decoded JSON unchanged (no further page
  // is fetched). Throws google::GoogleApiError for Google's refusal and vaxo_http::HttpError for
  // a transport failure.
  vaxo_core::Json list_groups(const vaxo_core::Json& params) const;
};

}  // namespace vaxo_server_plugins::google_admin::services

#pragma once
// The Google account behind a credential, through Google's OAuth2 API v2.
#include "vaxo_core/json.h"
#include "vaxo_server_plugins/google/services/base.h"

namespace vaxo_server_plugins::google::services {

class GoogleUserInfoService : public GoogleServiceBase {
 public:
  static constexpr std::string_view name = "oauth2";
  static constexpr std::string_view version = "v2";

  explicit GoogleUserInfoService(const auth::GoogleCredentials& credentials)
      : GoogleServiceBase(credentials, name, version) {}

  // Google's userinfo answer, unchanged (asked anew at every call). Throws GoogleApiError for
  // Google's refusal (a second 401 included) and vaxo_http::HttpError for a transport failure.
  vaxo_core::Json get_user_info() const { return service.get("/userinfo"); }
};

}  // namespace vaxo_server_plugins::google::services

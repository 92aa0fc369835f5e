#pragma once
// Base of the Admin SDK services: names Google's Admin SDK API; the derived service names the
// version.
#include <string_view>

#include "vaxo_server_plugins/google/services/base.h"

namespace vaxo_server_plugins::google_admin::services {

class GoogleAdminServiceBase : public google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view name = "admin";
  static constexpr std::string_view version = "";

 protected:
  GoogleAdminServiceBase(const google::auth::GoogleCredentials& credentials, std::string_view version_)
      : GoogleServiceBase(credentials, name, version_) {}
};

}  // namespace vaxo_server_plugins::google_admin::services

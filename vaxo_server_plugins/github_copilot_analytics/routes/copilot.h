#pragma once
// Routes for GitHub Copilot Analytics endpoints: the three seat routes of the plug-in.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "vaxo_core/config_service.h"
#include "vaxo_server_plugins/auth/bearer.h"
#include "vaxo_server_plugins/handler/header.h"
#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::github_copilot_analytics::routes {

// The caller's GitHub credential and organisation; throws when the caller has none.
using GetAuthAndOrganization = std::function<std::pair<auth::BearerTokenAuthentication, std::string>(
    const handler::ExposedDefaultHeaders&)>;

extern const char* const kAddUserDoc;
extern const char* const kRemoveUserDoc;
extern const char* const kGetSeatInfoDoc;

class GithubCopilotAnalyticsRoutes {
 public:
  // Registers, in this order:
  //   POST /add_user       add_user
  //   POST /remove_user    remove_user
  //   POST /get_seat_info  get_seat_info
  // Each handler resolves the caller's credential, makes one billing client and answers
  // GitHub's JSON unchanged. A failed GitHub call answers as common/remote/outside_error.h
  // says, by the one rule of vaxo_http/errors.h: GitHub's 404 with its status ("GitHub answered
  // 404: Not Found"), its 401/403 as 403, its 5xx as 502, 504 past the time-out. `config` gives GitHub's base URL at each call.
  GithubCopilotAnalyticsRoutes(std::shared_ptr<handler::Router> router, GetAuthAndOrganization get_auth_and_organization,
                               std::shared_ptr<const vaxo_core::ConfigService> config);

  const std::shared_ptr<handler::Router> router;
  const GetAuthAndOrganization get_auth_and_organization;

 private:
  void _init_routes();
  std::shared_ptr<const vaxo_core::ConfigService> config_;
};

}  // namespace vaxo_server_plugins::github_copilot_analytics::routes

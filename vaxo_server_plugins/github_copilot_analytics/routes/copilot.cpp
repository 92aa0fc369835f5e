#include "vaxo_server_plugins/github_copilot_analytics/routes/copilot.h"

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/common/remote/outside_error.h"
#include "vaxo_server_plugins/github_copilot_analytics/constants.h"
#include "vaxo_server_plugins/github_copilot_analytics/requests/add_user.h"
#include "vaxo_server_plugins/github_copilot_analytics/requests/remove_user.h"
#include "vaxo_server_plugins/github_copilot_analytics/requests/seat_info.h"
#include "vaxo_server_plugins/github_copilot_analytics/services/github_copilot_api.h"

namespace vaxo_server_plugins::github_copilot_analytics::routes {

namespace {

// The outside service named in the answer of a failed call (common/remote/outside_error.h).
constexpr const char* kGithub = "GitHub";

}  // namespace

const char* const kAddUserDoc =
    "Add users to GitHub Copilot subscription.\n"
    "\n"
    "        Args:\n"
    "            request: The add user request\n"
    "            headers: HTTP headers\n"
    "\n"
    "        Returns:\n"
    "            Result containing seats_added count\n"
    "        ";

const char* const kRemoveUserDoc =
    "Remove users from GitHub Copilot subscription.\n"
    "\n"
    "        Args:\n"
    "            request: The remove user request\n"
    "            headers: HTTP headers\n"
    "\n"
    "        Returns:\n"
    "            Result containing seats_cancelled count\n"
    "        ";

const char* const kGetSeatInfoDoc =
    "Get Copilot seat assignments for an organization.\n"
    "\n"
    "        Args:\n"
    "            request: The seat info request (with optional pagination)\n"
    "            headers: HTTP headers\n"
    "\n"
    "        Returns:\n"
    "            Dictionary containing seat assignments\n"
    "        ";

GithubCopilotAnalyticsRoutes::GithubCopilotAnalyticsRoutes(std::shared_ptr<handler::Router> router_,
                                                           GetAuthAndOrganization get_auth_and_organization_,
                                                           std::shared_ptr<const vaxo_core::ConfigService> config)
    : router(std::move(router_)),
      get_auth_and_organization(std::move(get_auth_and_organization_)),
      config_(std::move(config)) {
  _init_routes();
}

void GithubCopilotAnalyticsRoutes::_init_routes() {
  // The handlers hold what they need by value: the route group itself may be dropped.
  const GetAuthAndOrganization resolve = get_auth_and_organization;
  const auto config = config_;
  const auto service_for = [resolve, config](const handler::ExposedDefaultHeaders& headers) {
    auto [auth_scheme, organization] = resolve(headers);
    return std::pair{services::GithubCopilotApiService(std::move(auth_scheme), BASE_API_GITHUB_URL(*config)),
                     std::move(organization)};
  };
  router->post("/add_user")(vaxo_model::route(
      "add_user", kAddUserDoc, {"request", "headers"},
      [service_for](const requests::AddUserRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const auto resolved = service_for(headers);
        return common::remote::call_outside(kGithub, [&] {
          return resolved.first.add_users_to_copilot(resolved.second, request.selected_usernames);
        });
      }));
  router->post("/remove_user")(vaxo_model::route(
      "remove_user", kRemoveUserDoc, {"request", "headers"},
      [service_for](const requests::RemoveUserRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const auto resolved = service_for(headers);
        return common::remote::call_outside(kGithub, [&] {
          return resolved.first.remove_users_from_copilot(resolved.second, request.selected_usernames);
        });
      }));
  router->post("/get_seat_info")(vaxo_model::route(
      "get_seat_info", kGetSeatInfoDoc, {"request", "headers"},
      [service_for](const requests::SeatInfoRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const auto resolved = service_for(headers);
        return common::remote::call_outside(kGithub, [&] {
          return resolved.first.get_copilot_seats(resolved.second, request.page, request.per_page);
        });
      }));
}

}  // namespace vaxo_server_plugins::github_copilot_analytics::routes

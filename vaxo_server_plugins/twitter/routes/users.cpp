/*
 * Registers the user lookup on the shared router, built like the tweet routes: headers become an X
 * API client through the credential function, then a helper runs the lookup with the typed
 * request. The rule of one identifier is not checked here but belongs to GetUsersRequest.
 */
#include "vaxo_server_plugins/twitter/routes/users.h"

#include "vaxo_server_plugins/twitter/helpers/connect.h"
#include "vaxo_server_plugins/twitter/requests/users.h"

namespace vaxo_server_plugins::twitter::routes {

const char* const GET_USERS_DOC =
    "This endpoint returns information about users. Specify users by ID(s) / username(s).\n"
    "\n"
    "            Args:\n"
    "                request: The request object.\n"
    "                http_headers (ExposedDefaultHeaders): The HTTP headers.\n"
    "\n"
    "            Note:\n"
    "            - Only one of the four fields must be provided to successfully make a request.\n"
    "            - If multiple fields are provided, the request will throw an error.\n"
    "            ";

UserRoutes::UserRoutes(std::shared_ptr<handler::Router> router_, GetTwitterClient get_auth_scheme_)
    : router(std::move(router_)), get_auth_scheme(std::move(get_auth_scheme_)) {
  // Copied so that the handler does not depend on this object's lifetime.
  const GetTwitterClient client_of = get_auth_scheme;
  // This path is written with a hyphen while the route's name has an underscore; callers depend on
  // the path as it stands.
  router->post("/get-users")(vaxo_model::route(
      "get_users", GET_USERS_DOC, {"request", "http_headers"},
      [client_of](const requests::GetUsersRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        return helpers::get_users(client_of(http_headers), request);
      }));
}

}  // namespace vaxo_server_plugins::twitter::routes

// The GitHub plug-in's operations on a user's stored integrations.
#include <exception>

#include "vaxo_core/exceptions.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/github/helper/revoke.h"
#include "vaxo_server_plugins/github/plugin.h"

namespace vaxo_server_plugins::github {

using vaxo_core::Json;

bool GithubApiPlugin::user_has_integration(const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  return integration_helper->has_integration(client.id, user_id);
}

void GithubApiPlugin::select_integration(const std::string& user_identifier,
                                         const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  integration_helper->select_integration(user_identifier, client.id, user_id);
}

Json GithubApiPlugin::get_integration(const std::string& user_identifier,
                                      const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  if (!client.can_get_integrations)
    throw vaxo_core::UnauthorizedException("Client is not authorized to get integrations");
  return vaxo_core::to_json(integration_helper->get_integration_by_name(user_identifier, client.id, user_id));
}

void GithubApiPlugin::remove_integration(const std::string& user_identifier,
                                         const common::ExposedDefaultHeaders& headers) {
  auto [client, user_id] = header_helper.get_client_and_user_id_from_http_headers(headers);
  const auto integration = integration_helper->get_integration_by_name(user_identifier, client.id, user_id);
  try {
    helper::revoke_github_access_token(*config, integration.auth_string);
  } catch (const vaxo_http::HttpStatusError& e) {
    if (e.status() != STATUS_CODE_NOT_FOUND) throw;  // 404: GitHub no longer knows the grant
  }
  third_party_integration_service->delete_integration(client.id, user_id, NAME, integration.user_identifier);
}

}  // namespace vaxo_server_plugins::github

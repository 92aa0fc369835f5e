#include "vaxo_server_plugins/github/helper/organization.h"

#include <string_view>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/gql/paging.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace vaxo_server_plugins::github::helper {

namespace {

constexpr std::string_view kOrganizationIdQuery = R"(query organizationNodeId($login: String!) {
  organization(login: $login) {
    id
  }
})";

constexpr int kBadGateway = 502;

}  // namespace

std::string get_organization_node_id_from_name(const auth::AuthenticationScheme& auth_scheme,
                                               vaxo_core::CacheService& cache_service,
                                               const std::string& organization_name) {
  const std::string key = vaxo_core::CacheService::build_key("github", "organization", "id", organization_name);
  if (auto cached = cache_service.get(key); cached && !cached->empty()) return std::move(*cached);

  Json variables = Json::object();
  variables["login"] = organization_name;
  const Json data =
      query_github_gql(auth_scheme, kOrganizationIdQuery, variables, HeaderMap{{"X-Github-Next-Global-ID", "1"}});
  const Json& id = gql::answer_at(data, {"organization", "id"});
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
    throw vaxo_core::VaxoException("GitHub's answer has no organization.id", kBadGateway);
  }
  cache_service.set(key, id.get<std::string>());
  return id.get<std::string>();
}

}  // namespace vaxo_server_plugins::github::helper

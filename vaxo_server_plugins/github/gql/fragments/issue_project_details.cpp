#include "vaxo_server_plugins/github/gql/fragments/issue_project_details.h"
#include "vaxo_server_plugins/github/gql/fragments/pull_request_project_details.h"

namespace vaxo_server_plugins::github::gql::fragments {
namespace {

Json number_and_details(const Json& data) {
  Json map = vaxo_core::object_with_capacity(2);
  auto& obj = map.get_ref<Json::object_t&>();
  obj.emplace_back("number", member_or_null(data, "number"));
  obj.emplace_back("project_details", project_details::GQLProjectDetails::field_map(data));
  return map;
}

}  // namespace

Json GQLIssueProjectDetails::mapping(const Json& data) { return number_and_details(data); }
Json GQLPullRequestProjectDetails::mapping(const Json& data) { return number_and_details(data); }

}  // namespace vaxo_server_plugins::github::gql::fragments

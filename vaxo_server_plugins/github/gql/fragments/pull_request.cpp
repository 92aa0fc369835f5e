#include "vaxo_server_plugins/github/gql/fragments/pull_request.h"

namespace vaxo_server_plugins::github::gql::fragments {

Json GQLPullRequest::mapping(const Json& data) {
  Json map = GQLPullRequestSimple::mapping(data);
  auto& obj = map.get_ref<Json::object_t&>();
  const Json& nodes = member_or_null(object_or_empty(data, "closingIssuesReferences"), "nodes");
  if (is_set(nodes)) {
    if (!nodes.is_array()) throw std::invalid_argument("Member 'nodes' of 'closingIssuesReferences' must be a JSON array");
    Json issues = Json::array();
    for (const Json& node : nodes) {
      Json issue = nested_field_map<GQLIssueSimple>(node);
      if (!issue.is_null()) issues.push_back(std::move(issue));
    }
    obj.emplace_back("closing_issues_references", std::move(issues));
  }
  // project_details: the simple mapping's value stands (same rule, same node).
  Json repository = nested_field_map<GQLRepository>(member_or_null(data, "repository"));
  if (!repository.is_null()) obj.emplace_back("repository", std::move(repository));
  obj.emplace_back("comments", member_or_null(object_or_empty(data, "comments"), "totalCount"));
  return map;
}

}  // namespace vaxo_server_plugins::github::gql::fragments

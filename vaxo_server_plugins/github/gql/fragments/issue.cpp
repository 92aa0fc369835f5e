#include "vaxo_server_plugins/github/gql/fragments/issue.h"

namespace vaxo_server_plugins::github::gql::fragments {

Json GQLIssue::mapping(const Json& data) {
  Json map = vaxo_core::object_with_capacity(19);
  auto& obj = map.get_ref<Json::object_t&>();
  const Json& parent = member_or_null(data, "parent");
  const bool has_parent = is_set(parent);

  obj.emplace_back("id", member_or_null(data, "id"));
  // Every assignee node counts: a node without login gives null (and fails validation).
  Json assignees = Json::array();
  const Json& assignee_nodes = object_or_empty(data, "assignees");
  if (auto it = assignee_nodes.find("nodes"); it != assignee_nodes.end()) {
    if (!it->is_array()) throw std::invalid_argument("Member 'nodes' of 'assignees' must be a JSON array");
    for (const Json& node : *it) {
      if (!node.is_object()) throw std::invalid_argument("An assignee node must be a JSON object");
      assignees.push_back(member_or_null(node, "login"));
    }
  }
  obj.emplace_back("assignees", std::move(assignees));
  obj.emplace_back("number", member_or_null(data, "number"));
  obj.emplace_back("body", member_or_null(data, "body"));
  obj.emplace_back("state", member_or_null(data, "state"));
  obj.emplace_back("title", member_or_null(data, "title"));
  obj.emplace_back("url", member_or_null(data, "url"));
  obj.emplace_back("parent_url", has_parent ? member_or_null(parent, "url") : Json(nullptr));
  obj.emplace_back("parent_number", has_parent ? member_or_null(parent, "number") : Json(nullptr));
  obj.emplace_back("comments", member_or_null(object_or_empty(data, "comments"), "totalCount"));

  put_date(map, data, "closedAt", "closed_at");
  put_date(map, data, "createdAt", "created_at");
  put_date(map, data, "updatedAt", "updated_at");

  const Json& author = member_or_null(data, "author");
  if (is_set(author)) {
    const Json& login = member_or_null(author, "login");
    if (is_set(login)) obj.emplace_back("author", login);
  }
  const Json& labels_node = member_or_null(data, "labels");
  if (is_set(labels_node) && is_set(member_or_null(labels_node, "nodes"))) {
    Json labels = label_list(data);
    if (!labels.empty()) obj.emplace_back("labels", std::move(labels));
  }
  Json milestone = nested_field_map<GQLMilestone>(member_or_null(data, "milestone"));
  if (!milestone.is_null()) obj.emplace_back("milestone", std::move(milestone));

  const Json& closed_by_node = member_or_null(data, "closedByPullRequestsReferences");
  if (is_set(closed_by_node)) {
    const Json& nodes = member_or_null(closed_by_node, "nodes");
    if (is_set(nodes)) {
      if (!nodes.is_array())
        throw std::invalid_argument("Member 'nodes' of 'closedByPullRequestsReferences' must be a JSON array");
      Json closed_by = Json::array();
      for (const Json& node : nodes) {
        Json pull = nested_field_map<GQLPullRequestSimple>(node);
        if (!pull.is_null()) closed_by.push_back(std::move(pull));
      }
      if (!closed_by.empty()) obj.emplace_back("closed_by", std::move(closed_by));
    }
  }
  Json details = project_details::GQLProjectDetails::field_map(data);
  if (!details.is_null()) obj.emplace_back("project_details", std::move(details));
  Json repository = nested_field_map<GQLRepository>(member_or_null(data, "repository"));
  if (!repository.is_null()) obj.emplace_back("repository", std::move(repository));
  return map;
}

}  // namespace vaxo_server_plugins::github::gql::fragments

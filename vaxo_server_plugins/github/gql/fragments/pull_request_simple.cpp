#include "vaxo_server_plugins/github/gql/fragments/pull_request_simple.h"

namespace vaxo_server_plugins::github::gql::fragments {

Json login_list(const Json& data, const char* key) {
  Json logins = Json::array();
  const Json& nodes = member_or_null(object_or_empty(data, key), "nodes");
  if (!is_set(nodes)) return logins;
  if (!nodes.is_array()) throw std::invalid_argument(std::string("Member 'nodes' of '") + key + "' must be a JSON array");
  for (const Json& node : nodes) {
    if (!is_set(node)) continue;
    const Json& login = member_or_null(node, "login");
    if (is_set(login)) logins.push_back(login);
  }
  return logins;
}

Json label_list(const Json& data) {
  Json labels = Json::array();
  const Json& nodes = member_or_null(object_or_empty(data, "labels"), "nodes");
  if (!is_set(nodes)) return labels;
  if (!nodes.is_array()) throw std::invalid_argument("Member 'nodes' of 'labels' must be a JSON array");
  for (const Json& node : nodes) {
    if (!is_set(node)) continue;
    if (!node.is_object()) throw std::invalid_argument("A label node must be a JSON object");
    labels.push_back(GQLLabel::mapping(node));
  }
  return labels;
}

Json GQLPullRequestSimple::mapping(const Json& data) {
  Json map = vaxo_core::object_with_capacity(20);
  auto& obj = map.get_ref<Json::object_t&>();
  obj.emplace_back("body", member_or_null(data, "body"));
  obj.emplace_back("body_html", member_or_null(data, "bodyHTML"));
  obj.emplace_back("body_text", member_or_null(data, "bodyText"));
  obj.emplace_back("closed", member_or_null(data, "closed"));
  obj.emplace_back("draft", member_or_null(data, "isDraft"));
  obj.emplace_back("number", member_or_null(data, "number"));
  obj.emplace_back("title", member_or_null(data, "title"));
  obj.emplace_back("url", member_or_null(data, "url"));
  obj.emplace_back("state", member_or_null(data, "state"));
  put_date(map, data, "closedAt", "closed_at");
  put_date(map, data, "createdAt", "created_at");
  put_date(map, data, "updatedAt", "updated_at");
  put_date(map, data, "mergedAt", "merged_at");
  const Json& author = member_or_null(data, "author");
  if (is_set(author)) {
    const Json& login = member_or_null(author, "login");
    if (is_set(login)) obj.emplace_back("author", login);
  }
  Json assignees = login_list(data, "assignees");
  if (!assignees.empty()) obj.emplace_back("assignees", std::move(assignees));
  Json labels = label_list(data);
  if (!labels.empty()) obj.emplace_back("labels", std::move(labels));
  Json details = project_details::GQLProjectDetails::field_map(data);
  if (!details.is_null()) obj.emplace_back("project_details", std::move(details));
  return map;
}

}  // namespace vaxo_server_plugins::github::gql::fragments

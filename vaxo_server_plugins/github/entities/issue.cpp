/*
 * Builds issues and the records nested in them from GitHub's JSON in two stages. assign_declared
 * first fills the fields with raw JSON, then the convert helpers replace set values by typed ones
 * and leave unset values as they came. Issue::from_dict drives the other conversions for its
 * labels, milestone and pull-request links, and an exception from one of them ends the whole
 * issue.
 */
#include "vaxo_server_plugins/github/entities/issue.h"

#include "vaxo_server_plugins/github/timestamp.h"

namespace vaxo_server_plugins::github::entities {
namespace {

// Replaces a set timestamp text by its timestamp; an unset value stays as it came.
void convert_timestamp(JsonOr<vaxo_core::DateTime>& field) {
  // The field must still hold raw JSON: std::get throws std::bad_variant_access once it has been
  // converted, so this runs once per field, after assign_declared.
  const Json& raw = std::get<Json>(field);
  if (is_set(raw)) field = parse_github_timestamp(raw);
}

void convert_user(JsonOr<SimpleUser>& field) {
  const Json& raw = std::get<Json>(field);
  if (is_set(raw)) field = SimpleUser::from_dict(raw);
}

template <class T, class Convert>
void convert_list(JsonOr<std::vector<T>>& field, const char* key, Convert convert) {
  const Json& raw = std::get<Json>(field);
  if (!is_set(raw)) return;
  if (!raw.is_array()) throw std::invalid_argument(std::string("Member '") + key + "' must be a JSON array");
  // Built apart from the field, because raw refers to the JSON inside it and the final assignment
  // destroys that JSON. A failing item therefore leaves the field unchanged.
  std::vector<T> items;
  items.reserve(raw.size());
  for (const Json& item : raw) items.push_back(convert(item));
  field = std::move(items);
}

}  // namespace

Label Label::from_dict(const Json& data) {
  require_members(data, {"id", "node_id", "url", "name", "color", "default"}, "Label");
  Label label;
  assign_declared(label, data, "Label");
  return label;
}

PullRequest PullRequest::from_dict(const Json& data) {
  require_members(data, {"url", "html_url", "diff_url", "patch_url"}, "PullRequest");
  PullRequest link;
  assign_declared(link, data, "PullRequest");
  return link;
}

std::optional<Milestone> Milestone::from_dict(const Json& data) {
  if (data.is_null()) return std::nullopt;
  Milestone milestone;
  assign_declared(milestone, data, "Milestone");
  convert_timestamp(milestone.created_at);
  convert_timestamp(milestone.updated_at);
  convert_timestamp(milestone.closed_at);
  convert_timestamp(milestone.due_on);
  convert_user(milestone.creator);
  // Checked after the conversions, so a malformed timestamp or creator is reported before a
  // missing member; Label and PullRequest check first.
  require_members(data,
                  {"id", "node_id", "number", "state", "title", "open_issues", "closed_issues", "created_at",
                   "updated_at", "url", "html_url", "labels_url"},
                  "Milestone");
  return milestone;
}

std::optional<Issue> Issue::from_dict(const Json& data) {
  if (data.is_null()) return std::nullopt;
  Issue issue;
  assign_declared(issue, data, "Issue");
  convert_timestamp(issue.created_at);
  convert_timestamp(issue.updated_at);
  convert_timestamp(issue.closed_at);
  convert_user(issue.user);
  convert_user(issue.assignee);
  convert_list(issue.assignees, "assignees", [](const Json& u) { return SimpleUser::from_dict(u); });
  convert_user(issue.closed_by);
  convert_list(issue.labels, "labels", [](const Json& l) { return Label::from_dict(l); });
  // The dereference is sound because is_set has already ruled out null, the one input for which
  // Milestone::from_dict returns nullopt.
  if (const Json& raw = std::get<Json>(issue.milestone); is_set(raw)) issue.milestone = *Milestone::from_dict(raw);
  if (const Json& raw = std::get<Json>(issue.pull_request); is_set(raw))
    issue.pull_request = PullRequest::from_dict(raw);
  require_members(data,
                  {"id", "node_id", "number", "state", "title", "locked", "comments", "created_at", "updated_at",
                   "author_association", "url", "repository_url", "labels_url", "comments_url", "events_url",
                   "html_url", "labels"},
                  "Issue");
  return issue;
}

}  // namespace vaxo_server_plugins::github::entities

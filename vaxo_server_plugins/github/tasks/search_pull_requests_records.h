#pragma once
// The two record forms of the pull-request search: the cacheable record that the fetch job keeps
// for every listed pull request (fifteen members read from GitHub's object, whatever a search
// asks for), and the output record that the merge job builds for a kept pull request (exactly the
// requested fields, in their order, with the Projects details found for its number).
//
//   Json cached = _extract_cacheable_pr_fields(github_pr, "octo/api");
//   Json out = _extract_pr_data(cached, details, {PullRequestFields::NUMBER, PullRequestFields::URL});
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/gql/project_details.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_task.h"

namespace vaxo_server_plugins::github::tasks {

// The Projects details of a repository's pull requests by number text ("7"); none for a pull
// request that has none.
using PullRequestProjectDetails =
    std::unordered_map<std::string, std::optional<gql::project_details::GQLProjectDetails>>;

namespace search_pull_requests_task {

// The cacheable record of one pull request as GitHub lists it: "repository" (the name given),
// "number", "title", "author" (the user's login), "body", "state", "draft" (false when absent),
// "url" (GitHub's "html_url"), "labels" (label names), "milestone" (its title), "assignee" (its
// login), "assignees" (their logins), "created_at", "merged_at", "updated_at", in this order.
// Values are GitHub's, unconverted; a missing one is null ("labels" and "assignees": []).
// Throws std::invalid_argument for an object of another shape: a "labels" or "assignees" that is
// present but no list, an entry of them that is no object, a "user", "milestone" or "assignee"
// that is set but no object.
Json _extract_cacheable_pr_fields(const Json& raw_pr, const std::string& repository);

// The output record of a cacheable record: one member per requested field, in the order of
// `fields` (a field listed twice appears once), "draft" false and "labels"/"assignees" [] when the
// record lacks them, "project_details" the JSON form of the details of the record's number or
// null. A field that cannot be built is left out with the warning "Could not extract field
// <field>: <error>". Throws std::invalid_argument when `pr` is no object.
Json _extract_pr_data(const Json& pr, const PullRequestProjectDetails& project_details,
                      const std::vector<PullRequestFields>& fields);

// The records of the cached JSON form of a repository's Projects details (number text to object
// or null). Throws std::invalid_argument when `project_details` is no object and
// vaxo_model::ValidationError for a value that is no project-details record.
PullRequestProjectDetails rebuild_project_details(const Json& project_details);

}  // namespace search_pull_requests_task

}  // namespace vaxo_server_plugins::github::tasks

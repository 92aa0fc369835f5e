/*
 * Turns typed arguments into single GitHub REST requests about issues and shapes the answers. Each
 * operation builds its path with github_path and hands it to send_request_to_github, with list
 * filters in the query argument and new content in the body argument. Answers that become
 * entities::Issue pass through to_issue, while the others go back as GitHub's JSON. No state is
 * kept between calls.
 */
#include "vaxo_server_plugins/github/helper/issues.h"

#include <string>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/connect.h"
#include "vaxo_server_plugins/github/helper/pagination.h"
#include "vaxo_server_plugins/github/helper/query.h"

namespace vaxo_server_plugins::github::helper {

namespace {

constexpr const char* kFullJsonAccept = "application/vnd.github.full+json";

// Shared by listing and creation, so both fail alike when from_dict yields nothing; `path` serves
// only the error text. The explicit move is needed because `*issue` is not a plain local name, and
// returning it bare would copy the issue.
entities::Issue to_issue(const Json& data, const std::string& path) {
  auto issue = entities::Issue::from_dict(data);
  if (!issue) throw vaxo_core::ValueError("GitHub answered no issue for " + path);
  return std::move(*issue);
}

// Every literal backslash-n pair becomes a line feed; nothing else changes.
std::string with_line_breaks(std::string_view text) {
  std::string out;
  // A pair shrinks to one character, so the result never outgrows the input and this one
  // reservation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bounds test keeps a lone backslash at the very end as it is. Backslash, backslash, n
    // gives a backslash and a line feed: the first backslash is not followed by "n" and is copied,
    // then the second forms a pair.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      // Steps over the "n", which would otherwise be copied after the line feed.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

entities::GithubAPIResponse get_issue(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                                      const auth::AuthenticationScheme& auth_scheme) {
  const std::string number = std::to_string(issue_number);
  return send_request_to_github(auth_scheme, github_path({"repos", owner, repo, "issues", number}), Json::object(),
                                Json::object());
}

std::pair<std::vector<entities::Issue>, Json> get_issues(std::string_view owner, std::string_view repo,
                                                         const auth::AuthenticationScheme& auth_scheme,
                                                         const GetIssuesOptions& options) {
  // The sanitised numbers go into both the query and the meta below, so the two describe the same
  // page.
  const std::int64_t per_page = get_sanitized_per_page(options.per_page);
  const std::int64_t page = get_sanitized_page(options.page);

  Json params = Json::object();
  put_if_set(params, "milestone", options.milestone);
  put_if_set(params, "state", options.state);
  put_if_set(params, "assignee", options.assignee);
  put_if_set(params, "creator", options.creator);
  put_if_set(params, "mentioned", options.mentioned);
  put_if_set(params, "labels", options.labels);
  put_if_set(params, "sort", options.sort);
  put_if_set(params, "direction", options.direction);
  put_if_set(params, "since", options.since);
  params["per_page"] = per_page;
  params["page"] = page;

  const std::string path = github_path({"repos", owner, repo, "issues"});
  const auto answer = send_request_to_github(auth_scheme, path, params, Json::object());
  // Checked before the loop, since a JSON null would pass for an empty page and an object would be
  // walked value by value.
  if (!answer.data.is_array()) throw vaxo_core::ValueError("GitHub answered no issue list for " + path);

  std::vector<entities::Issue> issues;
  issues.reserve(answer.data.size());
  // One unreadable entry throws and gives up the whole page; no partial list is returned.
  for (const auto& item : answer.data) issues.push_back(to_issue(item, path));

  Json meta = create_github_pagination_meta(answer.pages, per_page, page,
                                            static_cast<std::int64_t>(answer.data.size()), path, params, auth_scheme);
  return {std::move(issues), std::move(meta)};
}

entities::Issue create_issue(std::string_view owner, std::string_view repo,
                             const auth::AuthenticationScheme& auth_scheme, const std::string& title,
                             const std::optional<std::string>& body,
                             const std::optional<std::vector<std::string>>& assignees,
                             const std::optional<std::vector<std::string>>& labels,
                             const std::optional<std::int64_t>& milestone) {
  Json payload = Json::object();
  payload["title"] = title;
  put_if_set(payload, "body", body);
  if (assignees) payload["assignees"] = *assignees;
  if (labels) payload["labels"] = *labels;
  if (milestone) payload["milestone"] = *milestone;

  const std::string path = github_path({"repos", owner, repo, "issues"});
  GithubRequestOptions post;
  post.method = "POST";
  const auto answer = send_request_to_github(auth_scheme, path, Json::object(), payload, post);
  // This runs after the POST, so when it throws, the issue may already exist on GitHub and a
  // repeated call could create a second one.
  return to_issue(answer.data, path);
}

Json add_issue_comment(std::string_view owner, std::string_view repo, std::int64_t issue_number,
                       const auth::AuthenticationScheme& auth_scheme, std::string_view body) {
  const std::string number = std::to_string(issue_number);
  const std::string path = github_path({"repos", owner, repo, "issues", number, "comments"});
  GithubRequestOptions post;
  post.method = "POST";
  post.accept = kFullJsonAccept;
  // Not const, so that the comment's JSON can be moved out below instead of copied.
  auto answer = send_request_to_github(auth_scheme, path, Json::object(), Json{{"body", with_line_breaks(body)}}, post);
  return std::move(answer.data);
}

}  // namespace vaxo_server_plugins::github::helper

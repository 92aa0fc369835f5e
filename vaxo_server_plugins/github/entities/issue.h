#pragma once
// Issues as GitHub's REST API answers them, with their labels, milestone and pull-request links,
// and the repository summary records.
#include "vaxo_server_plugins/github/entities/user.h"

namespace vaxo_server_plugins::github::entities {

// A GitHub issue label.
struct Label {
  Json id;
  Json node_id;
  Json url;
  Json name;
  Json color;
  Json is_default;  // JSON key "default"
  Json description = nullptr;
  VAXO_PLAIN_FIELDS(Label, VAXO_PLAIN_FIELD(id), VAXO_PLAIN_FIELD(node_id), VAXO_PLAIN_FIELD(url),
                    VAXO_PLAIN_FIELD(name), VAXO_PLAIN_FIELD(color), VAXO_PLAIN_FIELD_AS(is_default, "default"),
                    VAXO_PLAIN_FIELD(description));
  friend bool operator==(const Label&, const Label&) = default;

  // The declared members of `data`; throws std::invalid_argument for a missing required one or
  // a `data` that is no object (null included).
  static Label from_dict(const Json& data);
};

// A GitHub pull request reference.
struct PullRequest {
  Json url;
  Json html_url;
  Json diff_url;
  Json patch_url;
  VAXO_PLAIN_FIELDS(PullRequest, VAXO_PLAIN_FIELD(url), VAXO_PLAIN_FIELD(html_url), VAXO_PLAIN_FIELD(diff_url),
                    VAXO_PLAIN_FIELD(patch_url));
  friend bool operator==(const PullRequest&, const PullRequest&) = default;

  static PullRequest from_dict(const Json& data);
};

// A GitHub milestone.
struct Milestone {
  Json id;
  Json node_id;
  Json number;
  Json state;
  Json title;
  Json open_issues;
  Json closed_issues;
  JsonOr<vaxo_core::DateTime> created_at;
  JsonOr<vaxo_core::DateTime> updated_at;
  Json url;
  Json html_url;
  Json labels_url;
  Json description = nullptr;
  JsonOr<SimpleUser> creator;
  JsonOr<vaxo_core::DateTime> closed_at;
  JsonOr<vaxo_core::DateTime> due_on;
  VAXO_PLAIN_FIELDS(Milestone, VAXO_PLAIN_FIELD(id), VAXO_PLAIN_FIELD(node_id), VAXO_PLAIN_FIELD(number),
                    VAXO_PLAIN_FIELD(state), VAXO_PLAIN_FIELD(title), VAXO_PLAIN_FIELD(open_issues),
                    VAXO_PLAIN_FIELD(closed_issues), VAXO_PLAIN_FIELD(created_at), VAXO_PLAIN_FIELD(updated_at),
                    VAXO_PLAIN_FIELD(url), VAXO_PLAIN_FIELD(html_url), VAXO_PLAIN_FIELD(labels_url),
                    VAXO_PLAIN_FIELD(description), VAXO_PLAIN_FIELD(creator), VAXO_PLAIN_FIELD(closed_at),
                    VAXO_PLAIN_FIELD(due_on));
  friend bool operator==(const Milestone&, const Milestone&) = default;

  // Null for null; otherwise the declared members, the four timestamps and the creator
  // converted when set (an unset value is kept as it came).
  static std::optional<Milestone> from_dict(const Json& data);
};

// License simple entity.
struct LicenseSimple {
  Json key;
  Json name;
  Json node_id;
  Json url = nullptr;
  Json spdx_id = nullptr;
  Json html_url = nullptr;
  VAXO_PLAIN_FIELDS(LicenseSimple, VAXO_PLAIN_FIELD(key), VAXO_PLAIN_FIELD(name), VAXO_PLAIN_FIELD(node_id),
                    VAXO_PLAIN_FIELD(url), VAXO_PLAIN_FIELD(spdx_id), VAXO_PLAIN_FIELD(html_url));
  friend bool operator==(const LicenseSimple&, const LicenseSimple&) = default;
};

// Repository entity.
struct Repository {
  Json id;
  Json node_id;
  Json name;
  Json full_name;
  SimpleUser owner;
  Json is_private;  // JSON key "private"
  Json html_url;
  Json fork;
  Json url;
  Json archive_url;
  Json assignees_url;
  Json blobs_url;
  Json branches_url;
  Json collaborators_url;
  Json comments_url;
  Json commits_url;
  Json compare_url;
  Json contents_url;
  Json contributors_url;
  Json deployments_url;
  Json downloads_url;
  Json events_url;
  Json forks;
  Json description = nullptr;
  std::optional<LicenseSimple> license;
  Json permissions = nullptr;
  VAXO_PLAIN_FIELDS(Repository, VAXO_PLAIN_FIELD(id), VAXO_PLAIN_FIELD(node_id), VAXO_PLAIN_FIELD(name),
                    VAXO_PLAIN_FIELD(full_name), VAXO_PLAIN_FIELD(owner), VAXO_PLAIN_FIELD_AS(is_private, "private"),
                    VAXO_PLAIN_FIELD(html_url), VAXO_PLAIN_FIELD(fork), VAXO_PLAIN_FIELD(url),
                    VAXO_PLAIN_FIELD(archive_url), VAXO_PLAIN_FIELD(assignees_url), VAXO_PLAIN_FIELD(blobs_url),
                    VAXO_PLAIN_FIELD(branches_url), VAXO_PLAIN_FIELD(collaborators_url),
                    VAXO_PLAIN_FIELD(comments_url), VAXO_PLAIN_FIELD(commits_url), VAXO_PLAIN_FIELD(compare_url),
                    VAXO_PLAIN_FIELD(contents_url), VAXO_PLAIN_FIELD(contributors_url),
                    VAXO_PLAIN_FIELD(deployments_url), VAXO_PLAIN_FIELD(downloads_url),
                    VAXO_PLAIN_FIELD(events_url), VAXO_PLAIN_FIELD(forks), VAXO_PLAIN_FIELD(description),
                    VAXO_PLAIN_FIELD(license), VAXO_PLAIN_FIELD(permissions));
  friend bool operator==(const Repository&, const Repository&) = default;
};

// Issue.
struct Issue {
  Json id;
  Json node_id;
  Json number;
  Json state;
  Json title;
  Json locked;
  Json comments;
  JsonOr<vaxo_core::DateTime> created_at;
  JsonOr<vaxo_core::DateTime> updated_at;
  Json author_association;
  Json url;
  Json repository_url;
  Json labels_url;
  Json comments_url;
  Json events_url;
  Json html_url;
  JsonOr<std::vector<Label>> labels;
  Json body = nullptr;
  JsonOr<SimpleUser> user;
  JsonOr<SimpleUser> assignee;
  JsonOr<std::vector<SimpleUser>> assignees;
  JsonOr<Milestone> milestone;
  Json active_lock_reason = nullptr;
  JsonOr<PullRequest> pull_request;
  JsonOr<vaxo_core::DateTime> closed_at;
  JsonOr<SimpleUser> closed_by;
  Json state_reason = nullptr;
  Json body_html = nullptr;
  Json body_text = nullptr;
  Json timeline_url = nullptr;
  // GitHub's repository object as it came; Issue::from_dict never converts it.
  JsonOr<Repository> repository;
  Json draft = nullptr;
  VAXO_PLAIN_FIELDS(Issue, VAXO_PLAIN_FIELD(id), VAXO_PLAIN_FIELD(node_id), VAXO_PLAIN_FIELD(number),
                    VAXO_PLAIN_FIELD(state), VAXO_PLAIN_FIELD(title), VAXO_PLAIN_FIELD(locked),
                    VAXO_PLAIN_FIELD(comments), VAXO_PLAIN_FIELD(created_at), VAXO_PLAIN_FIELD(updated_at),
                    VAXO_PLAIN_FIELD(author_association), VAXO_PLAIN_FIELD(url), VAXO_PLAIN_FIELD(repository_url),
                    VAXO_PLAIN_FIELD(labels_url), VAXO_PLAIN_FIELD(comments_url), VAXO_PLAIN_FIELD(events_url),
                    VAXO_PLAIN_FIELD(html_url), VAXO_PLAIN_FIELD(labels), VAXO_PLAIN_FIELD(body),
                    VAXO_PLAIN_FIELD(user), VAXO_PLAIN_FIELD(assignee), VAXO_PLAIN_FIELD(assignees),
                    VAXO_PLAIN_FIELD(milestone), VAXO_PLAIN_FIELD(active_lock_reason),
                    VAXO_PLAIN_FIELD(pull_request), VAXO_PLAIN_FIELD(closed_at), VAXO_PLAIN_FIELD(closed_by),
                    VAXO_PLAIN_FIELD(state_reason), VAXO_PLAIN_FIELD(body_html), VAXO_PLAIN_FIELD(body_text),
                    VAXO_PLAIN_FIELD(timeline_url), VAXO_PLAIN_FIELD(repository), VAXO_PLAIN_FIELD(draft));
  friend bool operator==(const Issue&, const Issue&) = default;

  // Null for null. Otherwise the declared members of `data`: timestamps parsed, users, labels,
  // milestone and pull-request links converted when set (an unset value is kept as it came),
  // everything else unchanged. Throws std::invalid_argument naming the missing required fields,
  // or for a set value of the wrong shape.
  static std::optional<Issue> from_dict(const Json& data);
};

}  // namespace vaxo_server_plugins::github::entities

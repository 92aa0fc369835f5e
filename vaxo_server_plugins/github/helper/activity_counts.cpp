#include "vaxo_server_plugins/github/helper/activity_counts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/contribution_dates.h"

namespace vaxo_server_plugins::github::helper {

using vaxo_core::DateTime;
using vaxo_core::Json;

namespace {

constexpr const char* kEmptyRepositoryMessage = "Git Repository is empty";

// A period bound as the commit listing takes it: the instant in UTC, "YYYY-MM-DDTHH:MM:SSZ"
// (a zone-less bound is UTC already).
std::optional<std::string> commit_bound(const std::optional<DateTime>& bound) {
  if (!bound) return std::nullopt;
  return vaxo_core::strftime(bound->is_aware() ? bound->to_utc() : *bound, "%Y-%m-%dT%H:%M:%SZ");
}

// The day of a bound in the zone it carries, as the search qualifiers take it.
std::string day_of(const DateTime& bound) { return vaxo_core::strftime(bound, "%Y-%m-%d"); }

// The text of the "message" member of an error answer; "" without one.
std::string message_of(const Json& data) {
  if (!data.is_object()) return {};
  const auto message = data.find("message");
  if (message == data.end() || message->is_null()) return {};
  return message->is_string() ? message->get<std::string>() : message->dump();
}

std::vector<std::string> full_names_of(const std::vector<client::GithubRepository>& repositories) {
  std::vector<std::string> names;
  names.reserve(repositories.size());
  for (const auto& repository : repositories) names.push_back(repository.full_name());
  return names;
}

// ['a/b', 'c/d']
std::string list_form(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const auto& name : names) {
    if (out.size() > 1) out += ", ";
    out += "'" + name + "'";
  }
  return out + "]";
}

}  // namespace

ActivityContext::ActivityContext(std::string login, std::optional<DateTime> since, std::optional<DateTime> until)
    : username(std::move(login)),
      since_date(std::move(since)),
      until_date(std::move(until)),
      activity_counts({{"Commit", 0}, {"PullRequest", 0}, {"PullRequestMerged", 0}, {"Issue", 0}}) {}

void ActivityContext::update_counts(const std::string& activity_type, long long count, const std::string& repo_name) {
  if (count <= 0) return;
  const auto counter = activity_counts.find(activity_type);
  if (counter == activity_counts.end()) throw std::out_of_range("Unknown activity type: " + activity_type);
  *counter = counter->get<long long>() + count;
  active_repos.insert(repo_name);
}

Json ActivityContext::get_counts() const { return activity_counts; }

long long _get_commit_count(const client::GithubRestClient& github_client, const std::string& repo_name,
                            ActivityContext& context) {
  try {
    const auto repository = github_client.get_repo(repo_name);
    const long long count = github_client.count_commits(repository, context.username, commit_bound(context.since_date),
                                                        commit_bound(context.until_date));
    spdlog::info("Found {} commits in {} using totalCount", count, repo_name);
    context.update_counts("Commit", count, repo_name);
    return count;
  } catch (const client::GithubRequestError& error) {
    if (error.status() == HTTP_CONFLICT && message_of(error.data()).find(kEmptyRepositoryMessage) != std::string::npos) {
      spdlog::info("Repository {} is empty, skipping commits", repo_name);
    } else if (error.status() == HTTP_NOT_FOUND) {
      spdlog::info("Repository {} not found, skipping commits", repo_name);
    } else {
      spdlog::warn("Error getting commits from {}: {}", repo_name, error.what());
    }
    return 0;
  }
}

long long _get_issue_count(const client::GithubRestClient& github_client, const std::string& repo_name,
                           ActivityContext& context) {
  std::string query = "repo:" + repo_name + " author:" + context.username + " is:issue";
  if (context.since_date) query += " created:>=" + day_of(*context.since_date);
  if (context.until_date) query += " created:<=" + day_of(*context.until_date);
  spdlog::info("Issue search query for {}: {}", repo_name, query);
  try {
    long long count = 0;
    const long long total = github_client.for_each_search_issue(query, [&count](const Json&) { ++count; });
    spdlog::info("Found {} filtered issues created in {} (total: {})", count, repo_name, total);
    context.update_counts("Issue", count, repo_name);
    return count;
  } catch (const std::exception& error) {
    spdlog::warn("Error counting issues in {}: {}", repo_name, error.what());
    return 0;
  }
}

std::string _build_pr_query(const std::string& repo_name, const std::string& username) {
  std::string query = "repo:" + repo_name + " author:" + username + " is:pr sort:updated-desc";
  spdlog::info("PR metrics query: {}", query);
  return query;
}

std::vector<Json> _get_pull_requests(const client::GithubRestClient& github_client, const std::string& query) {
  std::vector<Json> items;
  github_client.for_each_search_issue(query, [&items](const Json& item) { items.push_back(item); });
  return items;
}

std::pair<int, int> _process_single_pr(const Json& pr, const std::optional<DateTime>& since_date,
                                       const std::optional<DateTime>& until_date) {
  const Json& created_at = pr.is_object() && pr.contains("created_at") ? pr["created_at"] : Json();
  const int created = _is_in_date_range(_parse_github_datetime(created_at), since_date, until_date) ? 1 : 0;
  const int merged = _count_if_merged_in_range(pr, since_date, until_date);
  return {created, merged};
}

void _log_pr_results(const std::string& repo_name, const std::string& username, long long created_count,
                     long long merged_count) {
  spdlog::info("Found {} PRs created and {} PRs merged in {} for {}", created_count, merged_count, repo_name, username);
}

std::pair<long long, long long> _get_pr_metrics(const client::GithubRestClient& github_client,
                                                const std::string& repo_name, ActivityContext& context) {
  long long pr_created_count = 0;
  long long pr_merged_count = 0;
  const auto since_date_aware = _ensure_timezone_aware(context.since_date);
  const auto until_date_aware = _ensure_timezone_aware(context.until_date);
  try {
    const std::string query = _build_pr_query(repo_name, context.username);
    // Newest update first: the walk ends at the first result last updated before the period.
    for (const Json& pr : _get_pull_requests(github_client, query)) {
      const auto [created, merged] = _process_single_pr(pr, since_date_aware, until_date_aware);
      pr_created_count += created;
      pr_merged_count += merged;
      const Json& updated_at = pr.is_object() && pr.contains("updated_at") ? pr["updated_at"] : Json();
      if (_is_before_date_range(_parse_github_datetime(updated_at), since_date_aware)) break;
    }
    _log_pr_results(repo_name, context.username, pr_created_count, pr_merged_count);
  } catch (const std::exception& error) {
    spdlog::error("Error getting PR metrics for {} in {}: {}", context.username, repo_name, error.what());
  }
  context.update_counts("PullRequest", pr_created_count, repo_name);
  context.update_counts("PullRequestMerged", pr_merged_count, repo_name);
  return {pr_created_count, pr_merged_count};
}

Json get_user_activity_counts(const client::GithubRestClient& github_client, const std::string& username,
                              const DateTime& since, const DateTime& until,
                              const std::optional<std::vector<client::GithubRepository>>& repositories) {
  ActivityContext context(username, since, until);
  const auto repository_list = repositories ? *repositories : get_repository_objects(github_client);
  spdlog::info("Checking {} repositories for user activity", repository_list.size());
  // A repository named again counts again, from the counts its first place found.
  const auto distinct = distinct_repositories(full_names_of(repository_list));
  std::vector<std::optional<Json>> found(distinct.names.size());
  for (std::size_t i = 0; i < repository_list.size(); ++i) {
    const std::string& full_name = distinct.names[distinct.places[i]];
    auto& counted = found[distinct.places[i]];
    if (counted) {
      for (const auto& [activity, count] : counted->items()) context.update_counts(activity, count.get<long long>(), full_name);
      continue;
    }
    const Json before = context.get_counts();
    try {
      _get_commit_count(github_client, full_name, context);
      _get_pr_metrics(github_client, full_name, context);
      _get_issue_count(github_client, full_name, context);
    } catch (const std::exception& error) {
      spdlog::error("Error processing repository {}: {}", full_name, error.what());
    }
    counted = Json::object();
    const Json after = context.get_counts();
    for (const auto& [activity, count] : after.items()) {
      (*counted)[activity] = count.get<long long>() - before.at(activity).get<long long>();
    }
  }
  return context.get_counts();
}

std::vector<std::string> _get_active_repositories(const client::GithubRestClient& github_client,
                                                  const std::vector<client::GithubRepository>& repos,
                                                  const std::string& github_username, const DateTime& since,
                                                  const DateTime& until) {
  std::vector<std::string> active;
  // Each repository is checked once, at its first place, however often `repos` names it.
  const auto distinct = distinct_repositories(full_names_of(repos));
  std::vector<bool> checked(distinct.names.size(), false);
  for (std::size_t i = 0; i < repos.size(); ++i) {
    if (checked[distinct.places[i]]) continue;
    checked[distinct.places[i]] = true;
    const auto& repository = repos[i];
    const std::string full_name = repository.full_name();
    try {
      bool found = github_client.count_commits(repository, github_username, commit_bound(since), commit_bound(until)) > 0;
      if (!found) {
        const std::string query = "repo:" + full_name + " author:" + github_username + " is:pr created:" +
                                  day_of(since) + ".." + day_of(until);
        found = github_client.search_issues_total(query) > 0;
      }
      if (found) active.push_back(full_name);
    } catch (const std::exception& error) {
      spdlog::warn("Error checking activity in {}: {}", full_name, error.what());
    }
  }
  spdlog::info("Active repositories for {}: {}", github_username, list_form(active));
  return active;
}

}  // namespace vaxo_server_plugins::github::helper

#include "vaxo_server_plugins/github/helper/contributor_search.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/activity_counts.h"
#include "vaxo_server_plugins/github/helper/common.h"
#include "vaxo_server_plugins/github/helper/user_resolution.h"

namespace vaxo_server_plugins::github::helper {

namespace {

// "['api', 'web']": the repositories' names (without owner) as the log shows them.
std::string quoted_names(const std::vector<client::GithubRepository>& repos) {
  std::string out = "[";
  for (std::size_t i = 0; i < repos.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + repos[i].name() + "'";
  }
  return out + "]";
}

// The period bound written as `date`; a missing one fails the search like an unreadable one.
vaxo_core::DateTime period_bound(const std::string& date, const char* which) {
  auto value = convert_to_datetime(date);
  if (!value) throw vaxo_core::ValueError(std::string("A ") + which + " date is required");
  return *value;
}

}  // namespace

std::optional<std::string> _try_organization_lookup(const client::GithubRestClient& github_client,
                                                    const std::string& username) {
  try {
    const auto org = github_client.get_organization(DEFAULT_OWNER());
    const auto best_matches = _find_similar_usernames(github_client, org, username);
    if (best_matches.empty()) {
      spdlog::warn("No potential matches found for: {}", username);
      return std::nullopt;
    }
    auto matched_login = _evaluate_name_matches(github_client, best_matches, username);
    if (matched_login && !matched_login->empty()) return matched_login;
    const auto& best = best_matches.front();
    if (best.similarity >= SIMILARITY_USERNAME_THRESHOLD) {
      spdlog::info("Using best username match: '{}' \u2192 '{}' (similarity: {:.2f})", username, best.login,
                   best.similarity);
      return best.login;
    }
    return std::nullopt;
  } catch (const std::exception& error) {
    spdlog::error("Error looking up organization: {}", error.what());
    return std::nullopt;
  }
}

std::optional<std::string> _lookup_user(const client::GithubRestClient& github_client, const std::string& username) {
  std::optional<std::string> matched_login;
  try {
    matched_login = _try_direct_user_lookup(github_client, username);
    if (!matched_login || matched_login->empty()) matched_login = _try_organization_lookup(github_client, username);
  } catch (const std::exception& error) {
    spdlog::error("Error looking up user {}: {}", username, error.what());
    matched_login.reset();
  }
  if (!matched_login || matched_login->empty()) {
    spdlog::warn("No suitable match found for: {}", username);
    return std::nullopt;
  }
  return matched_login;
}

ContributorSearchResult search_contributors(const auth::AuthenticationScheme& auth_scheme,
                                            const std::optional<std::vector<std::string>>& repositories,
                                            const std::string& name, const std::string& since,
                                            const std::string& until) {
  const client::GithubRestClient github_client(auth_scheme.get_token());
  try {
    const auto github_username = _lookup_user(github_client, name);
    if (!github_username) {
      return "Could not find GitHub user with name, username, or email: " + name +
             ". Please check the input and try again.";
    }
    spdlog::info("Resolved input '{}' to GitHub username: {}", name, *github_username);

    const auto repos = get_repository_objects(github_client, repositories);
    if (repositories) {
      spdlog::info("Analyzing contributions in specified repositories: {}", quoted_names(repos));
    } else {
      spdlog::info("Analyzing contributions in all {} organization repositories", DEFAULT_OWNER());
    }

    ContributionStats stats;
    stats.username = *github_username;
    stats.period_start = period_bound(since, "start");
    stats.period_end = period_bound(until, "end");

    const auto activity_counts =
        get_user_activity_counts(github_client, *github_username, stats.period_start, stats.period_end, repos);
    stats.total_commits = activity_counts.at("Commit").get<std::int64_t>();
    stats.total_prs_created = activity_counts.at("PullRequest").get<std::int64_t>();
    stats.total_prs_merged = activity_counts.at("PullRequestMerged").get<std::int64_t>();
    stats.total_issues_created = activity_counts.at("Issue").get<std::int64_t>();

    stats.repositories =
        _get_active_repositories(github_client, repos, *github_username, stats.period_start, stats.period_end);
    stats.total_repositories = static_cast<std::int64_t>(stats.repositories.size());

    std::string user_display_name = name;
    try {
      const std::string display_name = github_client.get_user(*github_username).name();
      if (!display_name.empty()) user_display_name = display_name;
    } catch (const std::exception& error) {
      spdlog::warn("Could not fetch user display name: {}", error.what());
    }
    stats.user_display_name = std::move(user_display_name);
    return stats;
  } catch (const std::exception& error) {
    spdlog::error("Error in contributions search: {}", error.what());
    return std::string("Error analyzing contributions: ") + error.what();
  }
}

}  // namespace vaxo_server_plugins::github::helper

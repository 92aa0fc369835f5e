#pragma once
// The REST contributor search: a person known by display name, login or e-mail address is
// resolved to a GitHub login (the input as a login, else the closest member of the default
// organisation), and that login's commits, created and merged pull requests and created issues
// are counted over a period, repository by repository.
//
//   auto answer = search_contributors(auth, std::nullopt, "Mona Lisa", "2024-01-01", "2024-01-31");
//   if (auto* stats = std::get_if<ContributionStats>(&answer)) { ... } else { /* a text */ }
//
// Nothing is cached: every call repeats its GitHub requests.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vaxo_core/datetime.h"
#include "vaxo_model/model.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/contribution_constants.h"
#include "vaxo_server_plugins/github/record.h"

namespace vaxo_server_plugins::github::helper {

struct ContributionStats : ::vaxo_server_plugins::github::GithubRecord {
  std::string username;
  std::int64_t total_commits = 0;
  std::int64_t total_prs_created = 0;
  std::int64_t total_prs_merged = 0;
  std::int64_t total_issues_created = 0;
  std::vector<std::string> repositories;
  vaxo_core::DateTime period_start;
  vaxo_core::DateTime period_end;
  std::int64_t total_repositories = 0;
  std::optional<std::string> user_display_name;
  VAXO_RECORD_DECL(ContributionStats, ::vaxo_server_plugins::github::GithubRecord,
              "Model for contribution statistics.\n\n"
              "Note: Not used anymore (except in `search_contributions`). See UserContributionStats",
              VAXO_FIELD(username, "GitHub username"),
              VAXO_FIELD(total_commits, "Total number of commits").default_value(0),
              VAXO_FIELD(total_prs_created, "Total PRs created").default_value(0),
              VAXO_FIELD(total_prs_merged, "Total PRs merged").default_value(0),
              VAXO_FIELD(total_issues_created, "Total issues created").default_value(0),
              VAXO_FIELD(repositories, "List of repositories contributed to").default_value({}),
              VAXO_FIELD(period_start, "Start of the contribution period"),
              VAXO_FIELD(period_end, "End of the contribution period"),
              VAXO_FIELD(total_repositories, "Total number of repositories contributed to").default_value(0),
              VAXO_FIELD(user_display_name, "User's display name"));
};

// The answer of the contributor search: the figures, or a text saying why there are none.
using ContributorSearchResult = std::variant<ContributionStats, std::string>;

// Resolves `name` (never trimmed) to a login and counts its activity from `since` to `until`
// (ISO 8601 dates or date-times; a date is midnight at its start) in `repositories` (none: every
// repository of DEFAULT_OWNER(); a bare name is a repository of DEFAULT_OWNER(); names that
// cannot be fetched are left out). Answers the figures, or the text "Could not find GitHub user
// with name, username, or email: {name}. Please check the input and try again." when nobody
// matches, or "Error analyzing contributions: {e}" when a step fails. Throws only what
// `auth_scheme.get_token()` throws.
ContributorSearchResult search_contributors(const auth::AuthenticationScheme& auth_scheme,
                                            const std::optional<std::vector<std::string>>& repositories,
                                            const std::string& name, const std::string& since,
                                            const std::string& until);

// The login for `username`: the input as a login, else the organisation lookup below. None
// (logged "No suitable match found for: {username}") when neither finds one. Never throws.
std::optional<std::string> _lookup_user(const client::GithubRestClient& github_client, const std::string& username);

// The login among DEFAULT_OWNER()'s members for `username`: the first of the ten logins most
// like the input whose display name is at least 0.9 like it, else the most similar login when
// at least 0.7 like it, else none. Never throws: failures are logged
// ("Error looking up organization: {e}") and give none.
std::optional<std::string> _try_organization_lookup(const client::GithubRestClient& github_client,
                                                    const std::string& username);

}  // namespace vaxo_server_plugins::github::helper

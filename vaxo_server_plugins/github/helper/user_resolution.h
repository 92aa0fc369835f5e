#pragma once
// Turning how a person is known (a GitHub login, a display name or an e-mail address) into a
// GitHub login: the input asked of GitHub as a login, the default organisation's members ranked
// by how much their login resembles the input, and the first ranked member whose display name
// resembles it closely. Similarities are vaxo_core::text_similarity (case-blind, input first).
//
//   auto login = _try_direct_user_lookup(client, "Octocat");            // "octocat" or none
//   auto ranked = _find_similar_usernames(client, client.get_organization(DEFAULT_OWNER()), name);
//   auto match = _evaluate_name_matches(client, ranked, name);
//
// Nothing is kept between calls; every call blocks on its GitHub requests.
#include <optional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/contribution_constants.h"

namespace vaxo_server_plugins::github::helper {

// One organisation member whose login resembles the input: the login as listed and the
// similarity of input and login (0 to 1).
struct UsernameCandidate {
  std::string login;
  double similarity = 0.0;
  friend bool operator==(const UsernameCandidate&, const UsernameCandidate&) = default;
};

// The login of the user whose login is `username` (GET /users/{username}, the input as one path
// segment), as GitHub spells it; none when GitHub answers an error (404 is logged at info as
// not found, other statuses at error) or when the input cannot be a login at all ("", "." or
// "..", logged as not found without a request). Transport failures reach the caller.
std::optional<std::string> _try_direct_user_lookup(const client::GithubRestClient& github_client,
                                                   const std::string& username);

// The members of `org` (every page of its member listing) whose login is at least
// SIMILARITY_LOW_THRESHOLD similar to `username`: at most MAX_MATCHES, most similar first, equal
// similarities in listing order. Members without a login are counted but skipped. Logs
// "Processed {n} total members" at the end. Throws what the listing throws (GithubRequestError,
// GithubListingError, transport errors).
std::vector<UsernameCandidate> _find_similar_usernames(const client::GithubRestClient& github_client,
                                                       const client::GithubOrganization& org,
                                                       const std::string& username);

// The login of the first candidate, in list order, whose display name is at least
// SIMILARITY_HIGH_THRESHOLD similar to `username`; none when no candidate reaches it. One user
// request per candidate tried; a candidate whose request fails or who has no display name is
// skipped silently. Logs every comparison and the match at info. Never throws for GitHub's
// answers.
std::optional<std::string> _evaluate_name_matches(const client::GithubRestClient& github_client,
                                                  const std::vector<UsernameCandidate>& best_matches,
                                                  const std::string& username);

}  // namespace vaxo_server_plugins::github::helper

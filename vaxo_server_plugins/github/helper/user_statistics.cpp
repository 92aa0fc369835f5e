#include "vaxo_server_plugins/github/helper/user_statistics.h"

#include <stdexcept>
#include <utility>

#include "vaxo_json/key_index.h"
#include "vaxo_server_plugins/github/helper/organization.h"
#include "vaxo_server_plugins/github/helper/repositories.h"

namespace vaxo_server_plugins::github::helper {

namespace {

using gql::FragmentTypes;

bool is_empty(const Json& username) {
  return username.is_null() || (username.is_string() && username.get_ref<const std::string&>().empty()) ||
         (username.is_array() && username.empty());
}

// The logins named by the caller; throws std::invalid_argument for any other shape.
std::vector<std::string> named_users(const Json& username) {
  if (username.is_string()) return {username.get<std::string>()};
  if (username.is_array()) {
    std::vector<std::string> logins;
    logins.reserve(username.size());
    for (const Json& login : username) {
      if (!login.is_string()) throw std::invalid_argument("username must be a text or a list of texts");
      logins.push_back(login.get<std::string>());
    }
    return logins;
  }
  throw std::invalid_argument("username must be a text or a list of texts");
}

// Sets the aggregate of `kind` in `stats` from the kind's entries in `contributions`.
void set_aggregate(UserContributionStats& stats, FragmentTypes kind, const Json& contributions) {
  const Json& entries = contributions.at(std::string(vaxo_model::enum_text(kind)));
  switch (kind) {
    case FragmentTypes::COMMIT:
      stats.commits_stats = _calculate_commit_aggregate(entries);
      break;
    case FragmentTypes::ISSUE:
      stats.issues_stats = _calculate_issue_aggregate(entries);
      break;
    case FragmentTypes::PULL_REQUEST:
      stats.prs_stats = _calculate_pull_request_aggregate(entries);
      break;
    case FragmentTypes::PULL_REQUEST_REVIEW:
      stats.pr_reviews_stats = _calculate_pull_request_review_aggregate(entries);
      break;
  }
}

}  // namespace

UserStatisticsMap get_user_statistics(const auth::AuthenticationScheme& auth_scheme,
                                      vaxo_core::CacheService& cache_service, std::string_view since,
                                      std::string_view until, const std::vector<FragmentTypes>& statistics,
                                      const std::optional<std::string>& organization, const Json& username) {
  static const std::vector<FragmentTypes> kAllKinds = {FragmentTypes::COMMIT, FragmentTypes::ISSUE,
                                                       FragmentTypes::PULL_REQUEST,
                                                       FragmentTypes::PULL_REQUEST_REVIEW};
  const std::vector<FragmentTypes>& kinds = statistics.empty() ? kAllKinds : statistics;
  const bool has_organization = organization && !organization->empty();
  const bool has_users = !is_empty(username);
  if (!has_users && !has_organization) {
    throw std::invalid_argument("Either username or organization must be provided");
  }

  const std::vector<std::string> users = has_users ? named_users(username)
                                                   : get_organization_members(auth_scheme, cache_service, *organization);
  std::optional<std::string> organization_id;
  if (has_organization) organization_id = get_organization_node_id_from_name(auth_scheme, cache_service, *organization);

  UserStatisticsMap result;
  vaxo_json::KeyIndex<UserStatisticsMap> places;  // of each login in `result`: there may be many
  for (const std::string& login : users) {
    // A login met again keeps its first place and record: its contributions were read for it.
    if (places.find(result, login) != places.npos) continue;
    const Json contributions =
        gql::get_user_contributions(auth_scheme, cache_service, login, since, until, kinds, organization_id);
    UserContributionStats stats;
    for (const FragmentTypes kind : kinds) set_aggregate(stats, kind, contributions);
    result.emplace_back(login, std::move(stats));
    places.added(result);
  }
  return result;
}

}  // namespace vaxo_server_plugins::github::helper

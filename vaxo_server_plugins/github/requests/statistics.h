#pragma once
// Request record of "/get_user_contribution_statistics": whose contributions (users or an
// organisation's members), the period, the kinds, and how much breakdown detail the answer keeps.
// The record checks types only: empty dates are filled in by the route, unreadable ones fail
// when the contributions are fetched.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vaxo_server_plugins/github/gql/contributions.h"
#include "vaxo_server_plugins/github/requests/common.h"

namespace vaxo_server_plugins::github::requests {

using gql::FragmentTypes;

// A login or a list of logins.
using UsernameFilter = std::variant<std::string, StringList>;

struct StatisticsRequest : handler::BaseRequestModel {
  std::optional<std::string> organization;
  std::optional<UsernameFilter> username;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::vector<FragmentTypes>> statistics = all_kinds();
  std::optional<bool> exclude_breakdown = false;
  std::optional<bool> exclude_detailed_breakdown = true;

  static std::vector<FragmentTypes> all_kinds() {
    return {FragmentTypes::COMMIT, FragmentTypes::ISSUE, FragmentTypes::PULL_REQUEST,
            FragmentTypes::PULL_REQUEST_REVIEW};
  }

  VAXO_RECORD_DECL(StatisticsRequest, handler::BaseRequestModel, "GitHub Statistics Request Model.",
              VAXO_FIELD(organization,
                         "The GitHub organization to search for contributions of. If not provided, contributions for "
                         "all organizations are retrieved."),
              VAXO_FIELD(username,
                         "GitHub username or list of usernames to filter contributions by. If not provided, "
                         "contributions for all users of the organization are retrieved."),
              VAXO_FIELD(since, "Start date for contribution search in YYYY-MM-DD format. Defaults to 1 week ago "
                                "from today."),
              VAXO_FIELD(until, "End date for contribution search in YYYY-MM-DD format. Defaults to today's date."),
              VAXO_FIELD(statistics, "List of statistics to retrieve. By default, all statistics are retrieved.")
                  .default_value(all_kinds()),
              VAXO_FIELD(exclude_breakdown, "Whether to exclude the breakdown of contributions by type")
                  .default_value(false),
              VAXO_FIELD(exclude_detailed_breakdown,
                         "Whether to exclude the detailed breakdown of contributions by type. This omits PR numbers, "
                         "Issue numbers, etc, leaving only the aggregate counts. True by default.")
                  .default_value(true));
};

}  // namespace vaxo_server_plugins::github::requests

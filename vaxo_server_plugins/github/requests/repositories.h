#pragma once
// Request records of the repository routes: one repository by owner and name (the base of every
// repository-scoped record), its contributors, and the contributor search across repositories.
#include <cstdint>
#include <optional>
#include <string>

#include "vaxo_server_plugins/github/requests/common.h"

namespace vaxo_server_plugins::github::requests {

// One repository: "/list_languages" and the three commit-activity routes take it as is.
struct BasicRepositoryRequest : handler::BaseRequestModel {
  std::string owner;
  std::string repo;

  VAXO_RECORD_DECL(BasicRepositoryRequest, handler::BaseRequestModel, "Request model for getting repository contributors.",
              VAXO_FIELD(owner, "Owner of the repository"), VAXO_FIELD(repo, "Name of the repository"));
};

// "/list_contributors"; `anon` true reaches GitHub as "true", anything else as no parameter.
struct GetContributorsRequest : BasicRepositoryRequest {
  std::optional<bool> anon;
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::int64_t> page = DEFAULT_PAGE;

  VAXO_RECORD_DECL(GetContributorsRequest, BasicRepositoryRequest, "Request model for getting repository contributors.",
              VAXO_FIELD(anon, "If true, include anonymous contributors in results"),
              VAXO_FIELD(per_page, per_page_description())
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(page, "The page number").default_value(DEFAULT_PAGE).ge(1));
};

// "/search_contributions": a person by name, login or e-mail across repositories. The dates are
// handed on unchecked; the search reads them.
struct SearchContributorsRequest : handler::BaseRequestModel {
  std::string name;
  std::optional<StringList> repositories;
  std::string since;
  std::string until;

  VAXO_RECORD_DECL(SearchContributorsRequest, handler::BaseRequestModel,
              "Request model for searching repository contributors.",
              VAXO_FIELD(name, "Name or username or email of the contributor to search for"),
              VAXO_FIELD(repositories,
                         "List of repository names to search in. If not provided, all repositories will be searched."),
              VAXO_FIELD(since, "Start date filter for contributions search in ISO format (YYYY-MM-DD)"),
              VAXO_FIELD(until, "End date filter for contributions search in ISO format (YYYY-MM-DD)"));
};

}  // namespace vaxo_server_plugins::github::requests

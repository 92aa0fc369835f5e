#pragma once
// Request record of "/list_collaborators": a repository's collaborators, filtered by affiliation
// and permission, page by page.
#include <cstdint>
#include <optional>

#include "vaxo_server_plugins/github/helper/repositories.h"
#include "vaxo_server_plugins/github/requests/repositories.h"

namespace vaxo_server_plugins::github::requests {

using helper::GithubCollaboratorAffiliation;
using helper::GithubCollaboratorPermission;

// `page` has no lower bound here: the listing asks GitHub for page 1 in place of 0.
struct GetCollaboratorsRequest : BasicRepositoryRequest {
  std::optional<GithubCollaboratorAffiliation> affiliation = GithubCollaboratorAffiliation::ALL;
  std::optional<GithubCollaboratorPermission> permission;
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::int64_t> page = DEFAULT_PAGE;

  VAXO_RECORD_DECL(GetCollaboratorsRequest, BasicRepositoryRequest,
              "Request model for getting repository collaborators.\n\n"
              "This model is based on the GitHub REST API for listing repository collaborators.",
              VAXO_FIELD(affiliation,
                         "Filter collaborators returned by their affiliation. 'outside' means all outside "
                         "collaborators of an organization-owned repository. 'direct' means all collaborators with "
                         "permissions to an organization-owned repository, regardless of organization membership "
                         "status. 'all' means all collaborators the authenticated user can see.")
                  .default_value(GithubCollaboratorAffiliation::ALL),
              VAXO_FIELD(permission,
                         "Filter collaborators by the permissions they have on the repository. If not specified, all "
                         "collaborators will be returned."),
              VAXO_FIELD(per_page, per_page_description())
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(page, "The page number of the results to fetch.").default_value(DEFAULT_PAGE));
};

}  // namespace vaxo_server_plugins::github::requests

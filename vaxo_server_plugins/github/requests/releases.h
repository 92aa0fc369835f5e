#pragma once
// Request record of "/list_releases": a repository's releases, page by page.
#include <cstdint>
#include <optional>

#include "vaxo_server_plugins/github/requests/repositories.h"

namespace vaxo_server_plugins::github::requests {

struct GetReleasesRequest : BasicRepositoryRequest {
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::int64_t> page = DEFAULT_PAGE;

  VAXO_RECORD_DECL(GetReleasesRequest, BasicRepositoryRequest, "Request model for getting repository releases.",
              VAXO_FIELD(per_page, per_page_description())
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(page, "The page number").default_value(DEFAULT_PAGE).ge(1));
};

}  // namespace vaxo_server_plugins::github::requests

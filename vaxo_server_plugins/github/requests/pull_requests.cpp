#include "vaxo_server_plugins/github/requests/pull_requests.h"

namespace vaxo_server_plugins::github::requests {

void SearchPullRequestsRequest::validate_after() const {
  validate_fields_github_date({{"since", since}, {"until", until}});
  // The merge step of the search reads merge times from `since` on; without it the search could
  // only fail later (silently, in the background).
  if (merged && (!since || since->empty())) throw vaxo_model::ValueError("Merged filter requires a 'since' date");
}

}  // namespace vaxo_server_plugins::github::requests

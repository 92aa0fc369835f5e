#include "vaxo_server_plugins/github/requests/issue.h"

namespace vaxo_server_plugins::github::requests {

void GetIssueCommentsRequest::validate_after() const {
  validate_fields_datetime_iso_8601({{"created_at_from", created_at_from},
                                     {"created_at_to", created_at_to},
                                     {"updated_at_from", updated_at_from},
                                     {"updated_at_to", updated_at_to}});
}

void SearchIssuesRequest::validate_after() const { validate_fields_github_date({{"since", since}, {"until", until}}); }

}  // namespace vaxo_server_plugins::github::requests

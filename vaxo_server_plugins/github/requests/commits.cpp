#include "vaxo_server_plugins/github/requests/commits.h"

namespace vaxo_server_plugins::github::requests {

const char* const kSinceTimestampDescription =
    "Only show results since this date. This is a timestamp in ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ. Due to "
    "limitations of Git, timestamps must be between 1970-01-01 and 2099-12-31 (inclusive) or unexpected results may "
    "be returned.";
const char* const kUntilTimestampDescription =
    "Only show results until this date. This is a timestamp in ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ. Due to "
    "limitations of Git, timestamps must be between 1970-01-01 and 2099-12-31 (inclusive) or unexpected results may "
    "be returned.";
void GetCommitsRequest::validate_after() const {
  validate_fields_datetime_iso_8601({{"since", since}, {"until", until}});
}

void SearchCommitsRequest::validate_after() const {
  validate_fields_datetime_iso_8601({{"since", since}, {"until", until}});
}

}  // namespace vaxo_server_plugins::github::requests

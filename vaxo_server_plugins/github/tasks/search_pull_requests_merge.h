#pragma once
// The steps of the pull-request search's merge job (process_repo_pull_requests): filtering one
// repository's cacheable records into output records, and the totals, summaries and shortening
// of the collected records.
#include <vector>

#include "vaxo_core/json.h"
#include "vaxo_server_plugins/github/tasks/search_pull_requests_records.h"

namespace vaxo_server_plugins::github::tasks::search_pull_requests_task {

// The output records of the records that pass `pr_filters` (null values left out), in record
// order. With "merged" in the filters (true or false) the scan stops at the first record whose
// "updated_at" is earlier than the "since" day (records come newest update first); an
// "updated_at" that is missing, unreadable or without zone does not stop it. Logs "Processed N
// PRs so far" at every 50th record. Throws vaxo_core::ValueError "Merged filter requires a
// 'since' date" for "merged" without "since" (before any record is looked at),
// std::invalid_argument for a "since" that is no "YYYY-MM-DD" text while "merged" is given or for
// `pulls` that is no list, and what the predicates throw.
Json _filter_pull_request(const Json& pulls, const std::vector<PullRequestFields>& fields,
                          const PullRequestProjectDetails& project_details, const Json& pr_filters);

// {"repositories", "total_prs" (every record), "prs" (the first five when `summarize`)}, then
// "author_summary" when `fields` holds AUTHOR and "assignee_summary" when it holds ASSIGNEE,
// both counted over every record.
Json _create_search_pull_request_return_result(Json repositories, Json all_prs,
                                               const std::vector<PullRequestFields>& fields, bool summarize);

}  // namespace vaxo_server_plugins::github::tasks::search_pull_requests_task

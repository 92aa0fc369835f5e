#pragma once
// Request records of the commit routes: one repository's commits page by page, and the commit
// search across many repositories. Both check `since` and `until` as ISO 8601 after the fields.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/github/requests/repositories.h"
#include "vaxo_server_plugins/github/tasks/get_all_pr_commits_task.h"

namespace vaxo_server_plugins::github::requests {

using tasks::CommitFields;

// Descriptions of `since` and `until` of both records.
extern const char* const kSinceTimestampDescription;
extern const char* const kUntilTimestampDescription;

// "/list_commits". `committer` is published and checked but handed on to nothing.
struct GetCommitsRequest : BasicRepositoryRequest {
  std::optional<std::string> sha;
  std::optional<std::string> path;
  std::optional<std::string> author;
  std::optional<std::string> committer;
  std::optional<std::int64_t> per_page = DEFAULT_ITEM_PER_PAGE;
  std::optional<std::int64_t> page = DEFAULT_PAGE;
  std::optional<std::string> since;
  std::optional<std::string> until;

  VAXO_RECORD_DECL(GetCommitsRequest, BasicRepositoryRequest,
              "Request model for listing repository commits, based on the GitHub REST API.",
              VAXO_FIELD(sha,
                         "SHA or branch to start listing commits from. Default: the repository\u2019s default branch."),
              VAXO_FIELD(path, "Only commits containing this file path will be returned."),
              VAXO_FIELD(author, "GitHub username or email address to use to filter by commit author."),
              VAXO_FIELD(committer, "GitHub username or email address to use to filter by commit committer."),
              VAXO_FIELD(per_page, per_page_description())
                  .default_value(DEFAULT_ITEM_PER_PAGE)
                  .ge(MINIMUM_ITEM_PER_PAGE)
                  .le(MAXIMUM_ITEM_PER_PAGE),
              VAXO_FIELD(page, "The page number of the results to fetch.").default_value(DEFAULT_PAGE).ge(1),
              VAXO_FIELD(since, kSinceTimestampDescription), VAXO_FIELD(until, kUntilTimestampDescription));

  void validate_after() const;
};

// "/search_commits" (HTTP only). `waiting` stays as sent whatever `callback_urls` holds.
struct SearchCommitsRequest : handler::BaseRequestModel {
  std::optional<StringList> repositories;
  std::optional<std::string> author;
  std::optional<std::vector<CommitFields>> fields;
  std::optional<bool> summarize = false;
  std::optional<StringList> callback_urls;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<bool> waiting;

  VAXO_RECORD_DECL(SearchCommitsRequest, handler::BaseRequestModel, "Request model for searching repository commits.",
              VAXO_FIELD(repositories, kSearchRepositoriesDescription),
              VAXO_FIELD(author, "GitHub username or email address to use to filter by commit author."),
              VAXO_FIELD(fields, "List of fields to include in the response. If None, all fields will be included."),
              VAXO_FIELD(summarize,
                         "If True, the response will be summarized. This will limit the response to the first 5 "
                         "commits.")
                  .default_value(false),
              VAXO_FIELD(callback_urls,
                         "List of callback URLs to receive the response. After the task is completed, the response "
                         "will be sent to the callback URLs as a POST request. If 'callback_urls' is provided, "
                         "'waiting' will be set to False.")
                  .validator(&validate_callback_urls_field),
              VAXO_FIELD(since, kSinceTimestampDescription), VAXO_FIELD(until, kUntilTimestampDescription),
              VAXO_FIELD(waiting, kWaitingDescription));

  void validate_after() const;
};

}  // namespace vaxo_server_plugins::github::requests

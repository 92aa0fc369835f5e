// The texts of the contributions operations: the two operations with their placeholder, and per
// kind the first-page and the further-page selection of contributionsCollection.
#include "vaxo_server_plugins/github/gql/contributions.h"

#include <string>

namespace vaxo_server_plugins::github::gql {

namespace {

constexpr std::string_view kQuery = R"(query userContributions($login: String!, $from: DateTime, $to: DateTime, $first: Int, $organizationID: ID) {
  user(login: $login) {
    contributionsCollection(from: $from, to: $to, organizationID: $organizationID) {
      {{fragments}}
    }
  }
})";

constexpr std::string_view kPaginationQuery = R"(query userContributionsPagination($login: String!, $from: DateTime, $to: DateTime, $first: Int, $fragmentCursor: String, $organizationID: ID) {
  user(login: $login) {
    contributionsCollection(from: $from, to: $to, organizationID: $organizationID) {
      {{fragment}}
    }
  }
})";

// Every selection has one frame: the kind's per-repository field, its repository, and the
// contributions with their page information and the kind's node fields. A further page passes the
// cursor and leaves out totalCount.
std::string selection(std::string_view field, std::string_view node_fields, bool further_page) {
  std::string text(field);
  text += R"( {
        repository {
          owner {
            login
          }
          name
        }
        contributions()";
  text += further_page ? "first: $first, after: $fragmentCursor) {\n" : "first: $first) {\n          totalCount\n";
  text += R"(          pageInfo {
            hasNextPage
            endCursor
          }
          nodes {
)";
  text += node_fields;
  text += R"(          }
        }
      })";
  return text;
}

constexpr std::string_view kCommitNodes = R"(            repository {
              owner {
                login
              }
              name
            }
            commitCount
            occurredAt
)";

constexpr std::string_view kIssueNodes = R"(            issue {
              number
              state
              stateReason
              title
              createdAt
            }
)";

constexpr std::string_view kPullRequestNodes = R"(            pullRequest {
              number
              title
              state
              createdAt
            }
)";

constexpr std::string_view kPullRequestReviewNodes = R"(            pullRequest {
              number
            }
            pullRequestReview {
              state
              comments {
                totalCount
              }
            }
)";

const std::string kCommitFragment = selection("commitContributionsByRepository", kCommitNodes, false);
const std::string kIssueFragment = selection("issueContributionsByRepository", kIssueNodes, false);
const std::string kPullRequestFragment = selection("pullRequestContributionsByRepository", kPullRequestNodes, false);
const std::string kPullRequestReviewFragment =
    selection("pullRequestReviewContributionsByRepository", kPullRequestReviewNodes, false);
const std::string kCommitPaginationFragment = selection("commitContributionsByRepository", kCommitNodes, true);
const std::string kIssuePaginationFragment = selection("issueContributionsByRepository", kIssueNodes, true);
const std::string kPullRequestPaginationFragment =
    selection("pullRequestContributionsByRepository", kPullRequestNodes, true);
const std::string kPullRequestReviewPaginationFragment =
    selection("pullRequestReviewContributionsByRepository", kPullRequestReviewNodes, true);

}  // namespace

const std::string_view query = kQuery;
const std::string_view pagination_query = kPaginationQuery;

const FragmentMap fragments_map{{
    {FragmentTypes::COMMIT, kCommitFragment},
    {FragmentTypes::ISSUE, kIssueFragment},
    {FragmentTypes::PULL_REQUEST, kPullRequestFragment},
    {FragmentTypes::PULL_REQUEST_REVIEW, kPullRequestReviewFragment},
}};

const FragmentMap pagination_fragments_map{{
    {FragmentTypes::COMMIT, kCommitPaginationFragment},
    {FragmentTypes::ISSUE, kIssuePaginationFragment},
    {FragmentTypes::PULL_REQUEST, kPullRequestPaginationFragment},
    {FragmentTypes::PULL_REQUEST_REVIEW, kPullRequestReviewPaginationFragment},
}};

}  // namespace vaxo_server_plugins::github::gql

// The texts of the contributions operations: the two operations with their placeholder, and per
// kind the first-page and the further-page selection of contributionsCollection.
#include "vaxo_server_plugins/github/gql/contributions.h"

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

constexpr std::string_view kCommitFragment = R"(commitContributionsByRepository {
        repository {
          owner {
            login
          }
          name
        }
        contributions(first: $first) {
          totalCount
          pageInfo {
            hasNextPage
            endCursor
          }
          nodes {
            repository {
              owner {
                login
              }
              name
            }
            commitCount
            occurredAt
          }
        }
      })";

constexpr std::string_view kIssueFragment = R"(issueContributionsByRepository {
        repository {
          owner {
            login
          }
          name
        }
        contributions(first: $first) {
          totalCount
          pageInfo {
            hasNextPage
            endCursor
          }
          nodes {
            issue {
              number
              state
              stateReason
              title
              createdAt
            }
          }
        }
      })";

constexpr std::string_view kPullRequestFragment = R"(pullRequestContributionsByRepository {
        repository {
          owner {
            login
          }
          name
        }
        contributions(first: $first) {
          totalCount
          pageInfo {
            hasNextPage
            endCursor
          }
          nodes {
            pullRequest {
              number
              title
              state
              createdAt
            }
          }
        }
      })";

constexpr std::string_view kPullRequestReviewFragment = R"(pullRequestReviewContributionsByRepository {
        repository {
          owner {
            login
          }
          name
        }
        contributions(first: $first) {
          totalCount
          pageInfo {
            hasNextPage
            endCursor
          }
          nodes {
            pullRequest {
              number
            }
            pullRequestReview {
              state
              comments {
                totalCount
              }
            }
          }
        }
      })";

constexpr std::string_view kCommitPaginationFragment = R"(commitContributionsByRepository {
        repository {
          owner {
            login
          }
          name
        }
        contributions(first: $first, after: $fragmentCursor) {
          pageInfo {
            hasNextPage
            endCursor
          }
          nodes {
            repository {
              owner {
                login
              }
              name
            }
            commitCount
            occurredAt
          }
        }
      })";

constexpr std::string_view kIssuePaginationFragment = R"(issueContributionsByRepository {
        repository {
          owner {
            login
          }
          name
        }
        contributions(first: $first, after: $fragmentCursor) {
          pageInfo {
            hasNextPage
            endCursor
          }
          nodes {
            issue {
              number
              state
              stateReason
              title
              createdAt
            }
          }
        }
      })";

constexpr std::string_view kPullRequestPaginationFragment = R"(pullRequestContributionsByRepository {
        repository {
          owner {
            login
          }
          name
        }
        contributions(first: $first, after: $fragmentCursor) {
          pageInfo {
            hasNextPage
            endCursor
          }
          nodes {
            pullRequest {
              number
              title
              state
              createdAt
            }
          }
        }
      })";

constexpr std::string_view kPullRequestReviewPaginationFragment = R"(pullRequestReviewContributionsByRepository {
        repository {
          owner {
            login
          }
          name
        }
        contributions(first: $first, after: $fragmentCursor) {
          pageInfo {
            hasNextPage
            endCursor
          }
          nodes {
            pullRequest {
              number
            }
            pullRequestReview {
              state
              comments {
                totalCount
              }
            }
          }
        }
      })";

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

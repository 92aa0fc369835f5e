// Issue and pull-request GraphQL queries against GitHub faked on loopback: the documents, the
// variables and paging text sent, the paging meta, the records built from the answers, the
// walks over every page and their guards, and (with Node) the documents against GitHub's
// published schema.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/node_client.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/graphql_schema_check.h"
#include "vaxo_server_plugins/github/gql/document.h"
#include "vaxo_server_plugins/github/gql/exception.h"
#include "vaxo_server_plugins/github/gql/issue.h"
#include "vaxo_server_plugins/github/gql/paging.h"
#include "vaxo_server_plugins/github/gql/pull_request.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::repository_answer;
namespace gql = vaxo_server_plugins::github::gql;
namespace gh = vaxo_test::github;

// The operation texts, as sent after the fragments.
constexpr const char* kIssuesOperation = R"(
query Issues($owner: String!, $repo: String!, $orderBy: IssueOrder!, $filterBy: IssueFilters) {
    repository(owner: $owner, name: $repo) {
        issues({page_query}, orderBy: $orderBy, filterBy: $filterBy) {
            totalCount
            nodes {
                ...Issue
            }
            pageInfo {
                hasNextPage
                hasPreviousPage
                startCursor
                endCursor
            }
        }
    }
}
)";

// The documents test compares this text byte for byte through ends_with, so the leading newline,
// the extra indentation and the blanks after the last newline are all part of the expectation;
// reindenting the literal fails it. There is no {page_query} in it, because one pull request is
// read by number.
constexpr const char* kPullRequestOperation = R"(
    query PullRequest($owner: String!, $repo: String!, $pullRequestId: Int!) {
        repository(owner: $owner, name: $repo) {
            pullRequest(number: $pullRequestId) {
                ...PullRequestFragment
            }
        }
    }
    )";

// The cursors are taken as Json and not as strings so that a test can pass nullptr and get a JSON
// null, which the paging meta has to turn into an empty cursor.
Json page_info(bool has_next, bool has_prev, Json start, Json end) {
  return {{"hasNextPage", has_next}, {"hasPreviousPage", has_prev}, {"startCursor", start}, {"endCursor", end}};
}

// GoogleTest builds a new fixture for each test, so the answers registered and the requests
// recorded in one test do not reach the next.
class GithubQueriesTest : public ::testing::Test {
 protected:
  FakeGithub github;
  // Bound to a member of github, so it has to stay declared below it: members are initialised in
  // the order of their declaration.
  vaxo_test::FakeServer& server = github.server;

  // The one request sent since the last call.
  RecordedRequest only_call() {
    auto calls = github.graphql_calls();
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. A wrong count is reported and the test goes on with what was recorded.
    EXPECT_EQ(calls.size(), 1u);
    server.clear_requests();
    // With nothing recorded an empty request is answered, since back() on an empty vector is
    // undefined.
    return calls.empty() ? RecordedRequest{} : calls.back();
  }
};

TEST_F(GithubQueriesTest, DocumentsAreTheFragmentsThenTheOperationAndPassTheChecker) {
  struct Doc {
    // Held by reference, so the functions in the table below must answer strings that outlive it,
    // not temporaries. The address comparison after the loop pins this for one of them.
    const std::string& text;
    std::string operation;
  };
  const std::vector<Doc> docs = {
      {gql::GQL_GET_ISSUE_QUERY(), "Issue"},
      {gql::GQL_GET_LIST_ISSUE_QUERY(), "Issues"},
      {gql::GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY(), "IssueProjectDetails"},
      {gql::GQL_GET_PULL_REQUEST_QUERY(), "PullRequest"},
      {gql::GQL_LIST_PULL_REQUESTS_QUERY(), "PullRequests"},
      {gql::GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY(), "PullRequestProjectDetails"},
  };
  for (const auto& d : docs) {
    // The opening parenthesis is part of the search, or "query Issue" would also be found in the
    // document of "query Issues(".
    EXPECT_NE(d.text.find("query " + d.operation + "("), std::string::npos) << d.operation;
    // {page_query} is not GraphQL, so the paging text goes in before the check. Its leading comma
    // does no harm, as in "issues(, first: 1, orderBy: ...": GraphQL treats commas as blanks.
    EXPECT_NO_THROW(gql::check_graphql_document(gql::with_page_query(d.text, ", first: 1"))) << d.operation;
  }
  EXPECT_EQ(&gql::GQL_GET_ISSUE_QUERY(), &gql::GQL_GET_ISSUE_QUERY());  // built once
  // The operation literal begins with a newline of its own, so after the two joined here three
  // newlines in a row stand between the fragments and "query".
  EXPECT_TRUE(gql::GQL_GET_LIST_ISSUE_QUERY().ends_with(std::string("\n\n") + kIssuesOperation));
  EXPECT_TRUE(gql::GQL_GET_PULL_REQUEST_QUERY().ends_with(std::string("\n\n") + kPullRequestOperation));
  // Cuts both documents just before their operation and compares what is left, so the single issue
  // and the list must be built from the same fragments in the same order.
  EXPECT_EQ(gql::GQL_GET_ISSUE_QUERY().substr(0, gql::GQL_GET_ISSUE_QUERY().find("\nquery Issue(")),
            gql::GQL_GET_LIST_ISSUE_QUERY().substr(0, gql::GQL_GET_LIST_ISSUE_QUERY().find("\nquery Issues(")));
}

TEST_F(GithubQueriesTest, IssueListSendsOrderFilterAndPagingAndComputesTheMeta) {
  // This answer stays registered for the later calls up to the table of totals; those calls look
  // at what was sent, not at what came back.
  server.on("POST", "/graphql",
            repository_answer("issues", {{"totalCount", 61},
                                         {"nodes", {gh::issue_node(1), nullptr, gh::issue_node(3)}},
                                         {"pageInfo", page_info(true, false, "s1", "e1")}}));

  auto [issues, meta] = gql::gql_list_issues(github.auth, "acme", "api");
  auto sent = only_call();
  // Comparing the dumped text pins the order of the keys as well as their values. Without a
  // filter, filterBy is sent as null; an empty filter, further down, is sent as {} instead.
  EXPECT_EQ(sent.json()["variables"].dump(),
            R"({"owner":"acme","repo":"api","orderBy":{"field":"UPDATED_AT","direction":"DESC"},"filterBy":null})");
  EXPECT_NE(sent.json()["query"].get<std::string>().find("issues(, first: 30, orderBy: $orderBy"), std::string::npos);
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0]->number, 1);
  EXPECT_FALSE(issues[1]);  // a null node keeps its place
  EXPECT_EQ(issues[2]->title, "Crash on start 3");
  // 61 issues at the default 30 a page make two full pages and one holding a single issue, hence
  // total_page 3.
  EXPECT_EQ(vaxo_model::dump(meta).dump(),
            R"({"total":61,"total_page":3,"has_next":true,"has_prev":false,"backwards_cursor":"s1","forwards_cursor":"e1"})");

  gql::GQLIssueFilter filter;
  filter.created_by = "hubot";
  filter.states = std::vector<gql::GQLIssueState>{gql::GQLIssueState::CLOSED};
  // 250 is over the limit and is sent as 100, and the true after the cursor asks from the end,
  // which turns first/after into last/before. The cursor holds a quote on purpose: paging is
  // written into the document, not sent as a variable, so an unescaped quote would end the GraphQL
  // string early.
  gql::gql_list_issues(github.auth, "acme", "api", gql::GQLIssueOrderBy::CREATED_AT, std::string("ASC"), 250,
                       "Y3Vy\"x", true, filter);
  sent = only_call();
  EXPECT_EQ(sent.json()["variables"]["orderBy"], Json({{"field", "CREATED_AT"}, {"direction", "ASC"}}));
  // Only the two fields that were set appear; the others are left out and not sent as null.
  EXPECT_EQ(sent.json()["variables"]["filterBy"], Json({{"createdBy", "hubot"}, {"states", {"CLOSED"}}}));
  EXPECT_NE(sent.json()["query"].get<std::string>().find(R"(issues(, last: 100, before: "Y3Vy\"x", orderBy)"),
            std::string::npos);

  // None and empty texts take the defaults; an order that is no member fails before sending.
  gql::gql_list_issues(github.auth, "acme", "api", std::nullopt, std::string(""), -5, "", false, gql::GQLIssueFilter{});
  sent = only_call();
  EXPECT_EQ(sent.json()["variables"]["orderBy"], Json({{"field", "UPDATED_AT"}, {"direction", "DESC"}}));
  EXPECT_EQ(sent.json()["variables"]["filterBy"], Json::object());
  // A page size of -5 is raised to 1, while 0, in the table below, counts as not given and becomes
  // 30. The empty cursor leaves no "after" argument behind.
  EXPECT_NE(sent.json()["query"].get<std::string>().find("issues(, first: 1, orderBy"), std::string::npos);
  EXPECT_THROW(gql::gql_list_issues(github.auth, "acme", "api", std::string("created_at")), std::invalid_argument);
  // only_call cleared the log before the refused order was tried, so an empty log shows that the
  // exception came before any request.
  EXPECT_TRUE(github.graphql_calls().empty());

  struct Case {
    int total;
    std::optional<std::int64_t> per_page;
    int pages;
  };
  // The page count is the total divided by the page size, rounded up: 0 gives 0 pages, 60 by 30
  // gives 2, and 250 by 100 gives 3. For 61 the size 0 falls back to 30, which gives 3; taken as 1
  // it would give 61.
  for (const Case c : {Case{0, std::nullopt, 0}, Case{60, 30, 2}, Case{61, 0, 3}, Case{250, 100, 3}}) {
    server.on("POST", "/graphql",
              repository_answer("issues", {{"totalCount", c.total},
                                           {"nodes", Json::array()},
                                           {"pageInfo", page_info(false, false, nullptr, nullptr)}}));
    auto [none, m] = gql::gql_list_issues(github.auth, "acme", "api", std::nullopt, std::nullopt, c.per_page);
    EXPECT_EQ(m.total_page, c.pages) << c.total;
    EXPECT_FALSE(m.forwards_cursor);
  }
}

// Whether a field is sent depends on its being set, not on its being empty: the empty list and the
// empty text below are sent, the untouched fields are not.
TEST_F(GithubQueriesTest, IssueFilterVariables) {
  gql::GQLIssueFilter two;
  two.created_by = "a_b";
  // The milestone's number is text here and has to stay in quotes in the variables.
  two.milestone_number = "7";
  EXPECT_EQ(two.to_dict().dump(), R"({"createdBy":"a_b","milestoneNumber":"7"})");
  EXPECT_EQ(gql::GQLIssueFilter{}.to_dict(), Json::object());
  gql::GQLIssueFilter empty_labels;
  empty_labels.labels = std::vector<std::string>{};
  empty_labels.since = "";
  EXPECT_EQ(empty_labels.to_dict().dump(), R"({"labels":[],"since":""})");
}

TEST_F(GithubQueriesTest, SingleIssueAndPullRequest) {
  // One handler serves both operations, told apart by the operation's name. It knows issue 1 and
  // pull request 2 and answers a null node for other numbers, as for an item that does not exist.
  server.on("POST", "/graphql", [](const RecordedRequest& r) {
    const std::string op = gh::operation_name(r);
    if (op == "Issue") return repository_answer("issue", r.json()["variables"]["issueId"] == 1 ? gh::issue_node(1) : nullptr);
    return repository_answer("pullRequest", r.json()["variables"]["pullRequestId"] == 2 ? gh::pull_request_node(2) : nullptr);
  });
  auto issue = gql::gql_get_issue(github.auth, "acme", "api", 1);
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->id, "I_1");
  EXPECT_EQ(only_call().json()["variables"].dump(), R"({"owner":"acme","repo":"api","issueId":1})");
  EXPECT_FALSE(gql::gql_get_issue(github.auth, "acme", "api", 9));
  // The lookup of issue 9 has left its request in the log, and only_call expects exactly one.
  server.clear_requests();

  auto pull = gql::gql_get_pull_request(github.auth, "acme", "api", 2);
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->number, 2);
  EXPECT_EQ(only_call().json()["variables"].dump(), R"({"owner":"acme","repo":"api","pullRequestId":2})");
  EXPECT_FALSE(gql::gql_get_pull_request(github.auth, "acme", "api", 3));
  server.clear_requests();

  // A null repository is an error, unlike the null issue above, which gives an empty result.
  server.on("POST", "/graphql", FakeResponse::json({{"data", {{"repository", nullptr}}}}));
  EXPECT_THROW(gql::gql_get_issue(github.auth, "acme", "gone", 1), vaxo_core::VaxoException);
}

TEST_F(GithubQueriesTest, PullRequestListSendsSevenVariablesAndItsOwnPagingText) {
  // The second node is an empty object, not null; it too keeps its place in the list as an empty
  // entry.
  server.on("POST", "/graphql",
            repository_answer("pullRequests", {{"totalCount", 0},
                                               {"nodes", {gh::pull_request_node(5), Json::object()}},
                                               {"pageInfo", page_info(false, false, nullptr, nullptr)}}));

  auto [pulls, meta] = gql::gql_list_pull_requests(github.auth, "acme", "api");
  auto sent = only_call();
  EXPECT_EQ(sent.json()["variables"].dump(),
            R"({"owner":"acme","repo":"api","orderBy":{"field":"UPDATED_AT","direction":"DESC"},)"
            R"("states":null,"labels":null,"headRefName":null,"baseRefName":null})");
  // Here the paging text stands on a line of its own, without a comma in front and with one
  // behind, where the issue list has "(, first: 30". The search text therefore includes the
  // newlines and the twelve blanks.
  EXPECT_NE(sent.json()["query"].get<std::string>().find("pullRequests(\n            first: 30,\n            orderBy"),
            std::string::npos);
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0]->title, "Fix crash 5");
  EXPECT_FALSE(pulls[1]);
  EXPECT_EQ(meta.total_page, 0);
  EXPECT_FALSE(meta.backwards_cursor);

  struct Case {
    // Filled with designated initialisers, so an option a case does not name keeps its default and
    // the expected texts show that default.
    gql::ListPullRequestsOptions options;
    std::string order;
    std::string paging;
    std::string states;
  };
  // The cases cover the limits and the difference between unset and empty: 500 a page becomes 100,
  // 0 becomes 30, states left out are sent as null and an empty list as []. A cursor goes with
  // "before" when from_last is set and with "after" otherwise, its quote escaped.
  const std::vector<Case> cases = {
      {{.order_by = gql::GQLIssueOrderBy::CREATED_AT}, R"({"field":"CREATED_AT","direction":"DESC"})", "first: 30,",
       "null"},
      {{.states = std::vector{gql::GQLPullRequestState::OPEN, gql::GQLPullRequestState::MERGED},
        .per_page = 500,
        .direction = gql::GQLDirection::ASC},
       R"({"field":"UPDATED_AT","direction":"ASC"})", "first: 100,", R"(["OPEN","MERGED"])"},
      {{.states = std::vector<gql::GQLPullRequestState>{}, .per_page = 0, .cursor = "abc", .from_last = true},
       R"({"field":"UPDATED_AT","direction":"DESC"})", R"(last: 30, before: "abc",)", "[]"},
      {{.cursor = "a\"b", .from_last = false}, R"({"field":"UPDATED_AT","direction":"DESC"})",
       R"(first: 30, after: "a\"b",)", "null"},
  };
  for (const auto& c : cases) {
    gql::gql_list_pull_requests(github.auth, "acme", "api", c.options);
    sent = only_call();
    EXPECT_EQ(sent.json()["variables"]["orderBy"].dump(), c.order);
    EXPECT_EQ(sent.json()["variables"]["states"].dump(), c.states);
    EXPECT_NE(sent.json()["query"].get<std::string>().find("pullRequests(\n            " + c.paging + "\n"),
              std::string::npos)
        << c.paging;
  }
  gql::gql_list_pull_requests(github.auth, "acme", "api",
                              {.labels = std::vector<std::string>{"bug"}, .head = "fix", .base = "main"});
  auto variables = only_call().json()["variables"];
  EXPECT_EQ(variables["labels"], Json({"bug"}));
  EXPECT_EQ(variables["headRefName"], "fix");
  EXPECT_EQ(variables["baseRefName"], "main");
}

TEST_F(GithubQueriesTest, ProjectDetailsWalksReadEveryPage) {
  // 250 records at 100 a page take three queries, two full pages and one of 50. An empty
  // repository still costs one query, as only its answer tells that there is nothing.
  for (const auto& [connection, total, queries] :
       std::vector<std::tuple<std::string, int, std::size_t>>{{"issues", 250, 3}, {"pullRequests", 250, 3},
                                                              {"issues", 0, 1}}) {
    server.clear_requests();
    server.on("POST", "/graphql", gh::project_details_pages(connection, total));
    std::vector<int> numbers;
    if (connection == "issues") {
      for (const auto& d : gql::gql_get_all_issues_project_details(github.auth, "acme", "api")) numbers.push_back(d->number);
    } else {
      for (const auto& d : gql::gql_get_all_pull_request_project_details(github.auth, "acme", "api")) {
        numbers.push_back(d->number);
      }
    }
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(total)) << connection;
    for (int i = 0; i < total; ++i) EXPECT_EQ(numbers[i], i + 1);
    auto calls = github.graphql_calls();
    ASSERT_EQ(calls.size(), queries) << connection;
    // The variables hold no cursor: it is written into the query text, which is why the checks
    // below look for it with cursor_argument.
    EXPECT_EQ(calls[0].json()["variables"].dump(), R"({"owner":"acme","repo":"api"})");
    EXPECT_FALSE(gh::cursor_argument(calls[0], "after"));
    EXPECT_NE(calls[0].json()["query"].get<std::string>().find("(, first: 100)"), std::string::npos);
    for (std::size_t i = 1; i < calls.size(); ++i) {
      // Each query carries the end cursor of the page before it, so the second sends "cursor-1"
      // and the third "cursor-2".
      EXPECT_EQ(gh::cursor_argument(calls[i], "after"), "cursor-" + std::to_string(i));
    }
  }
}

TEST_F(GithubQueriesTest, ProjectDetailsWalksFailWholeAndNeverLoop) {
  // A failing second page fails the call.
  server.on("POST", "/graphql", [](const RecordedRequest& r) {
    // The first query has no "after" and gets a true first page of 250 records, so the walk goes
    // on and fails on the second. The records already read must not come back as if they were the
    // whole list.
    if (gh::cursor_argument(r, "after")) return gh::graphql_errors({{{"message", "timeout"}}});
    return gh::project_details_pages("issues", 250)(r);
  });
  EXPECT_THROW(gql::gql_get_all_issues_project_details(github.auth, "acme", "api"), gql::GraphQLError);

  struct Case {
    std::string name;
    vaxo_test::FakeHandler answer;
    // How many queries the walk may send before its guard stops it.
    std::size_t queries;
  };
  auto page = [](Json end_cursor) {
    // end_cursor is captured by value because the handler is stored and called after page has
    // returned.
    return [end_cursor](const RecordedRequest&) {
      return repository_answer("pullRequests", {{"nodes", {gh::project_details_node(1)}},
                                                {"pageInfo", {{"hasNextPage", true}, {"endCursor", end_cursor}}}});
    };
  };
  int served = 0;
  // A null or empty cursor beside hasNextPage true stops the walk after one query. A repeated
  // cursor can be noticed only when the second page brings it again, so that takes two. The last
  // case gives a new cursor each time, "c1", "c2" and so on, and only the page limit ends it.
  const std::vector<Case> cases = {
      {"null cursor", page(nullptr), 1},
      {"empty cursor", page(""), 1},
      {"repeated cursor", page("same"), 2},
      {"endless pages", [&served](const RecordedRequest&) {
         return repository_answer("pullRequests",
                                  {{"nodes", Json::array()},
                                   {"pageInfo", {{"hasNextPage", true}, {"endCursor", "c" + std::to_string(++served)}}}});
       },
       5},
  };
  // The present settings are copied and one field is changed, so the others stay as they were.
  // Five pages are more than the first three cases need, so the limit decides only the last.
  auto settings = *vaxo_server_plugins::github::github_settings();
  settings.max_pages = 5;
  vaxo_server_plugins::github::set_github_settings(settings);
  for (const auto& c : cases) {
    server.clear_requests();
    server.on("POST", "/graphql", c.answer);
    EXPECT_THROW(gql::gql_get_all_pull_request_project_details(github.auth, "acme", "api"), vaxo_core::VaxoException)
        << c.name;
    EXPECT_EQ(github.graphql_calls().size(), c.queries) << c.name;
  }
}

TEST_F(GithubQueriesTest, DocumentsValidateAgainstGithubsSchema) {
  // Both directions are built because first/after and last/before are different arguments, each of
  // which has to exist in the schema.
  const std::string forwards = gql::construct_page_query(false, 100, "Y3Vyc29yOnYyOpK5");
  const std::string backwards = gql::construct_page_query(true, 30, "Y3Vyc29yOnYyOpK5");
  // The pull-request list supplies its own comma after the placeholder, so substr(2) cuts the
  // comma and the blank from the front of the paging text. The single-item documents go in as they
  // are, without paging.
  const Json documents = {
      {"Issue", gql::GQL_GET_ISSUE_QUERY()},
      {"Issues first", gql::with_page_query(gql::GQL_GET_LIST_ISSUE_QUERY(), forwards)},
      {"Issues last", gql::with_page_query(gql::GQL_GET_LIST_ISSUE_QUERY(), backwards)},
      {"IssueProjectDetails", gql::with_page_query(gql::GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY(), forwards)},
      {"PullRequest", gql::GQL_GET_PULL_REQUEST_QUERY()},
      {"PullRequests", gql::with_page_query(gql::GQL_LIST_PULL_REQUESTS_QUERY(), backwards.substr(2))},
      {"PullRequestProjectDetails",
       gql::with_page_query(gql::GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY(), forwards)},
  };
  VAXO_EXPECT_VALID_GITHUB_DOCUMENTS(documents);
}

}  // namespace

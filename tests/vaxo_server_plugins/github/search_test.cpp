// GitHub's issue and pull-request search: the query GitHub receives (order, narrowing,
// paging, the caller's text intact) and errors reaching the caller.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_github.h"
#include "fake_pull_requests.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/github/helper/search.h"

namespace {

using vaxo_test::FakeResponse;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::Json;
using namespace vaxo_server_plugins::github::helper;

using Params = std::vector<std::pair<std::string, std::string>>;

class GithubSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    github_.server.on("GET", "/search/issues",
                      FakeResponse::json(vaxo_test::github::search_answer(
                          Json::array({vaxo_test::github::rest_pull_request("octo/api", 7)}))));
  }
  FakeGithub github_;
};

TEST_F(GithubSearchTest, QueryIsNarrowedPagedAndSentInOrder) {
  struct Case {
    std::string query;
    SearchType type;
    GithubSearchOptions options;
    Params expected;
  };
  const std::vector<Case> cases = {
      {"label:docs", SearchType::IS_PR, {},
       {{"q", "(label:docs) AND is:pr"}, {"page", "1"}, {"per_page", "30"}, {"advanced_search", "true"}}},
      {"is:open", SearchType::IS_ISSUE, {.sort = "created", .order = "asc", .page = 7, .per_page = 500},
       {{"q", "(is:open) AND is:issue"}, {"sort", "created"}, {"order", "asc"}, {"page", "7"}, {"per_page", "100"},
        {"advanced_search", "true"}}},
      {"", SearchType::IS_ISSUE, {.sort = "no-such-sort", .page = -3, .per_page = -5},
       {{"q", "() AND is:issue"}, {"sort", "no-such-sort"}, {"page", "1"}, {"per_page", "1"},
        {"advanced_search", "true"}}},
      {"x", SearchType::IS_PR, {.order = "", .page = 0, .per_page = 0},
       {{"q", "(x) AND is:pr"}, {"order", ""}, {"page", "1"}, {"per_page", "30"}, {"advanced_search", "true"}}},
  };
  for (const auto& c : cases) {
    github_.server.clear_requests();
    const auto answer = github_search(c.query, c.type, github_.auth, c.options);
    EXPECT_EQ(answer.status_code, 200);
    EXPECT_EQ(answer.data.at("total_count"), 1);
    const auto calls = github_.server.requests_to("/search/issues");
    ASSERT_EQ(calls.size(), 1u) << c.query;
    EXPECT_EQ(calls[0].query_params, c.expected) << c.query;
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer gh-token");
  }
}

TEST_F(GithubSearchTest, CallersTextArrivesIntact) {
  // "+" would read as a blank once decoded; "&", "#" and "=" would cut the query short.
  const std::string query = "language:c++ \"a&b=c\" #1 repo:octo/api";
  github_search(query, SearchType::IS_ISSUE, github_.auth);
  const auto calls = github_.server.requests_to("/search/issues");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query.at("q"), "(" + query + ") AND is:issue");
  EXPECT_NE(calls[0].query_string.find("c%2B%2B"), std::string::npos) << calls[0].query_string;
}

TEST_F(GithubSearchTest, ErrorStatusReachesTheCaller) {
  github_.server.on("GET", "/search/issues",
                    FakeResponse::json({{"message", "Validation Failed"}}, 422));
  try {
    github_search("is:open", SearchType::IS_PR, github_.auth);
    FAIL() << "no error";
  } catch (const vaxo_http::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 422);
  }
}

}  // namespace

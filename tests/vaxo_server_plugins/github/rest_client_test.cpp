// The blocking GitHub REST client against GitHub faked on loopback: lookups, listings read by
// their "next" links and the ways a listing ends, error statuses, and caller texts as path
// segments.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::link_header;
using vaxo_test::github::numbered;
using vaxo_test::github::paged_list;
namespace client = vaxo_server_plugins::github::client;

class GithubRestClientTest : public ::testing::Test {
 protected:
  GithubRestClientTest() {
    server.on("GET", "/orgs/acme", FakeResponse::json({{"login", "acme"}, {"id", 9}}));
  }
  FakeGithub github;
  vaxo_test::FakeServer& server = github.server;
  client::GithubRestClient rest{"gh-token"};

  std::vector<std::string> listed(const std::string& path) {
    std::vector<std::string> names;
    rest.for_each_item(path, Json::object(), [&](const Json& item) { names.push_back(item["name"]); });
    return names;
  }
};

TEST_F(GithubRestClientTest, ListingsFollowNextLinksAtFullPages) {
  server.on("GET", "/orgs/acme/repos", paged_list(server.base_url(), numbered(250, "repo-", "name")));
  const auto repos = rest.get_organization_repos(rest.get_organization("acme"));
  ASSERT_EQ(repos.size(), 250u);
  EXPECT_EQ(repos.front().name(), "repo-1");
  EXPECT_EQ(repos.back().name(), "repo-250");

  const auto calls = server.requests_to("/orgs/acme/repos");
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].query.at("per_page"), "100");
    EXPECT_EQ(calls[i].query.at("page"), std::to_string(i + 1));
    EXPECT_EQ(calls[i].header("Authorization"), "Bearer gh-token");
  }

  server.on("GET", "/orgs/acme/members", paged_list(server.base_url(), numbered(3, "dev-")));
  std::vector<std::string> logins;
  rest.for_each_organization_member(rest.get_organization("acme"), [&](const Json& m) { logins.push_back(m["login"]); });
  EXPECT_EQ(logins, (std::vector<std::string>{"dev-1", "dev-2", "dev-3"}));
}

TEST_F(GithubRestClientTest, PullsCommitTotalsAndIssueSearches) {
  const client::GithubRepository repo{Json{{"full_name", "acme/api"}, {"name", "api"}}};

  // Pull requests: every page, filters only when given, GitHub's objects unchanged.
  server.on("GET", "/repos/acme/api/pulls", paged_list(server.base_url(), numbered(150, "pr-", "title")));
  std::vector<Json> pulls;
  rest.for_each_pull_request(repo, "all", std::nullopt, "desc", [&](const Json& pr) { pulls.push_back(pr); });
  ASSERT_EQ(pulls.size(), 150u);
  EXPECT_EQ(pulls.back(), Json({{"title", "pr-150"}}));
  const auto pull_calls = server.requests_to("/repos/acme/api/pulls");
  ASSERT_EQ(pull_calls.size(), 2u);
  EXPECT_EQ(pull_calls[0].query_params, (vaxo_test::github::QueryPairs{
                                            {"state", "all"}, {"direction", "desc"}, {"per_page", "100"}, {"page", "1"}}));

  // Commit totals: one request of one commit a page; the "last" page is the total, and a
  // single page counts its commits.
  server.on("GET", "/repos/acme/api/commits", paged_list(server.base_url(), numbered(42, "c-", "sha")));
  EXPECT_EQ(rest.count_commits(repo, "octocat", "2024-01-01T00:00:00Z", std::nullopt), 42);
  const auto commit_calls = server.requests_to("/repos/acme/api/commits");
  ASSERT_EQ(commit_calls.size(), 1u);
  EXPECT_EQ(commit_calls[0].query_params, (vaxo_test::github::QueryPairs{
                                              {"author", "octocat"}, {"since", "2024-01-01T00:00:00Z"}, {"per_page", "1"}}));
  server.on("GET", "/repos/acme/web/commits", FakeResponse::json(Json::array({{{"sha", "a"}}})));
  EXPECT_EQ(rest.count_commits(client::GithubRepository{Json{{"full_name", "acme/web"}}}, std::nullopt, std::nullopt,
                               std::nullopt),
            1);

  // Issue searches: the reported total, or every item of every page under "items".
  server.on("GET", "/search/issues", [&](const vaxo_test::RecordedRequest& request) {
    const int page = request.query.count("page") ? std::stoi(request.query.at("page")) : 1;
    Json items = Json::array();
    if (request.query.at("per_page") != "1" && page <= 2) items = numbered(page == 1 ? 100 : 20, "i-", "title");
    auto response = FakeResponse::json({{"total_count", 120}, {"incomplete_results", false}, {"items", items}});
    if (page == 1) response.with_header("Link", link_header(server.url(request.path), request.query_params, {{"next", 2}}));
    return response;
  });
  EXPECT_EQ(rest.search_issues_total("repo:acme/api is:pr c++"), 120);
  EXPECT_EQ(server.requests_to("/search/issues").back().query.at("q"), "repo:acme/api is:pr c++");
  int found = 0;
  rest.for_each_search_issue("repo:acme/api is:issue", [&](const Json&) { ++found; });
  EXPECT_EQ(found, 120);

  server.on("GET", "/search/issues", FakeResponse::json({{"message", "Validation Failed"}}));
  EXPECT_THROW(rest.search_issues_total("x"), vaxo_core::ValueError);
}

TEST_F(GithubRestClientTest, ListingsEndOnEmptyPagesAndCursorsAndRefuseEndlessLinks) {
  const std::string url = server.url("/list");
  auto page = [url](Json items, const std::string& next_rel) {
    auto response = FakeResponse::json(std::move(items));
    if (!next_rel.empty()) response.with_header("Link", "<" + url + "?per_page=100&" + next_rel + ">; rel=\"next\"");
    return response;
  };
  const Json one = Json::array({{{"name", "a"}}});

  // A "next" link beside an empty page: the listing ends there.
  server.on("GET", "/list", {page(one, "page=2"), page(Json::array(), "page=3")});
  EXPECT_EQ(listed("list"), std::vector<std::string>{"a"});
  EXPECT_EQ(server.requests_to("/list").size(), 2u);

  // A cursor link is followed with "after" in place of "page".
  server.clear_requests();
  server.on("GET", "/list", {page(one, "after=Y3Vyc29y"), page(Json::array({{{"name", "b"}}}), "")});
  EXPECT_EQ(listed("list"), (std::vector<std::string>{"a", "b"}));
  const auto cursor_calls = server.requests_to("/list");
  ASSERT_EQ(cursor_calls.size(), 2u);
  EXPECT_EQ(cursor_calls[1].query.at("after"), "Y3Vyc29y");
  EXPECT_EQ(cursor_calls[1].query.count("page"), 0u);

  // A "next" link that names a page already read.
  server.clear_requests();
  server.on("GET", "/list", {page(one, "page=2"), page(one, "page=2")});
  EXPECT_THROW(listed("list"), client::GithubListingError);
  EXPECT_EQ(server.requests_to("/list").size(), 2u);

  // Always another page: the walk stops after GITHUB_MAX_PAGES pages.
  auto settings = *vaxo_server_plugins::github::github_settings();
  settings.max_pages = 4;
  vaxo_server_plugins::github::set_github_settings(settings);
  server.clear_requests();
  server.on("GET", "/list", [page, one](const vaxo_test::RecordedRequest& r) {
    return page(one, "page=" + std::to_string(std::stoi(r.query.at("page")) + 1));
  });
  try {
    listed("list");
    FAIL() << "an endless listing ended";
  } catch (const client::GithubListingError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 4 pages"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.requests_to("/list").size(), 4u);

  // Always another page of about 1 kB: the walk also stops past GITHUB_MAX_WALK_BYTES.
  const Json fat = numbered(60, "item-", "name");
  const std::size_t page_bytes = fat.dump().size();
  settings.max_pages = 10000;
  settings.max_walk_bytes = static_cast<long long>(page_bytes * 3 + page_bytes / 2);
  vaxo_server_plugins::github::set_github_settings(settings);
  server.clear_requests();
  server.on("GET", "/list", [page, fat](const vaxo_test::RecordedRequest& r) {
    return page(fat, "page=" + std::to_string(std::stoi(r.query.at("page")) + 1));
  });
  try {
    listed("list");
    FAIL() << "an endless listing ended";
  } catch (const vaxo_server_plugins::github::helper::WalkTooLargeError& e) {
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_EQ(std::string(e.what()), "GitHub sent more than " + std::to_string(settings.max_walk_bytes) +
                                         " bytes of the listing list (GITHUB_MAX_WALK_BYTES)");
  }
  EXPECT_EQ(server.requests_to("/list").size(), 4u);

  server.on("GET", "/list", FakeResponse::json({{"name", "not a list"}}));
  EXPECT_THROW(listed("list"), vaxo_core::ValueError);
}

TEST_F(GithubRestClientTest, ErrorStatusesCarryStatusAndBodyButNoToken) {
  const Json not_found = {{"message", "Not Found"}, {"documentation_url", "https://docs.github.com/rest"}};
  server.on("GET", "/repos/acme/gone", FakeResponse::json(not_found, 404));
  server.on("GET", "/repos/acme/api", FakeResponse::json({{"full_name", "acme/api"}, {"name", "api"},
                                                          {"owner", {{"login", "acme"}}}}));
  try {
    rest.get_repo("acme", "gone");
    FAIL() << "a missing repository was found";
  } catch (const client::GithubRequestError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.data(), not_found);
    EXPECT_EQ(std::string(e.what()), "GitHub answered 404 for repos/acme/gone: Not Found");
  }

  const auto repo = rest.get_repo("acme/api");
  EXPECT_EQ(repo.full_name(), "acme/api");
  EXPECT_EQ(repo.owner_login(), "acme");
  EXPECT_EQ(rest.get_repo(rest.get_organization("acme"), "api").raw(), repo.raw());

  // A failure on a later page of a listing ends the listing with that page's error.
  server.on("GET", "/orgs/acme/repos",
            {FakeResponse::json(numbered(100, "repo-", "name"))
                 .with_header("Link", link_header(server.url("/orgs/acme/repos"), {{"per_page", "100"}}, {{"next", 2}})),
             FakeResponse::text("upstream", 502)});
  try {
    rest.get_organization_repos(rest.get_organization("acme"));
    FAIL() << "a failed page was skipped";
  } catch (const client::GithubRequestError& e) {
    EXPECT_EQ(e.status(), 502);
    EXPECT_TRUE(e.data().is_null());
  }
}

TEST_F(GithubRestClientTest, CallerTextsAreOneSegmentAndDotSegmentsAreRefusedBeforeSending) {
  server.on("GET", "/repos/acme/a%2Fb", FakeResponse::json({{"name", "a/b"}}));
  server.on("GET", "/users/dev%20one", FakeResponse::json({{"login", "dev one"}, {"name", nullptr}}));
  EXPECT_EQ(rest.get_repo("acme", "a/b").name(), "a/b");
  const auto user = rest.get_user("dev one");
  EXPECT_EQ(user.login(), "dev one");
  EXPECT_EQ(user.name(), "");

  server.clear_requests();
  EXPECT_THROW(rest.get_organization(""), std::invalid_argument);
  EXPECT_THROW(rest.get_organization(".."), std::invalid_argument);
  EXPECT_THROW(rest.get_repo("acme", "."), std::invalid_argument);
  EXPECT_THROW(rest.get_repo("../x"), std::invalid_argument);
  EXPECT_THROW(rest.get_user(".."), std::invalid_argument);
  for (const char* full_name : {"api", "/api", "acme/"}) {
    EXPECT_THROW(rest.get_repo(full_name), vaxo_core::ValueError) << full_name;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace

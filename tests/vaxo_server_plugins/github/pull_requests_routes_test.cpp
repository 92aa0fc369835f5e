// The pull-request routes over the HTTP binding of the mounted GitHub plug-in, GitHub faked on
// loopback: the route table, what GitHub receives, the answer shapes, and the pull-request
// search answered in the request, or with the processing marker while a worker runs its jobs.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_github.h"
#include "fake_pull_requests.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "support/task_worker.h"
#include "vaxo_server_plugins/github/plugin_fixture.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker.h"

namespace {

using namespace std::chrono_literals;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace gh = vaxo_test::github;
namespace handler = vaxo_server_plugins::handler;

std::string doc(const std::string& summary, const std::string& request_entry) {
  return summary + "\n\n            Args:\n                " + request_entry +
         "\n                http_headers: The HTTP headers object.\n            ";
}

FakeResponse graphql_answer(const RecordedRequest& r) {
  if (gh::operation_name(r) == "PullRequest")
    return gh::repository_answer("pullRequest", r.json()["variables"]["pullRequestId"] == 7 ? gh::pull_request_node(7)
                                                                                          : nullptr);
  return gh::repository_answer(
      "pullRequests", {{"totalCount", 3},
                       {"nodes", {gh::pull_request_node(1), gh::pull_request_node(2)}},
                       {"pageInfo", {{"hasNextPage", false}, {"hasPreviousPage", true}, {"startCursor", "s2"}, {"endCursor", "e2"}}}});
}

class GithubPullRequestsRoutesTest : public gh::GithubPluginFixture {
 protected:
  void SetUp() override {
    GithubPluginFixture::SetUp();
    config_->set_override("GITHUB_GRAPHQL_URL", github_.url("/graphql"));
    mount();
    store("octocat", "gho_user");
    github_.on("POST", "/graphql", graphql_answer);
    github_.on("GET", "/search/issues",
               FakeResponse::json(gh::search_answer(Json::array({gh::rest_pull_request("octo/api", 5)}))));
    gh::serve_pull_request_pages(github_, "octo/api", 1, 3,
                                 [](const std::string& repo, int n) { return gh::rest_pull_request(repo, n); });
  }
  void TearDown() override {
    worker_.reset();
    vaxo_tasks::set_current_app(nullptr);
    if (jobs_ && !jobs_->prefix.empty()) vaxo_test::delete_redis_keys(jobs_->redis_url, jobs_->prefix);
    GithubPluginFixture::TearDown();
  }
  // The searches' task application: on Redis with a worker of this process, or without a queue
  // (jobs run in the request); the plug-in is mounted anew on its cache. False without Redis.
  bool use_jobs(bool redis) {
    vaxo_server_plugins::github::tasks::register_tasks(registry_);
    vaxo_tasks::TaskQueueOptions options;
    options.wait_seconds = 30;
    options.ping_timeout_seconds = 0.3;
    jobs_ = vaxo_test::make_test_task_app(redis, "gh20-issues-prs", registry_, options);
    if (!jobs_) return false;
    vaxo_tasks::set_current_app(jobs_->app);
    host_.cache = jobs_->cache;
    mount();
    if (redis) worker_ = vaxo_test::start_worker(*jobs_->app, 2);
    return true;
  }
  vaxo_web::Response call(const std::string& path, const Json& body) {
    return client_->post("/connectors/github" + path, body, headers_);
  }

  vaxo_tasks::TaskRegistry registry_;
  std::optional<vaxo_test::TestTaskApp> jobs_;
  std::unique_ptr<vaxo_tasks::Worker> worker_;
};

TEST_F(GithubPullRequestsRoutesTest, RouteTable) {
  const char* const listing = "request: The request model containing pull request listing details.";
  struct Row {
    std::string path, handler, description;
    bool mcp;
  };
  const std::vector<Row> expected = {
      {"/list_pull_requests", "list_pull_requests", doc("Lists the pull requests of a repository.", listing), true},
      {"/search_pull_requests", "search_pr",
       doc("Searches the pull requests of a repository.",
           "request: The request model containing pull request search details."),
       false},
      {"/get_pull", "get_pull", doc("Get on pull request of a repository.", listing), true},
      {"/github_search_pr", "github_search_pr",
       doc("Search pull requests in the repository.", "request: The request object."), true},
  };
  const auto routes = plugin_->router->get_routes();
  std::size_t at = 0;
  while (at < routes.size() && routes[at].path != "/list_pull_requests") ++at;
  ASSERT_LE(at + expected.size(), routes.size());
  for (const auto& row : expected) {
    const auto& route = routes[at++];
    EXPECT_EQ(route.path, row.path);
    EXPECT_EQ(handler::method_name(route.method), "POST") << row.path;
    EXPECT_EQ(route.handler->name(), row.handler) << row.path;
    EXPECT_EQ(route.handler->description(), row.description) << row.path;
    EXPECT_EQ(handler::is_excluded_from_mcp(*route.handler), !row.mcp) << row.path;
  }
}

// What GitHub receives for each body, and what the caller gets back.
TEST_F(GithubPullRequestsRoutesTest, RequestsAndAnswers) {
  // Only owner and repository: the operation's defaults.
  auto answer = call("/list_pull_requests", {{"owner", "octo/x"}, {"repo", "api"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto sent = github_.requests_to("/graphql").back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer gho_user");
  EXPECT_EQ(sent.json()["variables"].dump(),
            R"({"owner":"octo/x","repo":"api","orderBy":{"field":"UPDATED_AT","direction":"DESC"},)"
            R"("states":null,"labels":null,"headRefName":null,"baseRefName":null})");
  EXPECT_NE(sent.json()["query"].get<std::string>().find("first: 30,"), std::string::npos);
  Json body = answer.json_body();
  ASSERT_EQ(body["data"].size(), 2u);
  EXPECT_EQ(body["data"][1]["title"], "Fix crash 2");
  EXPECT_EQ(body["meta"], Json::parse(R"({"total":3,"total_page":1,"has_next":false,"has_prev":true,
      "backwards_cursor":"s2","forwards_cursor":"e2"})"));

  // Every filter under GitHub's name, the cursor read backwards.
  answer = call("/list_pull_requests", {{"owner", "octo"}, {"repo", "api"}, {"per_page", 5}, {"states", {"MERGED"}},
                                        {"labels", {"bug"}}, {"head", "fix"}, {"base", "main"}, {"cursor", "s2"},
                                        {"from_last", true}, {"order_by", "CREATED_AT"}, {"direction", "ASC"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  sent = github_.requests_to("/graphql").back();
  EXPECT_EQ(sent.json()["variables"].dump(),
            R"({"owner":"octo","repo":"api","orderBy":{"field":"CREATED_AT","direction":"ASC"},)"
            R"("states":["MERGED"],"labels":["bug"],"headRefName":"fix","baseRefName":"main"})");
  const std::string query = sent.json()["query"];
  EXPECT_NE(query.find("last: 5,"), std::string::npos) << query;
  EXPECT_NE(query.find("before: \"s2\""), std::string::npos) << query;

  // The pull request's number goes as pullRequestId; the record is the data.
  answer = call("/get_pull", {{"owner", "octo"}, {"repo", "api"}, {"pull_number", 7}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(github_.requests_to("/graphql").back().json()["variables"]["pullRequestId"], 7);
  body = answer.json_body();
  EXPECT_EQ(body["data"]["number"], 7);
  EXPECT_EQ(body["data"]["url"], "https://github.com/acme/api/pull/7");
  EXPECT_TRUE(body["meta"].is_null());

  // GitHub's search narrowed to pull requests; the items and the total.
  answer = call("/github_search_pr", {{"query", "author:hubot"}, {"sort", nullptr}, {"per_page", 5}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  sent = github_.requests_to("/search/issues").back();
  std::vector<std::pair<std::string, std::string>> expected_query = {
      {"q", "(author:hubot) AND is:pr"}, {"order", "desc"}, {"page", "1"}, {"per_page", "5"}, {"advanced_search", "true"}};
  EXPECT_EQ(sent.query_params, expected_query);
  body = answer.json_body();
  ASSERT_EQ(body["data"].size(), 1u);
  EXPECT_EQ(body["data"][0]["number"], 5);
  EXPECT_EQ(body["meta"], Json({{"total", 1}}));

  // GraphQL errors are the caller's 400.
  github_.on("POST", "/graphql", gh::graphql_errors({{{"message", "Could not resolve to a Repository"}}}));
  answer = call("/get_pull", {{"owner", "octo"}, {"repo", "gone"}, {"pull_number", 7}});
  EXPECT_EQ(answer.status, 400) << answer.body;
}

// A merged filter without a since day is refused before the handler runs: GitHub is never asked
// and no job starts, whether the caller waits or not.
TEST_F(GithubPullRequestsRoutesTest, MergedWithoutSinceIsRefused) {
  ASSERT_TRUE(use_jobs(false));
  for (const Json& body : {Json{{"repositories", {"octo/api"}}, {"merged", true}},
                           Json{{"repositories", {"octo/api"}}, {"merged", false}, {"since", ""}, {"waiting", false}}}) {
    const auto answer = call("/search_pull_requests", body);
    EXPECT_EQ(answer.status, 422) << answer.body;
    EXPECT_NE(answer.body.find("Merged filter requires a 'since' date"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(github_.request_count(), 0u);
}

// Without a worker the jobs run in the request: the whole result, whatever `waiting` says;
// response fields stand in for absent search fields.
TEST_F(GithubPullRequestsRoutesTest, SearchInTheRequestAnswersTheResult) {
  ASSERT_TRUE(use_jobs(false));
  auto answer = call("/search_pull_requests", {{"repositories", {"octo/api"}}, {"waiting", false}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json body = answer.json_body();
  ASSERT_EQ(body["data"].size(), 3u) << answer.body;
  EXPECT_EQ(body["data"][0], Json({{"number", 1}, {"title", gh::rest_pull_request("octo/api", 1)["title"]},
                                   {"url", gh::rest_pull_request("octo/api", 1)["html_url"]}}))
      << answer.body;
  EXPECT_EQ(body["meta"]["total"], 3) << answer.body;

  answer = call("/search_pull_requests",
                {{"repositories", {"octo/api"}}, {"state", "open"}, {"response_fields", {"author", "number"}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  body = answer.json_body();
  ASSERT_EQ(body["data"].size(), 3u) << answer.body;
  EXPECT_EQ(body["data"][2], Json({{"author", "hubot"}, {"number", 3}})) << answer.body;
}

// With a worker and callback URLs the route answers the marker at once, even when the caller
// asks to wait; the result reaches the callback receiver.
TEST_F(GithubPullRequestsRoutesTest, SearchWithAWorkerAnswersTheMarker) {
  if (!vaxo_test::redis_url()) GTEST_SKIP() << "Redis not started (run scripts/test)";
  ASSERT_TRUE(use_jobs(true));
  vaxo_test::FakeServer receiver;
  receiver.on("POST", "/done", FakeResponse::status_only(200));
  const auto answer = call("/search_pull_requests", {{"repositories", {"octo/api"}},
                                                     {"waiting", true},
                                                     {"callback_urls", {receiver.url("/done")}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json_body(), Json::parse(R"({"data":{"is_processing":true},"meta":null})")) << answer.body;
  ASSERT_TRUE(receiver.wait_for_requests(1, 20s));
  const Json delivered = receiver.requests_to("/done").at(0).json();
  ASSERT_EQ(delivered["data"].size(), 3u) << delivered.dump();
  EXPECT_EQ(delivered["data"][1]["number"], 2) << delivered.dump();
  EXPECT_EQ(delivered["meta"]["total"], 3) << delivered.dump();
}

}  // namespace

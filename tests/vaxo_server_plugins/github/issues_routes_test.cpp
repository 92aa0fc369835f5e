// The issue routes over the HTTP binding of the mounted GitHub plug-in, GitHub faked on
// loopback: the route table, what GitHub receives for each route, the answer shapes, failures
// reaching the caller, and the issue search across repositories run in the request.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_github.h"
#include "fake_issues.h"
#include "fake_pull_requests.h"
#include "support/task_worker.h"
#include "vaxo_server_plugins/github/plugin_fixture.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_tasks/task_app.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace gh = vaxo_test::github;
namespace handler = vaxo_server_plugins::handler;

// Builds the description expected for a handler: the summary, then the fixed argument block.
// RouteTable compares the result with EXPECT_EQ, so the line breaks and the twelve and sixteen
// spaces of indentation have to match the handler's text exactly.
std::string doc(const std::string& summary) {
  return summary +
         "\n\n            Args:\n                request: The request object.\n                http_headers: The HTTP "
         "headers object.\n            ";
}

// GitHub's answers for every endpoint the issue routes reach.
FakeResponse github_answer(const RecordedRequest& r) {
  // Both GraphQL reads share one path, so the operation name picks the answer: "Issue" gets a
  // single node, and any other operation gets the list page. That page reports 31 issues in total
  // but carries only two nodes, which lets AnswerShapes tell a count taken from totalCount from
  // one taken from the nodes.
  if (r.path == "/graphql") {
    if (gh::operation_name(r) == "Issue") return gh::repository_answer("issue", gh::issue_node(7));
    return gh::repository_answer(
        "issues", {{"totalCount", 31},
                   {"nodes", {gh::issue_node(1), gh::issue_node(2)}},
                   {"pageInfo", {{"hasNextPage", true}, {"hasPreviousPage", false}, {"startCursor", "s1"}, {"endCursor", "e1"}}}});
  }
  if (r.path == "/search/issues") return FakeResponse::json(gh::search_answer(Json::array({Json{{"number", 4}, {"title", "Found"}}})));
  // Listing and adding comments use the same path and differ only in method. Adding answers 201
  // with id 9, an id no listed comment has.
  if (r.path.ends_with("/comments")) {
    if (r.method == "POST") return FakeResponse::json(gh::comment_json(9, "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z"), 201);
    // Pages after the first are empty, so a caller that keeps asking for the next page reaches an
    // end instead of the same two comments again.
    if (r.query.at("page") != "1") return FakeResponse::json(Json::array());
    // The older comment comes first. AnswerShapes expects the newer one first, so the order it
    // sees has to come from the route and not from here.
    return FakeResponse::json({gh::comment_json(1, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"),
                               gh::comment_json(2, "2024-01-02T00:00:00Z", "2024-01-02T00:00:00Z")});
  }
  if (r.method == "POST" && r.path.ends_with("/issues")) return FakeResponse::json(gh::rest_issue_json(12), 201);
  // Any path not handled above fails visibly. This includes GET on a repository and on its issue
  // list, which SearchIssuesInTheRequest therefore registers itself.
  return FakeResponse::json({{"message", "Not Found"}}, 404);
}

class GithubIssuesRoutesTest : public gh::GithubPluginFixture {
 protected:
  void SetUp() override {
    GithubPluginFixture::SetUp();
    // GraphQL has its own URL setting. Pointing it at the fake makes those requests arrive under
    // the "/graphql" path that github_answer checks.
    config_->set_override("GITHUB_GRAPHQL_URL", github_.url("/graphql"));
    // A task application without a queue: the search's jobs run in the request.
    vaxo_server_plugins::github::tasks::register_tasks(registry_);
    // The task app is built from registry_, so the tasks are registered first. Both the current
    // app and the cache shared with the host are in place before mount().
    jobs_ = vaxo_test::make_test_task_app(false, "gh20-issues", registry_);
    vaxo_tasks::set_current_app(jobs_->app);
    host_.cache = jobs_->cache;
    mount();
    // The token stored here is the one RequestGithubReceives expects back as "Bearer gho_user".
    store("octocat", "gho_user");
    // The prefix "/" catches every GET and POST. A test that needs another answer registers the
    // exact path afterwards and relies on that entry winning over this one.
    for (const char* method : {"GET", "POST"}) github_.on(method, "/", github_answer, vaxo_test::Match::prefix);
  }
  void TearDown() override {
    // The current app is set outside the fixture object, so it is cleared here, before jobs_ is
    // destroyed with the other members.
    vaxo_tasks::set_current_app(nullptr);
    GithubPluginFixture::TearDown();
  }
  vaxo_web::Response call(const std::string& path, const Json& body) {
    return client_->post("/connectors/github" + path, body, headers_);
  }
  // The one request GitHub received since the last clear.
  RecordedRequest only_request() {
    // The list is copied before the clear, so the returned request stays valid. EXPECT is used
    // because a gtest ASSERT cannot return from a function that has a result. With no request
    // recorded, an empty one is returned and the caller's comparisons fail, rather than back()
    // being called on an empty vector.
    const auto all = github_.requests();
    EXPECT_EQ(all.size(), 1u);
    github_.clear_requests();
    return all.empty() ? RecordedRequest{} : all.back();
  }

  // Declared before jobs_, so it is destroyed after the task app that was built from it.
  vaxo_tasks::TaskRegistry registry_;
  // Optional because the app can only be made in SetUp, once the tasks are registered.
  std::optional<vaxo_test::TestTaskApp> jobs_;
};

TEST_F(GithubIssuesRoutesTest, RouteTable) {
  struct Row {
    std::string path, handler, description;
    bool mcp;
  };
  const std::vector<Row> expected = {
      {"/create_issue", "create_issue_handler", doc("Create an issue in the repository."), true},
      {"/get_issue", "get_issue_handler", doc("Get an issue in the repository."), true},
      {"/list_issues", "list_issues", doc("List all issues in the repository."), true},
      {"/list_issues_comments", "list_issues_comments", doc("Get all comments on an issue in a repository."), true},
      {"/add_issue_comment", "add_issue_comment", doc("Add a comment to an issue in the repository."), true},
      {"/search_issues", "search_all_issues", doc("List all issues in the repository."), false},
      {"/github_search_issue", "github_search_issue", doc("Search issues in the repository."), true},
  };
  const auto routes = plugin_->router->get_routes();
  // Only the run of routes starting at "/create_issue" is checked, in order and without gaps;
  // other routes may stand before or after it. If that path is missing, at equals the number of
  // routes, and the ASSERT_LE below stops the test before anything is read past the end.
  std::size_t at = 0;
  while (at < routes.size() && routes[at].path != "/create_issue") ++at;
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

// Each route's body and the one request GitHub saw: renamed arguments, defaults, and owner and
// repository each sent as one path segment.
TEST_F(GithubIssuesRoutesTest, RequestGithubReceives) {
  struct Case {
    std::string path;
    Json body;
    std::string method, target;
    Json sent;  // the JSON body, the GraphQL variables, or the query in order
  };
  // What the rows pin down: "acme/x" arrives as "acme%2Fx", since a bare slash would make two
  // segments. issue_number becomes issueId and created_by becomes createdBy. Without order
  // arguments a list is sorted by UPDATED_AT, DESC, and an absent filter is sent as null. The
  // comment body holds a backslash and an "n", and GitHub gets a real newline. The search text is
  // put in parentheses before "AND is:issue", so that the condition covers both sides of the OR,
  // and a null sort is not sent at all.
  const std::vector<Case> cases = {
      {"/create_issue",
       {{"owner", "acme/x"}, {"repo", "api"}, {"title", "Crash"}, {"labels", {"bug"}}},
       "POST", "/repos/acme%2Fx/api/issues", {{"title", "Crash"}, {"labels", {"bug"}}}},
      {"/get_issue",
       {{"owner", "acme"}, {"repo", "api"}, {"issue_number", 7}},
       "POST", "/graphql", {{"owner", "acme"}, {"repo", "api"}, {"issueId", 7}}},
      {"/list_issues",
       {{"owner", "acme"}, {"repo", "api"}},
       "POST", "/graphql",
       {{"owner", "acme"}, {"repo", "api"}, {"orderBy", {{"field", "UPDATED_AT"}, {"direction", "DESC"}}}, {"filterBy", nullptr}}},
      {"/list_issues",
       {{"owner", "acme"}, {"repo", "api"}, {"order_by", "CREATED_AT"}, {"direction", "ASC"},
        {"filter_by", {{"created_by", "hubot"}}}},
       "POST", "/graphql",
       {{"owner", "acme"}, {"repo", "api"}, {"orderBy", {{"field", "CREATED_AT"}, {"direction", "ASC"}}},
        {"filterBy", {{"createdBy", "hubot"}}}}},
      {"/add_issue_comment",
       {{"owner", "acme"}, {"repo", "api"}, {"issue_number", 7}, {"body", "one\\ntwo"}},
       "POST", "/repos/acme/api/issues/7/comments", {{"body", "one\ntwo"}}},
      {"/github_search_issue",
       {{"query", "repo:acme/api label:bug OR label:crash"}, {"sort", nullptr}},
       "GET", "/search/issues",
       {{"q", "(repo:acme/api label:bug OR label:crash) AND is:issue"}, {"order", "desc"}, {"page", "1"},
        {"per_page", "30"}, {"advanced_search", "true"}}},
  };
  for (const auto& c : cases) {
    // Drops whatever was recorded earlier, so that only_request counts this case alone.
    github_.clear_requests();
    const auto answer = call(c.path, c.body);
    ASSERT_EQ(answer.status, 200) << c.path << " " << answer.body;
    const auto sent = only_request();
    EXPECT_EQ(sent.method, c.method) << c.path;
    EXPECT_EQ(sent.header("Authorization"), "Bearer gho_user") << c.path;
    EXPECT_EQ(sent.path, c.target) << c.path;
    if (c.method == "GET") {
      // Query values are strings, hence "1" and "30" in the expected object. Comparing whole
      // objects also makes an unexpected parameter fail, such as a sort sent despite being null.
      Json query = Json::object();
      for (const auto& [name, value] : sent.query_params) query[name] = value;
      EXPECT_EQ(query, c.sent) << c.path;
    } else {
      // For GraphQL only the variables are compared, not the query text. For REST the whole body
      // is, so sending an unset optional field as null would fail the create case.
      EXPECT_EQ(c.target == "/graphql" ? sent.json()["variables"] : sent.json(), c.sent) << c.path;
    }
  }
}

TEST_F(GithubIssuesRoutesTest, AnswerShapes) {
  // A record answer: data, meta null.
  auto issue = call("/get_issue", {{"owner", "acme"}, {"repo", "api"}, {"issue_number", 7}}).json_body();
  EXPECT_EQ(issue["data"]["id"], "I_7");
  EXPECT_EQ(issue["data"]["number"], 7);
  EXPECT_TRUE(issue["meta"].is_null());
  auto created = call("/create_issue", {{"owner", "acme"}, {"repo", "api"}, {"title", "Crash"}}).json_body();
  EXPECT_EQ(created["data"]["number"], 12);
  EXPECT_TRUE(created["meta"].is_null());

  // Pairs: data and meta.
  auto page = call("/list_issues", {{"owner", "acme"}, {"repo", "api"}, {"per_page", 10}}).json_body();
  ASSERT_EQ(page["data"].size(), 2u);
  EXPECT_EQ(page["data"][1]["title"], "Crash on start 2");
  // total_page is 31 issues at 10 per page, rounded up to 4. The two cursors are passed on from
  // pageInfo.
  EXPECT_EQ(page["meta"], Json::parse(R"({"total":31,"total_page":4,"has_next":true,"has_prev":false,
      "backwards_cursor":"s1","forwards_cursor":"e1"})"));
  auto comments = call("/list_issues_comments",
                       {{"owner", "acme"}, {"repo", "api"}, {"issue_number", 7}, {"per_page", 1}})
                      .json_body();
  // The fake ignores per_page and returns both comments, so the cut to one is made by the route.
  // One comment per page out of two gives total 2, total_page 2 and a next page.
  ASSERT_EQ(comments["data"].size(), 1u);
  EXPECT_EQ(comments["data"][0]["id"], 2) << "newest first";
  EXPECT_EQ(comments["meta"], Json::parse(R"({"page":1,"limit":1,"total":2,"total_page":2,"has_next":true,
      "has_prev":false})"));
  auto comment = call("/add_issue_comment", {{"owner", "acme"}, {"repo", "api"}, {"issue_number", 7}, {"body", "x"}})
                     .json_body();
  EXPECT_EQ(comment["data"]["id"], 9);
  EXPECT_TRUE(comment["meta"].is_null());

  // GitHub's search: the items and the total, or [] and null when GitHub leaves them out.
  auto found = call("/github_search_issue", {{"query", "bug"}, {"sort", nullptr}}).json_body();
  EXPECT_EQ(found["data"], Json::parse(R"([{"number":4,"title":"Found"}])"));
  EXPECT_EQ(found["meta"], Json({{"total", 1}}));
  // From here the search answer has neither items nor a total.
  github_.on("GET", "/search/issues", FakeResponse::json({{"incomplete_results", false}}));
  found = call("/github_search_issue", {{"query", "bug"}, {"sort", nullptr}}).json_body();
  EXPECT_EQ(found["data"], Json::array());
  EXPECT_EQ(found["meta"], Json({{"total", nullptr}}));
}

TEST_F(GithubIssuesRoutesTest, FailuresReachTheCaller) {
  // No integration: 404 on every route, and GitHub is never asked.
  host_.third_party_integration_service->delete_integrations(
      {host_.third_party_integration_service->get_integrations_by_connector("github").at(0).id});
  // Every body here is valid, so the 404 comes from the missing integration and not from
  // validation, which answers 422.
  const std::vector<std::pair<std::string, Json>> routes = {
      {"/create_issue", {{"owner", "acme"}, {"repo", "api"}, {"title", "t"}}},
      {"/get_issue", {{"owner", "acme"}, {"repo", "api"}, {"issue_number", 1}}},
      {"/list_issues", {{"owner", "acme"}, {"repo", "api"}}},
      {"/list_issues_comments", {{"owner", "acme"}, {"repo", "api"}, {"issue_number", 1}}},
      {"/add_issue_comment", {{"owner", "acme"}, {"repo", "api"}, {"issue_number", 1}, {"body", "b"}}},
      {"/search_issues", {{"repositories", {"acme/api"}}}},
      {"/github_search_issue", {{"query", "bug"}, {"sort", nullptr}}},
  };
  for (const auto& [path, body] : routes) {
    const auto answer = call(path, body);
    EXPECT_EQ(answer.status, 404) << path << " " << answer.body;
  }
  // The count is not cleared in between, so the later checks for 0 cover all calls up to that
  // point.
  EXPECT_EQ(github_.request_count(), 0u);
  // Puts the integration back; without it the calls below would also end in 404.
  store("octocat", "gho_user");

  // An invalid body never reaches the handler.
  EXPECT_EQ(call("/github_search_issue", {{"query", "bug"}, {"sort", nullptr}, {"order", "up"}}).status, 422);
  EXPECT_EQ(call("/list_issues_comments", {{"owner", "acme"}, {"repo", "api"}, {"issue_number", 1}, {"per_page", 101}})
                .status,
            422);
  EXPECT_EQ(github_.request_count(), 0u);

  // "." and ".." are no owner or repository name.
  EXPECT_EQ(call("/add_issue_comment", {{"owner", "acme"}, {"repo", ".."}, {"issue_number", 1}, {"body", "b"}}).status,
            400);
  // The body passes validation, hence 400 and not 422, and the name is refused before anything is
  // sent. As a path segment, ".." would step out of the owner's part of the URL and address
  // something else.
  EXPECT_EQ(github_.request_count(), 0u);

  // GraphQL errors answer 400 with GitHub's errors; GitHub refusing a REST request's input
  // answers GitHub's status and message, without the caller's token.
  github_.on("POST", "/graphql", gh::graphql_errors({{{"message", "Could not resolve to a Repository"}}}));
  auto answer = call("/get_issue", {{"owner", "acme"}, {"repo", "gone"}, {"issue_number", 1}});
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_NE(answer.body.find("Errors occurred while executing the query."), std::string::npos) << answer.body;
  github_.on("POST", "/repos/acme/api/issues", FakeResponse::json({{"message", "Validation Failed"}}, 422));
  answer = call("/create_issue", {{"owner", "acme"}, {"repo", "api"}, {"title", "t"}});
  EXPECT_EQ(answer.status, 422) << answer.body;
  // Comparing the full body shows that nothing beyond the status and GitHub's message is passed
  // on.
  EXPECT_EQ(answer.body, R"({"detail":"GitHub answered 422: Validation Failed"})");
}

// The issue search with no worker runs its jobs in the request and answers the whole result;
// response fields stand in for absent search fields.
TEST_F(GithubIssuesRoutesTest, SearchIssuesInTheRequest) {
  // Both exact paths are needed, as the general answer would give 404 for them.
  github_.on("GET", "/repos/acme/api", FakeResponse::json(gh::rest_repository("acme", "api")));
  github_.on("GET", "/repos/acme/api/issues", FakeResponse::json({gh::rest_issue_json(1), gh::rest_issue_json(2)}));
  // A server of its own for the callback, so that the delivery is not recorded among GitHub's
  // requests.
  vaxo_test::FakeServer receiver;
  receiver.on("POST", "/done", FakeResponse::status_only(200));

  auto answer = call("/search_issues", {{"repositories", {"acme/api"}},
                                        {"response_fields", {"title", "number"}},
                                        {"callback_urls", {receiver.url("/done")}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json body = answer.json_body();
  ASSERT_EQ(body["data"].size(), 2u) << answer.body;
  // Equality on the whole object shows that fields not asked for are left out.
  EXPECT_EQ(body["data"][0], Json({{"title", gh::rest_issue_json(1)["title"]}, {"number", 1}})) << answer.body;
  EXPECT_EQ(body["meta"]["total"], 2) << answer.body;
  // Only the named fields were extracted: no Project details were read.
  EXPECT_TRUE(github_.requests_to("/graphql").empty());
  // Waits for the delivery instead of assuming it has arrived once the answer is back, and stops
  // the test before at(0) if it never comes.
  ASSERT_TRUE(receiver.wait_for_requests(1));
  const Json delivered = receiver.requests_to("/done").at(0).json();
  ASSERT_EQ(delivered["data"].size(), 2u) << delivered.dump();
  // A delivered item carries a url, taken from html_url, besides the two requested fields; the
  // item in the direct answer above does not.
  EXPECT_EQ(delivered["data"][1], Json({{"title", gh::rest_issue_json(2)["title"]}, {"number", 2},
                                        {"url", gh::rest_issue_json(2)["html_url"]}}))
      << delivered.dump();

  // A repository that cannot be resolved is the caller's error.
  answer = call("/search_issues", {{"repositories", Json::array()}});
  // An empty repository list leaves nothing to search and is answered with 400 rather than with an
  // empty result.
  EXPECT_EQ(answer.status, 400) << answer.body;
}

}  // namespace

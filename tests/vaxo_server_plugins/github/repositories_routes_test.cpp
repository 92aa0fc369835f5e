// The repository routes over the HTTP binding with GitHub faked on loopback: the route table,
// the request each route makes (renamed and derived arguments, owner and repository as one
// path segment each), the answer shapes, the commit search's two answers, and GitHub's errors
// reaching the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vaxo_core/encryption.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/entities/commit.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "vaxo_server_plugins/github/plugin_fixture.h"
#include "vaxo_server_plugins/github/routes/repositories.h"
#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_tasks/task_app.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::Match;
using vaxo_test::RecordedRequest;
namespace handler = vaxo_server_plugins::handler;
namespace routes = vaxo_server_plugins::github::routes;
namespace entities = vaxo_server_plugins::github::entities;

// The description of a handler whose "Args:" section is the common one.
std::string plain_doc(const std::string& summary) {
  // The indentation inside the literal is part of the expected value: RouteTable compares the
  // whole description for equality, so changing a single space here breaks the rows built with it.
  return summary +
         "\n\n            Args:\n                request: The request object.\n                http_headers: The HTTP "
         "headers object.\n            ";
}

class GithubRepositoriesRoutesTest : public vaxo_test::github::GithubPluginFixture {
 protected:
  // The token stored here is the one GitHub sees: the languages test finds it again as
  // `Authorization: Bearer gho_user`.
  void SetUp() override {
    GithubPluginFixture::SetUp();
    store("octo", "gho_user");
  }
  // Adds the connector's mount prefix and sends the fixture's own headers. Tests that need another
  // identity or integration post through `client_` directly.
  vaxo_web::Response call(const std::string& path, const Json& body) {
    return client_->post("/connectors/github" + path, body, headers_);
  }
};

TEST_F(GithubRepositoriesRoutesTest, RouteTable) {
  // `tool` says whether the route is offered as an MCP tool. A row with `false` must have a
  // handler that is excluded from MCP, hence the negation in the check below.
  struct Row {
    std::string path, handler, description;
    bool tool;
  };
  // The order of the rows counts, because the paths are compared as a sequence at the end of the
  // test.
  const std::vector<Row> expected = {
      {"/list_commits", "get_commits",
       plain_doc("Lists the commits of a repository. The commits can be filtered by various parameters."), true},
      {"/search_commits", "search_commits",
       "Searches the commits of a repository. The commits can be filtered by various parameters.\n\n            "
       "Args:\n                request: The request object.\n                http_headers: The HTTP headers "
       "object.\n\n            Returns:\n                If background processing is enabled, returns 202 Accepted "
       "with a message.\n                Otherwise, returns the search results.\n            ",
       false},
      {"/list_collaborators", "get_collaborators", plain_doc("Gets the list of collaborators of a repository."), true},
      {"/list_releases", "get_releases", plain_doc("Lists the releases of a repository."), true},
      {"/list_contributors", "get_contributors", plain_doc("Lists the contributors of a repository."), true},
      {"/list_languages", "get_languages", plain_doc("Lists the languages of a repository."), true},
      {"/search_contributions", "search_contributions", plain_doc("Searches the contributions of a repository."), true},
  };
  std::vector<std::string> order;
  for (const auto& route : plugin_->router->get_routes()) {
    // Routes are looked up by path, and those outside the table are skipped, so the router may
    // hold other connector routes without failing this test. A route missing from the router goes
    // unnoticed inside the loop and shows up in the final comparison.
    auto row = std::find_if(expected.begin(), expected.end(), [&](const Row& r) { return r.path == route.path; });
    if (row == expected.end()) continue;
    order.push_back(route.path);
    EXPECT_EQ(handler::method_name(route.method), std::string("POST")) << route.path;
    EXPECT_EQ(route.handler->name(), row->handler);
    EXPECT_EQ(route.handler->description(), row->description) << route.path;
    EXPECT_EQ(handler::is_excluded_from_mcp(*route.handler), !row->tool) << route.path;
    const auto& params = route.handler->parameters();
    // This has to be an ASSERT, because the next lines index both parameters.
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].name, "request");
    EXPECT_EQ(params[1].name, "http_headers");
  }
  // Comparing the complete sequences catches a missing route, a path registered twice (it would be
  // pushed twice) and a changed order, none of which the checks inside the loop would report.
  std::vector<std::string> paths;
  for (const auto& r : expected) paths.push_back(r.path);
  EXPECT_EQ(order, paths);
}

TEST_F(GithubRepositoriesRoutesTest, LanguagesPassThroughWithOwnerAndRepoAsOneSegmentEach) {
  // The prefix match lets the fake answer whatever path the route builds, so a wrongly encoded
  // owner fails at the path check below with the actual path shown, instead of as an unknown
  // address.
  github_.on("GET", "/repos/", FakeResponse::json({{"C++", 1200}, {"TypeScript", 80}}), Match::prefix);

  // The slash in the owner is the point of this call: "a/b" has to leave as `a%2Fb`, since a plain
  // slash would make it two path segments and address another resource.
  auto answer = call("/list_languages", {{"owner", "a/b"}, {"repo", "api"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Language names are keys of the data, so they are put in snake_case like every answer's.
  EXPECT_EQ(answer.json_body(), (Json{{"data", {{"c++", 1200}, {"type_script", 80}}}, {"meta", nullptr}}));
  const auto calls = github_.requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/repos/a%2Fb/api/languages");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer gho_user");

  // A segment that would move up the path is refused before GitHub is asked.
  auto refused = call("/list_languages", {{"owner", "acme"}, {"repo", ".."}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  // The log was not cleared after the first call, so a count of one means that the refused call
  // added nothing.
  EXPECT_EQ(github_.requests().size(), 1u);
}

// What each paged listing asks GitHub: the record's defaults, fields passed under their own
// names, `anon` only as "true", `committer` nowhere.
TEST_F(GithubRepositoriesRoutesTest, RequestGithubSees) {
  // One empty list answers all the listings. It carries no Link header, so there is no further
  // page to read and each case should produce exactly one request.
  github_.on("GET", "/repos/", FakeResponse::json(Json::array()), Match::prefix);
  struct Case {
    std::string route;
    Json body;
    std::string target;
  };
  const Json repo = {{"owner", "acme"}, {"repo", "api"}};
  // Merges the extra fields into a copy, so `repo` stays unchanged for the cases that use it
  // alone.
  auto with = [&](Json extra) {
    Json body = repo;
    body.update(extra);
    return body;
  };
  // The targets are compared as raw text, which fixes parameter order and encoding as well as the
  // values. In the full commits case "src/a b.cpp" becomes `src%2Fa+b.cpp`, the colons of the
  // timestamps stay as they are, and "hubot" appears nowhere.
  const Case cases[] = {
      {"/list_commits", repo, "/repos/acme/api/commits?per_page=30&page=1"},
      {"/list_commits",
       with({{"sha", "main"}, {"path", "src/a b.cpp"}, {"author", "octocat"}, {"committer", "hubot"},
             {"since", "2024-05-01T00:00:00Z"}, {"until", "2024-05-31T00:00:00Z"}, {"per_page", 5}, {"page", 2}}),
       "/repos/acme/api/commits?sha=main&path=src%2Fa+b.cpp&author=octocat&since=2024-05-01T00:00:00Z&until="
       "2024-05-31T00:00:00Z&per_page=5&page=2"},
      {"/list_collaborators", repo, "/repos/acme/api/collaborators?affiliation=all&per_page=30&page=1"},
      {"/list_collaborators", with({{"affiliation", "direct"}, {"permission", "push"}, {"page", 3}}),
       "/repos/acme/api/collaborators?affiliation=direct&permission=push&per_page=30&page=3"},
      {"/list_releases", with({{"per_page", 100}}), "/repos/acme/api/releases?per_page=100&page=1"},
      {"/list_contributors", with({{"anon", true}}), "/repos/acme/api/contributors?anon=true&per_page=30&page=1"},
      {"/list_contributors", with({{"anon", false}}), "/repos/acme/api/contributors?per_page=30&page=1"},
      {"/list_contributors", repo, "/repos/acme/api/contributors?per_page=30&page=1"},
  };
  for (const auto& c : cases) {
    // Without clearing the log, the count of one request below would include those of the earlier
    // cases.
    github_.clear_requests();
    auto answer = call(c.route, c.body);
    ASSERT_EQ(answer.status, 200) << c.route << " " << answer.body;
    // A page: the items as data and the page meta.
    const Json envelope = answer.json_body();
    EXPECT_EQ(envelope["data"], Json::array()) << c.route << " " << answer.body;
    // The meta repeats the page that was asked for, with 1 standing in when the body names none:
    // the case with `page` 3 expects 3, and the bare `repo` body expects 1.
    EXPECT_EQ(envelope["meta"]["page"], c.body.value("page", 1)) << c.route;
    EXPECT_TRUE(envelope["meta"].contains("has_next")) << answer.body;
    const auto calls = github_.requests();
    ASSERT_EQ(calls.size(), 1u) << c.route;
    // The target is the path together with its query, so a filter that is left out, added or moved
    // changes this text.
    EXPECT_EQ(calls[0].target, c.target) << c.body.dump();
  }
}

TEST_F(GithubRepositoriesRoutesTest, PagesCarryRecordsAndMeta) {
  // Three contributors at two per page leave one for page 2, which is dev-3. The expected meta
  // follows from that: (2 - 1) * 2 + 1 = 3 in total over 2 pages, with a previous page and no next
  // one.
  github_.on("GET", "/repos/acme/api/contributors",
             vaxo_test::github::paged_list(github_.base_url(), vaxo_test::github::numbered(3, "dev-")));
  auto answer = call("/list_contributors", {{"owner", "acme"}, {"repo", "api"}, {"per_page", 2}, {"page", 2}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The whole body is compared, so an extra field on the record or in the meta fails the test too.
  EXPECT_EQ(answer.json_body(),
            (Json{{"data", Json::array({{{"login", "dev-3"}}})},
                  {"meta",
                   {{"page", 2}, {"limit", 2}, {"total", 3}, {"total_page", 2}, {"has_next", false}, {"has_prev", true}}}}));
}

// GitHub's own failures are named to the caller: GitHub's status when it refused what the caller
// asked for (403 for a refused token or a refusal), 502 (504 for no answer in time) otherwise;
// never a bare internal error.
TEST_F(GithubRepositoriesRoutesTest, GithubFailuresAnswerTheirOwnStatus) {
  // Longer than the 300 characters of GitHub's message that are passed on. The matching case below
  // expects the first 300 followed by "...".
  const std::string long_message(400, 'x');
  // Each case pairs GitHub's answer with the status and the exact detail the caller gets. The
  // status and the text can differ: a 401 from GitHub reaches the caller as 403, while the detail
  // still says 401. An answer without a JSON message, such as the HTML one, leaves just the status
  // in the detail.
  const struct {
    FakeResponse github;
    int status;
    std::string detail;
  } cases[] = {
      {FakeResponse::json({{"message", "Not Found"}}, 404), 404, "GitHub answered 404: Not Found"},
      {FakeResponse::json({{"message", "Validation Failed"}, {"errors", {{{"code", "invalid"}}}}}, 422), 422,
       "GitHub answered 422: Validation Failed"},
      {FakeResponse::json({{"message", "Git Repository is empty."}}, 409), 409,
       "GitHub answered 409: Git Repository is empty."},
      {FakeResponse::json({{"message", "Bad credentials"}}, 401), 403, "GitHub answered 401: Bad credentials"},
      {FakeResponse::json({{"message", "API rate limit exceeded"}}, 403), 403,
       "GitHub answered 403: API rate limit exceeded"},
      {FakeResponse::text("<html>URI Too Long</html>", 414, "text/html"), 414, "GitHub answered 414"},
      {FakeResponse::status_only(500), 502, "GitHub answered 500"},
      {FakeResponse::redirect("https://elsewhere.example/commits", 301), 502, "GitHub answered 301"},
      {FakeResponse::json({{"message", long_message}}, 403), 403,
       "GitHub answered 403: " + long_message.substr(0, 300) + "..."},
      {FakeResponse::text("not json", 200), 502, "GitHub answered with a body that is not JSON"},
  };
  for (const auto& c : cases) {
    // Registering the same method and path again replaces the previous answer, so each round meets
    // its own failure.
    github_.on("GET", "/repos/acme/api/commits", c.github);
    const auto answer = call("/list_commits", {{"owner", "acme"}, {"repo", "api"}});
    EXPECT_EQ(answer.status, c.status) << c.detail << ": " << answer.body;
    // Comparing the complete body shows that `detail` is its sole key and that nothing else of
    // GitHub's answer, such as the `errors` list of the 422, is passed along.
    EXPECT_EQ(answer.json_body(), Json({{"detail", c.detail}})) << answer.body;
  }

  // The GraphQL endpoint failing without a result, through a GraphQL route.
  config_->set_override("GITHUB_GRAPHQL_URL", github_.url("/graphql"));
  // The plugin is mounted again after the override is set, so that its GraphQL calls go to the
  // fake. The 500 quoted in the expected detail is the fake's own answer.
  mount();
  github_.on("POST", "/graphql", FakeResponse::text("<html>oops</html>", 500, "text/html"));
  const auto answer = client_->post("/connectors/github/get_issue",
                                    Json{{"owner", "acme"}, {"repo", "api"}, {"issue_number", 1}}, headers_);
  // GraphQL follows the same mapping as the REST cases above: a 500 from GitHub becomes a 502 for
  // the caller.
  EXPECT_EQ(answer.status, 502) << answer.body;
  EXPECT_EQ(answer.json_body(), Json({{"detail", "GitHub's GraphQL endpoint answered 500 without a result"}}));
}

TEST_F(GithubRepositoriesRoutesTest, ErrorsReachTheCaller) {
  github_.on("GET", "/repos/acme/api/releases", FakeResponse::json({{"message", "Not Found"}}, 404));
  auto missing = call("/list_releases", {{"owner", "acme"}, {"repo", "api"}});
  EXPECT_EQ(missing.status, 404) << missing.body;
  // The raw text is compared here instead of parsed JSON, which also fixes the compact form of the
  // body.
  EXPECT_EQ(missing.body, R"({"detail":"GitHub answered 404: Not Found"})");

  // No such integration: refused before GitHub is asked.
  github_.clear_requests();
  // Works on a copy: `call` sends `headers_`, and the last request of this test still needs the
  // valid integration.
  auto headers = headers_;
  headers.set("x-vaxo-integration", "nobody");
  auto refused = client_->post("/connectors/github/list_languages", Json{{"owner", "acme"}, {"repo", "api"}}, headers);
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_TRUE(github_.requests().empty());

  // A body its record refuses never reaches the handler.
  auto invalid = call("/list_commits", {{"owner", "acme"}, {"repo", "api"}, {"per_page", 101}});
  EXPECT_EQ(invalid.status, 422) << invalid.body;
  EXPECT_TRUE(github_.requests().empty());
}

TEST_F(GithubRepositoriesRoutesTest, ContributionSearchAnswersTheFiguresOrTheNotFoundText) {
  // Answers 404 for user names in general. The exact registration for octocat on the next line has
  // to win over this prefix, otherwise the first search would find nobody.
  github_.on("GET", "/users/", FakeResponse::json({{"message", "Not Found"}}, 404), Match::prefix);
  github_.on("GET", "/users/octocat", FakeResponse::json({{"login", "octocat"}, {"type", "User"}, {"name", "The Octocat"}}));
  // `substr(6)` cuts off "/orgs/", so "/orgs/acme" answers with the login "acme". The pattern
  // admits a single segment, which leaves the members address to its own registration below.
  github_.on("GET", "/orgs/[^/]+", [](const RecordedRequest& r) { return FakeResponse::json({{"login", r.path.substr(6)}}); },
             Match::regex);
  github_.on("GET", "/orgs/[^/]+/members", FakeResponse::json(Json::array()), Match::regex);
  github_.on("GET", "/repos/acme/api", FakeResponse::json({{"name", "api"}, {"full_name", "acme/api"}}));
  // Two numbered records carrying a `sha` are what `total_commits` counts below.
  github_.on("GET", "/repos/acme/api/commits",
             vaxo_test::github::paged_list(github_.base_url(), vaxo_test::github::numbered(2, "sha-", "sha")));
  // The issue search finds nothing, so no issue or pull request adds to the figures.
  github_.on("GET", "/search/issues",
             FakeResponse::json({{"total_count", 0}, {"incomplete_results", false}, {"items", Json::array()}}));

  const Json body = {{"name", "octocat"}, {"repositories", {"acme/api"}}, {"since", "2024-01-01"}, {"until", "2024-01-31"}};
  auto found = call("/search_contributions", body);
  ASSERT_EQ(found.status, 200) << found.body;
  // The figures arrive in `data`, with no page meta beside them, because this route returns one
  // summary and not a listing.
  const Json stats = found.json_body()["data"];
  EXPECT_EQ(stats["username"], "octocat") << found.body;
  EXPECT_EQ(stats["total_commits"], 2);
  EXPECT_EQ(stats["repositories"], Json({"acme/api"}));
  // The display name comes from the `name` field of the faked user, while `username` is the login.
  EXPECT_EQ(stats["user_display_name"], "The Octocat");
  EXPECT_TRUE(found.json_body()["meta"].is_null());

  // Only the name differs from the successful search, so the different outcome can come from
  // nothing else.
  Json nobody = body;
  nobody["name"] = "Nobody Here";
  auto missing = call("/search_contributions", nobody);
  // An unknown user is not an error status: the answer is still 200, and `data` holds a text in
  // place of the figures. A caller has to tell the two apart by the type of `data`.
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(missing.json_body(),
            (Json{{"data",
                   "Could not find GitHub user with name, username, or email: Nobody Here. Please check the input and "
                   "try again."},
                  {"meta", nullptr}}));
}

// The commit search with a task application of this process and no worker: entries already in
// the host cache answer at once; entries under way give the processing marker.
class GithubCommitSearchRouteTest : public GithubRepositoriesRoutesTest {
 protected:
  // The base set-up comes first because the task application is built from the cache and
  // configuration it provides. Sharing `host_.cache` lets a test play the finished worker by
  // writing entries with `cache_commits`.
  void SetUp() override {
    GithubRepositoriesRoutesTest::SetUp();
    app_ = std::make_shared<vaxo_tasks::TaskApp>(vaxo_tasks::TaskQueueOptions{}, host_.cache, config_, registry_);
    // A fixed key of exactly `kKeySize` bytes is enough here, since the values are encrypted and
    // read within one process.
    app_->encryption_manager = std::make_shared<vaxo_core::EncryptionManager>(
        vaxo_core::EncryptionManager::from_key(std::string(vaxo_core::EncryptionManager::kKeySize, 'k')));
    vaxo_tasks::set_current_app(app_);
    // Every repository exists for this caller.
    github_.on("GET", "/orgs/[^/]+", [](const RecordedRequest& r) { return FakeResponse::json({{"login", r.path.substr(6)}}); },
               Match::regex);
    // "/repos/" is seven characters long. For "/repos/acme/api" the owner starts at 7 and the next
    // slash is at 11, which gives "acme" and "api" and the full name "acme/api".
    github_.on("GET", "/repos/[^/]+/[^/]+", [](const RecordedRequest& r) {
      const auto owner_end = r.path.find('/', 7);
      return FakeResponse::json({{"full_name", r.path.substr(7, owner_end - 7) + "/" + r.path.substr(owner_end + 1)},
                                 {"name", r.path.substr(owner_end + 1)}});
    }, Match::regex);
  }
  void TearDown() override {
    // The current application is set outside the fixture, so it is cleared here; otherwise a later
    // test would find this one still installed.
    vaxo_tasks::set_current_app(nullptr);
    GithubRepositoriesRoutesTest::TearDown();
  }
  // The key is derived from the repository and the filters together. A stored value is therefore
  // found only by a search that arrives at the same filters. The value is either a JSON array of
  // commits or the word "processing".
  void cache_commits(const std::string& repository, const std::string& value, entities::SearchFilters filters = {}) {
    host_.cache->set(entities::CommitSearchContext{repository, std::move(filters)}.cache_key(), value, 60);
  }

  // Declared before `app_`, which is built from it, so that it is destroyed after the fixture has
  // let go of the application.
  vaxo_tasks::TaskRegistry registry_;
  std::shared_ptr<vaxo_tasks::TaskApp> app_;
};

TEST_F(GithubCommitSearchRouteTest, FinishedAnswerAndProcessingMarker) {
  // One commit per repository, each cached under its own entry below. The answer has to join the
  // entries in the order in which the request names the repositories.
  const Json commits = Json::array({{{"sha", "s1"}, {"author_name", "ann"}, {"repository", "acme/api"}},
                                    {{"sha", "s2"}, {"author_name", "bob"}, {"repository", "acme/web"}}});
  cache_commits("acme/api", Json::array({commits[0]}).dump());
  cache_commits("acme/web", Json::array({commits[1]}).dump());

  auto finished = call("/search_commits", {{"repositories", {"acme/api", "acme/web"}}});
  ASSERT_EQ(finished.status, 200) << finished.body;
  const Json envelope = finished.json_body();
  EXPECT_EQ(envelope["data"], commits);
  const Json& meta = envelope["meta"];
  // The keys are collected in iteration order. The expected order is not alphabetical, so this
  // also relies on `Json` keeping keys in the order they were inserted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"repositories", "total", "author_summary", "errors"}));
  EXPECT_EQ(meta["repositories"], Json({"acme/api", "acme/web"}));
  EXPECT_EQ(meta["total"], 2);
  EXPECT_EQ(meta["author_summary"]["ann"]["total_items"], 1) << meta.dump();
  EXPECT_EQ(meta["errors"], Json::array());

  // Without fields of its own the search collects the response fields: it reads the entries
  // kept for those fields.
  cache_commits("acme/api", R"([{"sha": "only-sha"}])", {.fields = std::vector<std::string>{"sha"}});
  auto narrowed = call("/search_commits", {{"repositories", {"acme/api"}}, {"response_fields", {"sha"}}});
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  // The entry without filters, holding "s1", is still cached at this point. Getting "only-sha"
  // proves that the response fields became part of the key and selected the other entry.
  EXPECT_EQ(narrowed.json_body()["data"], Json::array({{{"sha", "only-sha"}}})) << narrowed.body;
  EXPECT_TRUE(narrowed.json_body()["meta"]["author_summary"].is_null()) << narrowed.body;

  // Replaces the finished entries of the search without filters, so the same repositories that
  // answered with commits above now count as being under way.
  cache_commits("acme/api", "processing");
  cache_commits("acme/web", "processing");
  // The markers were stored without any filters and are still found, so `waiting` has no part in
  // the cache key.
  auto processing = call("/search_commits", {{"repositories", {"acme/api", "acme/web"}}, {"waiting", true}});
  ASSERT_EQ(processing.status, 200) << processing.body;
  EXPECT_EQ(processing.json_body(),
            (Json{{"data", {{"is_processing", true}, {"repositories", {"acme/api", "acme/web"}}}}, {"meta", nullptr}}));
}

// Clients waiting for the same search keep their callback URLs apart: another client's URL is
// delivered beside the first client's ten, and a request that would leave one client more than
// ten URLs waiting is refused before anything is stored.
TEST_F(GithubCommitSearchRouteTest, EveryClientsCallbackUrlsReachTheResult) {
  // A server apart from `github_`, so that callback deliveries do not mix with the requests meant
  // for GitHub.
  vaxo_test::FakeServer receiver;
  receiver.on("POST", "/hook", FakeResponse::status_only(204));
  // With the entry under way, the requests below leave their URLs waiting instead of getting a
  // finished answer.
  cache_commits("acme/api", "processing");
  Json ten = Json::array();
  // Each URL has its own query string, which is how the deliveries are told apart at the end.
  for (int i = 0; i < 10; ++i) ten.push_back(receiver.url("/hook?user=" + std::to_string(i)));
  const Json search = {{"repositories", {"acme/api"}}};
  auto with_urls = [&](Json urls) {
    Json body = search;
    body["callback_urls"] = std::move(urls);
    return body;
  };

  // These ten fill this client's allowance completely.
  auto waiting = call("/search_commits", with_urls(ten));
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_EQ(waiting.json_body()["data"]["is_processing"], true);
  // Another API key makes this another client. Its URL is accepted although ten are already
  // waiting for the same search, so the limit is counted per client and not per search.
  const vaxo_web::Headers master = {{"X-Api-Key", vaxo_test::github::kMasterKey}};
  auto other = client_->post("/connectors/github/search_commits", with_urls({receiver.url("/hook?master=1")}), master);
  ASSERT_EQ(other.status, 200) << other.body;
  // The first client again: 10 waiting plus 1 new would make 11, so the whole request is refused.
  auto over = call("/search_commits", with_urls({receiver.url("/hook?user=10")}));
  EXPECT_EQ(over.status, 422) << over.body;

  // Stands in for the worker finishing. The next search carries no URLs of its own; it finds the
  // finished entry and thereby sets off delivery to those already waiting.
  cache_commits("acme/api", R"([{"sha": "s1", "author_name": "ann", "repository": "acme/api"}])");
  ASSERT_EQ(call("/search_commits", search).status, 200);
  // Deliveries run in the background, so the receiver's log may be incomplete until this wait has
  // succeeded.
  ASSERT_TRUE(vaxo_server_plugins::common::wait_for_background_callbacks(std::chrono::seconds(30)));
  // Being a set, this shows which URLs were reached and not how often. The expected 11 are the
  // first client's ten plus the other client's one.
  std::set<std::string> reached;
  for (const auto& post : receiver.requests_to("/hook")) reached.insert(post.query_string);
  EXPECT_EQ(reached.size(), 11u);
  EXPECT_TRUE(reached.count("master=1"));
  EXPECT_FALSE(reached.count("user=10"));
}

// The two answers from the search's result: errors reach only a finished answer's meta.
TEST(GithubCommitSearchAnswerTest, MarkerOrCommitsWithMeta) {
  // While processing, the result is a bare value: the error, the zero total and the empty commit
  // list given here must all be absent from it.
  auto marker = routes::commit_search_answer(
      {{"repositories", {"acme/api"}}, {"total_commits", 0}, {"commits", Json::array()}, {"is_processing", true}},
      {"Error processing repository acme/web: gone"});
  EXPECT_EQ(marker.kind, vaxo_model::HandlerResult::Kind::Value);
  EXPECT_EQ(marker.value, (Json{{"is_processing", true}, {"repositories", {"acme/api"}}}));

  // A finished search gives a pair of data and meta. `total` is taken from `total_commits`, and
  // the summary that the input leaves out appears as an explicit null.
  auto finished = routes::commit_search_answer(
      {{"repositories", {"acme/api"}}, {"total_commits", 1}, {"commits", {{{"sha", "s1"}}}}, {"is_processing", false}},
      {"Error processing repository acme/web: gone"});
  EXPECT_EQ(finished.kind, vaxo_model::HandlerResult::Kind::Pair);
  EXPECT_EQ(finished.value, Json::array({{{"sha", "s1"}}}));
  EXPECT_EQ(finished.meta, (Json{{"repositories", {"acme/api"}},
                                 {"total", 1},
                                 {"author_summary", nullptr},
                                 {"errors", {"Error processing repository acme/web: gone"}}}));

  // A result lacking `is_processing` and `total_commits` is rejected with an exception instead of
  // being read as either of the two answers.
  EXPECT_THROW(routes::commit_search_answer({{"repositories", Json::array()}, {"commits", Json::array()}}, {}),
               std::logic_error);
}

}  // namespace

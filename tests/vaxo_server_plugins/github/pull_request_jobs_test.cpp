// The pull-request search's jobs against a fake GitHub, in this thread: the fetch job (pages,
// cache hits, a failed listing, Projects details on and off, a missing credential, the soft time
// limit) and the merge job's answer and callback delivery.
#include "pull_request_jobs_fixture.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_server_plugins/common/callback.h"

#include <chrono>

namespace {

using vaxo_test::FakeResponse;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::Json;
using vaxo_test::github::kToken;
using vaxo_test::github::LogCapture;
using namespace vaxo_server_plugins::github;
namespace common = vaxo_server_plugins::common;
using F = tasks::PullRequestFields;

// Most tests call start(false) for the in-process cache, store the credential where the job must
// find it, set routes on the fake GitHub and run a job in this thread. A fetch answers four
// places: repository, pull requests, Projects details by number, and error or null. The checks
// then compare that answer with the requests the fake recorded and with what lies in the cache
// under list_key and details_key. Tests about errors that must escape call the two halves of the
// fetch directly, and the last test runs the merge job by its task name.
class GithubPullRequestJobsTest : public vaxo_test::github::GithubPullRequestJobsFixture {};

using vaxo_test::github::serve_three;

TEST_F(GithubPullRequestJobsTest, FetchReadsEveryPageOnceThenServesTheCache) {
  start(false);
  // Three full pages of 100: the last page is as full as the others, so a short page can't be what
  // ends the reading.
  vaxo_test::github::serve_pull_request_pages(github_.server, "octo/api", 3, 100,
                                              vaxo_test::github::realistic_rest_pull_request);
  store_credential();
  const Json parameters = {{"merged", false}, {"since", "2024-01-01"}, {"state", "closed"}, {"sort", "created"}};
  const Json result = fetch("octo/api", parameters);
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0], "octo/api");
  ASSERT_EQ(result[1].size(), 300u);
  // Index 299 is number 300, the last entry of page 3, so the pages are joined in order. Each
  // entry is cut down to the cacheable fields, not kept as GitHub sent it.
  EXPECT_EQ(result[1][299], tasks::search_pull_requests_task::_extract_cacheable_pr_fields(
                                vaxo_test::github::realistic_rest_pull_request("octo/api", 300), "octo/api"));
  EXPECT_EQ(result[2], Json::object());
  EXPECT_TRUE(result[3].is_null());

  const auto calls = github_.server.requests_to("/repos/octo/api/pulls");
  ASSERT_EQ(calls.size(), 3u);
  // Only the state comes from the parameters. The list is read by update time, newest first,
  // although the search asked for "created", because searches with different sorting share one
  // cached list.
  EXPECT_EQ(calls[0].query_string, "state=closed&sort=updated&direction=desc&per_page=100&page=1");
  EXPECT_EQ(calls[2].query.at("page"), "3");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + kToken);
  // The cache holds the very list that was answered, so a later hit gives the same result as the
  // first read.
  EXPECT_EQ(cache_->get(list_key("octo/api", parameters)), common::serialize_cache_data(result[1]));
  EXPECT_FALSE(cache_->get(details_key("octo/api")));
  EXPECT_TRUE(github_.graphql_calls().empty());

  // Another search sharing the list (other filters, same state and "merged" presence) is a hit;
  // so is a cached empty list.
  github_.server.clear_requests();
  // The whole list of 300 comes back although no entry need match author "x": the fetch doesn't
  // apply the filters, which is what lets different searches share its entry.
  EXPECT_EQ(fetch("octo/api", {{"merged", true}, {"state", "closed"}, {"author", "x"}}), result);
  // The fake has no route for octo/empty, so taking an empty list for a miss would show up as a
  // request in the count below.
  cache_->set(list_key("octo/empty", Json::object()), "[]", 60);
  EXPECT_EQ(fetch("octo/empty", Json::object())[1], Json::array());
  EXPECT_EQ(github_.server.request_count(), 0u);
}

TEST_F(GithubPullRequestJobsTest, FailedListingIsTheRepositorysErrorAndStoresNothing) {
  start(false);
  store_credential();
  github_.server.on("GET", "/repos/octo/api", FakeResponse::json(vaxo_test::github::rest_repository("octo", "api")));
  // Page 1 succeeds and its Link header leads to page 2, which fails. The job therefore holds 100
  // good entries when the error comes, and must drop them.
  github_.server.on("GET", "/repos/octo/api/pulls", [this](const vaxo_test::RecordedRequest& request) {
    if (request.query.at("page") == "2") return FakeResponse::json({{"message", "Server Error"}}, 500);
    return FakeResponse::json(vaxo_test::github::rest_pull_requests("octo/api", 100))
        .with_header("Link", vaxo_test::github::link_header(github_.server.url("/repos/octo/api/pulls"), {{"next", 2}}));
  });
  // Here the repository itself is not found, so the failure comes without any page having been
  // read.
  github_.server.on("GET", "/repos/octo/gone", FakeResponse::json({{"message", "Not Found"}}, 404));

  for (const std::string repository : {"octo/api", "octo/gone"}) {
    // A new capture for each repository, so that the exact comparison of the log below sees the
    // lines of one fetch only.
    LogCapture log;
    const Json result = fetch(repository, Json::object());
    EXPECT_EQ(result[0], repository);
    EXPECT_EQ(result[1], Json::array());
    EXPECT_EQ(result[2], Json::object());
    ASSERT_TRUE(result[3].is_string()) << result.dump();
    const std::string error = result[3];
    EXPECT_NE(error.find(repository == "octo/api" ? "500" : "404"), std::string::npos) << error;
    // The error text goes into both the answer and the log, so the token must not be part of it.
    EXPECT_EQ(error.find(kToken), std::string::npos);
    EXPECT_EQ(log.text(), "error Error retrieving pull requests for " + repository + ": " + error + "\n");
    // A stored partial or empty list would be served as a hit to later searches and hide the
    // failure.
    EXPECT_FALSE(cache_->get(list_key(repository, Json::object())));
  }
}

TEST_F(GithubPullRequestJobsTest, ProjectDetailsAreReadAndCachedOnlyWhenAsked) {
  start(false);
  store_credential();
  serve_three(github_);
  // Number 1 has a project and an item, number 2 has both lists empty, and number 3, which the
  // listing does return, is absent from this answer.
  github_.server.on("POST", "/graphql", [](const vaxo_test::RecordedRequest&) {
    Json bare = {{"number", 2}, {"projectItems", {{"nodes", Json::array()}}}, {"projectsV2", {{"nodes", Json::array()}}}};
    return vaxo_test::github::repository_answer(
        "pullRequests", {{"nodes", {vaxo_test::github::project_details_node(1), bare}},
                         {"pageInfo", {{"hasNextPage", false}, {"endCursor", "c1"}}}});
  });

  // Without the details flag the third place stays an empty object. This call also caches the
  // list, which the later fetches in this test reuse.
  EXPECT_EQ(fetch("octo/api", Json::object())[2], Json::object());
  EXPECT_TRUE(github_.graphql_calls().empty());

  const Json result = fetch("octo/api", Json::object(), true);
  EXPECT_EQ(result[1].size(), 3u);
  EXPECT_TRUE(result[3].is_null());
  // Two entries for three pull requests: number 2 was read and has nothing, so it is stored as
  // null, while number 3 was not in the GraphQL answer and has no key. Keys are the numbers as
  // text.
  ASSERT_EQ(result[2].size(), 2u);
  EXPECT_EQ(result[2]["1"]["projects"][0]["title"], "Roadmap 1");
  EXPECT_EQ(result[2]["1"]["project_items"].size(), 1u);
  EXPECT_TRUE(result[2]["2"].is_null());
  EXPECT_EQ(cache_->get(details_key("octo/api")), common::serialize_cache_data(result[2]));
  // The merge rebuilds what the fetch stored.
  const auto rebuilt = tasks::search_pull_requests_task::rebuild_project_details(result[2]);
  // Comparing the rebuilt record's JSON with the stored one shows that nothing is lost on the way
  // from fetch to merge.
  EXPECT_EQ(rebuilt.at("1")->to_json(), result[2]["1"]);

  // A failed GraphQL read is the error of the tuple; the pull requests still come.
  cache_->delete_(details_key("octo/api"));
  // The cached details had to be deleted first, or they would answer and this failing route would
  // not be reached.
  github_.server.on("POST", "/graphql", vaxo_test::github::graphql_errors({{{"message", "Something went wrong"}}}));
  const Json failed = fetch("octo/api", Json::object(), true);
  EXPECT_EQ(failed[1].size(), 3u);
  EXPECT_EQ(failed[2], Json::object());
  EXPECT_TRUE(failed[3].is_string());
  EXPECT_FALSE(cache_->get(details_key("octo/api")));

  // A name without "/" fails both reads; the pull-request error is the one answered.
  LogCapture log;
  // Both halves fail here but the answer has one error place, so the log is where both failures
  // can be seen.
  const Json bad = fetch("octo", Json::object(), true);
  EXPECT_NE(log.text().find("Error getting project details for octo: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Error retrieving pull requests for octo: "), std::string::npos) << log.text();
  EXPECT_NE(bad[3].get<std::string>().find("owner/name"), std::string::npos);
}

TEST_F(GithubPullRequestJobsTest, MissingCredentialFailsTheJobBeforeAnyRequest) {
  start(false);
  serve_three(github_);
  try {
    // No credential was stored in this test. The job throws instead of filling the error place,
    // because this is a failure of the job and not of one repository.
    fetch("octo/api", Json::object(), true);
    FAIL() << "no error";
  } catch (const vaxo_tasks::TaskFailedError& e) {
    EXPECT_STREQ(e.what(), "The stored credential for the job is missing or unreadable");
  }
  EXPECT_EQ(github_.server.request_count(), 0u);
  EXPECT_FALSE(cache_->get(list_key("octo/api", Json::object())));
}

TEST_F(GithubPullRequestJobsTest, PastItsSoftLimitTheFetchEndsAndStoresNothing) {
  start(false);
  serve_three(github_);
  github_.server.on("GET", "/repos/octo/gone", FakeResponse::json({{"message", "Not Found"}}, 404));
  const client::GithubRestClient github(kToken);
  const vaxo_server_plugins::auth::BearerTokenAuthentication auth(kToken);
  namespace step = tasks::search_pull_requests_task;
  // A read that succeeded and one that failed: neither is stored or answered as the repository's.
  const vaxo_core::ScopedSoftTimeLimit limit(0);
  for (const std::string repository : {"octo/api", "octo/gone"}) {
    // Called directly, not through the job, so that the exception itself is seen. For octo/gone
    // the 404 would otherwise become the repository's error; the time limit has to win over it.
    EXPECT_THROW(step::_get_repository_pull_requests(github, *cache_, digest(), repository, Json::object()),
                 vaxo_core::SoftTimeLimitExceeded)
        << repository;
    EXPECT_FALSE(cache_->get(list_key(repository, Json::object())));
  }
  github_.server.on("POST", "/graphql", vaxo_test::github::project_details_pages("pullRequests", 3));
  EXPECT_THROW(step::_get_repository_prs_project_details(auth, *cache_, digest(), "octo/api"),
               vaxo_core::SoftTimeLimitExceeded);
  EXPECT_FALSE(cache_->get(details_key("octo/api")));
}

// The cache's Redis gone is no failure of the repository's: both halves let its error through.
TEST_F(GithubPullRequestJobsTest, CacheGoneIsNoRepositorysError) {
  // This test doesn't call start(): both halves get this cache as an argument and need neither an
  // application nor a stored credential.
  vaxo_test::RedisGoneCache cache(std::make_shared<vaxo_core::InProcessCacheService>());
  const client::GithubRestClient github(kToken);
  const vaxo_server_plugins::auth::BearerTokenAuthentication auth(kToken);
  namespace step = tasks::search_pull_requests_task;
  // If this were turned into the error place, an outage of the cache would reach the caller as if
  // octo/api itself had failed.
  EXPECT_THROW(step::_get_repository_pull_requests(github, cache, digest(), "octo/api", Json::object()),
               vaxo_core::InfrastructureError);
  EXPECT_THROW(step::_get_repository_prs_project_details(auth, cache, digest(), "octo/api"),
               vaxo_core::InfrastructureError);
}

TEST_F(GithubPullRequestJobsTest, MergeJobAnswersItsResultAndPostsTheSameToEveryCallback) {
  start(false);
  github_.server.on("POST", "/callback", FakeResponse::json({{"ok", true}}));
  github_.server.on("POST", "/other", FakeResponse::json({{"ok", true}}));
  // One result with both a pull request and an error: the merge has to keep the entry and also
  // list the error in its meta.
  const Json results = Json::array({Json::array({"octo/api", Json::array({{{"number", 1}, {"url", "u1"}}}),
                                                 Json::object(), "GitHub answered 404"})});
  // By name, with the callback time-out that only the delivery reads.
  const Json args = {{"results", results},
                     {"fields", {"number", "url"}},
                     {"parameters", {{"direction", "desc"}}},
                     {"summarize", false},
                     {"callback_urls", {github_.server.url("/callback"), github_.server.url("/other")}},
                     {"__timeout__", 2}};
  const Json answer = app_->run_inline(tasks::kProcessRepoPullRequestsTask, args);
  // Comparing text also fixes the order of the keys. The summaries are null because "summarize" is
  // false.
  EXPECT_EQ(answer.dump(), R"({"data":[{"number":1,"url":"u1"}],"meta":{"repositories":["octo/api"],"total":1,)"
                           R"("author_summary":null,"assignee_summary":null,"errors":["GitHub answered 404"]}})");
  for (const char* path : {"/callback", "/other"}) {
    // Deliveries run in the background, so the recorded posts can be read only after they have
    // finished.
    ASSERT_TRUE(vaxo_server_plugins::common::wait_for_background_callbacks(std::chrono::seconds(30)));  // deliveries go to the callback sender
    const auto posts = github_.server.requests_to(path);
    ASSERT_EQ(posts.size(), 1u) << path;
    EXPECT_EQ(posts[0].json(), answer);
  }
  // Without URLs nothing is sent.
  github_.server.clear_requests();
  // The same job with its arguments by position. Only "number" is kept this time, while the meta
  // stays equal to the first answer's, its error included.
  EXPECT_EQ(app_->run_inline(tasks::kProcessRepoPullRequestsTask, Json::array({results, {"number"}, Json::object(), true})),
            (Json{{"data", {{{"number", 1}}}}, {"meta", answer["meta"]}}));
  EXPECT_EQ(github_.server.request_count(), 0u);
}

}  // namespace

// The whole pull-request search through its real jobs on both roads, an in-process worker on
// Redis and the request itself: the same answer and the same cache keys, and a fetch whose
// credential is gone failing the waiting search.
#include <chrono>
#include <thread>

#include "pull_request_jobs_fixture.h"
#include "vaxo_server_plugins/github/routes/search_answers.h"
#include "vaxo_server_plugins/handler/interface.h"

namespace {

using vaxo_test::FakeResponse;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::Json;
using vaxo_test::github::kToken;
using namespace vaxo_server_plugins::github;
namespace common = vaxo_server_plugins::common;
using F = tasks::PullRequestFields;
using namespace std::chrono_literals;

class GithubPullRequestJobRoadsTest : public vaxo_test::github::GithubPullRequestJobsFixture {};

using vaxo_test::github::CredentialLosingCache;

const std::vector<std::string> kRepos = {"octo/a", "octo/b", "octo/c"};

// Every repository with 120 pull requests over two pages and Projects details for each.
void serve_search(FakeGithub& github) {
  for (const auto& repo : kRepos) {
    vaxo_test::github::serve_pull_request_pages(github.server, repo, 2, 60, [](const std::string& r, int n) {
      Json pr = vaxo_test::github::rest_pull_request(r, n, n % 3 == 0 ? "dev-b" : "dev-a");
      pr["merged_at"] = n % 2 == 0 ? Json("2024-05-02T00:00:00Z") : Json();
      pr["updated_at"] = n < 100 ? "2024-05-03T08:00:00Z" : "2024-04-01T00:00:00Z";
      pr["labels"] = Json::array({{{"name", "bug"}}, {{"name", "p" + std::to_string(n % 3)}}});
      pr["milestone"] = {{"title", "v" + std::to_string(n % 2)}};
      pr["assignee"] = {{"login", "mona"}};
      pr["assignees"] = Json::array({{{"login", "mona"}}, {{"login", "hubot"}}});
      pr["draft"] = n % 4 == 0;
      pr["body"] = "Line one\nline \"two\" \u00e9";
      return pr;
    });
  }
  github.server.on("POST", "/graphql", vaxo_test::github::project_details_pages("pullRequests", 120));
}

// Every field is asked for, the number before the Project details: the request, a worker and
// the cache (the merge in the request) give the same answer.
TEST_F(GithubPullRequestJobRoadsTest, WorkerAndRequestRoadsGiveTheSameResultAndKeys) {
  start(true);
  if (IsSkipped()) return;
  serve_search(github_);
  const std::vector<F> every_field = {F::REPOSITORY, F::NUMBER,    F::TITLE,     F::AUTHOR,     F::BODY,
                                      F::STATE,      F::DRAFT,     F::URL,       F::LABELS,     F::MILESTONE,
                                      F::ASSIGNEE,   F::ASSIGNEES, F::CREATED_AT, F::MERGED_AT, F::UPDATED_AT,
                                      F::PROJECT_DETAILS};
  const helper::SearchPullRequestsOptions search{
      .repositories = kRepos, .merged = true, .since = "2024-05-01", .state = tasks::PrState::ALL,
      .fields = every_field, .waiting = true};

  // No worker answers: every job runs in the request.
  const auto in_request = helper::search_pull_requests(github_.auth, *cache_, search);
  ASSERT_TRUE(in_request);
  const auto request_keys = redis_cache_keys(prefix_ + ":cache:");

  // The same search on a fresh cache, queued for a worker.
  cache_ = std::make_shared<vaxo_core::RedisCacheService>(redis_url_, prefix_ + ":cache2:");
  app_->cache_service = cache_;
  start_worker();
  github_.server.clear_requests();
  auto merged = helper::search_pull_requests_answer(github_.auth, *cache_, search);
  ASSERT_TRUE(merged);
  ASSERT_TRUE(merged->text);  // the worker's text, unread
  EXPECT_EQ(github_.server.requests_to("/repos/octo/b/pulls").size(), 2u);
  // The route sends the worker's text as it came: what the request's values are written as.
  const auto sent = vaxo_server_plugins::handler::make_answer(
      routes::merge_answer_or_processing(*merged), nullptr, vaxo_server_plugins::handler::AnswerForm::Text);
  EXPECT_EQ(sent.body, vaxo_server_plugins::handler::make_answer(
                           routes::search_result_or_processing(*in_request), nullptr,
                           vaxo_server_plugins::handler::AnswerForm::Text)
                           .body);
  const auto queued = std::optional(helper::split_search_answer(merged->take_value()));

  EXPECT_EQ(queued->first, in_request->first);
  EXPECT_EQ(queued->second, in_request->second);
  // The worker removes the search's credential right after it has recorded the merge's answer.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto queued_keys = redis_cache_keys(prefix_ + ":cache2:");
  while (queued_keys.size() > request_keys.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    queued_keys = redis_cache_keys(prefix_ + ":cache2:");
  }
  EXPECT_EQ(queued_keys, request_keys);
  // Every entry cached: the merge runs in the request.
  github_.server.clear_requests();
  const auto cached = helper::search_pull_requests(github_.auth, *cache_, search);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(github_.server.requests_to("/repos/octo/b/pulls").empty());
  EXPECT_EQ(cached->first.dump(), in_request->first.dump());
  EXPECT_EQ(cached->second.dump(), in_request->second.dump());
  EXPECT_EQ(request_keys.size(), 6u);  // a list and the details of each repository; the credential is gone

  // Merged pull requests of every repository, updated on or after the first day: the scan of
  // each list stops at number 100, the first updated before it.
  const Json& meta = in_request->second;
  EXPECT_EQ(meta["total"], 3 * 49);
  EXPECT_EQ(meta["author_summary"]["dev-a"]["total_items"], 99);
  EXPECT_EQ(meta["author_summary"]["dev-b"]["repositories"], Json(kRepos));
  const Json& first = in_request->first[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  std::vector<std::string> expected_keys;
  for (const F field : every_field) expected_keys.emplace_back(vaxo_model::enum_text(field));
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(first["number"], 2);
  EXPECT_EQ(first["labels"], Json::array({"bug", "p2"}));
  EXPECT_EQ(first["assignees"], Json::array({"mona", "hubot"}));
  EXPECT_EQ(first["body"], "Line one\nline \"two\" \u00e9");
  EXPECT_EQ(first["project_details"]["projects"][0]["title"], "Roadmap 1");
  EXPECT_EQ(first["project_details"]["project_items"][0]["id"], "PVTI_2");
}

// One repository named 200 times (in two letter cases) beside a missing one named 100 times:
// each fetched once on either road, every place answered in order under its own spelling with
// its pull requests, the missing one's error at each of its places.
TEST_F(GithubPullRequestJobRoadsTest, RepositoryNamedManyTimesIsFetchedOnceOnEitherRoad) {
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "request");
    start(true);
    if (IsSkipped()) return;
    serve_search(github_);
    github_.server.clear_requests();
    if (worker) start_worker();
    std::vector<std::string> named;
    for (int i = 0; i < 300; ++i) named.push_back(i % 3 == 0 ? "octo/gone" : i % 3 == 1 ? "octo/a" : "OCTO/A");
    const auto answer = helper::search_pull_requests(
        github_.auth, *cache_,
        {.repositories = named, .state = tasks::PrState::ALL, .fields = std::vector<F>{F::REPOSITORY, F::NUMBER},
         .waiting = true});
    ASSERT_TRUE(answer);
    EXPECT_EQ(github_.server.requests_to("/repos/octo/a").size(), 1u);
    EXPECT_EQ(github_.server.requests_to("/repos/octo/gone").size(), 1u);
    EXPECT_EQ(github_.server.request_count(), 4u);  // the two repositories and octo/a's two pages
    EXPECT_EQ(answer->second["repositories"], Json(named));
    ASSERT_EQ(answer->first.size(), 200u * 120u);
    EXPECT_EQ(answer->first[0]["repository"], "octo/a");
    EXPECT_EQ(answer->first[120]["repository"], "OCTO/A");
    EXPECT_EQ(answer->second["errors"].size(), 100u);
    TearDown();
    worker_.reset();
    prefix_.clear();
  }
}

TEST_F(GithubPullRequestJobRoadsTest, FetchWhoseCredentialIsGoneFailsTheWaitingSearch) {
  for (bool worker : {false, true}) {
    start(true);
    if (IsSkipped()) return;
    serve_search(github_);
    if (worker) start_worker();
    CredentialLosingCache request_cache(cache_);
    try {
      helper::search_pull_requests(github_.auth, request_cache, {.repositories = kRepos, .waiting = true});
      FAIL() << "no error";
    } catch (const vaxo_tasks::TaskFailedError& e) {
      EXPECT_NE(std::string(e.what()).find("The stored credential for the job is missing or unreadable"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(github_.server.requests_to("/repos/octo/a/pulls").size(), 0u);
    EXPECT_TRUE(redis_cache_keys(prefix_ + ":cache:").empty());
    TearDown();
    worker_.reset();
    prefix_.clear();
  }
}

}  // namespace

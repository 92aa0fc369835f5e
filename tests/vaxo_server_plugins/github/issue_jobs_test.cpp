// The issue search's jobs: the fetch of one repository against GitHub on loopback (query, pages,
// pull requests left out, failures, cache, Project details), the minimal record, the merge's
// answer, and the whole search through a Redis worker and in the request.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_github.h"
#include "support/forwarding_cache.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "support/task_worker.h"
#include "vaxo_core/cache_service.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/common/cache.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/issue_search.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/routes/search_answers.h"
#include "vaxo_server_plugins/handler/interface.h"
#include "vaxo_server_plugins/github/tasks/search_issues_task.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"
#include "vaxo_tasks/worker.h"

namespace {

using namespace std::chrono_literals;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
namespace tasks = vaxo_server_plugins::github::tasks;
namespace steps = vaxo_server_plugins::github::tasks::search_issues_task;
namespace helper = vaxo_server_plugins::github::helper;
using tasks::IssueFields;

// The cache keys carry this digest in place of the token. It must be made from the same token that
// fetch_args stores and the callers below present, or the tests would look under keys the program
// does not use.
const std::string kDigest = vaxo_core::sha512_hex("gh-token");

std::string unique_suffix() {
  // Seeded once per process, after which each call draws the next number. This keeps the keys of
  // parallel runs, and of several apps in one run, apart on a shared Redis.
  static std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

Json rest_repository(const std::string& full_name) {
  // Splits at the slash: "acme/api" gives the owner "acme" and the name "api". The argument is
  // expected to hold a slash.
  const auto slash = full_name.find('/');
  return {{"name", full_name.substr(slash + 1)},
          {"full_name", full_name},
          {"owner", {{"login", full_name.substr(0, slash)}}}};
}

// One of GitHub's issue objects, reduced to what the record reads plus noise it drops.
Json raw_issue(const std::string& repository, int number, const std::string& created_at,
               const std::string& creator = "octocat", Json assignee = nullptr) {
  // The number also goes into the title and the comment count, so a record can be recognised by
  // its values. "url" and "html_url" differ on purpose: the record's "url" is taken from the
  // second. Without an assignee both forms GitHub uses are there, a null "assignee" and an empty
  // "assignees".
  return {{"id", 9000 + number},
          {"url", "https://api.github.com/repos/" + repository + "/issues/" + std::to_string(number)},
          {"html_url", "https://github.com/" + repository + "/issues/" + std::to_string(number)},
          {"number", number},
          {"state", "open"},
          {"title", "Issue " + std::to_string(number)},
          {"body", "Body"},
          {"user", {{"login", creator}, {"id", 1}}},
          {"labels", Json::array({{{"id", 1}, {"name", "bug"}}})},
          {"assignee", assignee.is_null() ? Json(nullptr) : Json{{"login", assignee}}},
          {"assignees", assignee.is_null() ? Json::array() : Json::array({{{"login", assignee}}})},
          {"milestone", nullptr},
          {"comments", number},
          {"created_at", created_at},
          {"updated_at", "2024-06-01T00:00:00Z"},
          {"author_association", "OWNER"}};
}

Json raw_pull_request(const std::string& repository, int number) {
  // GitHub lists pull requests among the issues, and the "pull_request" object added here is what
  // marks one. All other fields are those of an issue, so leaving it out can depend only on that
  // key.
  Json item = raw_issue(repository, number, "2024-05-02T00:00:00Z");
  item["pull_request"] = {{"url", "https://api.github.com/repos/" + repository + "/pulls/" + std::to_string(number)}};
  return item;
}

// Serves `pages` of the repository's issue listing by the "page" query value, with GitHub's
// "next" link on every page but the last; `failing_page` answers 500 instead.
void serve_issue_pages(vaxo_test::github::FakeGithub& github, const std::string& repository, std::vector<Json> pages,
                       int failing_page = 0) {
  // The fetch job reads the repository itself before its issues, so both paths are needed. A test
  // can register the repository again afterwards to make this first step fail.
  github.server.on("GET", "/repos/" + repository, FakeResponse::json(rest_repository(repository)));
  // The handler runs long after this function has returned, so it captures the fake's server
  // through this reference and takes the pages by value.
  auto& server = github.server;
  github.server.on("GET", "/repos/" + repository + "/issues",
                   [&server, pages = std::move(pages), failing_page](const RecordedRequest& request) {
                     // The first request need not carry a page number; later ones get theirs from
                     // the link below.
                     const int page = request.query.count("page") ? std::stoi(request.query.at("page")) : 1;
                     if (page == failing_page) return FakeResponse::json({{"message", "Server Error"}}, 500);
                     auto response = FakeResponse::json(page <= static_cast<int>(pages.size()) ? pages[page - 1]
                                                                                               : Json::array());
                     // The last page gets no link, and that is how the client knows the listing
                     // has ended.
                     if (page < static_cast<int>(pages.size())) {
                       // GitHub's link repeats the query as sent (encoded), with the next page.
                       std::string query;
                       std::size_t start = 0;
                       // Goes through the raw query text pair by pair, so the encoding stays as
                       // sent. "state=open&page=1" gives "state=open&", to which "page=2" is
                       // added. The last pair ends at the text's size, which moves start one past
                       // it and ends the loop; an empty query takes one round with an empty pair
                       // and adds nothing.
                       while (start <= request.query_string.size()) {
                         auto end = request.query_string.find('&', start);
                         if (end == std::string::npos) end = request.query_string.size();
                         const auto pair = request.query_string.substr(start, end - start);
                         // The match is anchored at the pair's start, so "page=1" is dropped but
                         // "per_page=100" is kept.
                         if (!pair.empty() && pair.rfind("page=", 0) != 0) query += pair + "&";
                         start = end + 1;
                       }
                       response.with_header("Link", "<" + server.url(request.path) + "?" + query +
                                                        "page=" + std::to_string(page + 1) + ">; rel=\"next\"");
                     }
                     return response;
                   });
}

// A task application of this process over `cache` with the real jobs in a registry of its own
// and the real encryption; `redis_url` gives it a queue (prefix of its own) and a worker.
class JobsApp {
 public:
  // Registers the jobs, builds the app over them and makes it the current one. Without redis_url
  // there is no queue and the jobs run inline. The destructor sets the current app back to null,
  // so the lifetimes of two JobsApps must not overlap.
  JobsApp(std::shared_ptr<vaxo_core::CacheService> cache, std::optional<std::string> redis_url = std::nullopt)
      : cache(std::move(cache)), redis_url_(std::move(redis_url)) {
    tasks::register_search_issues_tasks(registry);
    vaxo_tasks::TaskQueueOptions options;
    options.redis_url = redis_url_;
    options.prefix = "iss-jobs:tasks:" + unique_suffix();
    options.wait_seconds = 30;
    prefix_ = options.prefix;
    // this->cache is needed: the constructor's parameter has the same name and hides the member,
    // and it has already been moved from.
    app = std::make_shared<vaxo_tasks::TaskApp>(options, this->cache, std::make_shared<vaxo_core::ConfigService>(),
                                                registry);
    // The fetch job gets its token encrypted through the cache, so the app needs a manager. The
    // key is fixed but has the required length; fetch_args and the jobs go through the same app
    // and so share it.
    app->encryption_manager = std::make_shared<vaxo_core::EncryptionManager>(
        vaxo_core::EncryptionManager::from_key(std::string(vaxo_core::EncryptionManager::kKeySize, 'k')));
    vaxo_tasks::set_current_app(app);
  }
  ~JobsApp() {
    // The worker is stopped and joined first, because its threads use the app and the queue's
    // keys. Only then is the current app cleared and the prefix deleted, so that no running job
    // writes a key behind the clean-up.
    if (worker) {
      worker->stop();
      worker->join();
    }
    vaxo_tasks::set_current_app(nullptr);
    if (redis_url_) vaxo_test::delete_redis_keys(*redis_url_, prefix_);
  }
  JobsApp(const JobsApp&) = delete;
  JobsApp& operator=(const JobsApp&) = delete;

  void start_worker() {
    // The worker takes its jobs from the queue, so the app must have been built with a redis_url.
    // Callers wrap this method in ASSERT_NO_FATAL_FAILURE, since a fatal assertion in a helper
    // leaves only the helper.
    worker = vaxo_test::start_worker(*app, 3);
  }

  // Stores the token as the request does and answers the fetch job's arguments.
  Json fetch_args(const std::string& repository, const Json& parameters, bool project_details = false) {
    const auto key = vaxo_core::CacheService::build_key("github::issues", "search_issue_auth", kDigest);
    helper::store_job_credential(*app, *cache, key, "gh-token", 3600);
    // The job is handed the key of the stored credential, not the token. The order is fixed:
    // credential key, digest, repository, parameters, whether Project details are wanted. The test
    // of a lost credential replaces places 0 and 2.
    return Json::array({key, kDigest, repository, parameters, project_details});
  }

  std::shared_ptr<vaxo_core::CacheService> cache;
  vaxo_tasks::TaskRegistry registry;
  std::shared_ptr<vaxo_tasks::TaskApp> app;
  // Declared below app so that it is destroyed before the app it runs on.
  std::unique_ptr<vaxo_tasks::Worker> worker;

 private:
  std::optional<std::string> redis_url_;
  std::string prefix_;
};

Json record(const std::string& repository, int number, const std::string& created_at, const std::string& creator,
            Json assignee = nullptr) {
  // Holds only the fields that the merge test filters, sorts or counts by, not the full record the
  // fetch job makes.
  return {{"repository", repository}, {"number", number}, {"creator", creator}, {"assignee", assignee},
          {"created_at", created_at}, {"updated_at", "2024-06-01T00:00:00Z"}};
}

}  // namespace

// ---- the fetch job ---------------------------------------------------------------------------

TEST(IssueFetchJobTest, ListsEveryPageWithTheNormalisedQueryAndCachesTheRecords) {
  vaxo_test::github::FakeGithub github;
  // The pull request shares the first page with an issue, and the second issue is reached only
  // through the link, so one listing covers both the leaving out and the paging.
  serve_issue_pages(github, "acme/api",
                    {Json::array({raw_issue("acme/api", 1, "2024-05-01T10:00:00Z"), raw_pull_request("acme/api", 2)}),
                     Json::array({raw_issue("acme/api", 3, "2024-05-03T10:00:00Z")})});
  JobsApp jobs(std::make_shared<vaxo_core::InProcessCacheService>());
  // Chosen so that most values must change on their way to GitHub: an instant with an offset, an
  // "until" that the listing is not sent, a sort and direction that are replaced, a list of labels
  // and a numeric milestone.
  const Json parameters = Json::parse(R"({"since": "2024-05-01T08:30:00+02:00", "until": "2024-05-31T00:00:00",
      "state": "open", "creator": "octocat", "sort": "updated", "direction": "desc", "labels": ["bug", "ui"],
      "assignee": "hubot", "milestone": 3})");

  const Json result = jobs.app->run_inline(tasks::kFetchRepoIssuesDataTask, jobs.fetch_args("acme/api", parameters));
  // The result is a fixed row: the repository, its records, its Project details, and the error
  // text or null. The merge job reads the same four places.
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0], "acme/api");
  EXPECT_EQ(result[2], Json::object());
  EXPECT_EQ(result[3], nullptr);
  ASSERT_EQ(result[1].size(), 2u) << "the pull request is left out";
  EXPECT_EQ(result[1][0]["number"], 1);
  EXPECT_EQ(result[1][1]["number"], 3);

  const auto listing = github.server.requests_to("/repos/acme/api/issues");
  ASSERT_EQ(listing.size(), 2u);
  std::vector<std::pair<std::string, std::string>> sent;
  // query_params keeps the pairs in the order sent, which the query map used further down does not
  // show. The paging pairs are dropped, as they belong to the client and not to the search.
  for (const auto& pair : listing[0].query_params) {
    if (pair.first != "per_page" && pair.first != "page") sent.push_back(pair);
  }
  // Parameter order, "until" gone, sort and direction fixed, the since instant in UTC.
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"since", "2024-05-01T06:30:00Z"},
                                                                    {"state", "open"},
                                                                    {"creator", "octocat"},
                                                                    {"sort", "created"},
                                                                    {"direction", "asc"},
                                                                    {"labels", "bug,ui"},
                                                                    {"assignee", "hubot"},
                                                                    {"milestone", "3"}}));
  EXPECT_EQ(listing[1].query.at("page"), "2");
  EXPECT_TRUE(github.graphql_calls().empty());

  // Cached under the request's key; another run (other until, sort, direction) asks GitHub nothing.
  const auto stored = jobs.cache->get(tasks::create_search_issue_key(kDigest, "acme/api", parameters));
  ASSERT_TRUE(stored);
  // The entry holds the reduced records that the job answered, not GitHub's raw objects.
  EXPECT_EQ(vaxo_server_plugins::common::deserialize_cache_data(*stored), result[1]);
  // "until", the sort and the direction have no part in the fetched list, so changing them must
  // lead to the same key. They are applied later, by the merge, over the cached records.
  Json other = parameters;
  other["until"] = "2024-12-31T00:00:00";
  other["sort"] = "comments";
  github.server.clear_requests();
  EXPECT_EQ(jobs.app->run_inline(tasks::kFetchRepoIssuesDataTask, jobs.fetch_args("acme/api", other))[1], result[1]);
  // Counts requests to every path, so the repository itself is not looked up again either.
  EXPECT_EQ(github.server.request_count(), 0u);

  // An empty listing is cached as "[]" and served as such.
  serve_issue_pages(github, "acme/empty", {Json::array({raw_pull_request("acme/empty", 1)})});
  EXPECT_EQ(jobs.app->run_inline(tasks::kFetchRepoIssuesDataTask, jobs.fetch_args("acme/empty", Json::object()))[1],
            Json::array());
  // The stored "[]" is an entry like any other, while a missing key gives an empty optional. This
  // is what tells a repository without issues from one that has not been fetched.
  EXPECT_EQ(jobs.cache->get(tasks::create_search_issue_key(kDigest, "acme/empty", Json::object())), "[]");
}

TEST(IssueFetchJobTest, UnreadableRepositoryOrPageGivesItsErrorTextAndCachesNothing) {
  struct Case {
    const char* name;
    // Any other value is the status the repository's own path answers with.
    int repository_status;  // 0: the repository is served
    int failing_page;
    const char* expected;
  };
  // The first two cases fail at the repository, before the listing; the third fails after one page
  // has been read.
  const Case cases[] = {
      {"no such repository", 404, 0, "404"},
      {"no access", 403, 0, "403"},
      {"second page fails", 0, 2, "500"},
  };
  for (const auto& c : cases) {
    vaxo_test::github::FakeGithub github;
    serve_issue_pages(github, "acme/api",
                      {Json::array({raw_issue("acme/api", 1, "2024-05-01T10:00:00Z")}),
                       Json::array({raw_issue("acme/api", 2, "2024-05-02T10:00:00Z")})},
                      c.failing_page);
    if (c.repository_status != 0) {
      // Registered after serve_issue_pages so that it takes the place of the repository's good
      // answer.
      github.server.on("GET", "/repos/acme/api", FakeResponse::json({{"message", "Not Found"}}, c.repository_status));
    }
    JobsApp jobs(std::make_shared<vaxo_core::InProcessCacheService>());
    const Json result = jobs.app->run_inline(tasks::kFetchRepoIssuesDataTask, jobs.fetch_args("acme/api", Json::object()));
    // Also holds when the second page fails: the issue of the first page is dropped, so a partial
    // list cannot pass for the full one.
    EXPECT_EQ(result[1], Json::array()) << c.name;
    ASSERT_TRUE(result[3].is_string()) << c.name;
    const std::string error = result[3];
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    // The error text goes into the search's answer, so it must not carry the token.
    EXPECT_EQ(error.find("gh-token"), std::string::npos) << c.name;
    // An entry left here would be served by later searches as if the fetch had worked.
    EXPECT_FALSE(jobs.cache->get(tasks::create_search_issue_key(kDigest, "acme/api", Json::object()))) << c.name;
  }
}

// Other failures of a fetch become an error text in its result. The soft limit must not: it has to
// leave both halves as an exception so that the task's own handling sees it. GitHub would answer
// both halves properly here, so the limit is the only thing that can stop them.
TEST(IssueFetchJobTest, PastTheSoftLimitNeitherHalfSwallowsTheLimitOrCaches) {
  vaxo_test::github::FakeGithub github;
  serve_issue_pages(github, "acme/api", {Json::array({raw_issue("acme/api", 1, "2024-05-01T10:00:00Z")})});
  github.server.on("POST", "/graphql", vaxo_test::github::project_details_pages("issues", 2));
  vaxo_core::InProcessCacheService cache;
  const vaxo_server_plugins::github::client::GithubRestClient client("gh-token");
  // A limit of zero seconds is already over when the halves start. It is set after the
  // preparations so that it covers only the calls under test.
  const vaxo_core::ScopedSoftTimeLimit limit(0);
  // The halves are called directly and not through run_inline, so the type of the exception can be
  // checked.
  EXPECT_THROW(steps::_get_repository_issues(cache, client, kDigest, "acme/api", Json::object()),
               vaxo_core::SoftTimeLimitExceeded);
  EXPECT_THROW(steps::_get_repository_issues_project_details(cache, github.auth, kDigest, "acme/api"),
               vaxo_core::SoftTimeLimitExceeded);
  EXPECT_FALSE(cache.get(tasks::create_search_issue_key(kDigest, "acme/api", Json::object())));
  EXPECT_FALSE(cache.get(tasks::create_search_issue_project_details_key(kDigest, "acme/api")));
}

// The cache's Redis gone is no failure of the repository's: both halves let its error through
// (the caller answers 503 with the generic text) instead of handing its message, which names
// Redis' address, over as the repository's error.
TEST(IssueFetchJobTest, CacheGoneIsNoRepositorysError) {
  vaxo_test::github::FakeGithub github;
  // The cache is the part that fails in this test, and no answer is registered for GitHub. If a
  // half took the cache's error for a mere miss and went on, it would end in some GitHub error and
  // not in the InfrastructureError expected.
  vaxo_test::RedisGoneCache cache(std::make_shared<vaxo_core::InProcessCacheService>());
  const vaxo_server_plugins::github::client::GithubRestClient client("gh-token");
  EXPECT_THROW(steps::_get_repository_issues(cache, client, kDigest, "acme/api", Json::object()),
               vaxo_core::InfrastructureError);
  EXPECT_THROW(steps::_get_repository_issues_project_details(cache, github.auth, kDigest, "acme/api"),
               vaxo_core::InfrastructureError);
}

// Issues and Project details are two halves with a cache entry each. The test first has both
// succeed, then only the issues, then neither, and follows which error reaches the fourth place of
// the result.
TEST(IssueFetchJobTest, ProjectDetailsOnlyWhenAskedAndTheirFailureKeepsTheIssues) {
  vaxo_test::github::FakeGithub github;
  serve_issue_pages(github, "acme/api", {Json::array({raw_issue("acme/api", 1, "2024-05-01T10:00:00Z")})});
  // Details are served for issues 1 and 2 though the listing holds only issue 1. The result keeps
  // both, so the fetch does not match the two halves against each other.
  github.server.on("POST", "/graphql", vaxo_test::github::project_details_pages("issues", 2));
  JobsApp jobs(std::make_shared<vaxo_core::InProcessCacheService>());

  const Json with = jobs.app->run_inline(tasks::kFetchRepoIssuesDataTask, jobs.fetch_args("acme/api", Json::object(), true));
  EXPECT_EQ(with[1].size(), 1u);
  ASSERT_EQ(with[2].size(), 2u);
  // The details are an object keyed by the issue's number as text, hence "1" and not 1.
  EXPECT_EQ(with[2]["1"]["projects"][0]["title"], "Roadmap 1");
  EXPECT_EQ(with[3], nullptr);
  const auto details_key = tasks::create_search_issue_project_details_key(kDigest, "acme/api");
  EXPECT_EQ(vaxo_server_plugins::common::deserialize_cache_data(jobs.cache->get(details_key).value()), with[2]);
  // Taken after the first run, so the comparison below shows that the second run added no GraphQL
  // call.
  const auto graphql_calls = github.graphql_calls().size();
  // Served from the cache the next time.
  EXPECT_EQ(jobs.app->run_inline(tasks::kFetchRepoIssuesDataTask, jobs.fetch_args("acme/api", Json::object(), true))[2], with[2]);
  EXPECT_EQ(github.graphql_calls().size(), graphql_calls);

  // GraphQL fails for another repository: its issues stay, the error is the details' one; when
  // the issues fail too, their error wins. Nothing of the failed halves is cached.
  github.server.on("POST", "/graphql",
                   vaxo_test::github::graphql_errors(Json::array({{{"message", "Could not resolve to a Repository"}}})));
  serve_issue_pages(github, "acme/web", {Json::array({raw_issue("acme/web", 5, "2024-05-01T10:00:00Z")})});
  const Json half = jobs.app->run_inline(tasks::kFetchRepoIssuesDataTask, jobs.fetch_args("acme/web", Json::object(), true));
  EXPECT_EQ(half[1].size(), 1u);
  EXPECT_EQ(half[2], Json::object());
  // The general text of the GraphQL error is answered, not the message that GitHub put in its
  // list.
  EXPECT_EQ(half[3], "Errors occurred while executing the query.");
  EXPECT_FALSE(jobs.cache->get(tasks::create_search_issue_project_details_key(kDigest, "acme/web")));
  github.server.on("GET", "/repos/acme/web", FakeResponse::json({{"message", "Not Found"}}, 404));
  // The run before this one cached acme/web's issues. Unless that entry goes, they would be served
  // from the cache and the 404 just registered would never be met.
  jobs.cache->delete_(tasks::create_search_issue_key(kDigest, "acme/web", Json::object()));
  const Json both = jobs.app->run_inline(tasks::kFetchRepoIssuesDataTask, jobs.fetch_args("acme/web", Json::object(), true));
  EXPECT_NE(both[3].get<std::string>().find("404"), std::string::npos) << both[3];
}

// Checks the reduction of a GitHub issue to the cached record: nested users, labels and milestones
// become plain names, and absent values become null or an empty list.
TEST(IssueFetchJobTest, MinimalRecordTable) {
  struct Case {
    const char* name;
    Json raw;
    Json expected;  // the record's values after "repository"; checked key by key
  };
  const Json full = raw_issue("acme/api", 7, "2024-05-01T10:00:00Z", "octocat", "hubot");
  Json three_labels = full;
  // The third label has no name. It becomes null in its place and is not dropped, so the list
  // keeps its length.
  three_labels["labels"] = Json::array({{{"name", "a"}}, {{"name", "b"}}, {{"color", "fff"}}});
  three_labels["milestone"] = {{"title", "v1"}, {"number", 1}};
  const Case cases[] = {
      {"full", full,
       Json::parse(R"({"number": 7, "title": "Issue 7", "creator": "octocat", "body": "Body", "state": "open",
          "url": "https://github.com/acme/api/issues/7", "labels": ["bug"], "milestone": null, "comments": 7,
          "assignee": "hubot", "assignees": ["hubot"], "created_at": "2024-05-01T10:00:00Z",
          "updated_at": "2024-06-01T00:00:00Z"})")},
      {"labels in order, milestone title", three_labels,
       Json::parse(R"({"labels": ["a", "b", null], "milestone": "v1"})")},
      {"sparse object", Json::parse(R"({"number": 3, "user": null, "assignee": {}})"),
       Json::parse(R"({"title": null, "creator": null, "url": null, "labels": [], "milestone": null,
          "assignee": null, "assignees": [], "created_at": null})")},
  };
  for (const auto& c : cases) {
    const Json got = steps::_extract_cacheable_issue_fields(c.raw, "acme/api");
    // The repository and thirteen fields, for the sparse object too: a record has the same keys
    // whatever GitHub left out, so its readers need not test for them.
    ASSERT_EQ(got.size(), 14u) << c.name;
    EXPECT_EQ(got.begin().key(), "repository");
    EXPECT_EQ(got["repository"], "acme/api");
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(got[key], value) << c.name << ": " << key;
  }
  // A missing "labels" gives an empty list, as in the sparse case, but a null, or an entry that is
  // no object, is refused with an exception.
  EXPECT_THROW(steps::_extract_cacheable_issue_fields(Json::parse(R"({"labels": null})"), "acme/api"),
               std::invalid_argument);
  EXPECT_THROW(steps::_extract_cacheable_issue_fields(Json::parse(R"({"labels": ["bug"]})"), "acme/api"),
               std::invalid_argument);
}

// ---- the merge job ---------------------------------------------------------------------------

TEST(IssueMergeJobTest, AnswerCountsSummarisesAndListsErrorsAndReachesTheCallbacks) {
  JobsApp jobs(std::make_shared<vaxo_core::InProcessCacheService>());
  // Twelve kept issues over two repositories: octocat 5 (first seen later), hubot 7; one
  // without an assignee.
  Json api = Json::array();
  Json web = Json::array();
  // In acme/api issues 1 to 3 are octocat's and 4 to 6 hubot's; in acme/web octocat has 1 and 2
  // and hubot 3 to 6. That makes 5 and 7. The day is written with a fixed zero in front, which is
  // right for one digit only.
  for (int i = 1; i <= 6; ++i) {
    api.push_back(record("acme/api", i, "2024-05-0" + std::to_string(i) + "T10:00:00Z", i <= 3 ? "octocat" : "hubot",
                         i == 1 ? Json(nullptr) : Json("mona")));
    web.push_back(record("acme/web", i, "2024-04-0" + std::to_string(i) + "T10:00:00Z", i <= 2 ? "octocat" : "hubot",
                         "mona"));
  }
  const Json details = Json::parse(R"({"1": {"project_items": [], "projects": []}})");
  // Three outcomes of a fetch: a clean one with details, one with records and an error together,
  // and one without records whose error is an empty text.
  const Json results = Json::array({Json::array({"acme/api", api, details, nullptr}),
                                    Json::array({"acme/web", web, Json::object(), "Error from acme/web"}),
                                    Json::array({"acme/gone", Json::array(), Json::object(), ""})});
  const Json fields = {"number", "creator", "assignee"};
  const Json parameters = {{"sort", "created"}, {"direction", "asc"}};

  vaxo_test::FakeServer receiver;
  receiver.on("POST", "/hook", FakeResponse::json(Json::object()));
  // The arguments by place: fetch results, fields, parameters, whether to summarise, and the
  // callback URLs.
  const Json answer = jobs.app->run_inline(
      tasks::kProcessRepoIssuesTask, Json::array({results, fields, parameters, true, {receiver.url("/hook")}}));
  ASSERT_EQ(answer["data"].size(), 5u);
  // "created_at" is not answered, so the issues keep their merged order.
  EXPECT_EQ(answer["data"][0], Json::parse(R"({"number": 1, "creator": "octocat", "assignee": null})"));
  const Json& meta = answer["meta"];
  EXPECT_EQ(meta["repositories"], Json::array({"acme/api", "acme/web", "acme/gone"}));
  EXPECT_EQ(meta["total"], 12);
  // Neither the null nor the empty error text is listed, only the one that says something.
  EXPECT_EQ(meta["errors"], Json::array({"Error from acme/web"}));
  // octocat is seen first, hubot counts more.
  EXPECT_EQ(meta["creator_summary"].begin().key(), "hubot");
  // hubot has 3 issues in acme/api and 4 in acme/web. The larger count puts this entry first
  // although octocat turns up earlier in the records.
  EXPECT_EQ(meta["creator_summary"]["hubot"]["total_items"], 7);
  EXPECT_EQ(meta["creator_summary"]["octocat"]["total_items"], 5);
  EXPECT_EQ(meta["creator_summary"]["octocat"]["repositories"], Json::array()) << "repository not requested";
  // One less than the twelve records, because the issue without an assignee is counted for nobody.
  EXPECT_EQ(meta["assignee_summary"]["mona"]["total_items"], 11);
  ASSERT_TRUE(receiver.wait_for_requests(1));
  // The delivery ends on the callback sender's thread, not with the receiver's request.
  ASSERT_TRUE(vaxo_server_plugins::common::wait_for_background_callbacks(std::chrono::seconds(30)));
  EXPECT_EQ(receiver.requests_to("/hook").at(0).json(), answer);
  // The POST body is the answer's text itself, byte for byte, in the request and on a worker.
  EXPECT_EQ(receiver.requests_to("/hook").at(0).body, answer.dump());
  {
    // Clears the first delivery so that the count of one below belongs to this run alone.
    receiver.clear_requests();
    // Makes this thread count as a worker while the scope lasts. The callback is then delivered
    // before the job returns, so the checks below need no waiting, unlike those for the request
    // above.
    const vaxo_tasks::WorkerRunScope on_worker;
    const auto on_a_worker = jobs.app->run_inline_answer(
        tasks::kProcessRepoIssuesTask, Json::array({results, fields, parameters, true, {receiver.url("/hook")}}));
    ASSERT_TRUE(on_a_worker.text);
    EXPECT_EQ(*on_a_worker.text, answer.dump());
    ASSERT_EQ(receiver.requests_to("/hook").size(), 1u) << "delivered before the job returns";
    EXPECT_EQ(receiver.requests_to("/hook").at(0).body, *on_a_worker.text);
  }

  // By name, without summaries, no results at all.
  const Json empty = jobs.app->run_inline(
      tasks::kProcessRepoIssuesTask,
      Json{{"results", Json::array()}, {"fields", {"title"}}, {"parameters", Json::object()}, {"summarize", nullptr}});
  // A null summarize is accepted and gives null summaries, while leaving the argument out fails
  // the job, as checked below. With no results the rest of the meta is still there, with empty
  // lists and a zero.
  EXPECT_EQ(empty, Json::parse(R"({"data": [], "meta": {"repositories": [], "total": 0, "creator_summary": null,
      "assignee_summary": null, "errors": []}})"));

  // A malformed fetch result or a missing summarize fails the job.
  EXPECT_THROW(jobs.app->run_inline(tasks::kProcessRepoIssuesTask,
                                    Json::array({Json::array({Json::array({"acme/api", api})}), fields, parameters, false})),
               vaxo_tasks::TaskFailedError);
  EXPECT_THROW(jobs.app->run_inline(tasks::kProcessRepoIssuesTask, Json::array({results, fields, parameters})),
               vaxo_tasks::TaskFailedError);
}

// ---- the whole search -------------------------------------------------------------------------

class IssueJobsFamilyTest : public ::testing::Test {
 protected:
  // One road of the search: a Redis cache under a prefix of its own (its keys deleted at the
  // end) and the jobs run in the request or queued for a worker (started by the test).
  struct Road {
    // The initialisers build on one another: the prefix goes into the cache, and the cache into
    // the jobs. Members are initialised in the order they are declared, so the declarations below
    // have to keep this order.
    Road(const std::string& redis, bool queued)
        : redis(redis),
          cache_prefix("iss-jobs:cache:" + unique_suffix() + ":"),
          cache(std::make_shared<vaxo_core::RedisCacheService>(redis, cache_prefix)),
          jobs(cache, queued ? std::optional<std::string>(redis) : std::nullopt) {}
    ~Road() { vaxo_test::delete_redis_keys(redis, cache_prefix); }
    std::string redis;
    std::string cache_prefix;
    std::shared_ptr<vaxo_core::CacheService> cache;
    JobsApp jobs;
  };

  void SetUp() override {
    const auto url = vaxo_test::redis_url();
    // Has to come before the URL is read: the optional is empty when no Redis is configured.
    VAXO_REQUIRE_SERVICE(url, "Redis");
    redis = *url;
    // Together with the window set in options, this data leaves issues 1 and 3 of acme/api and 9
    // of acme/web. Issue 2 is a pull request, and issue 4 was created after the window ends.
    serve_issue_pages(github, "acme/api",
                      {Json::array({raw_issue("acme/api", 1, "2024-05-02T10:00:00Z", "octocat", "mona"),
                                    raw_pull_request("acme/api", 2)}),
                       Json::array({raw_issue("acme/api", 3, "2024-05-10T10:00:00Z", "hubot"),
                                    raw_issue("acme/api", 4, "2024-05-25T10:00:00Z", "hubot")})});
    serve_issue_pages(github, "acme/web", {Json::array({raw_issue("acme/web", 9, "2024-05-05T10:00:00Z", "hubot")})});
  }

  helper::SearchIssuesOptions options() const {
    helper::SearchIssuesOptions o;
    o.repositories = std::vector<std::string>{"acme/api", "acme/web"};
    // The offset matters: the instant is 06:30 in UTC, and that is the form in which GitHub must
    // receive it.
    o.since = "2024-05-01T08:30:00+02:00";
    // A date without a time. In the parameters it becomes midnight at the start of that day,
    // "2024-05-20T00:00:00".
    o.until = "2024-05-20";
    o.fields = std::vector<IssueFields>{IssueFields::NUMBER, IssueFields::CREATOR, IssueFields::CREATED_AT};
    o.sort = tasks::IssueOrderBy::CREATED;
    o.direction = helper::model::Direction::ASC;
    // The search waits for the jobs' result, so the tests get the answer itself even when a worker
    // makes it.
    o.waiting = true;
    return o;
  }

  std::string redis;
  vaxo_test::github::FakeGithub github;
  const vaxo_server_plugins::auth::BearerTokenAuthentication caller{"gh-token"};
};

// Runs one search twice, with the jobs in the request over an in-process cache and then on a
// worker over Redis, and compares the two answers as a whole at the end.
TEST_F(IssueJobsFamilyTest, WorkerAndRequestGiveTheSameAnswerUnderTheSameKeys) {
  // The parameters both roads hand to the jobs, and the key the request probes.
  const Json parameters = Json::parse(R"({"since": "2024-05-01T08:30:00+02:00", "until": "2024-05-20T00:00:00",
      "sort": "created", "direction": "asc"})");
  Json answers = Json::array();
  for (const bool queued : {false, true}) {
    // A new prefix for this round, so the first search cannot find entries of another run and has
    // to fetch.
    const std::string cache_prefix = "iss-jobs:cache:" + unique_suffix() + ":";
    std::shared_ptr<vaxo_core::CacheService> cache;
    if (queued) {
      cache = std::make_shared<vaxo_core::RedisCacheService>(redis, cache_prefix);
    } else {
      cache = std::make_shared<vaxo_core::InProcessCacheService>();
    }
    JobsApp jobs(cache, queued ? std::optional<std::string>(redis) : std::nullopt);
    if (queued) {
      ASSERT_NO_FATAL_FAILURE(jobs.start_worker());
    }
    github.server.clear_requests();
    const auto answer = helper::search_issues(caller, *cache, options());
    ASSERT_TRUE(answer) << queued;
    answers.push_back(Json::array({answer->first, answer->second}));
    // The same instant as in options, moved from +02:00 to UTC.
    EXPECT_EQ(github.server.requests_to("/repos/acme/api/issues").at(0).query.at("since"), "2024-05-01T06:30:00Z");
    for (const char* repository : {"acme/api", "acme/web"}) {
      // The key is built here from the unchanged parameters. If a road normalised them before
      // making its key, the entry would lie elsewhere and the next search would fetch again.
      EXPECT_TRUE(cache->get(tasks::create_search_issue_key(kDigest, repository, parameters))) << repository;
    }
    // The second search finds every entry and asks GitHub nothing.
    github.server.clear_requests();
    const auto again = helper::search_issues(caller, *cache, options());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, answer->first);
    EXPECT_EQ(github.server.request_count(), 0u) << queued;
    if (queued) vaxo_test::delete_redis_keys(redis, cache_prefix);
  }
  EXPECT_EQ(answers[0], answers[1]);
  // 4 (created 2024-05-25) is past the window; the pull request never counts.
  EXPECT_EQ(answers[0][0], Json::parse(R"([
      {"number": 1, "creator": "octocat", "created_at": "2024-05-02T10:00:00Z", "url": "https://github.com/acme/api/issues/1"},
      {"number": 9, "creator": "hubot", "created_at": "2024-05-05T10:00:00Z", "url": "https://github.com/acme/web/issues/9"},
      {"number": 3, "creator": "hubot", "created_at": "2024-05-10T10:00:00Z", "url": "https://github.com/acme/api/issues/3"}])"));
  EXPECT_EQ(answers[0][1]["total"], 3);
  // hubot's two are issue 9 of acme/web and issue 3 of acme/api; issue 4 is outside the window and
  // so is not counted in the summary either.
  EXPECT_EQ(answers[0][1]["creator_summary"]["hubot"]["total_items"], 2);
}

// The answer's text, byte for byte, whichever road gave it: the jobs in the request or on a
// worker, the lists fetched or cached (the merge then runs in the request). Every field is asked
// for, one twice (its first place counts), the Project details among them: acme/api's issues 1
// and 3 are on a Project, acme/web's issue 3 is on none (a null entry) and its issue 9 has no
// entry; both summaries are asked for; the two issues created at the same instant keep their
// repositories' order.
TEST_F(IssueJobsFamilyTest, AnswerTextIsFixedOnEveryRoad) {
  Json labelled = raw_issue("acme/web", 3, "2024-05-10T10:00:00Z", "hubot", "mona");
  labelled["labels"] = Json::array({{{"name", "bug"}}, {{"name", "ui"}}});
  labelled["milestone"] = {{"title", "v1"}};
  labelled["body"] = "Line one\nline \"two\" \u00e9";
  // Replaces the listing that SetUp registered for acme/web.
  serve_issue_pages(github, "acme/web", {Json::array({raw_issue("acme/web", 9, "2024-05-05T10:00:00Z", "hubot"),
                                                      labelled})});
  github.server.on("POST", "/graphql", [](const RecordedRequest& request) {
    const auto node = [](int number, Json items, Json projects) {
      return Json{{"number", number}, {"projectItems", {{"nodes", std::move(items)}}},
                  {"projectsV2", {{"nodes", std::move(projects)}}}};
    };
    // A single-select value of a Project field: its "name" becomes the "value" in the answer, and
    // the nested field's name becomes the "name".
    const Json status = {{"name", "In progress"}, {"optionId", "47fc9ee4"}, {"field", {{"name", "Status"}}}};
    // These instants end in "Z" but are answered with "+00:00", whereas the issue's own created_at
    // keeps its text. The expected text below holds both forms.
    const Json item = {{"id", "PVTI_3"}, {"type", "ISSUE"}, {"createdAt", "2024-05-11T08:00:00Z"},
                       {"updatedAt", "2024-05-12T09:30:00Z"}, {"fieldValues", {{"nodes", {status}}}}};
    Json nodes = Json::array();
    // The variable holds the repository's name without its owner, hence "api" and not "acme/api".
    if (request.json()["variables"].value("repo", "") == "api") {
      nodes = {node(1, Json::array(), {vaxo_test::github::project_node(1)}),
               node(3, {item}, {vaxo_test::github::project_node(2)})};
    } else {
      nodes = {node(3, Json::array(), Json::array())};
    }
    // Each repository's details fit on one page; hasNextPage false ends the walk, so the null
    // cursor is not needed.
    return vaxo_test::github::repository_answer(
        "issues", {{"nodes", std::move(nodes)}, {"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}});
  });
  helper::SearchIssuesOptions search = options();
  // The order given here is the order of the keys in each answered record. The title is named
  // again further on and must still appear once, at the front.
  search.fields = std::vector<IssueFields>{
      IssueFields::TITLE,     IssueFields::REPOSITORY, IssueFields::NUMBER,     IssueFields::CREATOR,
      IssueFields::BODY,      IssueFields::STATE,      IssueFields::URL,        IssueFields::LABELS,
      IssueFields::MILESTONE, IssueFields::COMMENTS,   IssueFields::ASSIGNEE,   IssueFields::ASSIGNEES,
      IssueFields::TITLE,     IssueFields::CREATED_AT, IssueFields::UPDATED_AT, IssueFields::PROJECT_DETAILS};
  search.sort = tasks::IssueOrderBy::CREATED;
  // Descending order gives issue 3 twice, then 9, then 1. The two that tie are not turned round:
  // acme/api's stays before acme/web's, as the repositories were named.
  search.direction = helper::model::Direction::DESC;
  const std::string data =
      R"([{"title":"Issue 3","repository":"acme/api","number":3,"creator":"hubot","body":"Body","state":"open",)"
      R"("url":"https://github.com/acme/api/issues/3","labels":["bug"],"milestone":null,"comments":3,"assignee":null,)"
      R"("assignees":[],"created_at":"2024-05-10T10:00:00Z","updated_at":"2024-06-01T00:00:00Z",)"
      R"("project_details":{"project_items":[{"id":"PVTI_3","type":"ISSUE","created_at":"2024-05-11T08:00:00+00:00",)"
      R"("updated_at":"2024-05-12T09:30:00+00:00","field_values":[{"name":"Status","value":"In progress",)"
      R"("field_type":"single_select","option_id":"47fc9ee4"}]}],"projects":[{"id":"PVT_2","number":2,)"
      R"("title":"Roadmap 2","url":"https://github.com/orgs/acme/projects/2"}]}},)"
      R"({"title":"Issue 3","repository":"acme/web","number":3,"creator":"hubot","body":"Line one\nline \"two\" é",)"
      R"("state":"open","url":"https://github.com/acme/web/issues/3","labels":["bug","ui"],"milestone":"v1",)"
      R"("comments":3,"assignee":"mona","assignees":["mona"],"created_at":"2024-05-10T10:00:00Z",)"
      R"("updated_at":"2024-06-01T00:00:00Z","project_details":null},)"
      R"({"title":"Issue 9","repository":"acme/web","number":9,"creator":"hubot","body":"Body","state":"open",)"
      R"("url":"https://github.com/acme/web/issues/9","labels":["bug"],"milestone":null,"comments":9,"assignee":null,)"
      R"("assignees":[],"created_at":"2024-05-05T10:00:00Z","updated_at":"2024-06-01T00:00:00Z",)"
      R"("project_details":null},)"
      R"({"title":"Issue 1","repository":"acme/api","number":1,"creator":"octocat","body":"Body","state":"open",)"
      R"("url":"https://github.com/acme/api/issues/1","labels":["bug"],"milestone":null,"comments":1,)"
      R"("assignee":"mona","assignees":["mona"],"created_at":"2024-05-02T10:00:00Z",)"
      R"("updated_at":"2024-06-01T00:00:00Z","project_details":{"project_items":[],"projects":[{"id":"PVT_1",)"
      R"("number":1,"title":"Roadmap 1","url":"https://github.com/orgs/acme/projects/1"}]}}])";
  // hubot has 3 issues, two of them in acme/web; mona has 2. In the descending answer mona's first
  // issue is acme/web's, yet her repositories begin with acme/api, so the summary does not follow
  // the order of the sorted records.
  const std::string meta =
      R"({"repositories":["acme/api","acme/web"],"total":4,)"
      R"("creator_summary":{"hubot":{"total_items":3,"repositories":["acme/api","acme/web"]},)"
      R"("octocat":{"total_items":1,"repositories":["acme/api"]}},)"
      R"("assignee_summary":{"mona":{"total_items":2,"repositories":["acme/api","acme/web"]}},"errors":[]})";
  for (const bool queued : {false, true}) {
    Road on(redis, queued);
    if (queued) {
      ASSERT_NO_FATAL_FAILURE(on.jobs.start_worker());
    }
    // The order matters: the first round fetches and fills the cache, and the second has to find
    // its entries there.
    for (const char* road : {"fetched", "cached"}) {
      github.server.clear_requests();
      auto merged = helper::search_issues_answer(caller, *on.cache, search);
      ASSERT_TRUE(merged) << queued << " " << road;
      // The answer arrives as the text the merge wrote, unread, on every road.
      EXPECT_TRUE(merged->text.has_value()) << queued << " " << road;
      // The values are taken out of a copy, because merged is needed again for the route's answers
      // below with its text still in place.
      auto copy = *merged;
      const auto answer = helper::split_search_answer(copy.take_value());
      EXPECT_EQ(answer.first.dump(), data) << queued << " " << road;
      EXPECT_EQ(answer.second.dump(), meta) << queued << " " << road;
      // Shows that the round took the road it is named after: the listing was asked for when
      // fetched and was not when cached.
      EXPECT_EQ(github.server.requests_to("/repos/acme/web/issues").empty(), road == std::string("cached"));
      // The route's answer: the same text, sent as it came or written from the values.
      for (const auto form : {vaxo_server_plugins::handler::AnswerForm::Text,
                              vaxo_server_plugins::handler::AnswerForm::Value}) {
        // Builds the route's answer in both forms. The parsed bodies must agree in both; the raw
        // bytes are compared only for the text form, where the merge's text is sent as it stands.
        const auto sent = vaxo_server_plugins::handler::make_answer(
            vaxo_server_plugins::github::routes::merge_answer_or_processing(*merged), nullptr, form);
        EXPECT_EQ(sent.status, 200);
        EXPECT_EQ(sent.json_body().dump(), R"({"data":)" + data + R"(,"meta":)" + meta + "}") << queued << " " << road;
        if (form == vaxo_server_plugins::handler::AnswerForm::Text) {
          EXPECT_EQ(sent.body, R"({"data":)" + data + R"(,"meta":)" + meta + "}") << queued << " " << road;
        }
      }
    }
  }
}

// The search answered from the cache reads each repository's entries as they are stored, written
// by this program or another: whatever their form (the cache form with its blanks and \u escapes,
// compact, a byte order mark, blanks around, NaN, a text that is no JSON, Project details empty
// in any form or of the wrong kind), the answer, or the failure, is the one the merge gives over
// the entries' decoded values.
TEST(IssueSearchCacheFormsTest, CachedEntriesAnswerAsTheirDecodedValuesDo) {
  // No answer is registered on it. It is there to count requests, and that count must stay at zero
  // in each case.
  vaxo_test::github::FakeGithub github;
  JobsApp jobs(std::make_shared<vaxo_core::InProcessCacheService>());
  const vaxo_server_plugins::auth::BearerTokenAuthentication caller("gh-token");
  helper::SearchIssuesOptions search;
  search.repositories = std::vector<std::string>{"acme/api", "acme/web"};
  search.sort = tasks::IssueOrderBy::CREATED;
  search.direction = helper::model::Direction::ASC;
  const Json parameters = {{"sort", "created"}, {"direction", "asc"}};
  // The merge is given what the search works out for itself: the default fields, because the
  // search names none, the same parameters, and no summaries. Any difference here would make the
  // two sides of the comparison differ for a reason unrelated to the cache.
  const auto merge = tasks::process_repo_issues_signature(helper::_resolve_search_issues_fields(std::nullopt),
                                                          parameters, false);

  Json records = Json::array();
  for (int number = 1; number <= 3; ++number) {
    Json raw = raw_issue("acme/api", number, "2024-05-0" + std::to_string(number) + "T10:00:00Z", "hubot", "mona");
    // Accented letters and quotes in the title make the cache form and the compact form differ in
    // their escapes while they decode to the same value.
    raw["title"] = "\u00c9t\u00e9 \"" + std::to_string(number) + "\"";
    // Made by the fetch job's own reduction, so the entries have the fields a real fetch would
    // store.
    records.push_back(steps::_extract_cacheable_issue_fields(raw, "acme/api"));
  }
  const std::string cache_form = vaxo_server_plugins::common::serialize_cache_data(records);
  std::string with_nan = cache_form;
  // Issue 2 has the comment count 2, so this hits the second record. The searched text is 13
  // characters long, including the blank that the cache form puts after the colon; if it were not
  // found, replace would throw.
  with_nan.replace(with_nan.find("\"comments\": 2"), 13, "\"comments\": NaN");
  // Covers three situations at once: issue 1 has details, issue 2 has a null entry, and issue 3
  // has no entry.
  const Json details = Json::parse(R"({"1": {"project_items": [], "projects": [{"id": "PVT_1", "number": 1,
      "title": "Roadmap", "url": "https://github.com/orgs/acme/projects/1"}]}, "2": null})");
  const std::string details_form = vaxo_server_plugins::common::serialize_cache_data(details);
  const std::string web = vaxo_server_plugins::common::serialize_cache_data(
      Json::array({steps::_extract_cacheable_issue_fields(raw_issue("acme/web", 9, "2024-05-02T11:00:00Z"), "acme/web")}));

  struct Case {
    const char* name;
    std::string issues, project_details;
  };
  const Case cases[] = {
      {"the cache form", cache_form, details_form},
      {"compact", records.dump(), details.dump()},
      {"a byte order mark", "\xEF\xBB\xBF" + cache_form, "\xEF\xBB\xBF" + details_form},
      {"blanks around", "\n  " + records.dump() + " \t", " " + details_form + "\r\n"},
      {"NaN", with_nan, details_form},
      {"no JSON", "not a list", details_form},
      {"empty details", cache_form, "{}"},
      {"empty details as a list", cache_form, "[ ]"},
      {"empty details with blanks", cache_form, "{ \n}"},
      {"details of the wrong kind", cache_form, "\"text\""},
      {"details as a list", cache_form, "[1]"},
  };
  for (const auto& c : cases) {
    // Both entries of acme/api are overwritten in each round, so no case sees the form of the one
    // before. Those of acme/web stay in the plain form, which also puts a well-formed entry beside
    // each odd one.
    jobs.cache->set(tasks::create_search_issue_key(kDigest, "acme/api", parameters), c.issues, 3600);
    jobs.cache->set(tasks::create_search_issue_project_details_key(kDigest, "acme/api"), c.project_details, 3600);
    jobs.cache->set(tasks::create_search_issue_key(kDigest, "acme/web", parameters), web, 3600);
    jobs.cache->set(tasks::create_search_issue_project_details_key(kDigest, "acme/web"), "{}", 3600);
    // The reference side: the entries are decoded into values and then handed to the merge job as
    // if they were fetch results. The last argument asks for the Project details as well.
    const auto decoded = helper::_get_repository_issues_and_project_details(
        *jobs.cache, {"acme/api", "acme/web"}, kDigest, parameters, true);
    ASSERT_TRUE(decoded) << c.name;
    std::string expected;
    try {
      expected = jobs.app->run_inline(merge.task, vaxo_tasks::merge_arguments(*decoded, merge.args)).dump();
    } catch (const vaxo_tasks::TaskFailedError& e) {
      // A failure is kept as text with a mark in front. The two sides can then be compared whether
      // they answered or failed, and a failure on one side alone shows up as a difference.
      expected = std::string("failed: ") + e.what();
    }
    std::string answered;
    try {
      // The side under test: the search finds both repositories in the cache and answers the
      // merge's text.
      const auto answer = helper::search_issues_answer(caller, *jobs.cache, search);
      ASSERT_TRUE(answer && answer->text) << c.name;
      answered = *answer->text;
    } catch (const vaxo_tasks::TaskFailedError& e) {
      answered = std::string("failed: ") + e.what();
    }
    EXPECT_EQ(answered, expected) << c.name;
    EXPECT_EQ(github.server.request_count(), 0u) << c.name << ": answered from the cache";
  }
}

// One of the two fetches has a good credential and the other has none. The waiting caller must get
// the failure, not an answer built from the half that worked.
TEST_F(IssueJobsFamilyTest, FetchWhoseCredentialIsGoneFailsTheChordForTheWaitingCaller) {
  for (const bool queued : {false, true}) {
    Road on(redis, queued);
    JobsApp& jobs = on.jobs;
    if (queued) {
      ASSERT_NO_FATAL_FAILURE(jobs.start_worker());
    }
    github.server.clear_requests();
    const Json kept = jobs.fetch_args("acme/web", Json::object());
    Json args = kept;
    // Nothing was stored under this key, which is what a job finds once its credential has run
    // out.
    args[0] = vaxo_core::CacheService::build_key("github::issues", "search_issue_auth", "expired");
    // The broken fetch gets a repository of its own, so the last check can tell its requests from
    // those of the good one.
    args[2] = "acme/api";
    const std::vector<vaxo_tasks::Signature> group = {vaxo_tasks::signature(tasks::kFetchRepoIssuesDataTask, kept),
                                                      vaxo_tasks::signature(tasks::kFetchRepoIssuesDataTask, args)};
    const auto merge = tasks::process_repo_issues_signature({IssueFields::NUMBER}, Json::object(), false);
    helper::JobCredential credential(*jobs.app, *jobs.cache, kept[0].get<std::string>(), "gh-token", 3600);
    try {
      helper::run_search_chord(*jobs.app, group, merge, queued, /*waiting=*/true, credential);
      // Reached only when the chord answers, since the expected failure jumps to the handler
      // below.
      ADD_FAILURE() << "the chord answered without a credential (queued " << queued << ")";
    } catch (const vaxo_tasks::TaskFailedError& e) {
      EXPECT_NE(std::string(e.what()).find("credential"), std::string::npos) << e.what();
    }
    // The job fails on the missing credential before it asks GitHub for anything.
    EXPECT_TRUE(github.server.requests_to("/repos/acme/api").empty()) << queued;
  }
}

// One repository named 200 times, in two letter cases, beside a missing one named 100 times:
// each is fetched once on either road, and the answer is the one each place's own fetch would
// give: every place in order under its own spelling, the issues of each place, and the missing
// repository's error at each of its places. A second search answers from the cache alone.
TEST_F(IssueJobsFamilyTest, RepositoryNamedManyTimesIsFetchedOnceOnEitherRoad) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "worker" : "request");
    Road on(redis, queued);
    if (queued) {
      ASSERT_NO_FATAL_FAILURE(on.jobs.start_worker());
    }
    github.server.clear_requests();
    auto search = options();
    search.fields = std::vector<IssueFields>{IssueFields::REPOSITORY, IssueFields::NUMBER};
    std::vector<std::string> named;
    // By the remainder of i the places go to acme/gone, acme/api and ACME/Api, 100 each. The two
    // spellings name one repository, as GitHub does not tell letter case apart in names.
    for (int i = 0; i < 300; ++i) named.push_back(i % 3 == 0 ? "acme/gone" : i % 3 == 1 ? "acme/api" : "ACME/Api");
    search.repositories = named;
    const auto answer = helper::search_issues(caller, *on.cache, search);
    ASSERT_TRUE(answer);
    // The requests for both spellings are added up, so the check holds whichever of them was the
    // one sent.
    EXPECT_EQ(github.server.requests_to("/repos/acme/api").size() + github.server.requests_to("/repos/ACME/Api").size(),
              1u);
    EXPECT_EQ(github.server.requests_to("/repos/acme/gone").size(), 1u);
    EXPECT_EQ(github.server.request_count(), 4u);  // the two repositories and acme/api's two issue pages

    // The meta repeats the names as given, with their repeats and their spelling, although the
    // fetches were shared.
    EXPECT_EQ(answer->second["repositories"], Json(named));
    ASSERT_EQ(answer->first.size(), 400u);  // issues 1 and 3 at each of the 200 places
    std::map<std::string, int> by_spelling;
    for (const Json& issue : answer->first) ++by_spelling[issue.at("repository").get<std::string>()];
    // Each spelling stands at 100 places, and each place has issues 1 and 3, which gives 200
    // records under either name. The shared records must therefore be answered under the name of
    // the place they are for.
    EXPECT_EQ(by_spelling, (std::map<std::string, int>{{"ACME/Api", 200}, {"acme/api", 200}}));
    ASSERT_EQ(answer->second["errors"].size(), 100u);
    EXPECT_NE(answer->second["errors"][99].get<std::string>().find("404"), std::string::npos);

    github.server.clear_requests();
    // acme/gone is not named this time: a failed fetch leaves no cache entry, so it would be asked
    // for again and the count of requests could not be zero.
    search.repositories = std::vector<std::string>(200, "acme/api");
    const auto cached = helper::search_issues(caller, *on.cache, search);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->first.size(), 400u);
    EXPECT_EQ(cached->second["repositories"].size(), 200u);
    EXPECT_EQ(github.server.request_count(), 0u);
  }
}

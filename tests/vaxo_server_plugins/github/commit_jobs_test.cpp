// The commit search's jobs: the pull-request query and repository key, the author test, the
// commit records, the collection walk (duplicates, unreadable pull requests, a commit listing
// failing part-way, cache hits, a lost credential, the time limit), the merge, and the whole
// search through a Redis worker and in the request giving the same result.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "support/task_worker.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/encryption.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/redis.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_server_plugins/background_task/job_credential.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/github/constant.h"
#include "vaxo_server_plugins/github/credential_watch.h"
#include "vaxo_server_plugins/github/fake_commits.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/helper/commits.h"
#include "vaxo_server_plugins/github/helper/jobs.h"
#include "vaxo_server_plugins/github/tasks/get_all_pr_commits_task.h"
#include "vaxo_server_plugins/github/tasks/tasks.h"
#include "vaxo_server_plugins/github/utils/commit.h"
#include "vaxo_tasks/worker.h"

namespace {

using namespace std::chrono_literals;
using vaxo_core::Json;
using vaxo_test::github::CredentialWatchingCache;
using vaxo_test::github::FakePull;
using vaxo_test::github::pr_commit;
namespace github = vaxo_server_plugins::github;
namespace entities = github::entities;
namespace tasks = github::tasks;
namespace steps = github::tasks::get_all_pr_commits_task_steps;
namespace common = vaxo_server_plugins::common;

using vaxo_test::LogCapture;

constexpr const char* kJobLog = "vaxo_server_plugins.github.tasks.get_all_pr_commits_task";

std::optional<vaxo_core::DateTime> at(const char* iso) { return vaxo_core::parse_iso8601(iso); }

// Lists the keys in the order the object holds them. The tests compare this list as a vector, so
// they check the order of a record's fields as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(GithubCommitJobStepsTest, SearchQueryAndRepositoryKey) {
  struct Case {
    std::optional<std::string> author;
    std::optional<vaxo_core::DateTime> since, until;
    std::string query, key;
  };
  // Both dates give a "from..to" range, since alone gives ">=" and until alone "<=". The time of
  // day is dropped, and an empty author adds nothing to the query or to the key.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "repo:octo/app is:pr", "github::pr_commits::octo/app"},
      {"alice", at("2024-01-01"), at("2024-01-31"), "repo:octo/app is:pr author:alice created:2024-01-01..2024-01-31",
       "github::pr_commits::octo/app::author:alice::since:2024-01-01::until:2024-01-31"},
      {std::nullopt, at("2024-03-05T14:30:00"), std::nullopt, "repo:octo/app is:pr created:>=2024-03-05",
       "github::pr_commits::octo/app::since:2024-03-05"},
      {"", std::nullopt, at("2024-02-29T23:59:59Z"), "repo:octo/app is:pr created:<=2024-02-29",
       "github::pr_commits::octo/app::until:2024-02-29"},
      // A date is written in its own offset: 23:30 at -05:00 is still the first of January.
      {std::nullopt, at("2024-01-01T23:30:00-05:00"), std::nullopt, "repo:octo/app is:pr created:>=2024-01-01",
       "github::pr_commits::octo/app::since:2024-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(steps::_build_pr_search_query("octo/app", c.author, c.since, c.until), c.query);
    // The cache key is checked beside the query because both are built from the same filters: if
    // they disagreed about a date, commits would be stored under a window that was not searched.
    const entities::CommitSearchContext context{"octo/app", {c.author, c.since, c.until, std::nullopt}};
    EXPECT_EQ(context.cache_key(), c.key);
  }
}

TEST(GithubCommitJobStepsTest, AuthorMatchesLoginOrGitNameExactly) {
  // The arguments of pr_commit are sha, login, git name and, where given, e-mail. An empty login
  // makes a commit without a GitHub account.
  Json no_account = pr_commit("s", "", "alice");
  Json null_details = pr_commit("s", "", "");
  null_details["commit"] = nullptr;
  struct Case {
    const char* name;
    Json commit;
    bool matches;
  };
  // The login or the git name must equal the author exactly. Case and padding count, an e-mail
  // never matches, and input of the wrong shape is a plain mismatch and not an exception.
  const std::vector<Case> cases = {
      {"login", pr_commit("s", "alice", "Alice Liddell"), true},
      {"git name without account", no_account, true},
      {"git name beside another login", pr_commit("s", "al", "alice"), true},
      {"other case", pr_commit("s", "Alice", "Alice"), false},
      {"e-mail only", pr_commit("s", "bob", "Bob", "alice"), false},
      {"padded", pr_commit("s", " alice", "alice "), false},
      {"null commit details", null_details, false},
      {"no object", Json("alice"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steps::_is_author_match(c.commit, "alice"), c.matches) << c.name;
  }
}

TEST(GithubCommitJobStepsTest, RecordHoldsTheAskedFieldsThatHaveValues) {
  Json no_email = pr_commit("abc", "alice", "Alice");
  no_email["commit"]["author"].erase("email");
  using Fields = std::optional<std::vector<std::string>>;
  // `keys` is the expected result in order: the fixed order of `all` when no fields are asked,
  // otherwise the order of the request.
  struct Case {
    const char* name;
    Json commit;
    Fields fields;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> all = {"sha",         "message",  "author_name", "author_email",
                                        "author_date", "html_url", "repository"};
  // Asked fields without a value are left out rather than stored as null. A list that names only
  // fields without a reader therefore gives an empty record, unlike an empty list, which means all
  // fields.
  const std::vector<Case> cases = {
      {"no fields", pr_commit("abc", "alice", "Alice"), std::nullopt, all},
      {"empty list", pr_commit("abc", "alice", "Alice"), Fields(std::vector<std::string>{}), all},
      {"sha", pr_commit("abc", "alice", "Alice"), Fields({"sha"}), {"sha"}},
      {"order asked",
       pr_commit("abc", "alice", "Alice"),
       Fields({"repository", "author_name", "sha"}),
       {"repository", "author_name", "sha"}},
      {"fields set by the walk, names without reader",
       pr_commit("abc", "alice", "Alice"),
       Fields({"pr_number", "pr_state", "committer"}),
       {}},
      {"no e-mail", no_email, Fields({"author_email", "author_name"}), {"author_name"}},
  };
  for (const auto& c : cases) {
    const Json record = steps::_extract_commit_data(c.commit, "octo/app", c.fields);
    EXPECT_EQ(keys_of(record), c.keys) << c.name;
  }
  const Json full = steps::_extract_commit_data(pr_commit("abc", "alice", "Alice"), "octo/app");
  EXPECT_EQ(full["author_date"], "2024-01-05T10:20:30Z");  // GitHub's text, untouched
  EXPECT_EQ(full["repository"], "octo/app");

  // "commit": null: each field under it is left out with a warning on the general log.
  Json null_details = pr_commit("abc", "alice", "Alice");
  null_details["commit"] = nullptr;
  LogCapture general;
  const Json record = steps::_extract_commit_data(null_details, "octo/app");
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"sha", "html_url", "repository"}));
  for (const char* field : {"message", "author_name", "author_email", "author_date"}) {
    EXPECT_EQ(general.count(std::string("Could not extract field ") + field + ": 'commit' is null"), 1u) << field;
  }
  // The total equals the four warnings checked above, so the fields outside "commit" caused none.
  EXPECT_EQ(general.count("Could not extract field"), 4u);
}

// Job arguments may come as an object or as an array, and to_json writes the array form. Both
// forms must lead to the same arguments, whichever way a job was queued.
TEST(GithubCommitJobStepsTest, JobArgumentsByPositionOrByName) {
  const Json filters =
      entities::SearchFilters{"ann", at("2024-01-01T10:00:00+01:00"), std::nullopt, std::nullopt}.to_json();
  const auto by_name = tasks::PrCommitsTaskArgs::from_json(
      Json{{"repository", "octo/app"}, {"filters", filters}, {"context_id", "ctx"}});
  EXPECT_EQ(by_name.to_json(), Json::array({"ctx", "octo/app", filters}));

  const Json group_results = Json::array({nullptr});
  const Json named = {{"resolved_repos", {"octo/app"}}, {"filters", filters}, {"summarize", true}, {"__timeout__", 7}};
  // merge_arguments puts the results of the group together with the merge's own arguments, and
  // from_merge_json takes them apart again. to_json gives back the own arguments only, without the
  // group results.
  const auto merge = tasks::ChordResultArgs::from_merge_json(vaxo_tasks::merge_arguments(group_results, named));
  const Json positional = Json::array({Json::array({"octo/app"}), filters, true, 7});
  EXPECT_EQ(merge.to_json(), positional);
  EXPECT_EQ(tasks::ChordResultArgs::from_merge_json(vaxo_tasks::merge_arguments(group_results, positional)).to_json(),
            positional);

  // One argument object lacks the timeout, one gives the repositories as a string and one gives
  // "yes" for the boolean. Each must be refused rather than converted or filled with a default.
  for (const Json& bad :
       {Json{{"resolved_repos", {"octo/app"}}, {"filters", filters}, {"summarize", true}},
        Json{{"resolved_repos", "octo/app"}, {"filters", filters}, {"summarize", true}, {"__timeout__", 5}},
        Json{{"resolved_repos", {"octo/app"}}, {"filters", filters}, {"summarize", "yes"}, {"__timeout__", 5}}}) {
    EXPECT_THROW(tasks::ChordResultArgs::from_merge_json(vaxo_tasks::merge_arguments(group_results, bad)),
                 std::invalid_argument)
        << bad.dump();
  }
}

// The collection job run in this thread, with an in-process cache and GitHub on loopback.
class GithubCommitJobTest : public ::testing::Test {
 protected:
  // The application is built before the jobs are registered, and the tests find the jobs through
  // it all the same. Replacing a registry entry later in a test takes effect in the same way.
  void SetUp() override {
    cache = std::make_shared<vaxo_core::InProcessCacheService>();
    app = std::make_unique<vaxo_tasks::TaskApp>(vaxo_tasks::TaskQueueOptions{}, cache,
                                                std::make_shared<vaxo_core::ConfigService>(), registry);
    app->encryption_manager =
        std::make_shared<vaxo_core::EncryptionManager>(vaxo_core::EncryptionManager::from_key(std::string(32, 'k')));
    tasks::register_get_all_pr_commits_tasks(registry);
  }

  // Stores the caller's credential as the commit search does; returns the context id.
  std::string store_credential() {
    // Job arguments carry only this context id, not the credential. The job finds the credential
    // in the cache under auth_cache_key of the id, so an id that nothing was stored for stands for
    // a lost credential.
    const std::string context_id = vaxo_core::uuid4();
    github::helper::store_job_credential(*app, *cache, github::auth_cache_key(context_id), fake.auth.to_json(),
                                         github::AUTH_CACHE_TTL);
    return context_id;
  }

  Json job_args(const std::string& context_id, const entities::SearchFilters& filters,
                const std::string& repository = "octo/app") {
    return tasks::PrCommitsTaskArgs{context_id, repository, filters}.to_json();
  }

  // Runs the body once, as a worker's first attempt would.
  Json run_once(const Json& args) {
    // The body is called directly, without the registered retry policy, so an exception it throws
    // reaches the test unchanged.
    const std::string id = "job-1";
    const std::string name = tasks::kGetAllPrCommitsTaskName;
    vaxo_tasks::TaskContext ctx(*app, id, name, 0);
    return tasks::get_all_pr_commits_task(ctx, args);
  }

  // Gives null when there is no entry, which keeps "nothing stored" apart from a stored empty
  // list.
  Json stored(const entities::SearchFilters& filters, const std::string& repository = "octo/app") {
    const auto text = cache->get(entities::CommitSearchContext{repository, filters}.cache_key());
    return text ? Json::parse(*text) : Json();
  }

  vaxo_test::github::FakeGithub fake;
  vaxo_tasks::TaskRegistry registry;
  // The registry and the cache are declared before the application, so they are destroyed after
  // it.
  std::shared_ptr<vaxo_core::InProcessCacheService> cache;
  std::unique_ptr<vaxo_tasks::TaskApp> app;
};

// Pull request 1 gives c1, as c2 is bob's. Pull request 2 repeats c1 and adds c3, which matches by
// git name. Pull request 3 answers 404, and c4 in pull request 4 has "alice" only as its e-mail.
// That leaves c1 and c3.
TEST_F(GithubCommitJobTest, WalkRecordsEachMatchingCommitOnceAndSkipsUnreadablePullRequests) {
  vaxo_test::github::serve_pull_request_commits(
      fake.server,
      {{"octo/app",
        {FakePull{1, "open", {Json::array({pr_commit("c1", "alice", "Alice"), pr_commit("c2", "bob", "Bob")})}},
         FakePull{2, "closed", {Json::array({pr_commit("c1", "alice", "Alice"), pr_commit("c3", "", "alice")})}},
         FakePull{3, "open", {Json::array({pr_commit("c5", "alice", "Alice")})}, 0, true},
         FakePull{4, "open", {Json::array({pr_commit("c4", "bob", "Bob", "alice")})}}}}});
  const entities::SearchFilters filters{"alice", at("2024-01-01T08:00:00+02:00"), at("2024-01-31"),
                                        std::vector<std::string>{"sha"}};
  LogCapture log(kJobLog);

  // A null result tells the merge that the commits were stored. They travel through the cache and
  // not through the job's result.
  EXPECT_TRUE(app->run_inline(tasks::kGetAllPrCommitsTaskName, job_args(store_credential(), filters)).is_null());

  const auto searches = fake.server.requests_to("/search/issues");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].query.at("q"), "repo:octo/app is:pr author:alice created:2024-01-01..2024-01-31");
  EXPECT_EQ(searches[0].header("Authorization"), "Bearer gh-token");
  // Only "sha" was asked for, yet the walk adds the pull request's number and state and the
  // repository. c1 keeps the number of the pull request where it was first seen.
  const Json expected = Json::array({
      {{"sha", "c1"}, {"pr_number", 1}, {"pr_state", "open"}, {"repository", "octo/app"}},
      {{"sha", "c3"}, {"pr_number", 2}, {"pr_state", "closed"}, {"repository", "octo/app"}},
  });
  EXPECT_EQ(stored(filters), expected);
  EXPECT_EQ(log.count("Error processing PR: GitHub answered 404"), 1u) << log.text();
  // The count of pull requests includes the unreadable one: four were found, though only three
  // could be read.
  EXPECT_EQ(log.count("Processed 4 PRs with 2 commits in octo/app"), 1u) << log.text();
  EXPECT_EQ(log.text().find("gh-token"), std::string::npos);
  // The failure came when the pull request itself was read, so its commits were not asked for.
  EXPECT_TRUE(fake.server.requests_to("/repos/octo/app/pulls/3/commits").empty());
}

// The 3 after the pages of pull request 1 makes its third page fail. The commits already read are
// kept, and the walk goes on to pull request 2 instead of ending the run.
TEST_F(GithubCommitJobTest, CommitListingFailingOnItsThirdPageKeepsTheFirstTwo) {
  vaxo_test::github::serve_pull_request_commits(
      fake.server, {{"octo/app",
                     {FakePull{1,
                               "open",
                               {Json::array({pr_commit("c1", "a", "A"), pr_commit("c2", "b", "B")}),
                                Json::array({pr_commit("c3", "c", "C")})},
                               3},
                      FakePull{2, "open", {Json::array({pr_commit("c9", "d", "D")})}}}}});
  const entities::SearchFilters filters{std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"sha"}};
  LogCapture log(kJobLog);

  run_once(job_args(store_credential(), filters));

  std::vector<std::string> shas;
  for (const auto& record : stored(filters)) shas.push_back(record["sha"]);
  EXPECT_EQ(shas, (std::vector<std::string>{"c1", "c2", "c3", "c9"}));
  // Two pages that were answered and the failing third: the failed page is asked for once.
  EXPECT_EQ(fake.server.requests_to("/repos/octo/app/pulls/1/commits").size(), 3u);
  EXPECT_EQ(log.count("Error getting commits from PR #1: GitHub answered 500"), 1u) << log.text();
  EXPECT_EQ(log.count("Processed 2 PRs with 4 commits in octo/app"), 1u) << log.text();
}

// The stored "[]" counts as a hit although it holds no commits. The context id has no credential
// behind it, so the run can only succeed if the cache is looked at first.
TEST_F(GithubCommitJobTest, CachedEntryEndsTheRunWithoutCredentialOrGithub) {
  const entities::SearchFilters filters{"alice", std::nullopt, std::nullopt, std::nullopt};
  cache->set(entities::CommitSearchContext{"octo/app", filters}.cache_key(), "[]", 60);
  LogCapture log(kJobLog);

  EXPECT_TRUE(run_once(job_args("no-credential-stored", filters)).is_null());

  EXPECT_EQ(fake.server.request_count(), 0u);
  EXPECT_EQ(log.count("Cache hit in task for octo/app - skipping processing"), 1u);
  EXPECT_EQ(stored(filters), Json::array());
}

// An empty list has to be stored even when there is nothing to list, because the merge reports a
// repository without an entry as an error.
TEST_F(GithubCommitJobTest, NoPullRequestsStoresAnEmptyList) {
  vaxo_test::github::serve_pull_request_commits(fake.server, {{"octo/app", {}}});
  LogCapture log(kJobLog);
  run_once(job_args(store_credential(), {}));
  EXPECT_EQ(stored({}), Json::array());
  EXPECT_EQ(log.count("Processed 0 PRs with 0 commits in octo/app"), 1u);
}

TEST_F(GithubCommitJobTest, LostCredentialDeletesTheEntryAndRetriesThenHandsTheFailureOver) {
  // The registered policy is checked here, before the entry is replaced by one without a delay.
  // With the real five seconds, the three retries below would take fifteen seconds.
  const auto registered = registry.find(tasks::kGetAllPrCommitsTaskName);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->policy.max_retries, 3);
  EXPECT_EQ(registered->policy.default_retry_delay, 5.0);
  // The same body without the delay between runs, counting its runs.
  std::atomic<int> runs{0};
  registry.add(
      tasks::kGetAllPrCommitsTaskName,
      [&runs](vaxo_tasks::TaskContext& ctx, const Json& args) {
        ++runs;
        return tasks::get_all_pr_commits_task(ctx, args);
      },
      vaxo_tasks::RetryPolicy{.max_retries = 3, .default_retry_delay = 0});
  const std::string key = entities::CommitSearchContext{"octo/app", {}}.cache_key();
  // The processing marker is what a search leaves while a collection is under way. It must not
  // count as a cache hit, and it must be gone after the failure, or later searches would see the
  // repository as still being collected.
  cache->set(key, github::GITHUB_PR_COMMITS_PROCESSING_VALUE, 60);
  LogCapture log(kJobLog);

  const auto outcome = app->apply(tasks::kGetAllPrCommitsTaskName, job_args("expired", {})).outcome();

  // The last run hands its failure over, so that a chord goes on to its merge.
  ASSERT_EQ(outcome.state, vaxo_tasks::TaskState::Success) << outcome.error;
  // The outcome is a success whose result carries the error. collection_error reads it back, and
  // the merge turns it into that repository's error.
  EXPECT_EQ(tasks::collection_error(outcome.result), "The stored credential for the job is missing or unreadable");
  // One first run and three retries.
  EXPECT_EQ(runs.load(), 4);
  EXPECT_FALSE(cache->get(key));
  EXPECT_EQ(fake.server.request_count(), 0u);
  EXPECT_EQ(log.count("Error processing PR commits from octo/app: The stored credential"), 4u);
}

// Running out of time has to end the whole run. If the handling of a single pull request caught
// it, the walk would go on and store a list with commits left out.
TEST_F(GithubCommitJobTest, RunPastItsSoftTimeLimitStoresNothingAndAsksNoRetry) {
  vaxo_test::github::serve_pull_request_commits(fake.server,
                                                {{"octo/app",
                                                  {FakePull{1, "open", {Json::array({pr_commit("c1", "a", "A")})}},
                                                   FakePull{2, "open", {Json::array({pr_commit("c2", "b", "B")})}}}}});
  // Reading the first pull request takes longer than the whole run may.
  fake.server.on("GET", "/repos/octo/app/pulls/1",
                 vaxo_test::FakeResponse::json(vaxo_test::github::rest_pull_request("octo/app", 1)).with_delay(400ms));
  // The credential is stored before the limit starts, so the 0.2 seconds are spent on the run
  // alone. The delayed answer of 400 ms is certain to outlast them.
  const std::string context_id = store_credential();
  vaxo_core::ScopedSoftTimeLimit limit(0.2);

  EXPECT_THROW(run_once(job_args(context_id, {})), vaxo_core::SoftTimeLimitExceeded);
  EXPECT_FALSE(cache->get(entities::CommitSearchContext{"octo/app", {}}.cache_key()));
}

// Each pull request's commits fit the walk budget, but not all of them together: every walk of
// a run counts against one budget, so the run fails a few pull requests in (not after all 30),
// stores nothing, and no pull request's catch takes the failure for its own. Another run would
// read the same answers: the job hands the failure over without a retry.
TEST_F(GithubCommitJobTest, EveryWalkOfARunSharesOneByteBudget) {
  std::vector<FakePull> pulls;
  // Each pull request has two pages of 20 commits with 400-byte messages. That is 16,000 bytes of
  // message text, and the other fields bring it to the size noted below.
  for (int n = 1; n <= 30; ++n) {
    FakePull pull{n, "open", {}};
    for (int page = 0; page < 2; ++page) {
      Json commits = Json::array();
      for (int c = 0; c < 20; ++c) {
        Json commit = pr_commit("s" + std::to_string(n) + "-" + std::to_string(page) + "-" + std::to_string(c), "a", "A");
        commit["commit"]["message"] = std::string(400, 'm');
        commits.push_back(std::move(commit));
      }
      pull.pages.push_back(std::move(commits));
    }
    pulls.push_back(std::move(pull));
  }
  vaxo_test::github::serve_pull_request_commits(fake.server, {{"octo/app", pulls}});
  // The current settings are copied and only the budget is changed, so whatever else was set up
  // for the fake server stays in force.
  auto settings = *github::github_settings();
  settings.max_walk_bytes = 64 * 1024;  // each pull request's two pages: about 30 kB
  github::set_github_settings(settings);
  const entities::SearchFilters filters{std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"sha"}};

  // Runs through apply and the registered policy, unlike run_once, so a retry would show up as a
  // second search request.
  const auto outcome = app->apply(tasks::kGetAllPrCommitsTaskName, job_args(store_credential(), filters)).outcome();

  ASSERT_EQ(outcome.state, vaxo_tasks::TaskState::Success) << outcome.error;
  EXPECT_EQ(tasks::collection_error(outcome.result),
            "GitHub sent more than 65536 bytes of the pull requests and commits of octo/app (GITHUB_MAX_WALK_BYTES)");
  EXPECT_EQ(fake.server.requests_to("/search/issues").size(), 1u) << "no retry";
  EXPECT_FALSE(cache->get(entities::CommitSearchContext{"octo/app", filters}.cache_key()));
  // Counts the pull requests whose commits were asked for. At about 30 kB each, two fit into
  // 65,536 bytes and the third goes past it. The bounds of 2 and 5 leave room for changes in the
  // size of the fake answers.
  std::size_t walked = 0;
  for (int n = 1; n <= 30; ++n) {
    walked += fake.server.requests_to("/repos/octo/app/pulls/" + std::to_string(n) + "/commits").empty() ? 0 : 1;
  }
  EXPECT_GE(walked, 2u);
  EXPECT_LE(walked, 5u);
}

// Merge runs with the repositories' entries in the cache.
class GithubCommitMergeTest : public GithubCommitJobTest {
 protected:
  // Writes entries as a finished collection would, under the key for empty filters, which is also
  // what merge() passes. The sha is made of repository and index, so "a/x-4" is the fifth commit
  // of a/x.
  void store_commits(const std::string& repository, const std::vector<std::string>& authors) {
    Json records = Json::array();
    for (std::size_t i = 0; i < authors.size(); ++i) {
      records.push_back({{"sha", repository + "-" + std::to_string(i)},
                         {"author_name", authors[i]},
                         {"pr_number", 1},
                         {"pr_state", "open"},
                         {"repository", repository}});
    }
    cache->set(entities::CommitSearchContext{repository, {}}.cache_key(), records.dump(), 60);
  }

  // The merge after collections that all stored their commits (null results), or that gave
  // `results`.
  vaxo_tasks::TaskOutcome merge(const std::vector<std::string>& repositories, bool summarize,
                                std::optional<Json> results = std::nullopt) {
    const auto signature = tasks::handle_chord_result_signature(repositories, {}, summarize, 5);
    // Without given results, each repository gets a null, the sign of a collection that stored its
    // commits. The results stand in the order of the repositories.
    if (!results) {
      results = Json::array();
      for (std::size_t i = 0; i < repositories.size(); ++i) results->push_back(nullptr);
    }
    return app->apply(signature.task, vaxo_tasks::merge_arguments(*results, signature.args)).outcome();
  }
};

// Seven and five commits make twelve, and c/z adds none without being an error. ann has four
// commits in a/x and one in b/y, so her count of five shows that the summary is built from all
// commits, not from the five listed.
TEST_F(GithubCommitMergeTest, MergesEveryRepositoryAndSummarizesFromAll) {
  store_commits("a/x", {"ann", "bob", "ann", "ann", "bob", "cy", "ann"});
  store_commits("b/y", {"bob", "bob", "dee", "ann", "cy"});
  store_commits("c/z", {});

  const auto outcome = merge({"a/x", "b/y", "c/z"}, true);

  ASSERT_EQ(outcome.state, vaxo_tasks::TaskState::Success) << outcome.error;
  const Json& result = outcome.result[0];
  EXPECT_EQ(outcome.result[1], Json::array());
  EXPECT_EQ(result["repositories"], Json({"a/x", "b/y", "c/z"}));
  EXPECT_EQ(result["total_commits"], 12);
  ASSERT_EQ(result["commits"].size(), 5u);
  EXPECT_EQ(result["commits"][4]["sha"], "a/x-4");
  EXPECT_EQ(keys_of(result["author_commit_counts"]), (std::vector<std::string>{"ann", "bob", "cy", "dee"}));
  EXPECT_EQ(result["author_commit_counts"]["ann"], (Json{{"total_items", 5}, {"repositories", {"a/x", "b/y"}}}));

  // With no repositories the merge still succeeds. The author counts are left out, since no commit
  // names an author.
  const auto empty = merge({}, false);
  ASSERT_EQ(empty.state, vaxo_tasks::TaskState::Success) << empty.error;
  EXPECT_EQ(empty.result[0], (Json{{"repositories", Json::array()}, {"total_commits", 0}, {"commits", Json::array()}}));
}

// b/y's collection stored its commits but they are gone; c/z's collection failed for good.
TEST_F(GithubCommitMergeTest, MissingEntryBecomesAnErrorAndTheOthersReachTheCallbacks) {
  store_commits("a/x", {"ann", "bob"});
  fake.server.on("POST", "/hook", vaxo_test::FakeResponse::status_only(204));
  const std::vector<std::string> repositories = {"a/x", "b/y", "c/z"};
  // The merge works out this key again from its own repositories and filters. Another order or
  // another filter here would give a different key, and the callback would not be found.
  const std::string search_key = github::utils::generate_search_commit_key(repositories, {});
  common::save_callback_urls(*cache, search_key, {fake.server.url("/hook")});

  const auto outcome =
      merge(repositories, false, Json::array({nullptr, nullptr, tasks::collection_failure("GitHub answered 404")}));

  // One bad repository does not fail the merge. Its error goes into the second element of the
  // result, beside the commits of the others.
  ASSERT_EQ(outcome.state, vaxo_tasks::TaskState::Success) << outcome.error;
  // b/y reported success but has no entry, so it gets the general message, while c/z keeps the
  // reason its collection handed over. The errors follow the order of the repositories.
  const Json errors = Json::array({"Error processing repository b/y: no collected commits were found",
                                   "Error processing repository c/z: GitHub answered 404"});
  EXPECT_EQ(outcome.result[1], errors);
  EXPECT_EQ(outcome.result[0]["total_commits"], 2);
  // The answer lists all the repositories that were searched, including the two that gave errors.
  EXPECT_EQ(outcome.result[0]["repositories"], Json(repositories));
  ASSERT_TRUE(vaxo_server_plugins::common::wait_for_background_callbacks(std::chrono::seconds(30)));  // deliveries go to the callback sender
  const auto hooks = fake.server.requests_to("/hook");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].json(), (Json{{"data", Json::array({outcome.result[0], errors})}}));
  // Delivered callbacks are removed, so the same search does not notify them again.
  EXPECT_TRUE(common::get_callback_urls(*cache, search_key).empty());
}

// When every repository still holds the processing marker there is nothing to answer with. The
// merge fails and leaves the callback URLs stored, in contrast to the test above, where delivery
// removes them.
TEST_F(GithubCommitMergeTest, EveryRepositoryUnderWayFailsAndKeepsTheCallbacks) {
  for (const char* repository : {"a/x", "b/y"}) {
    cache->set(entities::CommitSearchContext{repository, {}}.cache_key(), github::GITHUB_PR_COMMITS_PROCESSING_VALUE,
               60);
  }
  const std::string search_key = github::utils::generate_search_commit_key({"a/x", "b/y"}, {});
  common::save_callback_urls(*cache, search_key, {"https://hooks.example.com/done"});

  const auto outcome = merge({"a/x", "b/y"}, false);

  EXPECT_EQ(outcome.state, vaxo_tasks::TaskState::Failure);
  EXPECT_EQ(outcome.error, "Processing in progress");
  EXPECT_EQ(common::get_callback_urls(*cache, search_key), std::vector<std::string>{"https://hooks.example.com/done"});
}

// The whole search with the real jobs: Redis as cache and queue with a worker in this process,
// and the same search in the request.
class GithubCommitSearchFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto url = vaxo_test::redis_url();
    VAXO_REQUIRE_SERVICE(url, "Redis");
    // Set only after the check for Redis, so that TearDown can tell from an empty URL that there
    // are no keys to delete.
    redis_url_ = *url;
    prefix_ = "cmt-commit-jobs:" + vaxo_core::uuid4();
    tasks::register_get_all_pr_commits_tasks(registry);
  }

  void TearDown() override {
    // The worker has to be stopped and joined before the keys are deleted, as one still running
    // could write new keys after the clean-up.
    if (worker_) {
      worker_->stop();
      worker_->join();
    }
    if (!redis_url_.empty()) vaxo_test::delete_redis_keys(redis_url_, prefix_);
  }

  std::unique_ptr<vaxo_tasks::TaskApp> make_app(std::shared_ptr<vaxo_core::CacheService> cache, bool queue,
                                                double soft_time_limit = 900) {
    vaxo_tasks::TaskQueueOptions options;
    options.soft_time_limit_seconds = soft_time_limit;
    // Keeps the hard limit at 960 seconds or at the soft limit if that is larger. A soft limit of
    // 0.5 seconds still gets 960, so the tests meet the soft limit first.
    options.time_limit_seconds = std::max(soft_time_limit, 960.0);
    // Without a queue no Redis URL is set, and the jobs then run inside the request. This switch
    // is what separates the two roads.
    if (queue) {
      options.redis_url = redis_url_;
      options.prefix = prefix_ + ":tasks";
      options.wait_seconds = 30;
    }
    auto app = std::make_unique<vaxo_tasks::TaskApp>(options, std::move(cache),
                                                     std::make_shared<vaxo_core::ConfigService>(), registry);
    // The same fixed key goes into every application, so a credential encrypted through one can be
    // read through another.
    app->encryption_manager =
        std::make_shared<vaxo_core::EncryptionManager>(vaxo_core::EncryptionManager::from_key(std::string(32, 'k')));
    return app;
  }

  // Starts a worker of `app` and waits until it answers a ping.
  void start_worker(vaxo_tasks::TaskApp& app) {
    worker_ = vaxo_test::start_worker(app, 2);
  }

  // The cache keys and the queue keys, under ":tasks", share the test's prefix, so one deletion in
  // TearDown covers both.
  std::shared_ptr<vaxo_core::CacheService> redis_cache() {
    return std::make_shared<vaxo_core::RedisCacheService>(redis_url_, prefix_ + ":cache:");
  }

  // The search on a worker of this process (Redis as cache and queue), then in the request (an
  // in-process cache): both answers, and both caches.
  struct BothRoads {
    github::helper::CommitSearchAnswer queued, in_request;
    std::shared_ptr<vaxo_core::CacheService> queued_cache, local_cache;
  };
  // The options are taken by value because the cache pointer is changed between the two searches.
  // The caller's other options stay the same for both.
  BothRoads search_on_both_roads(github::helper::SearchRepositoryCommitsOptions options) {
    BothRoads roads;
    roads.queued_cache = redis_cache();
    auto queued_app = make_app(roads.queued_cache, true);
    start_worker(*queued_app);
    options.cache_service = roads.queued_cache.get();
    roads.queued = github::helper::search_repository_commits(*queued_app, fake.auth, options);
    // The worker runs on queued_app, which is local to this method, while worker_ belongs to the
    // fixture. It must be stopped, joined and released here, or it would outlive its application.
    worker_->stop();
    worker_->join();
    worker_.reset();

    // A fresh cache makes the second search collect everything again. With the entries of the
    // first one, it would only read back the result it is compared with.
    roads.local_cache = std::make_shared<vaxo_core::InProcessCacheService>();
    auto local_app = make_app(roads.local_cache, false);
    options.cache_service = roads.local_cache.get();
    roads.in_request = github::helper::search_repository_commits(*local_app, fake.auth, options);
    return roads;
  }

  // Serves octo/r1 .. octo/r<count>, one pull request with one commit each, whose read takes
  // `read_time`.
  void serve_slow_repositories(int count, std::chrono::milliseconds read_time) {
    vaxo_test::github::FakePullsByRepository pulls;
    for (int i = 1; i <= count; ++i) {
      pulls["octo/r" + std::to_string(i)] = {FakePull{1, "open", {Json::array({pr_commit("c" + std::to_string(i), "alice", "Alice")})}}};
    }
    vaxo_test::github::serve_pull_request_commits(fake.server, pulls);
    for (int i = 1; i <= count; ++i) {
      const std::string repository = "octo/r" + std::to_string(i);
      // Registered after the general answers, this replaces the one for reading pull request 1
      // with a delayed one. The search and the commit listing stay quick, so the time of a
      // collection is close to `read_time`.
      fake.server.on("GET", "/repos/" + repository + "/pulls/1",
                     vaxo_test::FakeResponse::json(vaxo_test::github::rest_pull_request(repository, 1))
                         .with_delay(read_time));
    }
  }

  vaxo_test::github::FakeGithub fake;
  vaxo_tasks::TaskRegistry registry;
  std::string redis_url_;
  std::string prefix_;
  std::unique_ptr<vaxo_tasks::Worker> worker_;
};

// The credential lives one second a renewal here. The look-ups before any job take 1.2 s (the
// organisation, 300 ms, once per repository), and the four collections, 500 ms each, run one
// after another: every job starts after the first lifetime has run out. On both roads every
// repository is collected, and the credential is gone once the search has ended.
TEST_F(GithubCommitSearchFamilyTest, SearchOutlivingOneCredentialLifetimeSucceedsOnBothRoads) {
  serve_slow_repositories(4, 500ms);
  fake.server.on("GET", "/orgs/octo",
                 vaxo_test::FakeResponse::json(vaxo_test::github::rest_organization("octo")).with_delay(300ms));
  const vaxo_server_plugins::background_task::ScopedJobCredentialLifetime lifetime(1);
  github::helper::SearchRepositoryCommitsOptions options;
  options.repositories = std::vector<std::string>{"octo/r1", "octo/r2", "octo/r3", "octo/r4"};
  options.waiting = true;
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "worker" : "request");
    // The wrapper watches the keys that start with "auth:", where the credentials are kept, and
    // passes on to either kind of cache.
    auto cache = std::make_shared<CredentialWatchingCache>(
        queued ? redis_cache() : std::make_shared<vaxo_core::InProcessCacheService>(), "auth:");
    auto app = make_app(cache, queued);
    // Declared after the application it runs on, so it is destroyed first.
    std::unique_ptr<vaxo_tasks::Worker> worker;
    // A single worker slot makes the four collections run one after another. In parallel they
    // could all finish within the first lifetime, and the renewal would not be tested.
    if (queued) worker = vaxo_test::start_worker(*app, 1);
    options.cache_service = cache.get();

    const auto [result, errors] = github::helper::search_repository_commits(*app, fake.auth, options);

    EXPECT_TRUE(errors.empty()) << Json(errors).dump();
    EXPECT_EQ(result["total_commits"], 4);
    EXPECT_EQ(cache->written().size(), 1u);
    // No credential may be left behind by the end of the search, whichever road it took.
    EXPECT_TRUE(cache->left().empty());
  }
}

// In the request the collections of one search share the job's soft time limit, retries and
// their delays included: past it the search ends with that limit's error (504) and collects no
// further repository. Each collection alone stays within the limit.
TEST_F(GithubCommitSearchFamilyTest, CollectionsInTheRequestShareOneSoftTimeLimit) {
  serve_slow_repositories(4, 300ms);
  // The organisation lists a repository without a name first, whose collection fails and asks
  // for a retry after DEFAULT_RETRY_DELAY (5 s).
  fake.server.on("GET", "/orgs/VAXO-ADMIN/repos",
                 vaxo_test::FakeResponse::json(Json::array(
                     {{{"full_name", ""}, {"name", ""}}, {{"full_name", "octo/r1"}, {"name", "r1"}}})));
  // Leaving `repositories` unset makes the search list the organisation's repositories, which puts
  // the one without a name first.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> repositories;
    bool first_collected;  // whether octo/r1's pull request was read
  };
  const std::vector<Case> cases = {
      {"slow collections", std::vector<std::string>{"octo/r1", "octo/r2", "octo/r3", "octo/r4"}, true},
      {"a retry's delay", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same fake server, so its requests are cleared to make the counts below
    // those of one case.
    fake.server.clear_requests();
    const auto cache =
        std::make_shared<CredentialWatchingCache>(std::make_shared<vaxo_core::InProcessCacheService>(), "auth:");
    auto app = make_app(cache, false, 0.5);
    github::helper::SearchRepositoryCommitsOptions options;
    options.repositories = c.repositories;
    options.cache_service = cache.get();
    const auto start = std::chrono::steady_clock::now();
    try {
      github::helper::search_repository_commits(*app, fake.auth, options);
      ADD_FAILURE() << "the search must end at the limit";
    } catch (const vaxo_core::SoftTimeLimitExceeded& error) {
      // The message carries the configured limit of 0.5 seconds, so this is the limit of the whole
      // search and not some other timeout.
      EXPECT_STREQ(error.what(), "Soft time limit exceeded (0.5 s)");
      EXPECT_EQ(error.status_code(), 504);
    }
    // Three seconds lie below the five of the retry delay. A search that waited out the delay
    // before noticing the limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // octo/r2 starts before the limit, octo/r3 (at 600 ms) after it: neither it nor octo/r4 is read.
    EXPECT_EQ(fake.server.requests_to("/repos/octo/r1/pulls/1").size(), c.first_collected ? 1u : 0u);
    EXPECT_TRUE(fake.server.requests_to("/repos/octo/r3/pulls/1").empty());
    EXPECT_TRUE(fake.server.requests_to("/repos/octo/r4/pulls/1").empty());
    EXPECT_TRUE(cache->left().empty());
  }
}

// GitHub lists repositories without names: each one's collection fails for good (the name is
// refused before any request to GitHub), and both roads answer the same errors beside the named
// repository's commits.
TEST_F(GithubCommitSearchFamilyTest, RepositoriesWithoutNamesAnswerTheSameOnBothRoads) {
  // Registering the name again replaces the policy: the retries stay, but without the five-second
  // delay that each nameless repository would otherwise wait for.
  registry.add(tasks::kGetAllPrCommitsTaskName, tasks::get_all_pr_commits_task,
               vaxo_tasks::RetryPolicy{.max_retries = 3, .default_retry_delay = 0});
  vaxo_test::github::serve_pull_request_commits(
      fake.server, {{"VAXO-ADMIN/api", {FakePull{1, "open", {Json::array({pr_commit("a1", "alice", "Alice")})}}}}});
  fake.server.on("GET", "/orgs/VAXO-ADMIN/repos",
                 vaxo_test::FakeResponse::json(Json::array({{{"full_name", ""}, {"name", ""}},
                                                            {{"full_name", "VAXO-ADMIN/api"}, {"name", "api"}},
                                                            {{"full_name", ""}, {"name", ""}}})));
  github::helper::SearchRepositoryCommitsOptions options;
  options.waiting = true;

  const auto roads = search_on_both_roads(options);
  const auto& [queued, queued_errors] = roads.queued;
  const auto& [in_request, request_errors] = roads.in_request;

  // The gap before the colon is the empty repository name. The second half is the reason the
  // collection handed over, which is how it must look on both roads.
  const std::string error = "Error processing repository : A repository full name must be \"owner/name\": \"\"";
  // The list holds the nameless repository twice, first and last. Each gives an error of its own,
  // so equal names are not merged into one.
  EXPECT_EQ(request_errors, std::vector<std::string>(2, error));
  EXPECT_EQ(queued_errors, request_errors);
  EXPECT_EQ(queued, in_request);
  EXPECT_EQ(in_request["total_commits"], 1);
}

TEST_F(GithubCommitSearchFamilyTest, WorkerAndRequestGiveTheSameResult) {
  vaxo_test::github::serve_pull_request_commits(
      fake.server,
      {{"octo/app",
        {FakePull{1, "open", {Json::array({pr_commit("a1", "alice", "Alice"), pr_commit("a2", "bob", "Bob")})}},
         FakePull{2, "closed", {Json::array({pr_commit("a1", "alice", "Alice"), pr_commit("a3", "", "alice")})}}}},
       {"octo/web", {FakePull{7, "open", {Json::array({pr_commit("w1", "alice", "Al")})}}}}});
  github::helper::SearchRepositoryCommitsOptions options;
  options.repositories = std::vector<std::string>{"octo/app", "octo/web"};
  // Of the commits served, a2 is bob's and the second a1 is a repeat. a1 and w1 match by login and
  // a3 by git name, which leaves three.
  options.author = "alice";
  options.since = "2024-01-01T08:00:00+02:00";
  options.until = "2024-01-31T18:00:00-05:00";
  options.fields = std::vector<std::string>{"sha", "author_name"};
  options.waiting = true;

  const auto roads = search_on_both_roads(options);
  const auto& [queued, queued_errors] = roads.queued;
  const auto& [in_request, request_errors] = roads.in_request;
  const auto& queued_cache = roads.queued_cache;
  const auto& local_cache = roads.local_cache;

  EXPECT_TRUE(queued_errors.empty());
  EXPECT_TRUE(request_errors.empty());
  EXPECT_EQ(queued, in_request);
  // "author_name" is the git name and not the login, so w1 shows "Al" although it was found
  // through the login "alice".
  const Json expected_commits = Json::array({
      {{"sha", "a1"}, {"author_name", "Alice"}, {"pr_number", 1}, {"pr_state", "open"}, {"repository", "octo/app"}},
      {{"sha", "a3"}, {"author_name", "alice"}, {"pr_number", 2}, {"pr_state", "closed"}, {"repository", "octo/app"}},
      {{"sha", "w1"}, {"author_name", "Al"}, {"pr_number", 7}, {"pr_state", "open"}, {"repository", "octo/web"}},
  });
  EXPECT_EQ(in_request["commits"], expected_commits);
  EXPECT_EQ(in_request["total_commits"], 3);
  // Both roads searched the same window and stored under the keys the request reads.
  const auto searches = fake.server.requests_to("/search/issues");
  // Two repositories on two roads make four searches. Fewer would mean that the second road reused
  // entries of the first.
  ASSERT_EQ(searches.size(), 4u);
  for (const auto& search : searches) {
    EXPECT_NE(search.query.at("q").find(" author:alice created:2024-01-01..2024-01-31"), std::string::npos)
        << search.query.at("q");
  }
  // Built again from the texts of the options, so the keys match only if the search read the dates
  // in the same way as at() does.
  const entities::SearchFilters filters{"alice", at(options.since->c_str()), at(options.until->c_str()),
                                        options.fields};
  for (const char* repository : {"octo/app", "octo/web"}) {
    const std::string key = entities::CommitSearchContext{repository, filters}.cache_key();
    // The stored texts themselves are compared, so even a different order of fields would show.
    EXPECT_EQ(queued_cache->get(key), local_cache->get(key)) << key;
  }
}

// A collection that fails for good (here: its credential is gone) is its repository's error in
// the merge's answer, as in the request, and the other repositories are answered.
TEST_F(GithubCommitSearchFamilyTest, LostCredentialIsTheRepositorysErrorForAWaitingCaller) {
  registry.add(tasks::kGetAllPrCommitsTaskName, tasks::get_all_pr_commits_task,
               vaxo_tasks::RetryPolicy{.max_retries = 3, .default_retry_delay = 0});
  const auto cache = redis_cache();
  auto app = make_app(cache, true);
  start_worker(*app);
  // octo/web is already cached, so its job ends at the cache hit and never needs the credential.
  // Only octo/app fails, although both jobs carry the same context id.
  cache->set(entities::CommitSearchContext{"octo/web", {}}.cache_key(), "[]", 60);
  const std::vector<vaxo_tasks::Signature> group = {tasks::get_all_pr_commits_task_signature("gone", "octo/app", {}),
                                                    tasks::get_all_pr_commits_task_signature("gone", "octo/web", {})};
  const auto merge = tasks::handle_chord_result_signature({"octo/app", "octo/web"}, {}, false, 5);

  // The group runs first, then the merge with the group's results. wait returns the merge's
  // answer, so a failed collection must not stop the chord before it gets there.
  const Json answer = app->wait(app->chord(group, merge, nullptr, true));

  EXPECT_EQ(answer[1], Json::array({"Error processing repository octo/app: The stored credential for the job is "
                                    "missing or unreadable"}));
  EXPECT_EQ(answer[0]["repositories"], Json({"octo/app", "octo/web"}));
  // The credential is looked up before anything is asked of GitHub, so neither the failed job nor
  // the cached one sends a request.
  EXPECT_EQ(fake.server.request_count(), 0u);
  worker_.reset();  // before the application it runs on
}

}  // namespace

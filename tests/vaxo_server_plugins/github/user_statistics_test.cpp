// Contribution statistics of GitHub users against a fake GitHub on loopback, with Redis as the
// host cache: the choice of users (a text, a list, the organisation's members), the
// organisation's node id, the kinds asked for, repeated logins and a failing user.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/forwarding_cache.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "vaxo_server_plugins/github/fake_user_statistics.h"
#include "vaxo_server_plugins/github/gql/exception.h"
#include "vaxo_server_plugins/github/helper/user_statistics.h"

namespace {

using vaxo_core::Json;
using vaxo_server_plugins::github::gql::FragmentTypes;
namespace gh = vaxo_test::github;
namespace helper = vaxo_server_plugins::github::helper;

// Calls the statistics helper against a fake GitHub and checks two things: the map it returns, and
// the requests the fake recorded. The fixture gives each test an empty Redis key space and an
// organisation name of its own, then scripts three repositories for a login. Tests call stats()
// and filter the recorded GraphQL calls by user request or node-id lookup. The record grows over a
// whole test, so checks for cached answers compare with a count taken just before the repeated
// call.
constexpr const char* kSince = "2025-01-01";
constexpr const char* kUntil = "2025-01-31";

// Keeps the map's own iteration order. Tests compare it with the order asked for, such as bob
// before alice, so a map sorted by login would fail them.
std::vector<std::string> logins_of(const helper::UserStatisticsMap& stats) {
  std::vector<std::string> out;
  for (const auto& [login, value] : stats) out.push_back(login);
  return out;
}

// Counts what reaches the cache.
class CountingCache : public vaxo_test::ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  // Counts before forwarding, so a lookup that finds nothing counts as well. Only get and set add
  // to the number.
  std::optional<std::string> get(const std::string& key) override {
    ++calls;
    return inner_->get(key);
  }
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    ++calls;
    inner_->set(key, value, ttl);
  }
  int calls = 0;
};

// A plain TEST with an in-process cache, so it runs without Redis. Null, empty text and an empty
// list all count as no user, and an empty organisation counts as none.
TEST(GithubUserStatisticsChoiceTest, NoUsersAndNoOrganisationFailsBeforeAnyCall) {
  gh::FakeGithub github;
  CountingCache cache(std::make_shared<vaxo_core::InProcessCacheService>());
  struct Case {
    Json username;
    std::optional<std::string> organization;
  };
  const std::vector<Case> cases = {{Json(), std::nullopt}, {"", ""}, {Json::array(), std::nullopt}, {Json(), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username.dump());
    try {
      helper::get_user_statistics(github.auth, cache, kSince, kUntil, {}, c.organization, c.username);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Either username or organization must be provided");
    }
  }
  // Both counters run across all four cases, so zero here means that none of them got as far as
  // the cache or GitHub.
  EXPECT_EQ(github.server.request_count(), 0u);
  EXPECT_EQ(cache.calls, 0);
}

class GithubUserStatisticsTest : public ::testing::Test {
 protected:
  // prefix_ is filled only after the service check, which is how TearDown knows whether there are
  // keys to delete.
  void SetUp() override {
    redis_ = vaxo_test::redis_url();
    VAXO_REQUIRE_SERVICE(redis_, "Redis");
    prefix_ = "gh19-stats-" + vaxo_core::random_token(8) + ":";
    cache_ = std::make_unique<vaxo_core::RedisCacheService>(*redis_, prefix_);
    // Organisation names of their own keep the member and node-id entries of parallel runs apart.
    org_ = "acme-" + vaxo_core::random_token(6);
    // These settings fix the totals checked below. With two items a page, repositories 0 and 2
    // hold four items and repository 1 holds two, so a login has 4 + 2 + 4 = 10 of each kind. The
    // login "broken" gets an error instead.
    gh::serve_contributions(server, {.repositories = 3, .items = 2, .paged_every = 2, .failing_logins = {"broken"}});
    server.on("GET", "/orgs/" + org_, vaxo_test::FakeResponse::json({{"login", org_}}));
    // The members are in neither rising nor falling alphabetical order, so a result of zed, amy,
    // kim can only come from keeping GitHub's order.
    server.on("GET", "/orgs/" + org_ + "/members",
              gh::paged_list(server.base_url(), Json::array({{{"login", "zed"}}, {{"login", "amy"}}, {{"login", "kim"}}})));
  }

  // TearDown also runs when SetUp stopped early, so both values are checked. Deletion is never
  // asked for with an empty prefix.
  void TearDown() override {
    if (redis_ && !prefix_.empty()) vaxo_test::delete_redis_keys(*redis_, prefix_);
  }

  // The dates are the same in every call made through here, so repeated calls differ only in
  // kinds, organisation and username.
  helper::UserStatisticsMap stats(const std::vector<FragmentTypes>& kinds, const std::optional<std::string>& org,
                                  const Json& username) {
    return helper::get_user_statistics(github.auth, *cache_, kSince, kUntil, kinds, org, username);
  }

  // The userContributions requests (first pages) made so far, in order.
  std::vector<vaxo_test::RecordedRequest> first_page_calls() const {
    std::vector<vaxo_test::RecordedRequest> out;
    for (const auto& call : github.graphql_calls())
      if (gh::operation_name(call) == "userContributions") out.push_back(call);
    return out;
  }
  // Recognises the lookup by a piece of its query text, so a change of spacing in that query would
  // make this list empty.
  std::vector<vaxo_test::RecordedRequest> node_id_calls() const {
    std::vector<vaxo_test::RecordedRequest> out;
    for (const auto& call : github.graphql_calls())
      if (call.json()["query"].get<std::string>().find("organization(login:") != std::string::npos) out.push_back(call);
    return out;
  }

  gh::FakeGithub github;
  // Refers into github above, so requests counted through either name are the same ones.
  vaxo_test::FakeServer& server = github.server;
  std::optional<std::string> redis_;
  std::string prefix_;
  std::unique_ptr<vaxo_core::CacheService> cache_;
  std::string org_;
};

TEST_F(GithubUserStatisticsTest, OneLoginWithoutOrganisationGetsEveryKind) {
  const auto result = stats({}, std::nullopt, "octocat");
  ASSERT_EQ(logins_of(result), std::vector<std::string>{"octocat"});
  EXPECT_TRUE(node_id_calls().empty());
  const auto calls = first_page_calls();
  ASSERT_EQ(calls.size(), 1u);
  const Json variables = calls[0].json()["variables"];
  EXPECT_EQ(variables["login"], "octocat");
  EXPECT_TRUE(variables["organizationID"].is_null());
  // Every kind asked for in one request, in the default order.
  const std::string query = calls[0].json()["query"];
  // find gives npos, the largest value, for a missing field, so a field missing on the left of a
  // comparison fails it.
  const auto at = [&](const char* field) { return query.find(field); };
  EXPECT_LT(at("commitContributionsByRepository"), at("issueContributionsByRepository"));
  EXPECT_LT(at("issueContributionsByRepository"), at("pullRequestContributionsByRepository {"));
  EXPECT_LT(at("pullRequestContributionsByRepository {"), at("pullRequestReviewContributionsByRepository"));

  // Repositories 0 and 2 have a second page: four items there, two in repository 1.
  const auto& user = result.at("octocat");
  // The lines below dereference these optionals without a check, so the test must stop here if one
  // is unset.
  ASSERT_TRUE(user.commits_stats && user.issues_stats && user.prs_stats && user.pr_reviews_stats);
  EXPECT_EQ(user.commits_stats->total_contributions, 4 + 2 + 4);
  EXPECT_EQ(user.commits_stats->total_repositories, 3);
  // The first page brings issues 1 and 2 and the second 3 and 4, so this also shows that later
  // pages are appended in order.
  EXPECT_EQ(user.issues_stats->breakdown[0].issue_numbers, (std::vector<std::int64_t>{1, 2, 3, 4}));
  // Half the issues of each repository are open and half completed: 2 + 1 + 2 = 5 of each, which
  // adds up to the 10 issues.
  EXPECT_EQ(user.issues_stats->total_open_issues, 2 + 1 + 2);
  EXPECT_EQ(user.issues_stats->total_completed_issues, 2 + 1 + 2);
  EXPECT_EQ(user.prs_stats->total_merged_pull_requests, 5);
  EXPECT_EQ(user.pr_reviews_stats->breakdown[1].comments, 1 + 2);
  EXPECT_EQ(user.pr_reviews_stats->total_approvals, 5);

  // The same call again is answered from the cache.
  const auto requests = server.request_count();
  // Comparing the dumped text covers every dumped field, so a value lost on its way through the
  // cache would show.
  EXPECT_EQ(vaxo_model::dump(stats({}, std::nullopt, "octocat")), vaxo_model::dump(result));
  EXPECT_EQ(server.request_count(), requests);
}

TEST_F(GithubUserStatisticsTest, NamedLoginsInOrganisationShareOneNodeIdLookup) {
  const auto result = stats({}, org_, Json::array({"bob", "alice"}));
  EXPECT_EQ(logins_of(result), (std::vector<std::string>{"bob", "alice"}));
  // With logins given, the member list is not needed and must not be read.
  EXPECT_TRUE(server.requests_to("/orgs/" + org_ + "/members").empty());
  const auto lookups = node_id_calls();
  ASSERT_EQ(lookups.size(), 1u);
  // This header asks GitHub for node ids in its newer global id format.
  EXPECT_EQ(lookups[0].header("X-Github-Next-Global-ID"), "1");
  const auto calls = first_page_calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.json()["variables"]["organizationID"], "O_" + org_);
  EXPECT_EQ(calls[0].json()["variables"]["login"], "bob");
  EXPECT_EQ(calls[1].json()["variables"]["login"], "alice");
}

TEST_F(GithubUserStatisticsTest, EmptyUsernameTakesOrganisationMembersInOrder) {
  // Null, empty text and an empty list must all fall back to the members.
  for (const Json& username : {Json(), Json(""), Json::array()}) {
    SCOPED_TRACE(username.dump());
    EXPECT_EQ(logins_of(stats({FragmentTypes::COMMIT}, org_, username)),
              (std::vector<std::string>{"zed", "amy", "kim"}));
  }
  // Members, node id and contributions were read from GitHub once, then from the cache.
  EXPECT_EQ(server.requests_to("/orgs/" + org_ + "/members").size(), 1u);
  EXPECT_EQ(node_id_calls().size(), 1u);
  // One request for each of the three members; without the cache, three rounds would have made
  // nine.
  EXPECT_EQ(first_page_calls().size(), 3u);

  // An organisation without members: an empty map and no contributions asked for.
  const std::string empty_org = org_ + "-empty";
  server.on("GET", "/orgs/" + empty_org, vaxo_test::FakeResponse::json({{"login", empty_org}}));
  server.on("GET", "/orgs/" + empty_org + "/members", gh::paged_list(server.base_url(), Json::array()));
  // Neither date can be read, yet the call must return an empty map, so dates may not be rejected
  // before there is a user to ask about.
  EXPECT_TRUE(helper::get_user_statistics(github.auth, *cache_, "not a date", "nor this", {}, empty_org, "").empty());
  EXPECT_EQ(first_page_calls().size(), 3u);
}

TEST_F(GithubUserStatisticsTest, OnlyRequestedKindsAreAskedForAndSet) {
  const auto result = stats({FragmentTypes::ISSUE}, std::nullopt, "octocat");
  const auto& user = result.at("octocat");
  EXPECT_TRUE(user.issues_stats.has_value());
  EXPECT_FALSE(user.commits_stats || user.prs_stats || user.pr_reviews_stats);
  const auto calls = first_page_calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string query = calls[0].json()["query"];
  EXPECT_NE(query.find("issueContributionsByRepository"), std::string::npos);
  for (const char* other : {"commitContributionsByRepository", "pullRequestContributionsByRepository",
                            "pullRequestReviewContributionsByRepository"}) {
    EXPECT_EQ(query.find(other), std::string::npos) << other;
  }
  const Json dumped = vaxo_model::dump(result);
  // A kind that was not asked for is unset in the result and reads as null in the JSON.
  EXPECT_TRUE(dumped["octocat"]["commits_stats"].is_null());
  EXPECT_EQ(dumped["octocat"]["issues_stats"]["total_repositories"], 3);
}

TEST_F(GithubUserStatisticsTest, RepeatedLoginKeepsItsFirstPlace) {
  const auto result = stats({FragmentTypes::PULL_REQUEST}, std::nullopt, Json::array({"amy", "kim", "amy"}));
  EXPECT_EQ(logins_of(result), (std::vector<std::string>{"amy", "kim"}));
  // Still 4 + 2 + 4 = 10: the repeated login is not added up twice.
  EXPECT_EQ(result.at("amy").prs_stats->total_contributions, 10);
  EXPECT_EQ(first_page_calls().size(), 2u);  // the second "amy" comes from the cache
}

TEST_F(GithubUserStatisticsTest, FailingUserFailsTheCallAndKeepsEarlierUsersCached) {
  // Users are fetched one after the other: "amy" is finished and cached, "broken" throws, and the
  // caller gets no partial map.
  EXPECT_THROW(stats({}, std::nullopt, Json::array({"amy", "broken", "kim"})),
               vaxo_server_plugins::github::gql::GraphQLError);
  const auto calls = first_page_calls();
  ASSERT_EQ(calls.size(), 2u);  // "kim" was never asked for

  // "amy" is answered from the cache now.
  const auto requests = server.request_count();
  // Uses the same kinds, dates and absent organisation as the failing call, so it finds the entry
  // stored there.
  EXPECT_EQ(logins_of(stats({}, std::nullopt, "amy")), std::vector<std::string>{"amy"});
  EXPECT_EQ(server.request_count(), requests);

  // A list entry that is not text is an argument error, not a GraphQLError, and costs no request.
  EXPECT_THROW(stats({}, std::nullopt, Json::array({"amy", 7})), std::invalid_argument);
  EXPECT_EQ(server.request_count(), requests);
}

}  // namespace

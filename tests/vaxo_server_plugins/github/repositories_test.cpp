// Repository reads against GitHub faked on loopback: the query of each paged read (order,
// absent filters dropped, empty texts kept, page size held within 1..100), records and page
// meta, languages, failures, and the organisation member list cached per caller's token
// (in-process and Redis).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/fake_github_rest.h"
#include "support/forwarding_cache.h"
#include "support/services.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/github/client/rest.h"
#include "vaxo_server_plugins/github/helper/repositories.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::github::QueryPairs;
namespace helper = vaxo_server_plugins::github::helper;
namespace client = vaxo_server_plugins::github::client;

// Holds enough fields to be accepted as a commit record; FailuresReachTheCaller shows that a `sha`
// alone is refused. Commits built here differ in `sha` alone, so tests identify them by it.
Json commit_json(const std::string& sha) {
  Json commit = Json::parse(R"({
    "url": "https://api.github.com/repos/acme/api/commits/x", "node_id": "C1",
    "html_url": "https://github.com/acme/api/commit/x", "comments_url": "https://api.github.com/c",
    "commit": {
      "url": "https://api.github.com/git/x", "message": "Fix", "comment_count": 0,
      "tree": {"sha": "t1", "url": "https://api.github.com/tree/t1"},
      "verification": {"verified": false, "reason": "unsigned"},
      "author": {"name": "Dev", "email": "dev@example.com", "date": "2024-05-01T10:00:00Z"},
      "committer": null
    },
    "author": {"login": "dev", "id": 7},
    "committer": null,
    "parents": []
  })");
  commit["sha"] = sha;
  return commit;
}

// Optional fields are sent as explicit nulls, so reading a release also covers null values. Only
// the `id` varies between records.
Json release_json(int id) {
  Json release = Json::parse(R"({"url": "u", "html_url": "u", "assets_url": "u", "upload_url": "u",
      "tarball_url": null, "zipball_url": null, "node_id": "R", "tag_name": "v1",
      "target_commitish": "main", "name": null, "body": null, "draft": false, "prerelease": false,
      "created_at": "2024-05-01T12:00:00Z", "published_at": null, "assets": [],
      "author": {"login": "dev", "id": 7, "node_id": "U", "avatar_url": "", "gravatar_id": "", "url": "",
        "html_url": "", "followers_url": "", "following_url": "", "gists_url": "", "starred_url": "",
        "subscriptions_url": "", "organizations_url": "", "repos_url": "", "events_url": "",
        "received_events_url": "", "type": "User", "site_admin": false}})");
  release["id"] = id;
  return release;
}

class GithubRepositoryReadsTest : public ::testing::Test {
 protected:
  vaxo_test::github::FakeGithub github;
  // A reference into `github`, which therefore has to be declared before it.
  vaxo_test::FakeServer& server = github.server;

  // Returns the query of the single request made to a path. When there was none it returns an
  // empty list, so the caller's comparison fails normally instead of reading the front of an empty
  // vector.
  QueryPairs only_query(const std::string& path) {
    const auto calls = server.requests_to(path);
    EXPECT_EQ(calls.size(), 1u) << path;
    return calls.empty() ? QueryPairs{} : calls.front().query_params;
  }
};

TEST_F(GithubRepositoryReadsTest, PagedReadsSendFiltersInOrderWithoutAbsentOnes) {
  // Empty lists without a Link header leave no last page to look up, which keeps each case at the
  // one request that `only_query` demands.
  server.on("GET", "/repos/acme/api/commits", FakeResponse::json(Json::array()));
  server.on("GET", "/repos/acme/api/collaborators", FakeResponse::json(Json::array()));
  server.on("GET", "/repos/acme/api/releases", FakeResponse::json(Json::array()));
  using Aff = helper::GithubCollaboratorAffiliation;
  using Perm = helper::GithubCollaboratorPermission;

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string path;
    QueryPairs query;
  };
  // The expected pairs include the corrected paging values: a page size of 500 becomes 100, a size
  // of 0 falls back to 30, and pages 0 and -2 become 1. An empty `sha` counts as given and is
  // sent, unlike a filter that was not set.
  const std::vector<Case> cases = {
      {"commits, nothing given", [&] { helper::get_repository_commits("acme", "api", github.auth); },
       "/repos/acme/api/commits", {{"per_page", "30"}, {"page", "1"}}},
      {"commits, empty sha kept",
       [&] { helper::get_repository_commits("acme", "api", github.auth, {.sha = "", .author = "octocat"}); },
       "/repos/acme/api/commits", {{"sha", ""}, {"author", "octocat"}, {"per_page", "30"}, {"page", "1"}}},
      {"commits, every filter",
       [&] {
         // Covers all the commit filters together with out-of-range paging. The `+01:00` offset
         // must come through as a plus sign, which an unencoded query would turn into a space.
         helper::get_repository_commits("acme", "api", github.auth,
                                        {.sha = "main", .path = "src/a b.cpp", .author = "dev@example.com",
                                         .since = "2024-01-01T00:00:00Z", .until = "2024-02-01T00:00:00+01:00",
                                         .per_page = 500, .page = 0});
       },
       "/repos/acme/api/commits",
       {{"sha", "main"}, {"path", "src/a b.cpp"}, {"author", "dev@example.com"}, {"since", "2024-01-01T00:00:00Z"},
        {"until", "2024-02-01T00:00:00+01:00"}, {"per_page", "100"}, {"page", "1"}}},
      {"collaborators, affiliation only",
       [&] { helper::get_repository_collaborators("acme", "api", github.auth, {.affiliation = Aff::ALL}); },
       "/repos/acme/api/collaborators", {{"affiliation", "all"}, {"per_page", "30"}, {"page", "1"}}},
      {"collaborators, both filters",
       [&] {
         helper::get_repository_collaborators("acme", "api", github.auth,
                                              {.affiliation = Aff::OUTSIDE, .permission = Perm::MAINTAIN, .page = 3});
       },
       "/repos/acme/api/collaborators",
       {{"affiliation", "outside"}, {"permission", "maintain"}, {"per_page", "30"}, {"page", "3"}}},
      {"releases", [&] { helper::get_repository_releases("acme", "api", github.auth, 0, -2); },
       "/repos/acme/api/releases", {{"per_page", "30"}, {"page", "1"}}},
  };
  for (const auto& c : cases) {
    // Several cases share a path, so requests left over from an earlier one would break the count
    // in `only_query`.
    server.clear_requests();
    c.call();
    // The queries are lists of pairs, so this comparison checks the order of the parameters too.
    EXPECT_EQ(only_query(c.path), c.query) << c.name;
  }
}

TEST_F(GithubRepositoryReadsTest, RecordsAndPageMetaWithTheLastPageReadAlike) {
  // Page 4 holds a single commit, and any other page answers with two and a Link header naming
  // page 4 as the last. The pages differ in length so that the total can only come out right if
  // the last page is really read.
  server.on("GET", "/repos/acme/api/commits", [&](const vaxo_test::RecordedRequest& request) {
    if (request.query.at("page") == "4") return FakeResponse::json(Json::array({commit_json("z")}));
    return FakeResponse::json(Json::array({commit_json("a"), commit_json("b")}))
        .with_header("Link", vaxo_test::github::link_header(server.url(request.path), request.query_params,
                                                            {{"next", 2}, {"last", 4}}));
  });
  const auto [commits, meta] =
      helper::get_repository_commits("acme", "api", github.auth, {.author = "dev", .per_page = 500});
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].sha, "a");
  EXPECT_EQ(commits[1].author->login, "dev");
  // The total is worked out from the last page: three pages before it at 100 each, plus the 1
  // commit on it, make 301. The limit is 100 because the requested 500 was lowered, and the two
  // commits on page 1 do not enter the sum.
  EXPECT_EQ(meta.dump(), R"({"page":1,"limit":100,"total":301,"total_page":4,"has_next":true,"has_prev":false})");
  const auto calls = server.requests_to("/repos/acme/api/commits");
  // Just pages 1 and 4 are requested. The second request repeats the author filter and page size,
  // as its count would otherwise belong to a different listing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].query_params, (QueryPairs{{"author", "dev"}, {"per_page", "100"}, {"page", "4"}}));

  server.on("GET", "/repos/acme/api/releases", FakeResponse::json(Json::array({release_json(1), release_json(2)})));
  const auto [releases, release_meta] = helper::get_repository_releases("acme", "api", github.auth);
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[1].id, 2);
  // Without a Link header this page is the whole listing, so the total is the number of its
  // records.
  EXPECT_EQ(release_meta["total"], 2);

  server.on("GET", "/repos/acme/api/collaborators",
            FakeResponse::json(Json::array({{{"login", "dev"}, {"role_name", "admin"}}})));
  const auto [collaborators, collaborator_meta] = helper::get_repository_collaborators("acme", "api", github.auth);
  ASSERT_EQ(collaborators.size(), 1u);
  EXPECT_EQ(collaborators[0].role_name, "admin");
  EXPECT_EQ(collaborator_meta["total_page"], 1);

  server.on("GET", "/repos/acme/api/collaborators", FakeResponse::json(Json::array()));
  const auto [none, empty_meta] = helper::get_repository_collaborators("acme", "api", github.auth);
  EXPECT_TRUE(none.empty());
  // An empty listing still counts as one page: `total_page` is 1 although `total` is 0.
  EXPECT_EQ(empty_meta.dump(), R"({"page":1,"limit":30,"total":0,"total_page":1,"has_next":false,"has_prev":false})");
}

TEST_F(GithubRepositoryReadsTest, LanguagesComeBackAsGithubSentThem) {
  server.on("GET", "/repos/acme/api/languages", FakeResponse::json({{"C++", 120034}, {"CMake", 2210}}));
  server.on("GET", "/repos/acme/empty/languages", FakeResponse::json(Json::object()));
  // Comparing the dumped text fixes the spelling and order of the keys. The change to snake_case
  // that the route tests expect happens after this helper.
  EXPECT_EQ(helper::get_repository_languages("acme", "api", github.auth).dump(), R"({"C++":120034,"CMake":2210})");
  EXPECT_EQ(helper::get_repository_languages("acme", "empty", github.auth), Json::object());
  // Languages are not paged, so no `per_page` or `page` is added to the request.
  EXPECT_EQ(server.requests_to("/repos/acme/api/languages").at(0).query_string, "");
}

TEST_F(GithubRepositoryReadsTest, FailuresReachTheCaller) {
  server.on("GET", "/repos/acme/gone/commits", FakeResponse::json({{"message", "Not Found"}}, 404));
  // Caught by hand because the test needs the status from the exception, which EXPECT_THROW does
  // not hand over.
  try {
    helper::get_repository_commits("acme", "gone", github.auth);
    FAIL() << "a missing repository was read";
  } catch (const vaxo_http::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  // Malformed answers fail in two ways: a record lacking required fields gives
  // `std::invalid_argument`, and an object in place of the list gives `ValueError`.
  server.on("GET", "/repos/acme/api/commits", FakeResponse::json(Json::array({{{"sha", "only"}}})));
  EXPECT_THROW(helper::get_repository_commits("acme", "api", github.auth), std::invalid_argument);
  server.on("GET", "/repos/acme/api/releases", FakeResponse::json({{"message", "no list"}}));
  EXPECT_THROW(helper::get_repository_releases("acme", "api", github.auth), vaxo_core::ValueError);

  // Owner and name are one segment each; dot segments never reach GitHub.
  server.on("GET", "/repos/acme/a%2Fb/languages", FakeResponse::json(Json::object()));
  // The fake is registered under the encoded path, so this succeeds only if the slash was sent as
  // `%2F`.
  EXPECT_NO_THROW(helper::get_repository_languages("acme", "a/b", github.auth));
  // Clears the log so that the zero at the end covers the three refused calls, including the one
  // with an empty owner.
  server.clear_requests();
  EXPECT_THROW(helper::get_repository_languages("..", "api", github.auth), std::invalid_argument);
  EXPECT_THROW(helper::get_repository_commits("acme", ".", github.auth), std::invalid_argument);
  EXPECT_THROW(helper::get_repository_releases("", "api", github.auth), std::invalid_argument);
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- organisation members -------------------------------------------------------------------

// Records the writes of the cache it wraps.
class RecordingCache : public vaxo_test::ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  // The write is noted before it is passed on, so TearDown knows the key even if the wrapped cache
  // throws. Writes a test makes itself through `cache` are recorded as well and count towards
  // `writes`.
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    writes.push_back({key, value, ttl});
    inner_->set(key, value, ttl);
  }

  struct Write {
    std::string key, value;
    std::optional<long long> ttl;
  };
  std::vector<Write> writes;
};

class GithubMembersTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs once per cache kind. The random Redis prefix and organisation name keep entries of
  // parallel or earlier runs from being taken for hits.
  void SetUp() override {
    if (std::string(GetParam()) == "redis") {
      VAXO_REQUIRE_SERVICE(vaxo_test::redis_url(), "Redis");
      inner_ = std::make_shared<vaxo_core::RedisCacheService>(*vaxo_test::redis_url(),
                                                              "gh17-repos-" + vaxo_core::random_token(6) + ":");
    } else {
      inner_ = std::make_shared<vaxo_core::InProcessCacheService>();
    }
    cache = std::make_unique<RecordingCache>(inner_);
    // The organisation is spelled by the caller; a unique one keeps parallel runs apart.
    org = "acme-" + vaxo_core::random_token(6);
    server.on("GET", "/orgs/" + org, FakeResponse::json({{"login", org}}));
    // 120 members exceed GitHub's largest page of 100, so a full list needs more than one request.
    server.on("GET", "/orgs/" + org + "/members",
              vaxo_test::github::paged_list(server.base_url(), vaxo_test::github::numbered(120, "dev-")));
  }

  void TearDown() override {
    // `cache` is still null if SetUp ended before creating it, for instance when Redis is not
    // available. Otherwise the keys written are removed, which matters for Redis because its
    // entries outlive the test.
    if (cache) {
      for (const auto& write : cache->writes) inner_->delete_(write.key);
    }
  }

  // Builds the expected key on its own, with the SHA-512 digest of the token as the last part.
  // Tests use it both to check what the helper wrote and to plant entries for it to find.
  static std::string member_key(const std::string& org, const std::string& token) {
    return vaxo_core::CacheService::build_key("github", "organization", "members", org, vaxo_core::sha512_hex(token));
  }

  vaxo_test::github::FakeGithub github;
  vaxo_test::FakeServer& server = github.server;
  std::shared_ptr<vaxo_core::CacheService> inner_;
  std::unique_ptr<RecordingCache> cache;
  std::string org;
};

TEST_P(GithubMembersTest, MemberListIsCachedPerTokenDigest) {
  const vaxo_server_plugins::auth::BearerTokenAuthentication alice("token-alice"), bob("token-bob");
  const auto logins = helper::get_organization_members(alice, *cache, org);
  ASSERT_EQ(logins.size(), 120u);
  EXPECT_EQ(logins.front(), "dev-1");
  EXPECT_EQ(logins.back(), "dev-120");
  ASSERT_EQ(cache->writes.size(), 1u);
  EXPECT_EQ(cache->writes[0].key, member_key(org, "token-alice"));
  EXPECT_EQ(cache->writes[0].ttl, helper::MEMBERS_CACHE_TTL);
  // The key must not reveal the token; it carries the digest alone.
  EXPECT_EQ(cache->writes[0].key.find("token-alice"), std::string::npos);
  const auto calls = server.requests_to("/orgs/" + org + "/members");
  // Two requests for the list, yet a single cache write above: the pages are gathered first and
  // stored as one entry.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer token-alice");

  // The same token reads its entry; another token fills its own.
  server.clear_requests();
  EXPECT_EQ(helper::get_organization_members(alice, *cache, org), logins);
  // No request of any kind is made, so a hit skips the lookup of the organisation as well as the
  // member pages.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(helper::get_organization_members(bob, *cache, org), logins);
  EXPECT_EQ(server.requests_to("/orgs/" + org + "/members").at(0).header("Authorization"), "Bearer token-bob");
  // The second write is bob's, which means alice's repeated read did not store her list again.
  ASSERT_EQ(cache->writes.size(), 2u);
  EXPECT_EQ(cache->writes[1].key, member_key(org, "token-bob"));

  // A cached empty list is an answer; an empty text is a miss.
  const vaxo_server_plugins::auth::BearerTokenAuthentication carol("token-carol"), dave("token-dave");
  // These two entries are planted directly. "[]" must be returned as it stands, without a request,
  // while the empty text sends the helper to GitHub for all 120 members.
  cache->set(member_key(org, "token-carol"), "[]", 60);
  cache->set(member_key(org, "token-dave"), "", 60);
  server.clear_requests();
  EXPECT_TRUE(helper::get_organization_members(carol, *cache, org).empty());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(helper::get_organization_members(dave, *cache, org).size(), 120u);
}

TEST_P(GithubMembersTest, FailedReadsCacheNothing) {
  const vaxo_server_plugins::auth::BearerTokenAuthentication alice("token-alice");
  // Takes the place of the member list from SetUp while the organisation itself still answers, so
  // the failure comes from the members read.
  server.on("GET", "/orgs/" + org + "/members", FakeResponse::json({{"message", "Bad credentials"}}, 401));
  EXPECT_THROW(helper::get_organization_members(alice, *cache, org), client::GithubRequestError);
  // No answer is registered for this organisation, so the read fails on an unknown name instead of
  // a refused token.
  EXPECT_THROW(helper::get_organization_members(alice, *cache, "missing-" + org), client::GithubRequestError);
  EXPECT_TRUE(cache->writes.empty());

  server.on("GET", "/orgs/" + org + "/members", FakeResponse::json(Json::array()));
  EXPECT_TRUE(helper::get_organization_members(alice, *cache, org).empty());
  ASSERT_EQ(cache->writes.size(), 1u);
  // An empty list is stored as "[]" and not as an empty text, which a later read would treat as a
  // miss.
  EXPECT_EQ(cache->writes[0].value, "[]");

  // Overwrites the valid entry. An unreadable entry raises an error instead of counting as a miss,
  // although GitHub's fake would have answered with an empty list.
  cache->set(member_key(org, "token-alice"), "not json", 60);
  EXPECT_ANY_THROW(helper::get_organization_members(alice, *cache, org));
}

// The parameter doubles as the test name suffix. GoogleTest allows only letters, digits and
// underscores there, hence "in_process"; "redis" must match the text that SetUp compares with.
INSTANTIATE_TEST_SUITE_P(Caches, GithubMembersTest, ::testing::Values("in_process", "redis"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

// Pull-request REST reads: the list's query and page meta, one pull request, path segments, and
// the request-side steps of the multi-repository search that need no queue (parameters, fields,
// repositories, the cache probe).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_github.h"
#include "fake_pull_requests.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/github/helper/pull_requests.h"

namespace {

using vaxo_test::FakeResponse;
using vaxo_test::github::FakeGithub;
using vaxo_test::github::Json;
using namespace vaxo_server_plugins::github;
using namespace vaxo_server_plugins::github::helper;

using Params = std::vector<std::pair<std::string, std::string>>;

// GoogleTest builds a new fixture for each test, so routes and recorded requests never carry over
// from one test to the next. Tests put answers on github_.server and hand github_.auth to the
// functions under test.
class GithubPullRequestsTest : public ::testing::Test {
 protected:
  FakeGithub github_;
};

// Each case pairs options with the exact query they must produce. A per_page or page of 0 reads as
// unset and gives 30 and 1; 500 is cut to 100, while -5 and -2 rise to 1. An unset filter is left
// out, but a state set to the empty text is still sent.
TEST_F(GithubPullRequestsTest, ListQueryKeepsOrderDropsNoneAndKeepsEmptyTexts) {
  github_.server.on("GET", "/repos/octo/api/pulls", FakeResponse::json(Json::array()));
  struct Case {
    GetPullRequestsOptions options;
    // A vector of pairs rather than a map, so the comparison also fixes the order of the
    // parameters.
    Params expected;
  };
  const std::vector<Case> cases = {
      {{}, {{"per_page", "30"}, {"page", "1"}}},
      {{.per_page = 0, .page = 0}, {{"per_page", "30"}, {"page", "1"}}},
      {{.per_page = 500, .page = 4}, {{"per_page", "100"}, {"page", "4"}}},
      {{.per_page = -5, .page = -2}, {{"per_page", "1"}, {"page", "1"}}},
      {{.state = "", .direction = "asc"}, {{"state", ""}, {"direction", "asc"}, {"per_page", "30"}, {"page", "1"}}},
      {{.state = "all", .head = "octo:fix", .base = "main", .sort = "long-running", .direction = "desc"},
       {{"state", "all"}, {"head", "octo:fix"}, {"base", "main"}, {"sort", "long-running"}, {"direction", "desc"},
        {"per_page", "30"}, {"page", "1"}}},
  };
  for (const auto& c : cases) {
    // Without this the count below would include the requests of earlier cases.
    github_.server.clear_requests();
    get_pull_requests("octo", "api", github_.auth, c.options);
    const auto calls = github_.server.requests_to("/repos/octo/api/pulls");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].query_params, c.expected);
    EXPECT_EQ(calls[0].header("Accept"), "application/vnd.github.full+json");
  }
}

// The total is worked out from the last page: four full pages of 30 plus the 7 items on page 5
// make 127. Reading page 1 therefore costs a second request, for page 5.
TEST_F(GithubPullRequestsTest, MetaCountsTheLastPageWithOneMoreRead) {
  const std::string base = github_.server.url("/repos/octo/api/pulls");
  // The handler holds base by reference, so requests to this route have to be made while the test
  // body is still running.
  github_.server.on("GET", "/repos/octo/api/pulls", [&](const vaxo_test::RecordedRequest& r) {
    const int page = std::stoi(r.query.at("page"));
    if (page == 5) {
      // The last page carries 7 items numbered from 121, and its Link header names neither next
      // nor last.
      return FakeResponse::json(vaxo_test::github::rest_pull_requests("octo/api", 7, 121))
          .with_header("Link", vaxo_test::github::link_header(base, {{"prev", 4}, {"first", 1}}));
    }
    // Numbers continue across pages: page 1 starts at 1, page 2 at 31.
    return FakeResponse::json(vaxo_test::github::rest_pull_requests("octo/api", 30, (page - 1) * 30 + 1))
        .with_header("Link", vaxo_test::github::link_header(base, {{"next", page + 1}, {"last", 5}}));
  });

  auto [items, meta] = get_pull_requests("octo", "api", github_.auth, {.state = "open"});
  EXPECT_EQ(items.size(), 30u);
  EXPECT_EQ(items[0].at("number"), 1);
  EXPECT_EQ(meta.dump(), R"({"page":1,"limit":30,"total":127,"total_page":5,"has_next":true,"has_prev":false})");
  const auto calls = github_.server.requests_to("/repos/octo/api/pulls");
  ASSERT_EQ(calls.size(), 2u);
  // The extra read repeats the caller's filter and page size and changes only the page, otherwise
  // its item count would not fit the total.
  EXPECT_EQ(calls[1].query_params, (Params{{"state", "open"}, {"per_page", "30"}, {"page", "5"}}));

  // The last page itself: no second read.
  github_.server.clear_requests();
  // Page 5 alone is enough for the same 127: its own 7 items plus the 120 before it.
  std::tie(items, meta) = get_pull_requests("octo", "api", github_.auth, {.page = 5});
  EXPECT_EQ(meta.dump(), R"({"page":5,"limit":30,"total":127,"total_page":5,"has_next":false,"has_prev":true})");
  EXPECT_EQ(github_.server.requests_to("/repos/octo/api/pulls").size(), 1u);
}

// With no items and no Link header the total is 0, yet total_page stays 1, and no next or previous
// page is reported.
TEST_F(GithubPullRequestsTest, EmptyRepositoryGivesAnEmptyFirstPage) {
  github_.server.on("GET", "/repos/octo/api/pulls", FakeResponse::json(Json::array()));
  auto [items, meta] = get_pull_requests("octo", "api", github_.auth);
  EXPECT_EQ(items, Json::array());
  EXPECT_EQ(meta.dump(), R"({"page":1,"limit":30,"total":0,"total_page":1,"has_next":false,"has_prev":false})");
}

TEST_F(GithubPullRequestsTest, CallerTextsAreOneSegmentAndDotNamesAreRefusedBeforeAnyRequest) {
  // The prefix match answers whatever path is built under /repos/, so the test can inspect the
  // path actually sent.
  github_.server.on("GET", "/repos/", FakeResponse::json(Json::array()), vaxo_test::Match::prefix);
  get_pull_requests("a/b", "c d", github_.auth);
  ASSERT_EQ(github_.server.request_count(), 1u);
  // The slash inside the owner becomes %2F and the space %20; left raw, the slash would split the
  // owner into two path segments.
  EXPECT_EQ(github_.server.requests()[0].path, "/repos/a%2Fb/c%20d/pulls");

  github_.server.clear_requests();
  // Percent-encoding does not change dots, and an empty name leaves an empty segment, so these
  // names could alter which path is addressed. Both the list and the single read must refuse them.
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_THROW(get_pull_requests("octo", bad, github_.auth), std::invalid_argument) << bad;
    EXPECT_THROW(get_pull_request(bad, "api", 1, github_.auth), std::invalid_argument) << bad;
  }
  EXPECT_EQ(github_.server.request_count(), 0u);
}

TEST_F(GithubPullRequestsTest, OnePullRequestOrGithubsErrorStatus) {
  github_.server.on("GET", "/repos/octo/api/pulls/7",
                    FakeResponse::json(vaxo_test::github::rest_pull_request("octo/api", 7)));
  const auto answer = get_pull_request("octo", "api", 7, github_.auth);
  EXPECT_EQ(answer.status_code, 200);
  // The id differs from the pull request's number, which shows that GitHub's record comes back as
  // data.
  EXPECT_EQ(answer.data.at("id"), 1007);
  EXPECT_EQ(github_.server.requests_to("/repos/octo/api/pulls/7").at(0).header("Accept"), "application/vnd.github+json");

  try {
    // No route is registered for pull request 8, so the fake server's 404 has to surface as an
    // HttpStatusError carrying that status.
    get_pull_request("octo", "api", 8, github_.auth);
    FAIL() << "no error";
  } catch (const vaxo_http::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

// ---- request side of the search, without a queue ------------------------------------------

TEST(GithubPullRequestSearchStepsTest, ParametersFollowTheSearchArguments) {
  using tasks::PrOrderBy;
  using tasks::PrState;
  struct Case {
    SearchPullRequestsOptions options;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, R"({"direction":"desc"})"},
      {{.merged = true, .since = "2024-01-01", .sort = PrOrderBy::CREATED},
       R"({"merged":true,"since":"2024-01-01","sort":"updated","direction":"desc"})"},
      {{.merged = false, .sort = PrOrderBy::LONG_RUNNING, .direction = model::Direction::ASC},
       R"({"merged":false,"sort":"long-running","direction":"asc"})"},
      {{.repositories = std::vector<std::string>{"api"}, .draft = false, .author = "", .labels = std::vector<std::string>{},
        .since = "2024-01-01", .until = "2024-02-01", .state = PrState::ALL, .summarize = true, .waiting = true},
       R"({"draft":false,"author":"","labels":[],"since":"2024-01-01","until":"2024-02-01","state":"all","direction":"desc"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_pull_requests_parameters(c.options).dump(), c.expected);
}

// An absent list and an empty one both give the defaults. URL is appended only when missing, so
// {TITLE} becomes {TITLE, URL}; a list that already has it keeps its order and its duplicates.
TEST(GithubPullRequestSearchStepsTest, FieldsAlwaysCarryTheUrl) {
  using F = tasks::PullRequestFields;
  const std::vector<F> defaults = {F::NUMBER, F::TITLE, F::URL};
  EXPECT_EQ(_resolve_search_pull_request_fields(std::nullopt), defaults);
  EXPECT_EQ(_resolve_search_pull_request_fields(std::vector<F>{}), defaults);
  EXPECT_EQ(_resolve_search_pull_request_fields(std::vector<F>{F::TITLE}), (std::vector<F>{F::TITLE, F::URL}));
  EXPECT_EQ(_resolve_search_pull_request_fields(std::vector<F>{F::URL, F::TITLE, F::TITLE}),
            (std::vector<F>{F::URL, F::TITLE, F::TITLE}));
}

TEST_F(GithubPullRequestsTest, RepositoriesResolveToFullNames) {
  const client::GithubRestClient client("gh-token");
  // A bare name gets the default organisation in front, while a name that already has an owner is
  // kept as it is.
  EXPECT_EQ(_resolve_search_pull_requests_repositories(client, std::vector<std::string>{"repo-a", "octo/repo-b"}),
            (std::vector<std::string>{"VAXO-ADMIN/repo-a", "octo/repo-b"}));
  EXPECT_EQ(github_.server.request_count(), 0u);  // names are not looked up

  try {
    // An empty list is an error and does not fall back to the organisation's listing, unlike an
    // absent one.
    _resolve_search_pull_requests_repositories(client, std::vector<std::string>{});
    FAIL() << "no error";
  } catch (const vaxo_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "No repositories specified or could be resolved");
  }
  // None: the default organisation's listing; a failed listing resolves nothing.
  EXPECT_THROW(_resolve_search_pull_requests_repositories(client, std::nullopt), vaxo_core::ValueError);
  github_.server.on("GET", "/orgs/VAXO-ADMIN", FakeResponse::json(vaxo_test::github::rest_organization("VAXO-ADMIN")));
  github_.server.on("GET", "/orgs/VAXO-ADMIN/repos",
                    FakeResponse::json({vaxo_test::github::rest_repository("VAXO-ADMIN", "api"),
                                        vaxo_test::github::rest_repository("VAXO-ADMIN", "web")}));
  EXPECT_EQ(_resolve_search_pull_requests_repositories(client, std::nullopt),
            (std::vector<std::string>{"VAXO-ADMIN/api", "VAXO-ADMIN/web"}));
}

// An in-process cache that counts reads and can fail them.
class ProbeCache : public vaxo_core::InProcessCacheService {
 public:
  // The read is counted before the failure check, so failing reads count too.
  std::optional<std::string> get(const std::string& key) override {
    ++reads;
    if (fail) throw std::runtime_error("cache down");
    return InProcessCacheService::get(key);
  }
  int reads = 0;
  bool fail = false;
};

TEST(GithubPullRequestSearchStepsTest, CacheProbeNeedsEveryEntryAndNeverThrows) {
  ProbeCache cache;
  const std::string digest = vaxo_core::sha512_hex("gh-token");
  const Json parameters = {{"author", "hubot"}, {"direction", "desc"}};
  const std::vector<std::string> repos = {"octo/a", "octo/b"};
  // The list key depends on the digest, the repository and the search parameters; the details key
  // takes no parameters, so searches with different filters share one details entry per repository
  // and digest.
  const auto list_key = [&](const std::string& repo) { return tasks::create_search_pull_request_key(digest, repo, parameters); };
  const auto details_key = [&](const std::string& repo) {
    return tasks::create_search_pull_request_project_details_key(digest, repo);
  };

  // Only the second repository is cached at first. The probe goes in the order of repos, misses on
  // octo/a and stops, which is why one read is expected instead of two.
  cache.set(list_key("octo/b"), R"([{"number": 2}])", 60);
  EXPECT_FALSE(_get_repository_pull_requests_and_project_details(cache, digest, repos, parameters, false));
  EXPECT_EQ(cache.reads, 1);  // stops at the first repository without an entry

  cache.set(list_key("octo/a"), R"([{"number": 1}])", 60);
  auto found = _get_repository_pull_requests_and_project_details(cache, digest, repos, parameters, false);
  ASSERT_TRUE(found);
  // Each row holds the repository, its pull requests, its project details and a null, in the order
  // of repos. Details are {} here because they were not asked for.
  EXPECT_EQ(found->dump(), R"([["octo/a",[{"number":1}],{},null],["octo/b",[{"number":2}],{},null]])");

  // Project details required: each repository needs its entry; an empty one reads as {}.
  EXPECT_FALSE(_get_repository_pull_requests_and_project_details(cache, digest, repos, parameters, true));
  cache.set(details_key("octo/a"), R"({"1": {"project_items": [], "projects": []}})", 60);
  // An empty object still counts as an entry, so the probe succeeds; a missing key would make it
  // fail.
  cache.set(details_key("octo/b"), "{}", 60);
  found = _get_repository_pull_requests_and_project_details(cache, digest, repos, parameters, true);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0][2].dump(), R"({"1":{"project_items":[],"projects":[]}})");
  EXPECT_EQ((*found)[1][2], Json::object());

  // Another caller's digest finds nothing; a failing cache counts as not cached.
  EXPECT_FALSE(_get_repository_pull_requests_and_project_details(cache, vaxo_core::sha512_hex("other"), repos,
                                                                 parameters, false));
  // A stored JSON null counts as no entry, even though the key exists.
  cache.set(list_key("octo/a"), "null", 60);
  EXPECT_FALSE(_get_repository_pull_requests_and_project_details(cache, digest, repos, parameters, false));
  cache.fail = true;
  // The exception thrown by get has to be swallowed inside the probe; if it escaped, this check
  // would fail.
  EXPECT_FALSE(_get_repository_pull_requests_and_project_details(cache, digest, repos, parameters, true));
}

}  // namespace

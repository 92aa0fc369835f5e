// A user's contributions through GitHub's GraphQL API faked on loopback: the kinds and the
// assembled documents, the cache pass and its log lines, the per-repository further pages and
// the ends of that loop, failures, and the cache entries per caller on Redis.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/log_capture.h"
#include "support/node_client.h"
#include "support/redis_keys.h"
#include "support/services.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/github/fake_contributions.h"
#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_server_plugins/github/graphql_schema_check.h"
#include "vaxo_server_plugins/github/gql/contributions.h"
#include "vaxo_server_plugins/github/gql/document.h"
#include "vaxo_server_plugins/github/gql/exception.h"

namespace {

namespace gql = vaxo_server_plugins::github::gql;
using gql::FragmentTypes;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
using vaxo_test::github::FakeContributions;
using vaxo_test::github::FakeGithub;

// These names serve twice: as the keys under which the fake user's contributions are stored, and
// as the text searched for in the documents sent.
constexpr const char* kIssues = "issueContributionsByRepository";
constexpr const char* kCommits = "commitContributionsByRepository";
// Not a substring of the review field's name, so a search for this one in a document that asks
// only for reviews finds nothing.
constexpr const char* kPullRequests = "pullRequestContributionsByRepository";
constexpr const char* kReviews = "pullRequestReviewContributionsByRepository";

// The text with every run of blanks and line breaks written as one blank.
std::string collapsed(std::string_view text) { return std::regex_replace(std::string(text), std::regex(R"(\s+)"), " "); }

// Numbers start at 1, so node n stands at index n - 1. The paging tests use this to check that
// joined pages keep their order.
std::vector<Json> numbered(int count, Json (*make)(int)) {
  std::vector<Json> nodes;
  for (int n = 1; n <= count; ++n) nodes.push_back(make(n));
  return nodes;
}

Json issue(int n) { return vaxo_test::github::issue_contribution(n); }
// The comment count follows from the number, which lets a test tell one review from another:
// review 101 has 101 % 3 = 2 comments.
Json review(int n) { return vaxo_test::github::review_contribution(n, "COMMENTED", n % 3); }
// Ignores its number and exists only to fit the signature that numbered() takes.
Json api_commit(int) { return vaxo_test::github::commit_contribution("acme/api"); }

TEST(ContributionTextsTest, KindsNameTheirFieldsAndSelections) {
  struct Case {
    FragmentTypes kind;
    const char* text;
    const char* field;
    const char* nodes;  // the node selection, the same on first and further pages
  };
  const Case cases[] = {
      {FragmentTypes::COMMIT, "commit", kCommits, "nodes { repository { owner { login } name } commitCount occurredAt }"},
      {FragmentTypes::ISSUE, "issue", kIssues, "nodes { issue { number state stateReason title createdAt } }"},
      {FragmentTypes::PULL_REQUEST, "pull_request", kPullRequests,
       "nodes { pullRequest { number title state createdAt } }"},
      {FragmentTypes::PULL_REQUEST_REVIEW, "pull_request_review", kReviews,
       "nodes { pullRequest { number } pullRequestReview { state comments { totalCount } } }"},
  };
  // Shared by both forms of a fragment up to the page size. After it, the first-page form closes
  // the arguments, and the further-page form adds the cursor.
  const std::string frame = " { repository { owner { login } name } contributions(first: $first";
  for (const auto& c : cases) {
    EXPECT_EQ(vaxo_model::enum_text(c.kind), c.text);
    EXPECT_EQ(vaxo_model::enum_from_text<FragmentTypes>(c.text), c.kind);
    EXPECT_EQ(gql::response_field(c.kind), c.field);

    const std::string first = collapsed(gql::fragment_text(gql::fragments_map, c.kind));
    // rfind with position 0 matches only at the start of the text, so this is a prefix check. The
    // closing braces after the node selection are not pinned.
    EXPECT_EQ(first.rfind(c.field + frame + ") { totalCount pageInfo { hasNextPage endCursor } " + c.nodes, 0), 0u)
        << first;
    // A further page takes a cursor and leaves out totalCount, so a repository's total has to come
    // from its first page.
    const std::string further = collapsed(gql::fragment_text(gql::pagination_fragments_map, c.kind));
    EXPECT_EQ(further.rfind(c.field + frame + ", after: $fragmentCursor) { pageInfo { hasNextPage endCursor } " +
                                c.nodes,
                            0),
              0u)
        << further;

    // The paging document must embed exactly the further-page fragment of its kind. It also
    // declares $fragmentCursor, which that fragment uses.
    const std::string paged = collapsed(gql::build_contributions_pagination_query(c.kind));
    EXPECT_EQ(paged.rfind("query userContributionsPagination($login: String!, $from: DateTime, $to: DateTime, "
                          "$first: Int, $fragmentCursor: String, $organizationID: ID) { user(login: $login) { "
                          "contributionsCollection(from: $from, to: $to, organizationID: $organizationID) { " +
                              further + " } } }",
                          0),
              0u)
        << paged;
    EXPECT_NO_THROW(gql::check_graphql_document(paged));
  }
  // An unknown text gives no kind instead of throwing.
  EXPECT_EQ(vaxo_model::enum_from_text<FragmentTypes>("reviews"), std::nullopt);
}

TEST(ContributionTextsTest, FirstRequestHoldsTheKindsInRequestedOrder) {
  // ISSUE is asked for before COMMIT, the reverse of the order used in the other text tests, so a
  // builder with a fixed order of kinds would fail here.
  const std::string document = collapsed(gql::build_contributions_query({FragmentTypes::ISSUE, FragmentTypes::COMMIT}));
  EXPECT_EQ(document.rfind("query userContributions($login: String!, $from: DateTime, $to: DateTime, $first: Int, "
                           "$organizationID: ID) { user(login: $login) { contributionsCollection(from: $from, to: $to, "
                           "organizationID: $organizationID) { " +
                               collapsed(gql::fragment_text(gql::fragments_map, FragmentTypes::ISSUE)) + " " +
                               collapsed(gql::fragment_text(gql::fragments_map, FragmentTypes::COMMIT)) + " } } }",
                           0),
            0u)
      << document;
  // A first request has no page to continue from, so it must neither declare nor use the cursor
  // variable.
  EXPECT_EQ(document.find("fragmentCursor"), std::string::npos);
  EXPECT_EQ(document.find(kPullRequests), std::string::npos);
  EXPECT_NO_THROW(gql::check_graphql_document(document));
}

TEST(ContributionTextsTest, DocumentsValidateAgainstGithubsSchema) {
  const std::vector<FragmentTypes> all = {FragmentTypes::COMMIT, FragmentTypes::ISSUE, FragmentTypes::PULL_REQUEST,
                                          FragmentTypes::PULL_REQUEST_REVIEW};
  Json documents = {{"userContributions", gql::build_contributions_query(all)}};
  for (auto kind : all) {
    // The paging documents all share one operation name. Adding the kind to the key keeps them
    // from overwriting each other in the object.
    documents["userContributionsPagination " + std::string(vaxo_model::enum_text(kind))] =
        gql::build_contributions_pagination_query(kind);
  }
  VAXO_EXPECT_VALID_GITHUB_DOCUMENTS(documents);
}

// Each test gets its own fake GitHub, fake user and empty cache, so request counts and cache sizes
// start from zero. Tests fill `user`, call fetch() and then look at the requests the fake
// recorded.
class ContributionsFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads `user` at the time of each request, so contributions added between two
    // fetches show up in the next answer. Registering the same route again in a test replaces this
    // handler.
    github.server.on("POST", "/graphql", [this](const RecordedRequest& r) { return user.answer(r); });
  }

  // The login, token and one-week window stay the same unless a test overrides the dates, so two
  // plain calls share cache entries. Only the kinds and the organisation usually vary.
  Json fetch(const std::vector<FragmentTypes>& kinds, const std::optional<std::string>& organization = std::nullopt,
             std::string_view since = "2025-02-02", std::string_view until = "2025-02-09") {
    return gql::get_user_contributions(github.auth, cache, "octo", since, until, kinds, organization);
  }

  // The cursors in the order they were sent. First-page requests have no fragmentCursor variable;
  // they read as null and are skipped, so the list holds further pages only.
  std::vector<std::string> cursors_sent() const {
    std::vector<std::string> cursors;
    for (const auto& call : github.graphql_calls()) {
      const Json cursor = call.json()["variables"].value("fragmentCursor", Json());
      if (cursor.is_string()) cursors.push_back(cursor.get<std::string>());
    }
    return cursors;
  }

  FakeGithub github;
  FakeContributions user;
  vaxo_core::InProcessCacheService cache;
};

TEST_F(ContributionsFetchTest, FetchesMissingKindsInOneRequestThenAnswersFromTheCache) {
  user.add(kIssues, "acme/api", {issue(1), vaxo_test::github::issue_contribution(2, "CLOSED", "COMPLETED")});
  user.add(kIssues, "acme/web", {issue(7)});
  user.add(kCommits, "acme/api", {vaxo_test::github::commit_contribution("acme/api", 4)});
  // total_count is the number of contribution nodes, not of commits: the single commit node stands
  // for 4 commits and still counts as 1. Commit entries have no additional_data.
  const Json expected = Json::parse(R"({
    "issue": [
      {"repository": "acme/api", "total_count": 2, "additional_data": [
        {"number": 1, "title": "Issue 1", "state": "OPEN", "state_reason": null, "created_at": "2025-02-03T10:00:00Z"},
        {"number": 2, "title": "Issue 2", "state": "CLOSED", "state_reason": "COMPLETED",
         "created_at": "2025-02-03T10:00:00Z"}]},
      {"repository": "acme/web", "total_count": 1, "additional_data": [
        {"number": 7, "title": "Issue 7", "state": "OPEN", "state_reason": null, "created_at": "2025-02-03T10:00:00Z"}]}],
    "commit": [{"repository": "acme/api", "total_count": 1, "additional_data": []}]})");

  {
    vaxo_test::LogCapture log;
    // The end is given with an offset: 12:30+02:00 is 10:30 UTC, the form in which it is sent and
    // stored. ISSUE is asked for twice on purpose.
    const Json result = fetch({FragmentTypes::ISSUE, FragmentTypes::COMMIT, FragmentTypes::ISSUE}, std::nullopt,
                              "2025-02-02", "2025-02-09T12:30:00+02:00");
    EXPECT_EQ(result, expected);
    // The answer keeps the order of the request; sorted keys would put "commit" first.
    EXPECT_EQ(result.begin().key(), "issue");

    const auto calls = github.graphql_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(vaxo_test::github::operation_name(calls[0]), "userContributions");
    // Compared as text, so the order of the variables is pinned too. A plain date becomes midnight
    // UTC, and a missing organisation is sent as an explicit null.
    EXPECT_EQ(calls[0].json()["variables"].dump(),
              R"({"login":"octo","from":"2025-02-02T00:00:00Z","to":"2025-02-09T10:30:00Z","first":100,"organizationID":null})");
    const std::string document = calls[0].json()["query"];
    EXPECT_LT(document.find(kIssues), document.find(kCommits));
    EXPECT_EQ(document.find(kIssues), document.rfind(kIssues));  // a repeated kind is fetched once
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer gh-token");

    EXPECT_EQ(log.count("Fetching ['issue', 'commit'] contributions for user octo\n"), 1u) << log.text();
    EXPECT_EQ(log.count("Cached issue contributions for user octo\n"), 1u);
    EXPECT_EQ(log.count("Cached commit contributions for user octo\n"), 1u);
    // The number logged is that of repositories, not of single contributions: the user has three
    // issues, but in two repositories.
    EXPECT_EQ(log.count("Collected 2 issue contributions\n"), 2u);  // once per requested kind, repeats too
    EXPECT_EQ(log.count("Collected 1 commit contributions\n"), 1u);
    EXPECT_EQ(log.count("Completed fetching contributions for user octo\n"), 1u);
    // The entries are written before the answer is put together, so even a kind that was just
    // fetched passes through the cache stage first.
    EXPECT_LT(log.text().find("Cached commit"), log.text().find("Collected"));
  }

  // The same window written as date-times shares the entries; the caller's order holds.
  vaxo_test::LogCapture log;
  const Json cached = fetch({FragmentTypes::COMMIT, FragmentTypes::ISSUE}, std::nullopt, "2025-02-02T00:00:00Z",
                            "2025-02-09T10:30:00Z");
  EXPECT_EQ(github.graphql_calls().size(), 1u);
  EXPECT_EQ(cached.begin().key(), "commit");
  EXPECT_EQ(cached["issue"], expected["issue"]);
  EXPECT_EQ(cached["commit"], expected["commit"]);
  // The exact text also shows what is missing: with every kind cached there is no "Fetching",
  // "Collected" or "Completed" line, because the call returns early.
  EXPECT_EQ(log.text(),
            "Retrieved commit contributions from cache for user octo\n"
            "Retrieved issue contributions from cache for user octo\n"
            "All requested fragments found in cache for user octo\n");

  // An organisation restricts the read and has entries of its own.
  fetch({FragmentTypes::COMMIT}, "O_kgDOAcme", "2025-02-02", "2025-02-09T12:30:00+02:00");
  const auto calls = github.graphql_calls();
  // The commit kind is already cached for this window without an organisation. The second request
  // shows that the organisation is part of the cache key.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].json()["variables"]["organizationID"], "O_kgDOAcme");
}

TEST_F(ContributionsFetchTest, AnEmptyKindIsCachedAndOnlyMissingKindsAreFetched) {
  // A kind with no contributions is answered as an empty list, not left out, and that list is
  // stored. The next fetch relies on the entry.
  EXPECT_EQ(fetch({FragmentTypes::PULL_REQUEST}), Json::parse(R"({"pull_request": []})"));
  // Added after the first fetch, so the reviews can only come from a second request.
  user.add(kReviews, "acme/api", {vaxo_test::github::review_contribution(5, "CHANGES_REQUESTED", 2)});

  vaxo_test::LogCapture log;
  const Json result = fetch({FragmentTypes::PULL_REQUEST_REVIEW, FragmentTypes::PULL_REQUEST});
  EXPECT_EQ(result, Json::parse(R"({"pull_request_review": [{"repository": "acme/api", "total_count": 1,
      "additional_data": [{"number": 5, "state": "CHANGES_REQUESTED", "comments": 2}]}], "pull_request": []})"));
  const auto calls = github.graphql_calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string document = calls[1].json()["query"];
  EXPECT_NE(document.find(kReviews), std::string::npos);
  // The pull-request kind must not be asked for again, even though its cached list is empty: empty
  // counts as found, not as missing.
  EXPECT_EQ(document.find(kPullRequests), std::string::npos);
  EXPECT_EQ(log.count("Retrieved pull_request contributions from cache for user octo\n"), 1u) << log.text();
  EXPECT_EQ(log.count("Fetching ['pull_request_review'] contributions for user octo\n"), 1u);
  EXPECT_EQ(log.count("Collected 0 pull_request contributions\n"), 1u);
  EXPECT_EQ(log.count("Collected 1 pull_request_review contributions\n"), 1u);

  vaxo_test::LogCapture nothing_asked;
  // No kinds means nothing is missing, so the call takes the path for a complete cache hit and
  // sends no request.
  EXPECT_EQ(fetch({}), Json::object());
  EXPECT_EQ(nothing_asked.text(), "All requested fragments found in cache for user octo\n");
  EXPECT_EQ(github.graphql_calls().size(), 2u);
}

TEST_F(ContributionsFetchTest, PagesEveryRepositoryThatAnnouncesMore) {
  // With pages of 100, 250 issues need two further pages, 120 commits and 101 reviews one each,
  // and the 3 issues of acme/web none. Together with the shared first request that makes 1 + 2 + 1
  // + 1 = 5.
  user.add(kIssues, "acme/api", numbered(250, issue));
  user.add(kIssues, "acme/web", numbered(3, issue));
  user.add(kCommits, "acme/api", numbered(120, api_commit));
  user.add(kReviews, "acme/api", numbered(101, review));

  const Json result = fetch({FragmentTypes::ISSUE, FragmentTypes::COMMIT, FragmentTypes::PULL_REQUEST_REVIEW});

  const auto calls = github.graphql_calls();
  ASSERT_EQ(calls.size(), 5u);  // first pages, two further issue pages, one commit page, one review page
  // The fake's cursors name the repository and how many nodes have been read. Each kind is paged
  // to its end before the next one starts, in the order requested.
  EXPECT_EQ(cursors_sent(), (std::vector<std::string>{"acme/api#100", "acme/api#200", "acme/api#100", "acme/api#100"}));
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(vaxo_test::github::operation_name(calls[i]), "userContributionsPagination");
    const Json variables = calls[i].json()["variables"];
    // The cursor is copied from the request itself, since its value is already checked above. What
    // this pins is the other variables, which must match the first request so that the pages
    // belong to the same window.
    EXPECT_EQ(variables.dump(), R"({"login":"octo","from":"2025-02-02T00:00:00Z","to":"2025-02-09T00:00:00Z",)"
                                R"("first":100,"fragmentCursor":")" +
                                    variables["fragmentCursor"].get<std::string>() + R"(","organizationID":null})");
  }
  // The request at index 2 is the second further issue page. It must ask for issues alone, because
  // the other kinds' first pages have already been read.
  const std::string second_issue_page = calls[2].json()["query"];
  EXPECT_NE(second_issue_page.find(kIssues), std::string::npos);
  EXPECT_EQ(second_issue_page.find(kCommits), std::string::npos);

  const Json& api_issues = result["issue"][0];
  EXPECT_EQ(api_issues["repository"], "acme/api");
  EXPECT_EQ(api_issues["total_count"], 250);
  ASSERT_EQ(api_issues["additional_data"].size(), 250u);
  // Checking every number catches a page that was dropped, repeated or appended in the wrong
  // order, which the size alone would not show.
  for (int n = 0; n < 250; ++n) ASSERT_EQ(api_issues["additional_data"][n]["number"], n + 1);
  EXPECT_EQ(result["issue"][1]["additional_data"].size(), 3u);  // the other repository keeps its first page alone

  // The commits were paged although their nodes leave nothing in additional_data, so the extra
  // request shows only in the request count. The total stays the 120 of the first page.
  EXPECT_EQ(result["commit"], Json::parse(R"([{"repository": "acme/api", "total_count": 120, "additional_data": []}])"));
  const Json& reviews = result["pull_request_review"][0]["additional_data"];
  ASSERT_EQ(reviews.size(), 101u);
  // Index 100 is the only node of the second page, so this entry shows that further pages go
  // through the same conversion as first ones.
  EXPECT_EQ(reviews[100], Json::parse(R"({"number": 101, "state": "COMMENTED", "comments": 2})"));

  // What was cached is what was answered, every page included.
  EXPECT_EQ(fetch({FragmentTypes::ISSUE, FragmentTypes::COMMIT, FragmentTypes::PULL_REQUEST_REVIEW}), result);
  EXPECT_EQ(github.graphql_calls().size(), 5u);
}

TEST_F(ContributionsFetchTest, AFurtherPageWithoutTheRepositoryIsItsLast) {
  user.add(kIssues, "acme/api", numbered(150, issue));
  FakeContributions without_api;
  without_api.add(kIssues, "acme/web", numbered(1, issue));
  // Splits the traffic by the cursor variable: the first request is answered with 150 issues for
  // acme/api, and each further one by a user who has contributions in acme/web only.
  github.server.on("POST", "/graphql", [&](const RecordedRequest& r) {
    return (r.json()["variables"].contains("fragmentCursor") ? without_api : user).answer(r);
  });

  const Json result = fetch({FragmentTypes::ISSUE});
  EXPECT_EQ(github.graphql_calls().size(), 2u);
  // The 100 nodes already read are kept and the loop ends without an error. total_count stays 150,
  // so it can exceed the number of entries listed.
  EXPECT_EQ(result["issue"][0]["additional_data"].size(), 100u);
  EXPECT_EQ(result["issue"][0]["total_count"], 150);
  EXPECT_EQ(fetch({FragmentTypes::ISSUE}), result);  // cached as read
  EXPECT_EQ(github.graphql_calls().size(), 2u);
}

TEST_F(ContributionsFetchTest, PagingThatNeverEndsFailsAndCachesNothingForThatKind) {
  user.add(kIssues, "acme/web", numbered(2, issue));
  // 1000 commits make ten pages, far more than the limit set below, so the second case can only
  // stop at that limit.
  user.add(kCommits, "acme/api", numbered(1000, api_commit));
  auto settings = *vaxo_server_plugins::github::github_settings();
  // The first page counts towards the limit: one first request and two further ones reach 3, and a
  // fourth is never sent.
  settings.max_pages = 3;
  vaxo_server_plugins::github::set_github_settings(settings);

  // Answers the first request normally, which hands out the cursor acme/api#100. Each later page
  // announces more and repeats that cursor, so a loop that trusted hasNextPage alone would not get
  // past it.
  const auto repeating = [this](const RecordedRequest& r) {
    const Json variables = r.json()["variables"];
    if (!variables.contains("fragmentCursor")) return user.answer(r);
    const Json page = {{"data",
                        {{"user",
                          {{"contributionsCollection",
                            {{kCommits,
                              {{{"repository", {{"owner", {{"login", "acme"}}}, {"name", "api"}}},
                                {"contributions",
                                 {{"pageInfo", {{"hasNextPage", true}, {"endCursor", "acme/api#100"}}},
                                  {"nodes", Json::array()}}}}}}}}}}}}};
    return FakeResponse::json(page);
  };
  struct Case {
    const char* name;
    std::function<FakeResponse(const RecordedRequest&)> answer;
    // The repeated cursor is noticed on the first further page, after 2 requests; the page limit
    // stops the loop after 3.
    std::size_t requests;
  };
  const Case cases[] = {
      {"repeated cursor", repeating, 2},
      {"more pages than allowed", [this](const RecordedRequest& r) { return user.answer(r); }, 3},
  };
  for (const auto& c : cases) {
    // A cache for each case: with a shared one, the issue entry left by the first case would be
    // found in the second.
    vaxo_core::InProcessCacheService fresh;
    github.server.clear_requests();
    github.server.on("POST", "/graphql", c.answer);
    try {
      gql::get_user_contributions(github.auth, fresh, "octo", "2025-02-02", "2025-02-09",
                                  {FragmentTypes::ISSUE, FragmentTypes::COMMIT});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const vaxo_core::VaxoException& e) {
      // The paging failure is reported as 502, and the message names the kind and the repository
      // that could not be read to the end.
      EXPECT_EQ(e.status_code(), 502) << c.name;
      EXPECT_NE(std::string(e.what()).find("commit contributions of acme/api"), std::string::npos) << e.what();
    }
    EXPECT_EQ(github.graphql_calls().size(), c.requests) << c.name;
    // Kinds are stored one by one as they are completed, so a failure while paging one kind leaves
    // the kinds before it in the cache.
    EXPECT_EQ(fresh.size(), 1u) << c.name;  // the issue kind, stored before the commits were paged
    // The key is rebuilt from its parts: user, window in UTC form, "None" for no organisation,
    // kind, and the token's hash. If get_user_contributions changes its key, this lookup has to
    // change with it, or it would pass without testing anything.
    EXPECT_FALSE(fresh.get(vaxo_core::CacheService::build_key("github", "contributions", "octo", "2025-02-02T00:00:00Z",
                                                              "2025-02-09T00:00:00Z", "None", "commit",
                                                              vaxo_core::sha512_hex("gh-token"))))
        << c.name;
  }
}

TEST_F(ContributionsFetchTest, FailuresReachTheCallerAndCacheNothing) {
  // A repository item that lacks its contributions part, used by the last case.
  const Json issue_item = {{"repository", {{"owner", {{"login", "acme"}}}, {"name", "api"}}}};
  struct Case {
    const char* name;
    FakeResponse answer;
    // EXPECT_THROW needs the exception type at compile time, so each case brings its own check
    // instead of a type in the table.
    std::function<void()> expect;
  };
  const auto fetch_issues = [this] { fetch({FragmentTypes::ISSUE}); };
  const Case cases[] = {
      {"errors", FakeResponse::json({{"data", {{"user", nullptr}}},
                                     {"errors", {{{"type", "NOT_FOUND"}, {"message", "Could not resolve to a User"}}}}}),
       [&] { EXPECT_THROW(fetch_issues(), gql::GraphQLError); }},
      {"null user", FakeResponse::json({{"data", {{"user", nullptr}}}}),
       [&] { EXPECT_THROW(fetch_issues(), vaxo_core::VaxoException); }},
      {"item without contributions",
       FakeResponse::json(
           {{"data", {{"user", {{"contributionsCollection", {{kIssues, Json::array({issue_item})}}}}}}}}),
       [&] { EXPECT_THROW(fetch_issues(), vaxo_core::VaxoException); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    github.server.on("POST", "/graphql", c.answer);
    c.expect();
    // Checked after each case, so one failure cannot leave an entry that would spare the next case
    // its request.
    EXPECT_EQ(cache.size(), 0u);
  }

  github.server.clear_requests();
  // The window is read before anything is sent: an unreadable start throws and no request reaches
  // the fake. The recorded requests are cleared first so that the check below sees this call
  // alone.
  EXPECT_THROW(fetch({FragmentTypes::ISSUE}, std::nullopt, "last week"), std::invalid_argument);
  EXPECT_TRUE(github.graphql_calls().empty());
}

TEST(ContributionsRedisTest, EntriesLiveADayAndBelongToOneToken) {
  const auto url = vaxo_test::redis_url();
  VAXO_REQUIRE_SERVICE(url, "Redis");
  // A random prefix keeps the keys of this run apart from those of other runs on the same Redis.
  const std::string prefix = "gh19-gql-contributions-" + std::to_string(std::random_device{}()) + ":";
  vaxo_core::RedisCacheService redis(*url, prefix);
  FakeGithub github;
  FakeContributions user;
  user.add(kIssues, "acme/api", {issue(1)});
  github.server.on("POST", "/graphql", [&](const RecordedRequest& r) { return user.answer(r); });
  const auto fetch_as = [&](const std::string& token) {
    return gql::get_user_contributions(vaxo_server_plugins::auth::BearerTokenAuthentication(token), redis, "octo",
                                       "2025-02-02", "2025-02-09", {FragmentTypes::ISSUE});
  };

  const Json first = fetch_as("token-a");
  fetch_as("token-b");
  EXPECT_EQ(github.graphql_calls().size(), 2u);  // the second token gets no entry of the first
  // The third call, made after another token's fetch, still finds the first token's entry, so the
  // two entries exist side by side.
  EXPECT_EQ(fetch_as("token-a"), first);
  EXPECT_EQ(github.graphql_calls().size(), 2u);

  // Holds the SHA-512 of the token, not the token itself. The cache service adds its prefix on its
  // own, so the raw TTL command below has to put it in front by hand.
  const std::string key = vaxo_core::CacheService::build_key("github", "contributions", "octo", "2025-02-02T00:00:00Z",
                                                             "2025-02-09T00:00:00Z", "None", "issue",
                                                             vaxo_core::sha512_hex("token-a"));
  vaxo_core::RedisConnection connection(vaxo_core::RedisUrl::parse(*url));
  const long long ttl = connection.checked({"TTL", prefix + key}).integer();
  // Redis answers -1 for a key without expiry and -2 for a missing key, so the lower bound catches
  // both, besides leaving some seconds for the test itself.
  EXPECT_GT(ttl, 86000);
  EXPECT_LE(ttl, gql::CONTRIBUTIONS_CACHE_TTL);
  // An entry holds the list of one kind as JSON text, without the surrounding object keyed by
  // kind.
  EXPECT_EQ(vaxo_json::parse(*redis.get(key)), first["issue"]);
  vaxo_test::delete_redis_keys(*url, prefix);
}

}  // namespace

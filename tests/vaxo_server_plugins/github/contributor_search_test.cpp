// The contributor search: resolving the input (directly, through the default organisation's
// members and their display names, or by the best login alone), the answers when nobody matches
// or a step fails, and a whole search over faked repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/log_capture.h"
#include "vaxo_server_plugins/github/fake_github_users.h"
#include "vaxo_server_plugins/github/helper/contributor_search.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::LogCapture;
using vaxo_test::github::member;
namespace helper = vaxo_server_plugins::github::helper;

// Inherits the fake instead of holding it, so the tests can use its server, its `rest` client and
// the helpers user() and members() directly.
class GithubContributorSearchTest : public ::testing::Test, protected vaxo_test::github::FakeGithubUsers {
 protected:
  // Passed to search_contributors, which takes the credentials, while _lookup_user takes the
  // ready-made `rest` client.
  vaxo_server_plugins::auth::BearerTokenAuthentication auth{"gh-token"};

  // Counts reads of the organisation and of its member list together. Zero means the lookup never
  // left the direct path.
  std::size_t organisation_reads() const {
    return server.requests_to("/orgs/acme").size() + server.requests_to("/orgs/acme/members").size();
  }
};

TEST_F(GithubContributorSearchTest, LoginInOtherLetterCaseResolvesWithoutTheOrganisation) {
  user("octocat", "The Octocat", "OctoCat");
  LogCapture log;
  // The result is the login spelled as in the user's profile, not the spelling typed in.
  EXPECT_EQ(helper::_lookup_user(rest, "OctoCat"), "octocat");
  EXPECT_EQ(organisation_reads(), 0u);
  EXPECT_EQ(log.text(), "");
}

TEST_F(GithubContributorSearchTest, OrganisationLookupChoosesNameMatchThenBestLogin) {
  struct Case {
    std::string input;
    Json members;
    // Login and display name of the members whose profile can be read; no value stands for a
    // profile without a name.
    std::vector<std::pair<std::string, std::optional<std::string>>> profiles;
    std::optional<std::string> login;
    std::string log_line;  // a line the resolution writes
  };
  // Similarity is twice the matching characters divided by both lengths, ignoring letter case. In
  // the second case "abcdefghiz" scores 2*9/20 = 0.90 as a login, yet "abcdefgzzz" with only 0.70
  // wins, because its display name scores 1.00. In the fourth, "abcdefgxyz" shares seven
  // characters with the input: 14/20 = 0.70.
  const Case cases[] = {
      // An e-mail is no login; it resolves through the logins (2*12/30 = 0.8).
      {"monalisa@acme.com", Json::array({member("octocat"), member("monalisa-acme")}), {{"monalisa-acme", std::nullopt}},
       "monalisa-acme", "Using best username match: 'monalisa@acme.com' \u2192 'monalisa-acme' (similarity: 0.80)\n"},
      // A display-name match beats a login more like the input.
      {"ABCDEFGHIJ", Json::array({member("abcdefghiz"), member("abcdefgzzz")}),
       {{"abcdefghiz", "Someone Else"}, {"abcdefgzzz", "Abcdefghij"}}, "abcdefgzzz",
       "High confidence match: 'ABCDEFGHIJ' \u2192 'abcdefgzzz' (actual name: 'Abcdefghij', similarity: 1.00)\n"},
      // Exactly 0.7 resolves; 2*10/29 (0.69) does not.
      {"abcdefghij", Json::array({member("abcdefgxyz")}), {{"abcdefgxyz", ""}}, "abcdefgxyz",
       "Using best username match: 'abcdefghij' \u2192 'abcdefgxyz' (similarity: 0.70)\n"},
      {"abcdefghijklmn", Json::array({member("abcdefghijxxxxx")}), {{"abcdefghijxxxxx", "Other Person"}}, std::nullopt,
       "No suitable match found for: abcdefghijklmn\n"},
      // Nobody reaches 0.3.
      {"qqqq", Json::array({member("octocat")}), {}, std::nullopt,
       "No potential matches found for: qqqq\nNo suitable match found for: qqqq\n"},
  };
  for (const auto& c : cases) {
    members(c.members);
    for (const auto& [login, name] : c.profiles) user(login, name);
    // Needed because the check at the end of the loop counts the direct lookups of this case
    // alone.
    server.clear_requests();
    LogCapture log;
    EXPECT_EQ(helper::_lookup_user(rest, c.input), c.login) << c.input;
    EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
    // The input is first tried as a login, exactly once and as typed, whatever the organisation
    // gives later. The "@" has to be percent-encoded to fit into the path.
    EXPECT_EQ(server.requests_to("/users/" + (c.input == "monalisa@acme.com" ? "monalisa%40acme.com" : c.input)).size(),
              1u);
  }
}

TEST_F(GithubContributorSearchTest, LookupFailuresEndWithoutALogin) {
  server.on("GET", "/orgs/acme", FakeResponse::json({{"message", "Server Error"}}, 500));
  {
    LogCapture log("", "%l %v");
    // The error is logged and not thrown, and the lookup carries on to its usual ending without a
    // match, which is why both lines are expected.
    EXPECT_EQ(helper::_lookup_user(rest, "mona"), std::nullopt);
    EXPECT_NE(log.text().find("error Error looking up organization: GitHub answered 500 for orgs/acme: Server Error\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("warning No suitable match found for: mona\n"), std::string::npos);
  }
  // A direct lookup that fails outside GitHub's answers skips the organisation.
  server.on("GET", "/users/mona", FakeResponse::dropped());
  // Forgets the organisation read made in the first half, so that the zero expected at the end
  // speaks for the second lookup alone.
  server.clear_requests();
  LogCapture log("", "%l %v");
  EXPECT_EQ(helper::_lookup_user(rest, "mona"), std::nullopt);
  // Pinned only up to the colon, since the rest is the wording of the broken connection.
  EXPECT_NE(log.text().find("error Error looking up user mona: "), std::string::npos);
  EXPECT_EQ(organisation_reads(), 0u);
}

TEST_F(GithubContributorSearchTest, AnswersTextsWhenNobodyMatchesOrAStepFails) {
  members(Json::array({member("octocat")}));
  auto answer = helper::search_contributors(auth, std::nullopt, "Nobody Here", "2024-01-01", "2024-01-31");
  // Failures come back as text in the variant, not as exceptions, so the caller has to check which
  // alternative it holds.
  EXPECT_EQ(std::get<std::string>(answer),
            "Could not find GitHub user with name, username, or email: Nobody Here. Please check the input and try again.");

  // The user and the repository are made readable so that the date "last week" is the only thing
  // left that can fail.
  user("octocat", "The Octocat");
  server.on("GET", "/repos/acme/api", FakeResponse::json({{"name", "api"}, {"full_name", "acme/api"}}));
  LogCapture log("", "%l %v");
  answer = helper::search_contributors(auth, std::vector<std::string>{"api"}, "octocat", "last week", "2024-01-31");
  EXPECT_EQ(std::get<std::string>(answer), "Error analyzing contributions: Invalid isoformat string: 'last week'");
  EXPECT_NE(log.text().find("error Error in contributions search: Invalid isoformat string: 'last week'\n"),
            std::string::npos);
}

// An issue-search item: created and last updated at the given times, a pull request merged at
// `merged_at` when given.
Json search_item(int number, const std::string& created_at, const std::string& updated_at,
                 std::optional<std::string> merged_at = std::nullopt, bool pull_request = true) {
  Json item = {{"number", number}, {"created_at", created_at}, {"updated_at", updated_at}};
  // An issue has no pull_request member at all, and an unmerged pull request has one with a null
  // merged_at; the counting has to treat both as not merged.
  if (pull_request) item["pull_request"] = {{"url", "https://api.github.com/pulls/" + std::to_string(number)},
                                            {"merged_at", merged_at ? Json(*merged_at) : Json(nullptr)}};
  return item;
}

TEST_F(GithubContributorSearchTest, CountsTheResolvedLoginInTheNamedRepositories) {
  // "Mona Lisa" is no login; the member "monalisa" has that display name.
  members(Json::array({member("octocat"), member("monalisa")}));
  user("monalisa", "Mona Lisa");
  for (const std::string name : {"api", "web"}) {
    server.on("GET", "/repos/acme/" + name, FakeResponse::json({{"name", name}, {"full_name", "acme/" + name}}));
  }
  // Three commits in acme/api and none in acme/web give the total of 3 below.
  server.on("GET", "/repos/acme/api/commits", vaxo_test::github::paged_list(server.base_url(), vaxo_test::github::numbered(3, "sha-", "sha")));
  server.on("GET", "/repos/acme/web/commits", FakeResponse::json(Json::array()));
  // Answers by the repository and type named in the query and ignores any dates in it. Items
  // outside the period are therefore returned as well, and the search has to sort them out itself.
  server.on("GET", "/search/issues", [](const vaxo_test::RecordedRequest& request) {
    const std::string q = request.query.at("q");
    Json items = Json::array();
    // A query that matches no branch gets the empty list, as the issue search in acme/web does.
    if (q.find("repo:acme/api") != std::string::npos && q.find("is:issue") != std::string::npos) {
      items = {search_item(1, "2024-01-03T10:00:00Z", "2024-01-03T10:00:00Z", std::nullopt, false),
               search_item(2, "2024-01-04T10:00:00Z", "2024-01-04T10:00:00Z", std::nullopt, false)};
    } else if (q.find("repo:acme/api") != std::string::npos) {
      // Number 10 is created and merged in the period, 11 only merged in it, and 12 neither. With
      // 20 from acme/web left out, that makes 1 created and 2 merged.
      items = {search_item(10, "2024-01-10T09:00:00Z", "2024-01-20T09:00:00Z", "2024-01-12T09:00:00Z"),
               // created before the period, merged in it
               search_item(11, "2023-12-20T09:00:00Z", "2024-01-05T09:00:00Z", "2024-01-05T09:00:00Z"),
               search_item(12, "2023-11-20T09:00:00Z", "2023-12-01T09:00:00Z", "2023-12-01T09:00:00Z")};
    } else if (q.find("repo:acme/web") != std::string::npos && q.find("is:pr") != std::string::npos) {
      // On the last day, after the midnight that ends the counted period.
      items = {search_item(20, "2024-01-31T10:00:00Z", "2024-01-31T10:00:00Z")};
    }
    return FakeResponse::json({{"total_count", items.size()}, {"incomplete_results", false}, {"items", items}});
  });

  LogCapture log;
  // Three forms of a name: bare, with the organisation in front, and one that has no repository
  // behind it. The unknown one is dropped without failing the search.
  const auto answer = helper::search_contributors(auth, std::vector<std::string>{"api", "acme/web", "missing"},
                                                  "Mona Lisa", "2024-01-01", "2024-01-31");
  // The text after << is evaluated only when the check fails, when the variant does hold the error
  // message, so the std::get there cannot throw on success.
  ASSERT_TRUE(std::holds_alternative<helper::ContributionStats>(answer)) << std::get<std::string>(answer);
  auto stats = std::get<helper::ContributionStats>(answer);
  EXPECT_EQ(stats.username, "monalisa");
  EXPECT_EQ(stats.total_commits, 3);
  EXPECT_EQ(stats.total_prs_created, 1);
  EXPECT_EQ(stats.total_prs_merged, 2);
  EXPECT_EQ(stats.total_issues_created, 2);
  // Sorted first, so the test does not depend on the order in which the repositories were
  // finished.
  std::sort(stats.repositories.begin(), stats.repositories.end());
  EXPECT_EQ(stats.repositories, (std::vector<std::string>{"acme/api", "acme/web"}));
  EXPECT_EQ(stats.total_repositories, 2);
  EXPECT_EQ(stats.period_start, vaxo_core::parse_iso8601("2024-01-01T00:00:00"));
  // A plain end date means the midnight at which that day begins, so most of January 31 lies
  // outside. That is why the pull request created at 10:00 on that day is not counted.
  EXPECT_EQ(stats.period_end, vaxo_core::parse_iso8601("2024-01-31T00:00:00"));
  EXPECT_EQ(stats.user_display_name, "Mona Lisa");
  EXPECT_NE(log.text().find("Resolved input 'Mona Lisa' to GitHub username: monalisa\n"), std::string::npos);
  // The list logged has the organisation prefix removed and no longer contains "missing".
  EXPECT_NE(log.text().find("Analyzing contributions in specified repositories: ['api', 'web']\n"), std::string::npos);
  EXPECT_EQ(server.requests_to("/users/Mona%20Lisa").size(), 1u);
  // The token used for the requests must not appear in the log.
  EXPECT_EQ(log.text().find("gh-token"), std::string::npos);

  // No list: every repository of the default organisation (none here); no display name keeps
  // the input.
  user("monalisa", std::nullopt);
  server.on("GET", "/orgs/acme/repos", FakeResponse::json(Json::array()));
  LogCapture all;
  // std::get throws if the search answered with an error text, so an unexpected failure ends the
  // test here.
  const auto quiet = std::get<helper::ContributionStats>(
      helper::search_contributors(auth, std::nullopt, "monalisa", "2024-01-01", "2024-01-31"));
  EXPECT_NE(all.text().find("Analyzing contributions in all acme organization repositories\n"), std::string::npos);
  EXPECT_EQ(quiet.total_commits + quiet.total_prs_created + quiet.total_prs_merged + quiet.total_issues_created, 0);
  EXPECT_TRUE(quiet.repositories.empty());
  EXPECT_EQ(quiet.user_display_name, "monalisa");
}

TEST_F(GithubContributorSearchTest, RecordDefaultsAndJsonForm) {
  helper::ContributionStats stats;
  stats.username = "octocat";
  stats.period_start = vaxo_core::parse_iso8601("2024-01-01");
  stats.period_end = vaxo_core::parse_iso8601("2024-01-31");
  stats.total_commits = 4;
  const Json dumped = vaxo_model::dump(stats);
  std::vector<std::string> keys;
  for (const auto& [key, value] : dumped.items()) keys.push_back(key);
  // The order of the keys is pinned along with their names, so moving a field in the record
  // changes the JSON form and fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "total_commits", "total_prs_created", "total_prs_merged",
                                            "total_issues_created", "repositories", "period_start", "period_end",
                                            "total_repositories", "user_display_name"}));
  EXPECT_EQ(dumped["total_commits"], 4);
  EXPECT_EQ(dumped["repositories"], Json::array());
  // A display name that was never set is written as null, not left out.
  EXPECT_TRUE(dumped["user_display_name"].is_null());

  const Json schema = vaxo_model::json_schema<helper::ContributionStats>();
  EXPECT_EQ(schema["description"],
            "Model for contribution statistics.\n\nNote: Not used anymore (except in `search_contributions`). See "
            "UserContributionStats");
  // The body has a user name and an end but no period_start, and parsing refuses it. Building the
  // record in code, as above, makes no such check.
  EXPECT_THROW(vaxo_model::parse<helper::ContributionStats>(Json{{"username", "octocat"}, {"period_end", "2024-01-31"}},
                                                            "body"),
               vaxo_model::ValidationError);
}

}  // namespace

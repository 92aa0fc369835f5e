// Resolving a person to a GitHub login: the input asked of GitHub as one path segment, the
// organisation's members ranked by login similarity (threshold, top ten, ties, members without
// a login), and the first candidate whose display name matches closely.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vaxo_server_plugins/github/fake_github_users.h"
#include "vaxo_server_plugins/github/helper/user_resolution.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::LogCapture;
using vaxo_test::github::member;
namespace client = vaxo_server_plugins::github::client;
namespace helper = vaxo_server_plugins::github::helper;

// A 10-code-point text sharing exactly its first `k` code points with "abcdefghij" (no other
// code point in common), so its similarity to that input is k / 10.
std::string sharing(int k, char filler = 'z') {
  return std::string("abcdefghij").substr(0, static_cast<std::size_t>(k)) + std::string(10 - k, filler);
}

class GithubUserResolutionTest : public ::testing::Test, protected vaxo_test::github::FakeGithubUsers {};

TEST_F(GithubUserResolutionTest, DirectLookupSendsTheInputAsOneSegment) {
  user("octocat", "The Octocat", "OctoCat");
  {
    LogCapture log;
    EXPECT_EQ(helper::_try_direct_user_lookup(rest, "OctoCat"), "octocat");  // GitHub's spelling
    EXPECT_EQ(log.text(), "");
  }
  struct Case {
    std::string input;
    std::string path;  // what GitHub receives; "" for no request
  };
  const Case cases[] = {
      {"a/b", "/users/a%2Fb"},
      {"x?y", "/users/x%3Fy"},
      {"#tag", "/users/%23tag"},
      {"mona@example.com", "/users/mona%40example.com"},
      {"Mona Lisa", "/users/Mona%20Lisa"},
      {"..", ""},
      {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    LogCapture log;
    EXPECT_EQ(helper::_try_direct_user_lookup(rest, c.input), std::nullopt) << c.input;
    EXPECT_EQ(log.text(), "User '" + c.input + "' not found via direct lookup, trying organization lookup\n");
    const auto requests = server.requests();
    if (c.path.empty()) {
      EXPECT_TRUE(requests.empty()) << c.input;
    } else {
      ASSERT_EQ(requests.size(), 1u) << c.input;
      EXPECT_EQ(requests[0].path, c.path);
    }
  }
}

TEST_F(GithubUserResolutionTest, DirectLookupErrorsOtherThanNotFound) {
  server.on("GET", "/users/mona", FakeResponse::json({{"message", "Server Error"}}, 500));
  {
    LogCapture log("", "%l %v");
    EXPECT_EQ(helper::_try_direct_user_lookup(rest, "mona"), std::nullopt);
    EXPECT_EQ(log.text(), "error Unexpected error in direct user lookup: GitHub answered 500 for users/mona: Server Error\n");
    EXPECT_EQ(log.text().find("gh-token"), std::string::npos);
  }
  // A failure that is no GitHub answer reaches the caller.
  server.on("GET", "/users/mona", FakeResponse::dropped());
  EXPECT_THROW(helper::_try_direct_user_lookup(rest, "mona"), std::exception);
}

TEST_F(GithubUserResolutionTest, SimilarUsernamesKeepTheTenBestInListingOrderOfTies) {
  // Similarities to "ABCDEFGHIJ" in listing order; members without a usable login in between.
  Json list = Json::array({member(sharing(3, 'y')), member("AbCdEfGhIz"), member(sharing(5, 'y')), Json::object(),
                           member(sharing(2)), member(sharing(5)), member(sharing(7)), member(sharing(8)),
                           member(sharing(6)), member(sharing(4)), member(sharing(4, 'y')), member(sharing(3)),
                           member(sharing(6, 'y')), Json{{"login", nullptr}}, member("")});
  for (int n = 0; n < 100; ++n) list.push_back(member("zz-" + std::to_string(n)));  // a second page
  members(list);

  LogCapture log;
  const auto best = helper::_find_similar_usernames(rest, rest.get_organization("acme"), "ABCDEFGHIJ");
  const std::vector<helper::UsernameCandidate> expected = {
      {"AbCdEfGhIz", 0.9},      {sharing(8), 0.8},      {sharing(7), 0.7},      {sharing(6), 0.6},
      {sharing(6, 'y'), 0.6},   {sharing(5, 'y'), 0.5}, {sharing(5), 0.5},      {sharing(4), 0.4},
      {sharing(4, 'y'), 0.4},   {sharing(3, 'y'), 0.3}};  // sharing(3), also 0.3 but listed later, is out
  EXPECT_EQ(best, expected);
  EXPECT_EQ(log.text(), "Processed 115 total members\n");
  EXPECT_EQ(server.requests_to("/orgs/acme/members").size(), 2u);
  EXPECT_EQ(server.requests().size(), 3u);  // the organisation and two member pages: no profiles

  // An empty input resembles nobody; an empty organisation has nobody to resemble.
  EXPECT_TRUE(helper::_find_similar_usernames(rest, rest.get_organization("acme"), "").empty());
  members(Json::array());
  LogCapture empty;
  EXPECT_TRUE(helper::_find_similar_usernames(rest, rest.get_organization("acme"), "ABCDEFGHIJ").empty());
  EXPECT_EQ(empty.text(), "Processed 0 total members\n");
}

TEST_F(GithubUserResolutionTest, SimilarUsernamesFailWithTheListing) {
  server.on("GET", "/orgs/acme/members", FakeResponse::json({{"message", "Server Error"}}, 500));
  LogCapture log;
  EXPECT_THROW(helper::_find_similar_usernames(rest, rest.get_organization("acme"), "mona"), client::GithubRequestError);
  EXPECT_EQ(log.text(), "");
}

TEST_F(GithubUserResolutionTest, FirstCandidateWhoseNameMatchesWins) {
  server.on("GET", "/users/gone", FakeResponse::json({{"message", "Server Error"}}, 500));
  user("noname", std::nullopt);
  user("blank", "");
  user("close", "Abcdefghxy");   // 0.8: compared, not taken
  user("exact", "abcdefghiZ");   // 0.9: taken
  user("better", "Abcdefghij");  // 1.0, but listed after a match
  const std::vector<helper::UsernameCandidate> candidates = {
      {"gone", 0.9}, {"noname", 0.8}, {"blank", 0.7}, {"close", 0.6}, {"exact", 0.5}, {"better", 0.4}};

  LogCapture log;
  EXPECT_EQ(helper::_evaluate_name_matches(rest, candidates, "ABCDEFGHIJ"), "exact");
  EXPECT_EQ(log.text(),
            "Comparing 'ABCDEFGHIJ' with 'Abcdefghxy' (user: close): similarity = 0.80\n"
            "Comparing 'ABCDEFGHIJ' with 'abcdefghiZ' (user: exact): similarity = 0.90\n"
            "High confidence match: 'ABCDEFGHIJ' \u2192 'exact' (actual name: 'abcdefghiZ', similarity: 0.90)\n");
  EXPECT_TRUE(server.requests_to("/users/better").empty());

  server.clear_requests();
  EXPECT_EQ(helper::_evaluate_name_matches(rest, {candidates.begin(), candidates.begin() + 4}, "ABCDEFGHIJ"),
            std::nullopt);
  EXPECT_EQ(helper::_evaluate_name_matches(rest, {}, "ABCDEFGHIJ"), std::nullopt);
  EXPECT_EQ(profile_requests(), 4u);  // the empty list asked nothing
}

}  // namespace

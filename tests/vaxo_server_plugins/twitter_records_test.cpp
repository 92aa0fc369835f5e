// X plug-in: the error kind, the request records and their parameter maps, the user lookup
// checks, query completion and the X API client's parameter form.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/twitter/auth/auth.h"
#include "vaxo_server_plugins/twitter/exception/exception.h"
#include "vaxo_server_plugins/twitter/helpers/connect.h"
#include "vaxo_server_plugins/twitter/plugin.h"
#include "vaxo_server_plugins/twitter/requests/tweets.h"
#include "vaxo_server_plugins/twitter/requests/users.h"

namespace {

using vaxo_core::Json;
namespace tw = vaxo_server_plugins::twitter;
using tw::requests::GetThreadRequest;
using tw::requests::GetTweetsRequest;
using tw::requests::GetUsersRequest;
using tw::requests::TweetsRequest;

// Checks which JSON bodies the X plug-in's request records accept and what they turn into for the
// API. Most record tests send a JSON literal through parse, then look at the record, its parameter
// map or the completed query. Where a refusal matters, errors_of turns the validation failure into
// a list of messages, so an empty list means the body was accepted. The remaining tests cover the
// exception, the client holder, the query parameter form and the code challenge pair.
template <class T>
T parse(const Json& body) {
  return vaxo_model::parse<T>(body, "body");
}

// The messages of a validation failure.
template <class T>
std::vector<std::string> errors_of(const Json& body) {
  // Only ValidationError is caught. Another exception type leaves this helper and fails the
  // calling test, so it can't pass for a refused body.
  try {
    parse<T>(body);
  } catch (const vaxo_model::ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& d : e.errors()) out.push_back(d.msg);
    return out;
  }
  return {};
}

TEST(TwitterException, MessageAndStatus) {
  for (const std::string text : {"x", "", "Twitter API error for get users: 401 Unauthorized"}) {
    tw::exception::TwitterException e(text);
    // The prefix is put before the text even when the text is empty, which leaves the message
    // ending in a space.
    EXPECT_EQ(e.message(), "Invalid Twitter API response: " + text);
    // The status stays 400 whatever the text says, including the sample that mentions 401.
    EXPECT_EQ(e.status_code(), 400);
  }
}

TEST(TwitterClient, SameClientEveryCallAndNoCheckOfTheToken) {
  tw::auth::TwitterClient client("");
  // Comparing addresses shows that both calls hand out one object, not two equal ones.
  EXPECT_EQ(&client.get_client(), &client.get_client());
}

TEST(TweetRequests, BoundsOfTheFields) {
  const std::string q512(512, 'q');
  struct Case {
    Json body;
    bool ok;
  };
  // Each limit is tried on both sides: 10 and 100 pass while 9 and 101 fail, and a query of 512
  // characters passes while 513 fails. A null max_results is accepted, a missing query is not, and
  // a bare string is no substitute for a list of fields.
  const std::vector<Case> cases = {
      {{{"query", "a"}, {"max_results", 10}}, true},
      {{{"query", "a"}, {"max_results", 100}}, true},
      {{{"query", "a"}, {"max_results", 9}}, false},
      {{{"query", "a"}, {"max_results", 101}}, false},
      {{{"query", "a"}, {"max_results", nullptr}}, true},
      {{{"query", q512}}, true},
      {{{"query", q512 + "q"}}, false},
      {Json::object(), false},
      {{{"query", "a"}, {"tweet_fields", "text"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(errors_of<TweetsRequest>(c.body).empty(), c.ok) << c.body.dump();

  Json ids100 = Json::array();
  // Fills the list with "0" to "99", exactly 100 ids. The push of "100" further down makes it 101,
  // the first refused size. An empty list passes, so there is no lower bound.
  for (int i = 0; i < 100; ++i) ids100.push_back(std::to_string(i));
  EXPECT_NO_THROW(parse<GetTweetsRequest>({{"ids", ids100}}));
  EXPECT_NO_THROW(parse<GetTweetsRequest>({{"ids", Json::array()}}));
  ids100.push_back("100");
  EXPECT_THROW(parse<GetTweetsRequest>({{"ids", ids100}}), vaxo_model::ValidationError);
  EXPECT_THROW(parse<GetThreadRequest>(Json::object()), vaxo_model::ValidationError);
  EXPECT_EQ(parse<GetThreadRequest>({{"id", "42"}}).id, "42");
}

TEST(TweetRequests, ParameterMaps) {
  auto search = parse<TweetsRequest>({{"query", "cats"}, {"lang", "en"}, {"response_fields", {"data"}}});
  Json params = search.to_search_recent_params();
  // Fifteen is query, max_results and the 13 null keys looped over below. Unset fields stay in the
  // map as null instead of being left out, while lang and response_fields never enter it.
  EXPECT_EQ(params.size(), 15u) << params.dump();
  EXPECT_FALSE(params.contains("lang"));
  EXPECT_FALSE(params.contains("response_fields"));
  EXPECT_EQ(params["query"], "cats");
  EXPECT_EQ(params["max_results"], 10);
  // contains must come first: operator[] on a non-const Json adds a missing key as null, so the
  // null check alone would pass for an absent key.
  for (const char* key : {"end_time", "start_time", "sort_order", "tweet_fields", "expansions", "media_fields",
                          "since_id", "until_id", "next_token", "place_fields", "poll_fields", "user_fields",
                          "response_filters"})
    EXPECT_TRUE(params.contains(key) && params[key].is_null()) << key;
  // Leaving max_results out gives the default 10, as checked above, but an explicit null is kept
  // as null and doesn't fall back to the default.
  EXPECT_EQ(parse<TweetsRequest>({{"query", "a"}, {"max_results", nullptr}}).to_search_recent_params()["max_results"],
            nullptr);

  // The braces around the three pairs make one filter object, and the pair outside them makes the
  // list that holds it.
  auto lookup = parse<GetTweetsRequest>(
      {{"ids", {"1", "2"}},
       {"response_filters", {{{"field_name", "lang"}, {"type", "string"}, {"value", "en"}}}}});
  Json lp = lookup.to_lookup_tweets_params();
  EXPECT_EQ(lp.size(), 8u) << lp.dump();
  EXPECT_EQ(lp["ids"], Json::parse(R"(["1","2"])"));
  EXPECT_FALSE(lp["response_filters"].is_null());
}

TEST(TweetRequests, CompleteQuery) {
  auto q = [](const Json& body) { return tw::helpers::_build_complete_query(parse<TweetsRequest>(body)); };
  // The query is trimmed at both ends before the language is added after a single space. An empty
  // lang adds nothing, and a query of blanks passes validation yet comes out empty.
  EXPECT_EQ(q({{"query", "  from:me  \n"}, {"lang", "en"}}), "from:me lang:en");
  EXPECT_EQ(q({{"query", " x "}, {"lang", ""}}), "x");
  EXPECT_EQ(q({{"query", " x "}}), "x");
  EXPECT_EQ(q({{"query", "   "}}), "");
}

TEST(UserRequest, ExactlyOneIdentifier) {
  const std::string only_one = "Value error, Only one of the four id(s) / username(s) fields must be provided.";
  struct Case {
    Json body;
    bool ok;
  };
  // What counts is whether a field is given, not whether it holds anything: an empty string or
  // empty list counts as the one identifier, while null counts as absent. Giving none fails with
  // the same message as giving two or three.
  const std::vector<Case> cases = {
      {Json::object(), false},
      {{{"id", "1"}}, true},
      {{{"id", "1"}, {"username", "a"}}, false},
      {{{"ids", {"1"}}, {"usernames", {"a"}}}, false},
      {{{"id", "1"}, {"ids", {"1"}}, {"username", "a"}}, false},
      {{{"id", "1"}, {"ids", nullptr}}, true},
      {{{"id", ""}}, true},
      {{{"ids", Json::array()}}, true},
      // a bad name list in the same input adds no second error
      {{{"id", "1"}, {"username", "a"}, {"user_fields", {"bogus"}}}, false},
  };
  for (const auto& c : cases) {
    auto errors = errors_of<GetUsersRequest>(c.body);
    if (c.ok) {
      EXPECT_TRUE(errors.empty()) << c.body.dump();
    } else {
      // Comparing the whole list checks the wording and also that there is exactly one error.
      EXPECT_EQ(errors, std::vector<std::string>{only_one}) << c.body.dump();
    }
  }
  // An empty ids list stays set and empty. This differs from expansions, where the next test
  // expects an empty list to read as no value.
  EXPECT_TRUE(parse<GetUsersRequest>({{"ids", Json::array()}}).ids->empty());
}

TEST(UserRequest, NameListsAreDeduplicatedAndChecked) {
  auto r = parse<GetUsersRequest>({{"id", "1"}, {"user_fields", {"id", "id", "name"}}, {"expansions", Json::array()}});
  ASSERT_TRUE(r.user_fields.has_value());
  auto fields = *r.user_fields;
  // Sorted first so that the check doesn't depend on the order in which the names are left after
  // duplicates are removed.
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "name"}));
  EXPECT_FALSE(r.expansions.has_value());
  EXPECT_TRUE(errors_of<GetUsersRequest>({{"id", "1"}, {"tweet_fields", {"text", "withheld"}}}).empty());

  std::string all_user_fields;
  // Joins the names in the order of VALID_USER_FIELDS, since the error message is expected to list
  // them in that same order.
  for (auto name : tw::requests::VALID_USER_FIELDS)
    all_user_fields += (all_user_fields.empty() ? "" : ", ") + std::string(name);
  // Names are matched with their case, so "ID" is refused although "id" is valid.
  EXPECT_EQ(errors_of<GetUsersRequest>({{"id", "1"}, {"user_fields", {"ID"}}}),
            std::vector<std::string>{"Value error, user_fields must contain valid fields: " + all_user_fields});
  EXPECT_EQ(errors_of<GetUsersRequest>({{"id", "1"}, {"user_fields", {"text"}}}).size(), 1u);
  // One bad name is enough to refuse the list: pinned_tweet_id is valid here, author_id is not.
  EXPECT_EQ(errors_of<GetUsersRequest>({{"id", "1"}, {"expansions", {"pinned_tweet_id", "author_id"}}}),
            std::vector<std::string>{"Value error, expansions must contain valid expansions: affiliation.user_id, "
                                     "most_recent_tweet_id, pinned_tweet_id"});
  EXPECT_FALSE(errors_of<GetUsersRequest>({{"id", "1"}, {"user_fields", "id,name"}}).empty());
}

TEST(XApiClient, QueryParameterForm) {
  Json params = {{"query", "a b"},       {"max_results", 10},         {"tweet_fields", {"text", "author_id"}},
                 {"next_token", nullptr}, {"response_filters", nullptr}, {"user_fields", {"username"}}};
  // The second argument picks the keys to send. next_token is picked but dropped because it is
  // null. Lists are joined with commas, and tweet_fields becomes tweet.fields while max_results
  // keeps its underscore. The space in "a b" is left unescaped at this stage.
  auto q = tw::auth::to_query_params(params, {"query", "max_results", "next_token", "tweet_fields", "user_fields"});
  EXPECT_EQ(q, (vaxo_http::Params{{"query", "a b"},
                                  {"max_results", "10"},
                                  {"tweet.fields", "text,author_id"},
                                  {"user.fields", "username"}}));
}

TEST(TwitterPluginSteps, CodeChallengeAndVerifier) {
  // base64url(sha256(verifier)) without padding, as computed by Python's hashlib and base64.
  EXPECT_EQ(tw::TwitterApiPlugin::_create_code_challenge("dBjftJeZ4CVP-mB92K1uiOc2KE_IrdCBmC2d3GF0kC8"),
            "lTki5MiYjgr2HkPC5A2L5tqZmmWJNmMa2ERz6hwKw-8");
  const std::string a = tw::TwitterApiPlugin::_create_code_verifier();
  const std::string b = tw::TwitterApiPlugin::_create_code_verifier();
  EXPECT_NE(a, b);
  // 86 characters is the length of 64 bytes in base64 without padding: 512 bits at 6 per
  // character, rounded up.
  EXPECT_EQ(a.size(), 86u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  const std::string challenge = tw::TwitterApiPlugin::_create_code_challenge(a);
  // A SHA-256 digest has 256 bits, which takes 43 characters at 6 bits each; padding would add one
  // "=".
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find('='), std::string::npos);
}

}  // namespace

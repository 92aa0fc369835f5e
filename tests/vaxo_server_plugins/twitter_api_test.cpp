// X plug-in: the X API reads against a fake X API on loopback: what is sent, what comes back,
// how failures are reported, and conversation threads.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "vaxo_server_plugins/twitter/auth/auth.h"
#include "vaxo_server_plugins/twitter/exception/exception.h"
#include "vaxo_server_plugins/twitter/helpers/connect.h"
#include "vaxo_server_plugins/twitter/helpers/tweets.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::FakeServer;
using vaxo_test::RecordedRequest;
namespace tw = vaxo_server_plugins::twitter;

// Turns a JSON literal into the typed request that the helpers take. Going through the model layer
// means the tests see requests as the model fills them, defaults included, instead of structs
// filled in by hand.
template <class T>
T parse(const Json& body) {
  return vaxo_model::parse<T>(body, "body");
}

// Fixture for tests that need a fresh fake X and a client pointed at it. Both are built anew for
// each test, so recorded requests and routes never carry over.
class XApiTest : public ::testing::Test {
 protected:
  FakeServer x;
  // Must stay declared after x: members are initialised in declaration order and this one reads
  // x.base_url(). Destruction runs in reverse, so the server outlives the client.
  tw::auth::TwitterClient client{"user-token", x.base_url()};
};

// Covers both directions of one search: what the request turns into on the wire, and that the
// answer comes back whole, includes and meta with it.
TEST_F(XApiTest, RecentSearchSendsTheCompletedQueryAndAnswersXsDocument) {
  const Json answer = Json::parse(
      R"({"data":[{"id":"1","text":"hi"}],"includes":{"users":[{"id":"9"}]},"meta":{"result_count":1,"next_token":"n2"}})");
  x.on("GET", "/2/tweets/search/recent", FakeResponse::json(answer));
  auto request = parse<tw::requests::TweetsRequest>(
      {{"query", "  cats "}, {"lang", "en"}, {"tweet_fields", {"text", "author_id"}}, {"next_token", "n1"}});
  EXPECT_EQ(tw::helpers::search_recent_tweets(client, request), answer);

  auto calls = x.requests_to("/2/tweets/search/recent");
  // A hard assertion, because the lines below index calls[0] and would read past an empty vector
  // if nothing had been sent.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer user-token");
  // The padding of "  cats " is trimmed and the language is folded into the query as an operator,
  // giving "cats lang:en".
  EXPECT_EQ(calls[0].query.at("query"), "cats lang:en");
  // The request sets no max_results, so this pins the default of 10.
  EXPECT_EQ(calls[0].query.at("max_results"), "10");
  EXPECT_EQ(calls[0].query.at("tweet.fields"), "text,author_id");
  EXPECT_EQ(calls[0].query.at("next_token"), "n1");
  // lang has already moved into the query text, and start_time was not given. Unset options are
  // left out of the URL altogether, not sent empty.
  EXPECT_FALSE(calls[0].query.count("lang"));
  EXPECT_FALSE(calls[0].query.count("start_time"));
}

TEST_F(XApiTest, TweetAndUserLookupsChooseTheirEndpoints) {
  x.on("GET", "/2/tweets", FakeResponse::json({{"data", Json::array()}}));
  // The prefix route answers the user lookups with the path they asked for, so the answer itself
  // shows which endpoint the helper chose.
  x.on("GET", "/", [](const RecordedRequest& r) { return FakeResponse::json({{"path", r.path}}); },
       vaxo_test::Match::prefix);
  tw::helpers::get_multiple_tweet(client, parse<tw::requests::GetTweetsRequest>({{"ids", {"1", "2"}}}));
  EXPECT_EQ(x.requests_to("/2/tweets").at(0).query.at("ids"), "1,2");

  struct Case {
    Json body;
    std::string path;
  };
  // A single id or username becomes part of the path, while lists go into the query string of a
  // fixed path. Encoding the slash keeps a value within one path segment: "../me" stays an
  // argument of /2/users/ instead of naming another endpoint.
  const std::vector<Case> cases = {
      {{{"id", "12"}}, "/2/users/12"},
      {{{"username", "a/b c"}}, "/2/users/by/username/a%2Fb%20c"},  // percent-encoded into the path
      {{{"id", "../me"}}, "/2/users/..%2Fme"},
      {{{"ids", {"1", "2"}}}, "/2/users"},
      {{{"usernames", {"jack", "jill"}}, {"user_fields", {"username"}}}, "/2/users/by"},
  };
  for (const auto& c : cases) {
    Json answer = tw::helpers::get_users(client, parse<tw::requests::GetUsersRequest>(c.body));
    EXPECT_EQ(answer["path"], c.path) << c.body.dump();
  }
  // The single username case asked a longer path below this one, so the request read here has to
  // be the one that sent the list of names.
  auto by_names = x.requests_to("/2/users/by").at(0);
  EXPECT_EQ(by_names.query.at("usernames"), "jack,jill");
  EXPECT_EQ(by_names.query.at("user.fields"), "username");
}

// Three kinds of failure go through three different helpers: an error status with a detail, an
// error status with a list of errors, and a good status with a body that cannot be read. Each must
// name its own operation in the message.
TEST_F(XApiTest, FailuresBecomeTwitterExceptionWithTheOperationsPrefix) {
  x.on("GET", "/2/tweets/search/recent",
       FakeResponse::json({{"title", "Unauthorized"}, {"type", "about:blank"}, {"status", 401}, {"detail", "Unauthorized"}},
                          401));
  x.on("GET", "/2/tweets",
       FakeResponse::json({{"errors", {{{"message", "The `ids` query parameter can not be empty"}}}},
                           {"title", "Invalid Request"}},
                          400));
  // Status 200 on purpose: the helper must judge the body too, and not take a good status as proof
  // of a readable answer.
  x.on("GET", "/2/users", FakeResponse::text("<html>", 200, "text/html"));
  // The status is the one every outside failure takes: X's 400 passed on, its 401 as 403 (the
  // stored grant refused, not the caller's key), an unreadable answer 502.
  struct Case {
    // The helpers take different request types, so each call is wrapped in a function without
    // arguments and its result is dropped.
    std::function<void()> call;
    std::string message;
    int status;
  };
  // The second line of a message is drawn from the body: the detail field in the 401 document, the
  // message of the errors entry in the 400 one. The unreadable answer has no such text, so its
  // message names the path instead.
  const std::vector<Case> cases = {
      {[&] { tw::helpers::search_recent_tweets(client, parse<tw::requests::TweetsRequest>({{"query", "a"}})); },
       "Invalid Twitter API response: Twitter API error for search recent tweets: 401 Unauthorized\nUnauthorized", 403},
      {[&] { tw::helpers::get_multiple_tweet(client, parse<tw::requests::GetTweetsRequest>({{"ids", {"1"}}})); },
       "Invalid Twitter API response: Twitter API error for get multiple tweets: 400 Bad Request\nThe `ids` query "
       "parameter can not be empty",
       400},
      {[&] { tw::helpers::get_users(client, parse<tw::requests::GetUsersRequest>({{"ids", {"1"}}})); },
       "Invalid Twitter API response: Twitter API error for get users: Failed to parse response: the answer of "
       "/2/users is not a JSON object",
       502},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached when the call returns normally. Without it a helper that stopped throwing would
      // pass unnoticed.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const tw::exception::TwitterException& e) {
      // The full text is compared, line break included, so changing the wording of a message means
      // changing this table.
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.status_code(), c.status) << c.message;
      // the client's error rides along as the cause
      EXPECT_THROW(std::rethrow_if_nested(e), tw::auth::XApiError);
    }
  }
}

// Stands outside the fixture because it needs a server that has already gone.
TEST(XApiNoServer, ConnectionFailureIsAnXApiErrorToo) {
  std::string base;
  {
    // The inner scope ends the server's life before the client is used. Its address is copied out
    // first, leaving a base URL where the server no longer listens.
    FakeServer gone;
    base = gone.base_url();
  }
  tw::auth::TwitterClient client("t", base);
  // No HTTP status exists here, yet callers still get the same exception type as for an error
  // answer and need one catch for both.
  EXPECT_THROW(tw::helpers::get_users(client, parse<tw::requests::GetUsersRequest>({{"id", "1"}})),
               tw::exception::TwitterException);
}

// ---- conversation threads --------------------------------------------------------------------

Json tweet(const std::string& id, const std::string& created_at, const std::string& replied_to = "",
           const std::string& reference_type = "replied_to") {
  // The tweets made here share conversation 100 and author 7. Tests that need something else
  // overwrite or erase the field afterwards.
  Json t = {{"id", id}, {"conversation_id", "100"}, {"author_id", "7"}, {"created_at", created_at}, {"text", "t" + id}};
  // An empty replied_to leaves the whole field out, which is how a conversation's root looks.
  // Otherwise the field is a list holding one reference.
  if (!replied_to.empty()) t["referenced_tweets"] = Json::array({{{"type", reference_type}, {"id", replied_to}}});
  return t;
}

// Adds a small scripted conversation to the fake X. The tweet and search routes read the members
// below when a request arrives, so a test can change them after SetUp and before it calls
// thread().
class ThreadTest : public XApiTest {
 protected:
  // Also called by hand from the table test further down, so it has to work repeatedly on the same
  // fixture: it overwrites its tweets and registers its routes again.
  void SetUp() override {
    tweets["100"] = tweet("100", "2024-01-01T00:00:00.000Z");
    tweets["104"] = tweet("104", "2024-01-01T00:04:00.000Z", "103");
    x.on("GET", "/2/tweets", [this](const RecordedRequest& r) {
      // The whole parameter is taken as one id, which fits because the thread code looks up one
      // tweet per request.
      const std::string id = r.query.at("ids");
      // An unknown tweet is answered with an errors document without data, not with an error
      // status, so the client does not throw and the thread code has to notice it.
      if (!tweets.count(id))
        return FakeResponse::json(
            {{"errors", {{{"value", id}, {"detail", "Could not find tweet with ids: [" + id + "]."}}}}});
      return FakeResponse::json({{"data", Json::array({tweets[id]})}});
    });
    x.on("GET", "/2/users", FakeResponse::json({{"data", {{{"id", "7"}, {"username", "author"}}}}}));
    x.on("GET", "/2/tweets/search/recent", [this](const RecordedRequest&) { return FakeResponse::json(search); });
  }
  Json thread(const std::string& id) {
    return tw::helpers::build_tweet_thread(client, parse<tw::requests::GetThreadRequest>({{"id", id}}));
  }
  // Uses at(), so a result without "data" throws and fails the test instead of passing as an empty
  // thread.
  std::vector<std::string> ids_of(const Json& result) {
    std::vector<std::string> out;
    for (const auto& t : result.at("data")) out.push_back(t["id"]);
    return out;
  }

  std::map<std::string, Json> tweets;
  // Starts as an object without data, the answer of a search that found nothing.
  Json search = Json::object();
};

// Asks for the last tweet, so the root has to be found through conversation_id 100 and the chain
// then built forward from it. 102 and 102b carry the same created_at, which leaves the id to
// decide, and "102" sorts before "102b".
TEST_F(ThreadTest, ChainOfSelfRepliesOldestFirstFromAReply) {
  // Out of order on purpose; 102 and 102b both answer 101: the earlier one (by created_at,
  // then id) is linked and the other branch dropped; a quote never links.
  search["data"] = Json::array({
      tweet("103", "2024-01-01T00:03:00.000Z", "102"),
      tweet("102b", "2024-01-01T00:02:00.000Z", "101"),
      tweet("101", "2024-01-01T00:01:00.000Z", "100"),
      tweet("102", "2024-01-01T00:02:00.000Z", "101"),
      tweet("105", "2024-01-01T00:00:30.000Z", "100", "quoted"),
      tweet("104", "2024-01-01T00:04:00.000Z", "103"),
  });
  Json result = thread("104");
  // 105 is older than 101 and also points at 100, so it would take the place after the root if
  // quotes counted as replies.
  EXPECT_EQ(ids_of(result), (std::vector<std::string>{"100", "101", "102", "103", "104"}));
  EXPECT_EQ(result.size(), 1u);  // "data" alone

  auto lookups = x.requests_to("/2/tweets");
  ASSERT_EQ(lookups.size(), 2u);  // the asked tweet, then the root
  EXPECT_EQ(lookups[0].query.at("ids"), "104");
  EXPECT_EQ(lookups[1].query.at("ids"), "100");
  EXPECT_EQ(lookups[0].query.at("tweet.fields"), "conversation_id,created_at,text,author_id,referenced_tweets");
  EXPECT_EQ(x.requests_to("/2/users").at(0).query.at("ids"), "7");
  auto searches = x.requests_to("/2/tweets/search/recent");
  ASSERT_EQ(searches.size(), 1u);
  // Searching from and to the same author narrows the result to self-replies. The operators need a
  // name, so author id 7 is first resolved to "author" through the user lookup.
  EXPECT_EQ(searches[0].query.at("query"), "from:author to:author conversation_id:100");
  // A thread asks for 100 results where a plain search defaults to 10.
  EXPECT_EQ(searches[0].query.at("max_results"), "100");
}

// The asked tweet's id equals its conversation_id, so it already is the root and fetching it again
// would waste a request.
TEST_F(ThreadTest, AskingTheRootMakesOneLookup) {
  search["data"] = Json::array({tweet("101", "2024-01-01T00:01:00.000Z", "100")});
  EXPECT_EQ(ids_of(thread("100")), (std::vector<std::string>{"100", "101"}));
  EXPECT_EQ(x.requests_to("/2/tweets").size(), 1u);
}

// When a step finds nothing to go on with, the thread hands back that step's answer unchanged and
// sends no further requests.
TEST_F(ThreadTest, EarlyEndsAnswerXsDocumentOfThatStep) {
  Json missing = thread("999");
  EXPECT_FALSE(missing.contains("data"));
  EXPECT_TRUE(missing.contains("errors"));
  // The total count covers all routes, so it also proves that no author lookup or search followed.
  EXPECT_EQ(x.request_count(), 1u);

  // The author never answered themself: the search answer, not the root alone.
  search = {{"meta", {{"result_count", 0}}}};
  EXPECT_EQ(thread("100"), search);

  // The root of the conversation is gone.
  x.clear_requests();
  tweets["200"] = tweet("200", "2024-01-02T00:00:00.000Z", "100");
  // Conversation 150 is not among the tweets: the first lookup finds 200, the second asks for 150
  // and gets errors, and the thread ends there.
  tweets["200"]["conversation_id"] = "150";
  Json gone = thread("200");
  EXPECT_TRUE(gone.contains("errors"));
  EXPECT_EQ(x.requests_to("/2/tweets").size(), 2u);
  EXPECT_TRUE(x.requests_to("/2/users").empty());
}

// X answers that lack what the thread reads (the search's created_at, say) are X's failure, 502
// as every unreadable outside answer, never the server's 500.
TEST_F(ThreadTest, AnswersLackingWhatTheThreadReadsAreXsFailure) {
  // One departure from an otherwise good conversation, with the last part of the message it must
  // produce.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* message;
  };
  // The lambdas change the fixture's own members and routes, so nothing happens until the loop
  // below calls them.
  const std::vector<Case> cases = {
      {"search tweet without created_at",
       [&] {
         search["data"] = Json::array({tweet("101", "2024-01-01T00:01:00.000Z", "100")});
         search["data"][0].erase("created_at");
       },
       "a tweet of the recent search has no created_at"},
      {"search tweet without id",
       [&] {
         search["data"] = Json::array({tweet("101", "2024-01-01T00:01:00.000Z", "100")});
         search["data"][0].erase("id");
       },
       "a tweet of the recent search has no id"},
      {"search tweet that is no object", [&] { search["data"] = Json::array({"101"}); },
       "a tweet of the recent search is not an object"},
      {"search data that is no list", [&] { search["data"] = {{"id", "101"}}; },
       "the recent search's data is not a list"},
      {"reply without the id it answers",
       [&] {
         search["data"] = Json::array({tweet("101", "2024-01-01T00:01:00.000Z", "100")});
         search["data"][0]["referenced_tweets"][0].erase("id");
       },
       "a reply's reference has no id"},
      {"root without author", [&] { tweets["100"].erase("author_id"); }, "the root tweet has no author_id"},
      {"root author of another type", [&] { tweets["100"]["author_id"] = 7; },
       "the root tweet's author_id is not a text"},
      {"conversation id of another type", [&] { tweets["100"]["conversation_id"] = 100; },
       "the asked tweet's conversation_id is not a text"},
      {"author lookup without users",
       [&] { x.on("GET", "/2/users", FakeResponse::json({{"errors", {{{"detail", "Not found"}}}}})); },
       "the author lookup has no data"},
      {"author without username",
       [&] { x.on("GET", "/2/users", FakeResponse::json({{"data", {{{"id", "7"}}}}})); },
       "the root tweet's author has no username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a good conversation again. Some cases replace the /2/users route or
    // damage tweet 100, which SetUp restores; search is not touched by SetUp and needs its own
    // reset. The change has to come last or it would be undone.
    x.clear_routes();
    SetUp();
    search = Json::object();
    c.change();
    try {
      // 100 is its own root, so a single lookup supplies both "the asked tweet" and "the root
      // tweet" of the messages.
      thread("100");
      ADD_FAILURE() << "no error";
    } catch (const tw::exception::TwitterException& e) {
      EXPECT_EQ(e.message(), std::string("Invalid Twitter API response: X answered unreadable data: ") + c.message);
      EXPECT_EQ(e.status_code(), 502);
    }
  }
}

}  // namespace

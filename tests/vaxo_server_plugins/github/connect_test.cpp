// GitHub transport against GitHub faked on loopback: what a REST request carries, how its
// answers and failures come back, the "Link" paging map, and the GraphQL client's exchange,
// retries, error kinds and document checks.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vaxo_server_plugins/github/fake_github.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/github/gql/document.h"
#include "vaxo_server_plugins/github/gql/exception.h"
#include "vaxo_server_plugins/github/helper/connect.h"

namespace {

using namespace std::chrono_literals;
using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::RecordedRequest;
using vaxo_test::github::FakeGithub;
namespace connect = vaxo_server_plugins::github::helper;
namespace gql = vaxo_server_plugins::github::gql;

// A credential whose headers are given by the test.
class HeaderCredential : public vaxo_server_plugins::auth::AuthenticationScheme {
 public:
  // The map is taken by value and moved into the member, so the credential owns its headers and
  // the test may pass a temporary.
  explicit HeaderCredential(std::map<std::string, std::string> headers) : headers_(std::move(headers)) {}
  // The token is left empty on purpose: the Authorization header that the server records for this
  // credential can then come from to_headers() alone.
  std::string get_token() const override { return ""; }
  std::map<std::string, std::string> to_headers() const override { return headers_; }
  std::string to_json() const override { return "{}"; }

 private:
  std::map<std::string, std::string> headers_;
};

// The message of the exception nested in `e`, or "" when there is none.
template <class Nested>
bool has_nested(const std::exception& e) {
  // The nested exception is rethrown so that the catch clauses can sort it by type. If `e` carries
  // nothing nested, rethrow_if_nested returns normally and control falls through to the final
  // false; a nested exception of another type is swallowed by the catch-all and gives false too.
  try {
    std::rethrow_if_nested(e);
  } catch (const Nested&) {
    return true;
  } catch (...) {
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so routes and recorded requests start
// fresh and the request counts below hold for one test alone.
class GithubRestTest : public ::testing::Test {
 protected:
  FakeGithub github;
  // A shorthand bound to a part of `github`. Members are initialised in declaration order, so this
  // must stay below `github`.
  vaxo_test::FakeServer& server = github.server;
};

TEST_F(GithubRestTest, RequestCarriesHeadersPathAndQueryAsGithubExpects) {
  // The route matches by prefix and echoes the path it received, so the loop can read the
  // normalised path from the answer itself.
  server.on("*", "/", [](const RecordedRequest& r) { return FakeResponse::json({{"path", r.path}}); },
            vaxo_test::Match::prefix);

  // Leading slashes do not matter: none, one or two of them give the same request path. Without
  // this, "//repos/o/r" could be read as a host name followed by a path.
  for (const char* path : {"/repos/o/r", "repos/o/r", "//repos/o/r"}) {
    auto answer = connect::send_request_to_github(github.auth, path, Json::object(), Json::object());
    EXPECT_EQ(answer.data["path"], "/repos/o/r") << path;
    EXPECT_EQ(answer.status_code, 200);
    EXPECT_EQ(answer.pages, Json::object());
  }
  // `auto` makes a copy of the record, so it stays valid when the loop further down clears the
  // server's list.
  auto first = server.requests().at(0);
  EXPECT_EQ(first.target, "/repos/o/r");  // no "?" without parameters
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(first.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(first.header("Authorization"), "Bearer gh-token");
  EXPECT_TRUE(first.body.empty());

  struct Case {
    Json params;
    std::string query_string;
  };
  // Expected strings are compared whole, so they also fix the parameter order to that of the Json
  // object: "q" comes before "per_page". A list repeats its key, a boolean becomes a word, null
  // becomes an empty value, and a blank becomes "+". In the first case "/" turns into %2F while
  // ":" stays as it is.
  const std::vector<Case> cases = {
      {{{"q", "repo:o/r is:pr"}, {"per_page", 5}}, "q=repo:o%2Fr+is:pr&per_page=5"},
      // "+" is sent escaped so that GitHub reads it as "+", not as a blank.
      {{{"q", "c++ created:>2024-01-01T00:00:00+02:00"}},
       "q=c%2B%2B+created:%3E2024-01-01T00:00:00%2B02:00"},
      {{{"labels", {"bug", "help wanted"}}, {"draft", false}, {"since", nullptr}},
       "labels=bug&labels=help+wanted&draft=false&since="},
      {{{"name", "é&="}}, "name=%C3%A9%26%3D"},
  };
  for (const auto& c : cases) {
    // Clearing first makes at(0) the request of the current case and not that of an earlier one.
    server.clear_requests();
    connect::send_request_to_github(github.auth, "search/issues", c.params, Json::object());
    auto got = server.requests().at(0);
    EXPECT_EQ(got.query_string, c.query_string);
    // The round trip: what the server decodes must equal what the caller passed. A raw "+" would
    // fail here, since "c++" would decode to "c" and two blanks.
    if (c.params.contains("q")) {
      EXPECT_EQ(got.query.at("q"), c.params["q"]);
    }
  }
  // Parameters must form an object; an array has no names to send.
  EXPECT_THROW(connect::send_request_to_github(github.auth, "x", Json::array({1}), Json::object()),
               std::invalid_argument);
  // Lists of plain values are accepted as parameter values, but a nested object has no query form
  // and is refused.
  EXPECT_THROW(connect::send_request_to_github(github.auth, "x", {{"a", {{"b", 1}}}}, Json::object()),
               std::invalid_argument);
}

TEST_F(GithubRestTest, BodyMethodAcceptAndCredentialHeaders) {
  // The route answers 201 to whatever method comes in, so this test also shows that a success
  // status other than 200 does not raise.
  server.on("*", "/repos/o/r/issues", FakeResponse::json({{"number", 7}}, 201));

  // Designated initialisers set just the named options; the others keep their defaults, which is
  // why the PATCH call below can change the API version alone.
  connect::send_request_to_github(github.auth, "repos/o/r/issues", Json::object(), {{"title", "t"}, {"labels", {"a"}}},
                                  {.method = "POST", .accept = "application/vnd.github.full+json"});
  connect::send_request_to_github(github.auth, "repos/o/r/issues", Json::object(), Json::object(),
                                  {.method = "PATCH", .api_version = "2099-01-01"});
  // The credential brings an Accept header of its own, which collides with the one the transport
  // sets by default.
  HeaderCredential own_accept({{"Authorization", "token x"}, {"Accept", "text/plain"}});
  connect::send_request_to_github(own_accept, "repos/o/r/issues", Json::object(), Json::object());

  auto calls = server.requests_to("/repos/o/r/issues");
  // ASSERT and not EXPECT: the indexing below would run past the end of the vector if a request
  // were missing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].json(), Json({{"title", "t"}, {"labels", {"a"}}}));
  EXPECT_EQ(calls[0].header("Accept"), "application/vnd.github.full+json");
  EXPECT_EQ(calls[1].method, "PATCH");
  EXPECT_TRUE(calls[1].body.empty());  // an empty body sends no content
  EXPECT_EQ(calls[1].header("X-GitHub-Api-Version"), "2099-01-01");
  EXPECT_EQ(calls[2].header("Accept"), "text/plain");  // the credential's headers win
  EXPECT_EQ(calls[2].header("Authorization"), "token x");
}

TEST_F(GithubRestTest, AnswersBodiesAndLinkPaging) {
  // The URLs hold both per_page=2 and page=N, so a search for the bare text "page=" would pick the
  // wrong number. The path also differs from the requested one, as the map needs just the query
  // and the rel name.
  const std::string link =
      "<https://api.github.com/repositories/1/issues?per_page=2&page=2>; rel=\"prev\", "
      "<https://api.github.com/repositories/1/issues?per_page=2&page=4>; rel=\"next\", "
      "<https://api.github.com/repositories/1/issues?per_page=2&page=5>; rel=\"last\"";
  // The header name is set in lower case here; HTTP header names are compared without regard to
  // case, so the paging map must still be filled.
  server.on("GET", "/paged", FakeResponse::json(Json::array({1, 2})).with_header("link", link));
  server.on("GET", "/stats", FakeResponse::text("", 202));
  server.on("GET", "/stats-ready", FakeResponse::json({{"total", 3}}, 202));
  server.on("PUT", "/starred", FakeResponse::status_only(204));
  server.on("GET", "/text", FakeResponse::text("<html>hi</html>"));
  server.on("GET", "/empty", FakeResponse::text(""));

  auto paged = connect::send_request_to_github(github.auth, "paged", Json::object(), Json::object());
  EXPECT_EQ(paged.data, Json::array({1, 2}));
  // Comparing the dumped text also fixes the key order, which follows the header, and the value
  // type: page numbers come out as 2, not "2".
  EXPECT_EQ(paged.pages.dump(), R"({"prev":2,"next":4,"last":5})");

  // GitHub answers 202 while statistics are computed and 204 for done writes, often with no body.
  auto pending = connect::send_request_to_github(github.auth, "stats", Json::object(), Json::object());
  EXPECT_EQ(pending.status_code, 202);
  EXPECT_TRUE(pending.data.is_null());
  // A 202 with content is decoded like other answers; null stands in just when the body is empty.
  EXPECT_EQ(connect::send_request_to_github(github.auth, "stats-ready", Json::object(), Json::object()).data["total"], 3);
  auto done = connect::send_request_to_github(github.auth, "starred", Json::object(), Json::object(), {.method = "PUT"});
  EXPECT_EQ(done.status_code, 204);
  EXPECT_TRUE(done.data.is_null());

  // HTML with status 200 is a decode error, not a string result.
  EXPECT_THROW(connect::send_request_to_github(github.auth, "text", Json::object(), Json::object()),
               vaxo_http::JsonDecodeError);
  // The same empty body that gives null with 202 is an error with 200, so callers can tell "not
  // ready yet" from a broken answer.
  EXPECT_THROW(connect::send_request_to_github(github.auth, "empty", Json::object(), Json::object()),
               vaxo_http::JsonDecodeError);
}

TEST_F(GithubRestTest, ErrorStatusesAndRedirectsRaiseTheStatusErrorWithTheAnswer) {
  server.on("GET", "/repos/o/gone", FakeResponse::json({{"message", "Not Found"}}, 404));
  server.on("GET", "/repos/o/moved", FakeResponse::redirect("https://api.github.com/repositories/9", 301));
  try {
    connect::send_request_to_github(github.auth, "repos/o/gone", Json::object(), Json::object());
    // FAIL() ends the test at once, so a call that returns normally cannot slip past the checks in
    // the catch block.
    FAIL() << "no error";
  } catch (const vaxo_http::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_NE(e.body().find("Not Found"), std::string::npos);
  }
  try {
    connect::send_request_to_github(github.auth, "repos/o/moved", Json::object(), Json::object());
    FAIL() << "no error";
  } catch (const vaxo_http::HttpStatusError& e) {
    // A 3xx status is raised in the same way as a 4xx, and the headers travel with the exception
    // so that the caller can read the new address from Location.
    EXPECT_EQ(e.status(), 301);
    EXPECT_EQ(e.headers().value("Location"), "https://api.github.com/repositories/9");
  }
  // Two calls and two requests also mean that neither the 404 nor the 301 was retried.
  EXPECT_EQ(server.request_count(), 2u);  // the redirect was not followed
}

// GitHub's failures, not the caller's: a time-out answers 504 and a failed connection 502, the
// message naming the URL without its query.
TEST_F(GithubRestTest, ExchangeFailuresAreOutsideFailuresNamingTheUrlWithoutQuery) {
  // The delay has to be longer than the transport's own time-out. If that limit is raised above
  // 6.5 seconds, this call gets its 200 answer and the test stops at FAIL().
  server.on("GET", "/slow", FakeResponse::json(Json::object()).with_delay(6500ms));
  try {
    // The "token" parameter is there to show that a query value stays out of the error text, which
    // is compared in full below.
    connect::send_request_to_github(github.auth, "slow", {{"token", "t"}}, Json::object());
    FAIL() << "no error";
  } catch (const vaxo_http::OutsideServiceError& e) {
    EXPECT_EQ(e.status_code(), 504);
    EXPECT_EQ(std::string(e.what()), "Request to " + server.url("/slow") + " timed out");
    // The low-level cause stays attached as a nested exception, so a handler can still tell a
    // time-out from other failures.
    EXPECT_TRUE(has_nested<vaxo_http::TimeoutError>(e));
  }

  // The server lives only inside the lambda. Its address is returned after it has been destroyed,
  // which leaves a URL on loopback with no listener behind it.
  const std::string closed = [] {
    vaxo_test::FakeServer gone;
    return gone.base_url();
  }();
  try {
    connect::send_request_to_github(github.auth, "repos", Json::object(), Json::object(), {.base_url = closed});
    FAIL() << "no error";
  } catch (const vaxo_http::OutsideServiceError& e) {
    EXPECT_EQ(e.status_code(), 502);
    // rfind with start position 0 tests for a prefix. The text after "failed: " is the cause and
    // is left open, as it may differ between systems.
    EXPECT_EQ(std::string(e.what()).rfind("Request to " + closed + "/repos failed: ", 0), 0u) << e.what();
    EXPECT_TRUE(has_nested<vaxo_http::ConnectionError>(e));
  }

  // A stored token holding a line break cannot add a header: nothing is sent.
  vaxo_server_plugins::auth::BearerTokenAuthentication injected("t\r\nX-Admin: 1");
  try {
    connect::send_request_to_github(injected, "repos", Json::object(), Json::object());
    FAIL() << "no error";
  } catch (const vaxo_core::ValueError& e) {
    // This is a ValueError and not an OutsideServiceError, because the request could not even be
    // built: the fault lies in the credential, not with GitHub.
    EXPECT_EQ(std::string(e.what()).rfind("Unexpected error during request to " + server.url("/repos") + ": ", 0), 0u)
        << e.what();
    // The message must not repeat the header value, since that value holds the token.
    EXPECT_EQ(std::string(e.what()).find("X-Admin"), std::string::npos);
  }
  EXPECT_EQ(server.requests_to("/repos").size(), 0u);
}

// A job out of time must fail as such: the transport does not turn the limit into a request error.
TEST_F(GithubRestTest, SoftTimeLimitPassesThroughUnwrapped) {
  server.on("GET", "/slow", FakeResponse::json(Json::object()).with_delay(2000ms));
  // The limit is 0.2 seconds and lasts until the end of the scope, so it covers both calls below,
  // not each one separately.
  const vaxo_core::ScopedSoftTimeLimit limit(0.2);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(connect::send_request_to_github(github.auth, "slow", Json::object(), Json::object()),
               vaxo_core::SoftTimeLimitExceeded);
  // The three times must keep their order: limit 0.2 s, bound 1.5 s, answer 2 s. Ending under the
  // bound proves that the wait was cut short and that the exception was not merely raised after
  // the answer had come.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // The limit is already used up, so this call has to notice that before it opens an exchange.
  EXPECT_THROW(connect::send_request_to_github(github.auth, "slow", Json::object(), Json::object()),
               vaxo_core::SoftTimeLimitExceeded);
  EXPECT_EQ(server.requests_to("/slow").size(), 1u);  // the second call sent nothing
}

TEST_F(GithubRestTest, PathsThatLeaveTheApiAreRefusedBeforeSending) {
  // Refused are a query or fragment inside the path, absolute URLs, a scheme-like start, and dot
  // segments at the start, middle or end. URL normalisation would turn "repos/../admin" into
  // "admin", which is a different resource from the one the caller spelled out.
  for (const char* path : {"repos/o/r?per_page=1", "repos/o/r#x", "https://evil.test/x", "http:x", "repos/../admin",
                           "./repos", "repos/o/..", "/.."}) {
    EXPECT_THROW(connect::send_request_to_github(github.auth, path, Json::object(), Json::object()),
                 std::invalid_argument)
        << path;
  }
  EXPECT_EQ(server.request_count(), 0u);

  // A slash inside one segment is escaped, so "a/b c" stays a single segment and cannot add a
  // level to the path. A blank becomes %20 here, unlike the "+" used in query strings.
  EXPECT_EQ(connect::github_path({"repos", "o", "a/b c", "issues", "7"}), "repos/o/a%2Fb%20c/issues/7");
  // Three dots are an ordinary name; just one or two dots have a special meaning in a path.
  EXPECT_EQ(connect::github_path({"repos", "...", "x:y"}), "repos/.../x%3Ay");
  // Escaping cannot help for these: an empty segment has nothing to escape, and dots are
  // unreserved characters, so the segment is refused instead.
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_THROW(connect::github_path_segment(bad), std::invalid_argument) << bad;
  }
}

TEST(GithubLinkHeaderTest, PagingMapFromLinkHeaders) {
  struct Case {
    std::optional<std::string> header;
    std::string pages;
  };
  // The rel name becomes the key. A "page" number wins over a cursor, so page=3&after=abc gives 3;
  // without "page" the value of "after" or "before" is kept as text. Cursors are decoded as query
  // values: a%2Bb gives "a+b", while a+b gives "a b". An entry with per_page alone adds nothing,
  // and when a rel name occurs twice the later one wins.
  const std::vector<Case> cases = {
      {std::nullopt, "{}"},
      {"", "{}"},
      {"<https://h/x?after=abc>; rel=\"next\"", R"({"next":"abc"})"},
      {"<https://h/x?before=abc>; rel=\"prev\"", R"({"prev":"abc"})"},
      {"<https://h/x?page=3&after=abc>; rel=\"next\"", R"({"next":3})"},
      {"<https://h/x?per_page=5>; rel=\"next\"", "{}"},
      {"<https://h/x?after=a%2Bb>; rel=\"next\", <https://h/x?before=a+b>; rel=\"prev\"",
       R"({"next":"a+b","prev":"a b"})"},
      {"<https://h/x?page=&after=z>; rel=\"next\"", R"({"next":"z"})"},  // empty values are dropped
      // An unreadable entry ends the reading; the entries before it stay.
      {"<https://h/x?page=1>; rel=\"first\", <https://h/x?page=2>; rel=\"next\"; x=1, <https://h/x?page=3>; rel=\"last\"",
       R"({"first":1})"},
      {"<https://h/x?page=1>; rel=\"first\", <https://h/x?page=x>; rel=\"next\", <https://h/x?page=3>; rel=\"last\"",
       R"({"first":1})"},
      {"<https://h/x?page=1>; rel", "{}"},
      {"<https://h/x?page=1>; rel=\"next\", <https://h/x?page=2>; rel=\"next\"", R"({"next":2})"},
  };
  for (const auto& c : cases) {
    // The comparison is on dumped text, which keeps the number 3 apart from the string "3".
    EXPECT_EQ(connect::_parse_link_header_meta(c.header).dump(), c.pages) << c.header.value_or("<none>");
  }
}

// Uses the REST fixture unchanged; the separate name groups the GraphQL tests in the output.
class GithubGraphqlTest : public GithubRestTest {};

// The variable is both declared and used, so the document passes the checks that run before
// sending.
constexpr const char* kViewer = "query Viewer($login: String!) { user(login: $login) { login } }";

TEST_F(GithubGraphqlTest, OneQueryIsOnePostWithItsHeadersAndVariables) {
  server.on("POST", "/graphql", FakeResponse::json({{"data", {{"user", {{"login", "octo"}}}}}}));

  // The caller gets the content of "data", without the envelope around it.
  EXPECT_EQ(connect::query_github_gql(github.auth, kViewer, {{"login", "octo"}}), Json({{"user", {{"login", "octo"}}}}));
  connect::query_github_gql(github.auth, "{ viewer { login } }");
  connect::query_github_gql(github.auth, "{ viewer { login } }", Json::object(),
                            connect::HeaderMap{{"X-Github-Next-Global-ID", "1"}, {"Authorization", "Bearer other"}});

  auto calls = github.graphql_calls();
  ASSERT_EQ(calls.size(), 3u);  // no schema request: one POST per query
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer gh-token");
  // The whole body is compared, so an additional key such as an operation name would fail here.
  // The query text is sent as written, not reprinted.
  EXPECT_EQ(calls[0].json(), Json({{"query", kViewer}, {"variables", {{"login", "octo"}}}}));
  // Left-out variables are sent as an empty object, not as null and not as a missing key.
  EXPECT_EQ(calls[1].json()["variables"], Json::object());
  EXPECT_EQ(calls[2].json()["variables"], Json::object());
  EXPECT_EQ(calls[2].header("X-Github-Next-Global-ID"), "1");
  EXPECT_EQ(calls[2].header("Authorization"), "Bearer other");  // extra headers win
}

TEST_F(GithubGraphqlTest, ResultErrorsBecomeGraphQLErrorWithTheirDetails) {
  // The first error has no "extensions" and the second has; the first also carries fields that
  // should not reach the caller.
  const Json errors = {
      {{"message", "Could not resolve to a Repository"}, {"type", "NOT_FOUND"}, {"path", {"repository"}},
       {"locations", {{{"line", 1}, {"column", 2}}}}},
      {{"message", "rate limited"}, {"extensions", {{"code", "RATE_LIMITED"}}}},
  };
  // The answer holds "data" next to the errors. The call must still throw, so a partial result is
  // not handed back as a complete one.
  server.on("POST", "/graphql", vaxo_test::github::graphql_errors(errors, {{"repository", nullptr}}));
  try {
    connect::query_github_gql(github.auth, kViewer, {{"login", "x"}});
    FAIL() << "no error";
  } catch (const gql::GraphQLError& e) {
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_EQ(std::string(e.what()), "Errors occurred while executing the query.");
    // Each detail keeps just the message and the extensions: type, path and locations are dropped,
    // and missing extensions are written as null so that both details have the same keys.
    EXPECT_EQ(e.extra_info(), Json({{"details",
                                     {{{"message", "Could not resolve to a Repository"}, {"extensions", nullptr}},
                                      {{"message", "rate limited"}, {"extensions", {{"code", "RATE_LIMITED"}}}}}}}));
  }
  // An error status with a GraphQL result is still read as a result.
  server.on("POST", "/graphql", FakeResponse::json({{"errors", {{{"message", "bad"}}}}}, 400));
  EXPECT_THROW(connect::query_github_gql(github.auth, kViewer, {{"login", "x"}}), gql::GraphQLError);
  // Two calls made two requests: an answer with GraphQL errors is not retried, whatever its HTTP
  // status.
  EXPECT_EQ(github.graphql_calls().size(), 2u);
}

TEST_F(GithubGraphqlTest, RetriesCoverOnlyGatewayStatusesAndFailedExchanges) {
  // The answers in the list are served in turn: the first request gets the 502, the retry gets the
  // result.
  server.on("POST", "/graphql", {FakeResponse::text("bad gateway", 502), FakeResponse::json({{"data", {{"ok", true}}}})});
  EXPECT_EQ(connect::query_github_gql(github.auth, "{ ok }"), Json({{"ok", true}}));
  EXPECT_EQ(github.graphql_calls().size(), 2u);

  server.clear_requests();
  // A single answer serves every request to the route, so all the tries see 503 and the client has
  // to give up.
  server.on("POST", "/graphql", FakeResponse::text("unavailable", 503));
  try {
    connect::query_github_gql(github.auth, "{ ok }");
    FAIL() << "no error";
  } catch (const connect::TransportServerError& e) {
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_EQ(github.graphql_calls().size(), 4u);  // the first try and 3 retries

  struct Case {
    FakeResponse answer;
    bool server_error;  // else the query error
  };
  // The upper two have an error status and no GraphQL result, which is a server error. The lower
  // two have status 200 but hold neither "data" nor "errors", which is a query error.
  const std::vector<Case> cases = {
      {FakeResponse::text("oops", 500), true},
      {FakeResponse::json({{"message", "Bad credentials"}}, 401), true},
      {FakeResponse::text("<html></html>"), false},
      {FakeResponse::json({{"message", "hello"}}), false},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.on("POST", "/graphql", c.answer);
    if (c.server_error) {
      EXPECT_THROW(connect::query_github_gql(github.auth, "{ ok }"), connect::TransportServerError) << c.answer.body;
    } else {
      EXPECT_THROW(connect::query_github_gql(github.auth, "{ ok }"), connect::TransportQueryError) << c.answer.body;
    }
    EXPECT_EQ(github.graphql_calls().size(), 1u) << c.answer.body;  // not retried
  }
}

TEST_F(GithubGraphqlTest, ExchangesEndAfterTheTimeoutAndAreRetried) {
  // A copy of the current settings is changed and set again as a whole, so the values not touched
  // here, such as the URL of the fake server, stay in force.
  auto settings = *vaxo_server_plugins::github::github_settings();
  settings.graphql_timeout = 1s;
  vaxo_server_plugins::github::set_github_settings(settings);
  // The first answer takes 2.5 s against a limit of 1 s, so it is abandoned. Its null data would
  // fail the comparison below if it were ever used.
  server.on("POST", "/graphql",
            {FakeResponse::json({{"data", nullptr}}).with_delay(2500ms), FakeResponse::json({{"data", {{"ok", 1}}}})});
  EXPECT_EQ(connect::query_github_gql(github.auth, "{ ok }"), Json({{"ok", 1}}));
  // Both the abandoned exchange and its retry must have reached the server.
  EXPECT_TRUE(server.wait_for_requests(2));

  const std::string closed = [] {
    vaxo_test::FakeServer gone;
    return gone.url("/graphql");
  }();
  settings.graphql_url = closed;
  vaxo_server_plugins::github::set_github_settings(settings);
  // In contrast to the REST call, which wraps this failure as a 502, the GraphQL client lets the
  // ConnectionError itself through.
  EXPECT_THROW(connect::query_github_gql(github.auth, "{ ok }"), vaxo_http::ConnectionError);
}

TEST_F(GithubGraphqlTest, DocumentsAreCheckedBeforeAnythingIsSent) {
  try {
    connect::query_github_gql(github.auth, "query Q {\n  user(login: \"x\") {\n    login\n  \n}");
    FAIL() << "no error";
  } catch (const gql::GraphQLSyntaxError& e) {
    EXPECT_EQ(e.line(), 5u);
    EXPECT_EQ(e.column(), 2u);
    EXPECT_NE(std::string(e.what()).find("line 5, column 2"), std::string::npos) << e.what();
  }

  // A plain C string, which is why the cases below wrap their first piece in std::string before
  // joining with "+".
  const char* kFragment = "fragment F on User { login }\n";
  struct Case {
    std::string document;
    std::string message;  // empty: valid
  };
  // Variables used in a fragment count for the operation that spreads it: $v stands inside F, yet
  // the message names Q. The valid cases cover nested values, directives, inline fragments,
  // aliases, escaped quotes in block strings and a trailing comment.
  const std::vector<Case> cases = {
      {std::string("query Q { viewer { ...F } }\n") + kFragment, ""},
      {"query Q($n: Int!, $after: String) { a(first: $n, after: $after, x: [1, -2.5e3, \"s\\\"\", {k: null}], "
       "e: ENUM) @include(if: true) { ... on User { b } c: d } }",
       ""},
      {"{ a(s: \"\"\"block \"quoted\" \\\"\"\" text\"\"\") }  # comment", ""},
      {"query Q { a(first: $n) }", "Variable \"$n\" is not defined by operation \"Q\"."},
      {std::string("query Q { viewer { ...F } }\nfragment F on User { x(y: $v) }"),
       "Variable \"$v\" is not defined by operation \"Q\"."},
      {"query Q { viewer { ...Missing } }", "Unknown fragment \"Missing\"."},
      {std::string("query Q { viewer { login } }\n") + kFragment, "Fragment \"F\" is never used."},
      {std::string("query Q { viewer { ...F } }\n") + kFragment + kFragment,
       "There can be only one fragment named \"F\"."},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      // Valid documents go straight to the checker, since query_github_gql would send them and
      // spoil the zero count at the end.
      EXPECT_NO_THROW(gql::check_graphql_document(c.document)) << c.document;
    } else {
      try {
        connect::query_github_gql(github.auth, c.document);
        // ADD_FAILURE records the miss without leaving the test, so the remaining cases still run.
        ADD_FAILURE() << "no error: " << c.document;
      } catch (const gql::GraphQLValidationError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // In order: no content, a leading zero, an open string, a surplus brace, a schema definition
  // where just queries are accepted, a number ending in its point, a variable used as a default
  // value, and an unknown escape.
  for (const char* bad : {"", "query { a(x: 01) }", "{ a(x: \"open) }", "{ a }}", "type T { a: Int }", "{ a(x: 1.) }",
                          "query Q($v: Int = $w) { a }", "{ a(s: \"bad \\q escape\") }"}) {
    EXPECT_THROW(gql::check_graphql_document(bad), gql::GraphQLSyntaxError) << bad;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace

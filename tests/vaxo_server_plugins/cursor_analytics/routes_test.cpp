// The Cursor routes against the Cursor team API faked on loopback: what each call sends (body
// keys and order, the Basic header), what comes back, and the refusals before any call.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vaxo_http/client.h"
#include "vaxo_http/errors.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/common/remote/outside_error.h"
#include "vaxo_server_plugins/auth/scheme.h"
#include "vaxo_server_plugins/cursor_analytics/auth/basic_auth.h"
#include "vaxo_server_plugins/cursor_analytics/plugin_fixture.h"
#include "vaxo_server_plugins/cursor_analytics/services/cursor_api.h"

namespace {

using namespace vaxo_test::cursor_analytics;
using vaxo_server_plugins::cursor_analytics::auth::BasicAuthAuthentication;
using vaxo_server_plugins::cursor_analytics::services::CursorApiService;
using vaxo_test::FakeResponse;

using CursorRoutesTest = CursorPluginFixture;

// The request uses snake_case names and the outgoing body camelCase ones. What is left out of the
// request must be left out of the body too, rather than sent as null.
TEST_F(CursorRoutesTest, TeamSpendSendsOnlyGivenKeysInOrder) {
  ASSERT_EQ(configure("key_abc", "team-a").status, 200);
  // The second case gives its keys in a shuffled order and still expects searchTerm first and
  // pageSize last, so the order comes from the service and not from the caller. An empty text, 0
  // and -1 count as given and are sent; an explicit null, like sort_by in the third case, counts
  // as not given.
  const struct {
    Json request;
    std::string body;
  } cases[] = {
      {Json::object(), "{}"},
      {{{"page_size", 5}, {"search_term", ""}, {"page", 0}, {"sort_direction", "asc"}, {"sort_by", "amount"}},
       R"({"searchTerm":"","sortBy":"amount","sortDirection":"asc","page":0,"pageSize":5})"},
      {{{"page", -1}, {"sort_by", nullptr}}, R"({"page":-1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // Drops the previous case's request, so that at(0) below is the one this case sent.
    cursor_.clear_requests();
    auto answer = client_->post("/connectors/cursor_analytics/get_team_spend", c.request, headers_);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json_body()["data"], Json({{"team_member_spend", Json::array()}}));  // keys snake_cased
    const auto sent = cursor_.requests_to(kTeamSpendPath).at(0);
    // Compared as text, so a change in key order fails and shows up in the message.
    EXPECT_EQ(sent.json().dump(), c.body);
    // The key takes the place of the user name and the password is empty, so the encoded text is
    // "key_abc:" with its closing colon.
    EXPECT_EQ(sent.header("Authorization"), vaxo_http::basic_auth("key_abc", ""));
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
  }
  auto refused = client_->post("/connectors/cursor_analytics/get_team_spend", Json{{"sort_by", "name"}}, headers_);
  EXPECT_EQ(refused.status, 422);
  // The log was last cleared before the final case, whose request is the one counted. The refused
  // sort_by added none.
  EXPECT_EQ(cursor_.requests_to(kTeamSpendPath).size(), 1u);
}

// Two integrations with different keys are stored, so a call that picked the wrong one would show
// in the Authorization header.
TEST_F(CursorRoutesTest, DailyUsageSendsMillisecondsOfTheNamedIntegration) {
  ASSERT_EQ(configure("key_default", "team-a").status, 200);
  ASSERT_EQ(configure(" key_b ", "team-b").status, 200);
  auto headers = headers_;
  // Names the integration to use by its user_identifier; headers_ is copied first so that the
  // fixture's own set stays as it was.
  headers.add("x-vaxo-integration", "team-b");
  auto answer = client_->post("/connectors/cursor_analytics/get_daily_usage",
                              Json{{"start_date", "2021-01-01T00:00:00Z"}, {"end_date", "2021-01-02T00:00:00Z"}},
                              headers);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto sent = cursor_.requests_to(kDailyUsagePath).at(0);
  // The dates are one day apart, and so are the numbers: 1609459200000 + 86400000 = 1609545600000.
  // They go out as JSON integers, not as texts.
  EXPECT_EQ(sent.json().dump(), R"({"startDate":1609459200000,"endDate":1609545600000})");
  // The key as it was stored, blanks included.
  EXPECT_EQ(sent.header("Authorization"), vaxo_http::basic_auth(" key_b ", ""));

  // A bad date is refused before the credential is looked at, even for a master key.
  auto bad = client_->post("/connectors/cursor_analytics/get_daily_usage",
                           Json{{"start_date", "2021/01/01"}, {"end_date", "x"}}, {{"X-Api-Key", kMasterKey}});
  // A master key with good dates gets 404 in RefusedBeforeAnyCall. Getting 422 here shows that the
  // body is validated before the credential is resolved.
  EXPECT_EQ(bad.status, 422);
  // Both dates are unreadable, yet the first error names start_date, the field that is checked
  // first.
  EXPECT_EQ(bad.json_body()["detail"][0]["msg"],
            "Value error, Invalid date format for start_date: Date must be in ISO 8601 format");
}

TEST_F(CursorRoutesTest, RefusedBeforeAnyCall) {
  // One body serves both paths below. get_team_spend has no use for these dates, and they do not
  // change its answer into a 422.
  const Json dates = {{"start_date", "2021-01-01"}, {"end_date", "2021-01-02"}};
  // Master key: refused whatever else the request carries.
  ASSERT_EQ(configure("key_abc", "team-a").status, 200);
  auto master_headers = headers_;
  // set replaces the client's own key and leaves the user's Authorization header in place. With
  // team-a stored as well, nothing but the master key can cause the refusal.
  master_headers.set("X-Api-Key", kMasterKey);
  for (const char* path : {"/connectors/cursor_analytics/get_daily_usage", "/connectors/cursor_analytics/get_team_spend"}) {
    auto master = client_->post(path, dates, master_headers);
    EXPECT_EQ(master.status, 404);
    // The reason stands where the account name usually does, which is why the sentence reads
    // oddly; callers may compare the text, so it is pinned whole.
    EXPECT_EQ(master.json_body()["detail"],
              "Integration does not exist: No Master key not supported account found on cursor_analytics. Please "
              "integrate first.");
  }
  auto headers = headers_;
  headers.add("x-vaxo-integration", "team-z");
  auto missing = client_->post("/connectors/cursor_analytics/get_team_spend", Json::object(), headers);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body()["detail"],
            "Integration does not exist: No team-z account found on cursor_analytics. Please integrate first.");
  // Covers all three refusals above: neither the master key nor the unknown identifier led to a
  // request.
  EXPECT_EQ(cursor_.request_count(), 0u);
}

TEST_F(CursorRoutesTest, CursorFailuresReachTheCaller) {
  cursor_.on("POST", kTeamSpendPath, FakeResponse::json(Json{{"error", "Unauthorized"}}, 401));
  cursor_.on("POST", kDailyUsagePath, FakeResponse::text("<html>ok</html>", 200, "text/html"));
  // The service is used without the routes, so its own exceptions arrive here before anything
  // turns them into HTTP answers. The three extra slashes test how the base address and the path
  // are joined.
  const CursorApiService service(BasicAuthAuthentication("key_abc"), cursor_.base_url() + "///");
  try {
    service.get_team_spend();
    FAIL() << "expected a status error";
  } catch (const vaxo_http::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 401);
    // The exception text must not carry the key, since a message can travel further than the call
    // that failed.
    EXPECT_EQ(std::string(e.what()).find("key_abc"), std::string::npos);
  }
  // The start lies after the end and is sent all the same; the service does not compare them. The
  // status is 200, so the failure comes from reading the HTML body as JSON.
  EXPECT_THROW(service.get_daily_usage_data(1, 0), vaxo_http::JsonDecodeError);
  // Several trailing slashes on the base give the same request path.
  EXPECT_EQ(cursor_.requests_to(kDailyUsagePath).size(), 1u);
  EXPECT_EQ(cursor_.requests_to(kDailyUsagePath).at(0).json().dump(), R"({"startDate":1,"endDate":0})");

  // A list answer passes unchanged.
  cursor_.on("POST", kTeamSpendPath, FakeResponse::json(Json::array({1, 2})));
  // Renaming keys applies to objects; a list of numbers has none and must come through as it is.
  EXPECT_EQ(service.get_team_spend(), Json::array({1, 2}));
}

// Cursor's failures are not this server's: the caller gets 502 naming Cursor's status, 403 for
// a refused key, or Cursor's refusal of what the caller sent, never a 500.
TEST_F(CursorRoutesTest, CursorFailuresAnswerBadGatewayOrTheRefusal) {
  ASSERT_EQ(configure("key_abc", "team-a").status, 200);
  // A 5xx or an unreadable body becomes 502, a 401 becomes 403 so that the caller does not take it
  // for a failed sign-in here, and a 400 stays 400. The detail quotes the body's "error" or
  // "message" text. The last body is well-formed JSON, 600 arrays deep, and is refused for its
  // depth.
  const struct {
    const char* name;
    FakeResponse answer;
    int status;
    std::string detail;
  } cases[] = {
      {"server error", FakeResponse::json(Json{{"error", "boom"}}, 500), 502, "Cursor answered 500: boom"},
      {"key refused", FakeResponse::json(Json{{"error", "Unauthorized"}}, 401), 403, "Cursor answered 401: Unauthorized"},
      {"input refused", FakeResponse::json(Json{{"message", "pageSize too large"}}, 400), 400,
       "Cursor answered 400: pageSize too large"},
      {"not JSON", FakeResponse::text("<html>ok</html>", 200, "text/html"), 502,
       "Cursor answered a body that could not be read as JSON"},
      {"nested too deeply", FakeResponse::text(std::string(600, '[') + std::string(600, ']')), 502,
       "Cursor answered a body that could not be read as JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A later reply for the same method and path takes over from the earlier one, so each case,
    // like the first after SetUp, gets its own answer.
    cursor_.on("POST", kTeamSpendPath, c.answer);
    auto answer = client_->post("/connectors/cursor_analytics/get_team_spend", Json::object(), headers_);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json_body()["detail"], c.detail);
    // Searches the whole body and not just the detail, so the key cannot slip out in another
    // member.
    EXPECT_EQ(answer.body.find("key_abc"), std::string::npos);
  }
}

// Every way an outside call fails, as the caller sees it.
TEST(OutsideError, EachFailureOfTheCallHasItsAnswer) {
  namespace remote = vaxo_server_plugins::common::remote;
  // Each case throws what the HTTP client would throw, so no server is needed. A 409 or 429 keeps
  // its status, a 401 becomes 403 and a 503 becomes 502. A nested error.message is quoted with its
  // line break turned into a blank, "busy now"; a plain text like "slow down" or an empty object
  // adds nothing after the status.
  const struct {
    const char* name;
    std::function<void()> fail;
    int status;
    std::string message;
  } cases[] = {
      {"too large", [] { throw vaxo_http::ResponseTooLargeError("Response exceeds 67108864 bytes: POST x"); }, 502,
       "Cursor answered more than the size this server accepts"},
      {"time-out", [] { throw vaxo_http::TimeoutError("Timed out: POST x"); }, 504, "Cursor did not answer in time"},
      {"no connection", [] { throw vaxo_http::ConnectionError("Connection failed: POST x"); }, 502,
       "Cursor could not be reached"},
      {"conflict", [] { throw vaxo_http::HttpStatusError("Client error 409", 409, {}, R"({"error":{"message":"busy\nnow"}})"); },
       409, "Cursor answered 409: busy now"},
      {"rate limit", [] { throw vaxo_http::HttpStatusError("Client error 429", 429, {}, "slow down"); }, 429,
       "Cursor answered 429"},
      {"credential refused", [] { throw vaxo_http::HttpStatusError("Client error 401", 401, {}, "{}"); }, 403,
       "Cursor answered 401"},
      {"failed", [] { throw vaxo_http::HttpStatusError("Server error 503", 503, {}, "{}"); }, 502,
       "Cursor answered 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The first argument supplies the name that opens each message. The return gives the lambda
      // its Json type and is not reached, since fail() throws.
      remote::call_outside("Cursor", [&] {
        c.fail();
        return Json();
      });
      FAIL() << "expected an error";
    } catch (const vaxo_core::VaxoException& e) {
      EXPECT_EQ(e.status_code(), c.status);
      // The exceptions' own texts, such as "Timed out: POST x", must not appear; only the wording
      // made for the caller does.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Other errors pass unchanged.
  EXPECT_THROW(remote::call_outside("Cursor", []() -> Json { throw std::invalid_argument("bad input"); }),
               std::invalid_argument);
}

TEST(CursorBasicCredential, HeaderAndJsonForm) {
  const struct {
    std::string key, header, json;
  } cases[] = {
      {"key_abc", "Basic a2V5X2FiYzo=", R"({"type": "BasicAuthAuthentication", "api_key": "key_abc"})"},
      {"", "Basic Og==", R"({"type": "BasicAuthAuthentication", "api_key": ""})"},
      {"cl\xc3\xa9", "Basic Y2zDqTo=", R"({"type": "BasicAuthAuthentication", "api_key": "cl\u00e9"})"},
  };
  for (const auto& c : cases) {
    const BasicAuthAuthentication credential(c.key);
    EXPECT_EQ(credential.to_headers(), (std::map<std::string, std::string>{{"Authorization", c.header}}));
    // to_json yields text, so the blanks after colons and commas are part of what is compared.
    EXPECT_EQ(credential.to_json(), c.json);
    // Reading the text back must restore the original bytes, including those written as an escape.
    EXPECT_EQ(BasicAuthAuthentication::from_json(c.json)->get_api_key(), c.key);
  }
  // "type" is not read by its own reader; the generic reader does not know the kind.
  EXPECT_EQ(BasicAuthAuthentication::from_json(R"({"type": "Other", "api_key": "k"})")->get_token(), "k");
  try {
    // A stored credential of this kind therefore has to be read with
    // BasicAuthAuthentication::from_json.
    vaxo_server_plugins::auth::AuthenticationScheme::from_json(BasicAuthAuthentication("k").to_json());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown authentication scheme type: BasicAuthAuthentication");
  }
  // A missing api_key is an error and is not taken as an empty key, which is a valid value in the
  // cases above.
  EXPECT_THROW(BasicAuthAuthentication::from_json(R"({"type": "BasicAuthAuthentication"})"), std::out_of_range);
}

}  // namespace

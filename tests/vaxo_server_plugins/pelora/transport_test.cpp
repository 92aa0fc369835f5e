// The Pelora transport: URL composition, the single refresh and repeat on a token-speaking
// error, the refresh's store update (and its mends), and an expired refresh token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vaxo_core/exceptions.h"
#include "vaxo_http/errors.h"
#include "vaxo_server_plugins/pelora/router.h"
#include "vaxo_server_plugins/pelora/services/base.h"
#include "vaxo_server_plugins/pelora/services/user.h"
#include "vaxo_server_plugins/pelora/plugin_fixture.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using namespace vaxo_test::pelora;
using vaxo_server_plugins::pelora::credentials_from_integration;
using vaxo_server_plugins::pelora::services::PeloraServiceBase;
using vaxo_server_plugins::pelora::services::PeloraUserInfoService;
using vaxo_server_plugins::pelora::services::RequestOptions;

// Gives each test one stored account with recognisable tokens, "old-access" and "old-refresh", so
// that a check can tell whether a call used the stored tokens or renewed ones.
class PeloraTransportTest : public PeloraPluginFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since storing the record needs the store it prepares.
    PeloraPluginFixture::SetUp();
    record_ = store("jane@pelora.test_acme", credential_text("old-access", "old-refresh"));
  }
  // Built anew on each call from the present record_, so a test that reassigns record_ gets the
  // new credential with its next service().
  PeloraServiceBase service() const {
    return PeloraServiceBase(credentials_from_integration(record_), config_, host_.third_party_integration_service);
  }
  // Collects the wanted headers in the order they were sent, matching names without regard to
  // case. Repeated headers are kept, so comparing the list also detects a header sent twice or in
  // another order.
  std::vector<std::pair<std::string, std::string>> header_list(const vaxo_test::RecordedRequest& r,
                                                               std::initializer_list<const char*> names) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : r.headers)
      for (const char* wanted : names)
        if (vaxo_http::iequals(name, wanted)) out.emplace_back(name, value);
    return out;
  }
  // The test's own copy of the stored record. After a change in the store it is read again before
  // it is used for a new service.
  vaxo_core::ThirdPartyIntegrationAuth record_;
};

TEST_F(PeloraTransportTest, UrlsAndHeadersFollowTheSettingsAsWritten) {
  // Answers any method and any path, so a wrongly composed URL shows up in the path comparison and
  // not as an unanswered request.
  pelora_.on("*", "/", FakeResponse::json({{"ok", true}}), vaxo_test::Match::prefix);
  struct Case {
    std::string base_suffix, version, endpoint, expected_path;
    bool credential_headers;
  };
  // Base, version and endpoint are joined without tidying: a base ending in "/" gives
  // "//v1/users/me". An endpoint containing "oauth" gets neither the version nor the credential
  // headers, while the row with "OAuth" gets both.
  const std::vector<Case> cases = {
      {"", "", "/users/me", "/v1/users/me", true},
      {"/", "", "/users/me", "//v1/users/me", true},
      {"", "", "/oauth/token", "/oauth/token", false},
      {"", "", "/OAuth/users", "/v1/OAuth/users", true},  // "oauth" is matched case-sensitively
      {"", "v2", "/users/me", "/v2/users/me", true},      // last: the version stays set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.base_suffix + c.version);
    config_->set_override("PELORA_BASE_URL", pelora_.base_url() + c.base_suffix);
    // An empty version means the setting is left alone, so the rows before the last one run with
    // the default "v1".
    if (!c.version.empty()) config_->set_override("PELORA_API_VERSION", c.version);
    pelora_.clear_requests();
    EXPECT_EQ(service()._make_request("GET", c.endpoint), Json({{"ok", true}}));
    const auto sent = pelora_.requests().at(0);
    EXPECT_EQ(sent.path, c.expected_path);
    if (c.credential_headers) {
      // Comparing the full list proves that each of the three headers is sent once and in this
      // order.
      EXPECT_EQ(header_list(sent, {"Authorization", "Tenant", "Content-Type"}),
                (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer old-access"},
                                                                  {"Tenant", "acme"},
                                                                  {"Content-Type", "application/json"}}));
    } else {
      // Stored credentials must not be attached by the general request method to an "oauth"
      // endpoint.
      EXPECT_FALSE(sent.headers.contains("Authorization"));
      EXPECT_FALSE(sent.headers.contains("Tenant"));
    }
  }
}

// Which error answers of an API operation refresh the tokens and repeat the call once.
TEST_F(PeloraTransportTest, TokenSpeakingErrorsRefreshOnceAndRepeatOnce) {
  struct Case {
    FakeResponse first;
    bool refreshes;
  };
  // The decision rests on the words "token" or "bearer" in the answer's "message" member. "Invalid
  // TOKEN" with 500 refreshes, "Forbidden" with 403 does not, and the word in another member has
  // no effect even with 401.
  const std::vector<Case> cases = {
      {pelora_error("Token expired", 401), true},
      {pelora_error("Invalid TOKEN", 500), true},  // the message counts, not the status
      {pelora_error("Bearer missing", 403), true},
      {pelora_error("Forbidden", 403), false},
      {FakeResponse::json(Json{{"error", "token"}}, 401), false},  // no "message"
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Routes are cleared as well, because each case scripts a sequence of answers and must begin
    // at its first one.
    pelora_.clear_routes();
    pelora_.clear_requests();
    // The list is served in order: the first call gets the error, the repeat gets the user.
    pelora_.on("GET", kMePath, {cases[i].first, FakeResponse::json(me_answer())});
    pelora_.on("POST", kTokenPath, token_endpoint(FakeResponse::json(token_answer("new-access", "new-refresh"))));
    const PeloraUserInfoService users(credentials_from_integration(record_), config_,
                                      host_.third_party_integration_service);
    if (cases[i].refreshes) {
      // The caller sees just the result of the repeat; the first error and the refresh stay
      // hidden.
      EXPECT_EQ(users.get_user_info(), me_answer());
      const auto calls = pelora_.requests_to(kMePath);
      // Stops here if the count is wrong, because calls[1] below would otherwise read outside the
      // list.
      ASSERT_EQ(calls.size(), 2u);
      // The repeat has to carry the token from the refresh answer; sending the old one again would
      // meet the same error.
      EXPECT_EQ(calls[1].header("Authorization"), "Bearer new-access");
      EXPECT_EQ(calls[1].header("Tenant"), "acme");
      const auto refresh = pelora_.requests_to(kTokenPath);
      ASSERT_EQ(refresh.size(), 1u);
      EXPECT_EQ(refresh[0].body, "grant_type=refresh_token&refresh_token=old-refresh");
      EXPECT_EQ(refresh[0].header("Content-Type"), "application/x-www-form-urlencoded");
      // Each refresh rotates the stored tokens; the next case starts from the stored record again.
      record_ = *stored("jane@pelora.test_acme");
      // The old tokens are written back into the freshly read record, and the record is then read
      // once more so that record_ holds the text the next service is built from.
      host_.third_party_integration_service->update_integration_auth(
          record_, credential_text("old-access", "old-refresh"), {"all"});
      record_ = *stored("jane@pelora.test_acme");
    } else {
      // Without a token message the service's own status error reaches the caller unchanged, and
      // neither a refresh nor a repeat takes place.
      EXPECT_THROW(users.get_user_info(), vaxo_http::HttpStatusError);
      EXPECT_EQ(pelora_.requests_to(kMePath).size(), 1u);
      EXPECT_TRUE(pelora_.requests_to(kTokenPath).empty());
    }
  }
}

TEST_F(PeloraTransportTest, RepeatedCallFailingAgainIsNotRefreshedTwice) {
  // A single answer serves any number of calls, so the repeat fails in the same way as the first
  // call.
  pelora_.on("GET", kMePath, pelora_error("Token expired", 401));
  pelora_.on("POST", kTokenPath, token_endpoint(FakeResponse::json(token_answer("new-access", "new-refresh"))));
  try {
    PeloraUserInfoService(credentials_from_integration(record_), config_, host_.third_party_integration_service)
        .get_user_info();
    FAIL() << "expected the repeated call's status error";
  } catch (const vaxo_http::HttpStatusError& e) {
    // The error is that of the repeated call. Two user calls and one refresh are the upper limit,
    // without which a lasting token error would go round without end.
    EXPECT_EQ(e.status(), 401);
  }
  EXPECT_EQ(pelora_.requests_to(kMePath).size(), 2u);
  EXPECT_EQ(pelora_.requests_to(kTokenPath).size(), 1u);
}

// The stored text after a refresh: the answer's members in order (its own "tenant" keeps its
// place with the stored tenant), written as Python writes JSON; scopes split at every ",".
TEST_F(PeloraTransportTest, RefreshStoresTheAnswerWithTheTenantAndSplitScopes) {
  // Each member tests one rule: "tenant" differs from the stored one, "scope" has a space and an
  // empty part, and "note" holds a non-ASCII character.
  pelora_.on("POST", kTokenPath,
             token_endpoint(FakeResponse::json(Json{{"access_token", "new-access"},
                                                    {"tenant", "other"},
                                                    {"refresh_token", "new-refresh"},
                                                    {"scope", "a, b,,c"},
                                                    {"note", "caf\u00e9"}})));
  const auto renewed = service().refresh_token();
  ASSERT_TRUE(renewed);
  const auto now = stored("jane@pelora.test_acme");
  EXPECT_EQ(now->auth_string,
            R"({"access_token": "new-access", "tenant": "acme", "refresh_token": "new-refresh", "scope": "a, b,,c", )"
            R"("note": "caf\u00e9"})");
  // Parts are neither trimmed nor dropped: "a, b,,c" gives "a", " b" with its space, an empty
  // entry and "c".
  EXPECT_EQ(now->auth_scopes, (std::vector<std::string>{"a", " b", "", "c"}));
  const auto sent = pelora_.requests_to(kTokenPath).at(0);
  EXPECT_EQ(sent.header("Tenant"), "acme");
}

TEST_F(PeloraTransportTest, RefreshAnswerWithoutRefreshTokenKeepsTheStoredOne) {
  pelora_.on("POST", kTokenPath, token_endpoint(FakeResponse::json(Json{{"access_token", "new-access"}})));
  ASSERT_TRUE(service().refresh_token());
  // Members missing from the answer are added after its own: first the old refresh token, then the
  // tenant. Losing the refresh token here would leave nothing to renew with.
  EXPECT_EQ(stored("jane@pelora.test_acme")->auth_string,
            R"({"access_token": "new-access", "refresh_token": "old-refresh", "tenant": "acme"})");
  // A missing scope is treated as empty text, and splitting that gives one empty entry, not an
  // empty list.
  EXPECT_EQ(stored("jane@pelora.test_acme")->auth_scopes, std::vector<std::string>{""});
  // The next refresh still has a refresh token to send.
  pelora_.clear_requests();
  ASSERT_TRUE(service().refresh_token());
  EXPECT_EQ(pelora_.requests_to(kTokenPath).at(0).form().at("refresh_token"), "old-refresh");
}

// A refresh answer without an access token that the next call can carry in its header.
TEST_F(PeloraTransportTest, RefreshAnswerWithoutAccessTokenChangesNothingAndFailsTheCall) {
  pelora_.on("GET", kMePath, pelora_error("Token expired", 401));
  const std::string before = stored("jane@pelora.test_acme")->auth_string;
  // The first answer has no access token, the second has one with a line break, which cannot be a
  // header value. The second also brings a new refresh token, to show that a refused answer is not
  // stored in part.
  for (const Json& answer : {Json{{"token_type", "Bearer"}},
                             Json{{"access_token", "new\r\nX-Injected: 1"}, {"refresh_token", "new-refresh"}}}) {
    SCOPED_TRACE(answer.dump());
    pelora_.clear_requests();
    pelora_.on("POST", kTokenPath, token_endpoint(FakeResponse::json(answer)));
    try {
      PeloraUserInfoService(credentials_from_integration(record_), config_, host_.third_party_integration_service)
          .get_user_info();
      // Unlike FAIL(), this does not leave the test, so the checks below and the second answer
      // still run.
      ADD_FAILURE() << "expected a failure";
    } catch (const vaxo_http::HttpError& e) {
      // The message repeats the error of the original call and nothing from the refused refresh
      // answer.
      EXPECT_STREQ(e.what(), "Failed to automatically refresh integration token. Errors: Token expired");
    }
    EXPECT_EQ(stored("jane@pelora.test_acme")->auth_string, before);
    // With no usable token the call is not repeated, so the first attempt remains the only one.
    EXPECT_EQ(pelora_.requests_to(kMePath).size(), 1u);
  }
}

// The token endpoint's refusals: "jwt expired" (any case) ends the integration, anything else
// keeps it. No message names a token or the client secret.
TEST_F(PeloraTransportTest, RefreshRefusalsExpiredDeletesOthersKeep) {
  // Written in other capitals than the "jwt expired" of the plug-in test, to show that the
  // comparison ignores case.
  pelora_.on("POST", kTokenPath, token_endpoint(pelora_error("JWT Expired", 400)));
  try {
    service().refresh_token();
    FAIL() << "expected ExpiredTokenError";
  } catch (const vaxo_core::ExpiredTokenError& e) {
    EXPECT_STREQ(e.what(), "Refresh token has expired: JWT Expired");
  }
  EXPECT_FALSE(stored("jane@pelora.test_acme"));

  // The expiry above deleted the record, so the remaining refusals need a new one.
  record_ = store("jane@pelora.test_acme", credential_text("old-access", "old-refresh"));
  pelora_.on("POST", kTokenPath, token_endpoint(pelora_error("invalid_grant", 400)));
  try {
    service().refresh_token();
    FAIL() << "expected a request error";
  } catch (const vaxo_core::ExpiredTokenError&) {
    // Caught ahead of the general request error so that an expiry reported by mistake fails with
    // its own text.
    FAIL() << "not an expiry";
  } catch (const vaxo_http::HttpError& e) {
    EXPECT_STREQ(e.what(), "Failed to refresh integration token: invalid_grant");
  }
  EXPECT_TRUE(stored("jane@pelora.test_acme"));

  // Wrong client credentials: the service's message, no secret.
  config_->set_override("PELORA_CLIENT_SECRET", "wrong-secret");
  try {
    service().refresh_token();
    FAIL() << "expected a request error";
  } catch (const vaxo_http::HttpError& e) {
    // The route is still the one set to answer "invalid_grant", so this message shows that the
    // fake endpoint checks the client credentials before giving its scripted answer.
    EXPECT_STREQ(e.what(), "Failed to refresh integration token: invalid client credentials");
  }
}

TEST_F(PeloraTransportTest, RefreshFailuresBeforeAnyCall) {
  // No integration record on the credential.
  const PeloraServiceBase bare(vaxo_server_plugins::pelora::auth::PeloraCredentials("a", "r", "acme"), config_,
                               host_.third_party_integration_service);
  // Without a record there is nowhere to keep rotated tokens, so the refresh fails before it sends
  // anything.
  EXPECT_THROW(bare.refresh_token(), vaxo_http::HttpError);
  // A stored refresh token holding a line break is never sent as a header or form value that
  // could smuggle lines; a tenant with one fails before sending.
  host_.third_party_integration_service->update_integration_auth(
      record_, credential_text("a", "r", "acme\r\nX-Evil: 1"), {"all"});
  record_ = *stored("jane@pelora.test_acme");
  try {
    service().refresh_token();
    FAIL() << "expected a request error";
  } catch (const vaxo_http::HttpError& e) {
    // Only the start of the message is fixed, and the check below makes sure that the offending
    // tenant is not quoted in it.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to refresh integration token: ", 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).find("X-Evil"), std::string::npos);
  }
  // An unset API base fails naming the setting.
  config_->set_override("PELORA_BASE_URL", "");
  try {
    service()._make_request("GET", "/users/me");
    FAIL() << "expected a failure";
  } catch (const vaxo_core::ServiceUnavailableError& e) {
    EXPECT_STREQ(e.what(), "PELORA_BASE_URL is not set");
  }
  // Counts over the whole test, since nothing was cleared: none of the three failures reached the
  // service.
  EXPECT_EQ(pelora_.request_count(), 0u);
}

}  // namespace

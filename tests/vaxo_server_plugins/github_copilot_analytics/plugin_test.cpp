// The Copilot seat plug-in served over HTTP on real host services (SQLite store), with GitHub
// faked on loopback: connecting a token and organisation, the integration routes, and the seat
// routes' GitHub calls and failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/signed_in_user.h"
#include "vaxo_server_plugins/acidev/test_store.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/github_copilot_analytics/fake_github_copilot.h"
#include "vaxo_server_plugins/github_copilot_analytics/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_web/test_client.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::Match;

// Serves the Copilot plug-in through a test client and checks both what the caller gets and what
// the fake GitHub was sent. SetUp builds host services on a fresh store, signs a user in and
// mounts the plug-in behind API-key authentication; the whole suite runs once for each store. The
// seat tests connect an organisation first, because the seat routes take token and organisation
// from the stored integration, either the one named in a header or the first one connected.
// Requests pile up in the fake during a test, so tests clear them before counting again.
constexpr const char* kMasterKey = "copilot-master-key";
constexpr const char* kBase = "/connectors/github_copilot_analytics";

// The parameter is the name of the store, which SetUp hands to the test store to get a database
// URL.
class CopilotPluginTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the key and the overrides are set before the host services are built, and
  // the host must be complete before the user is signed in and the plug-in is made from it.
  void SetUp() override {
    ::setenv("VAXO_WHITELISTED_KEYS", kMasterKey, 1);
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-copilot-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto config = std::make_shared<vaxo_core::ConfigService>();
    // No URL means the store is not available. The skip leaves the host, plug-in and client unset,
    // and TearDown still runs and copes with that.
    const auto url = store_.url(GetParam(), (dir_ / "vaxo.db").string());
    if (!url) GTEST_SKIP() << "PostgreSQL not started (run scripts/test)";
    config->set_override("VAXO_DATABASE_URL", *url);
    // The slash at the end is deliberate input: the tests expect paths such as /orgs/acme with a
    // single slash, so the plug-in has to join the two properly.
    config->set_override("GITHUB_API_BASE_URL", github_.server.base_url() + "/");
    host_ = vaxo_core::make_host_services(config, dir_);
    // Replaced before the plug-in is made, so that the plug-in is built with the in-process cache.
    host_.cache = std::make_shared<vaxo_core::InProcessCacheService>();
    who_ = vaxo_test::sign_in_user(host_);
    plugin_ = vaxo_server_plugins::github_copilot_analytics::make_github_copilot_analytics_plugin(host_);
    app_ = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app_);
    binding_ = vaxo_server_plugins::handler::mount_http_plugins(
        *app_, {plugin_},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    client_ = std::make_unique<vaxo_web::TestClient>(app_);
  }
  // Takes things down in the reverse order of their making, so nothing outlives what it was built
  // on. The directory goes last, after host_ has let go of the services whose database may lie in
  // it.
  void TearDown() override {
    client_.reset();
    binding_.reset();
    app_.reset();
    plugin_.reset();
    host_ = {};
    ::unsetenv("VAXO_WHITELISTED_KEYS");
    // With an error code remove_all reports failure without throwing, so a leftover file does not
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The organisation becomes the record's user identifier, the name by which the integration
  // routes and the x-vaxo-integration header find it later. The response is returned unchecked, so
  // callers assert the status themselves.
  vaxo_web::Response connect(const std::string& organization, const std::string& token) {
    return client_->post(std::string(kBase) + "/integrations",
                         {{"auth_type", "custom"},
                          {"configuration", {{"github_token", token}, {"organization", organization}}}},
                         who_.headers);
  }
  // Works on a copy, so the extra header does not leak into later calls that use who_.headers.
  vaxo_web::Headers headers_with(const std::string& name, const std::string& value) {
    auto h = who_.headers;
    h.add(name, value);
    return h;
  }
  static Json body(const vaxo_web::Response& r) { return vaxo_json::parse(r.body); }

  // Declared first and so destroyed last: the fake server is still there while the members that
  // were given its address are destroyed.
  vaxo_test::copilot::FakeGithubCopilot github_;
  std::filesystem::path dir_;
  vaxo_test::TestStore store_;
  vaxo_core::HostServices host_;
  vaxo_test::SignedInUser who_;
  std::shared_ptr<vaxo_server_plugins::github_copilot_analytics::GithubCopilotAnalyticsPlugin> plugin_;
  std::shared_ptr<vaxo_web::App> app_;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding_;
  std::unique_ptr<vaxo_web::TestClient> client_;
};

TEST_P(CopilotPluginTest, AuthSchemaOffersTheCustomConfigurationOnlyAndOAuth2IsRefused) {
  // Sent without the user's headers, so the schema must be readable without signing in.
  const auto schema = client_->get(std::string(kBase) + "/auth-schema");
  ASSERT_EQ(schema.status, 200) << schema.body;
  const Json entries = body(schema).at("data").at("supported_auth_types");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("type"), "custom");
  const Json& config = entries[0].at("config");
  std::vector<std::string> keys;
  for (const auto& [key, _] : config.at("properties").items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"github_token", "organization"}));
  EXPECT_EQ(config.at("required"), Json({"github_token", "organization"}));
  EXPECT_EQ(config.at("properties").at("organization").at("description"), "GitHub organization name");
  // The record's description in the same cleaned form as the Cursor record's: no source indentation.
  EXPECT_EQ(config.at("description"),
            "Configuration for GitHub Copilot Analytics integration.\n\nAttributes:\n"
            "    github_token (str): GitHub Personal Access Token with manage_billing:copilot or read:org scope.\n"
            "    organization (str): GitHub organization name.");

  // A callback URL is included, so the refusal is about the authentication type and not about a
  // missing field.
  const auto oauth = client_->post(std::string(kBase) + "/integrations",
                                   {{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/done"}},
                                   who_.headers);
  EXPECT_EQ(oauth.status, 501);
  EXPECT_NE(oauth.body.find("Provide a custom configuration with GitHub token and organization instead."),
            std::string::npos);
}

TEST_P(CopilotPluginTest, ConnectingStoresTokenUnderTheOrganisationAndReadingNeverShowsTheToken) {
  const auto connected = connect("Acme-Corp", "ghp_secret_token");
  ASSERT_EQ(connected.status, 200) << connected.body;
  const Json result = body(connected).at("data");
  EXPECT_EQ(result.at("success"), true);
  EXPECT_EQ(result.at("result").at("user_identifier"), "Acme-Corp");
  EXPECT_FALSE(result.at("result").at("integration_id").get<std::string>().empty());

  // Read from the service and not over HTTP, because the route must not show the token and so
  // cannot prove that it was stored.
  const auto stored = host_.third_party_integration_service->get_integration(
      who_.client_id, who_.user_id, "github_copilot_analytics", "Acme-Corp");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->auth_string, "ghp_secret_token");
  EXPECT_TRUE(stored->auth_scopes.empty());

  const auto read = client_->get(std::string(kBase) + "/integrations/Acme-Corp", who_.headers);
  ASSERT_EQ(read.status, 200);
  // Searches the raw body, so the token would be found under whatever field it appeared.
  EXPECT_EQ(read.body.find("ghp_secret_token"), std::string::npos) << read.body;
  EXPECT_EQ(body(read).at("data").at("user_identifier"), "Acme-Corp");

  const auto exists = client_->get(std::string(kBase) + "/integration-exists", who_.headers);
  EXPECT_EQ(body(exists).at("data").at("has_integration"), true);

  // A second record for the same organisation is refused by the store, as a value error.
  const auto again = connect("Acme-Corp", "other");
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("Failed to create GitHub Copilot Analytics integration: "), std::string::npos);
  // The text looked for is the token with a closing quote, as it would end a JSON string, so the
  // plain word "other" in a message does not count.
  EXPECT_EQ(again.body.find("other\""), std::string::npos);

  // The token field is left out here. That is a validation error with 422, unlike the store's
  // refusal above with 400.
  const auto missing_field = client_->post(std::string(kBase) + "/integrations",
                                           {{"auth_type", "custom"}, {"configuration", {{"organization", "x"}}}},
                                           who_.headers);
  EXPECT_EQ(missing_field.status, 422);
}

TEST_P(CopilotPluginTest, IntegrationRoutesAnswerFailureForUnknownOrganisationAndWorkOnKnownOnes) {
  ASSERT_EQ(connect("acme", "t1").status, 200);
  ASSERT_EQ(connect("globex", "t2").status, 200);
  struct Case {
    const char* method;
    const char* organisation;
    bool success;
  };
  // The cases build on each other: the first delete of "acme" succeeds, and the same request
  // afterwards must fail because the record is gone.
  for (const Case& c : std::vector<Case>{{"POST", "Acme", false},  // case kept: no such record
                                         {"POST", "globex", true},
                                         {"DELETE", "nobody", false},
                                         {"DELETE", "acme", true},
                                         {"DELETE", "acme", false}}) {
    const std::string target = std::string(kBase) + "/integrations/" + c.organisation;
    const auto r = std::string(c.method) == "POST" ? client_->post(target, Json::object(), who_.headers)
                                                   : client_->delete_(target, who_.headers);
    SCOPED_TRACE(std::string(c.method) + " " + c.organisation);
    // An unknown organisation is still answered with 200; the failure is told only by success and
    // error inside data.
    ASSERT_EQ(r.status, 200) << r.body;
    const Json data = body(r).at("data");
    EXPECT_EQ(data.at("success"), c.success);
    if (!c.success) {
      EXPECT_EQ(data.at("error"), std::string("Integration does not exist: No ") + c.organisation +
                                      " account found on github_copilot_analytics. Please integrate first.");
    }
  }
  const auto read = client_->get(std::string(kBase) + "/integrations/acme", who_.headers);
  EXPECT_EQ(body(read).at("data").at("success"), false);
}

TEST_P(CopilotPluginTest, AddAndRemoveSendTheStoredTokenToTheEncodedOrganisationPath) {
  // The space and the slash show the encoding: they become %20 and %2F, so the name stays a single
  // path segment.
  ASSERT_EQ(connect("acme inc/eu", "ghp_token").status, 200);
  // The leading space and the repeated name must reach GitHub unchanged, as the recorded body
  // below shows: nothing is trimmed or merged.
  const auto added = client_->post(std::string(kBase) + "/add_user",
                                   {{"selected_usernames", {"octocat", " octocat", "octocat"}}}, who_.headers);
  ASSERT_EQ(added.status, 200) << added.body;
  // The 2 is the fake's fixed answer and is not worked out from the three names sent.
  EXPECT_EQ(body(added), Json({{"data", {{"seats_created", 2}}}, {"meta", nullptr}}));

  // An empty list is not cut short on this side; it goes to GitHub as a DELETE with a body.
  const auto removed =
      client_->post(std::string(kBase) + "/remove_user", {{"selected_usernames", Json::array()}}, who_.headers);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(body(removed).at("data"), Json({{"seats_cancelled", 1}}));

  const auto calls = github_.server.requests();
  // Exactly two, with no clearing after connect, so connecting an organisation makes no call to
  // GitHub.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.path, "/orgs/acme%20inc%2Feu/copilot/billing/selected_users");
    EXPECT_EQ(call.header("Authorization"), "Bearer ghp_token");
    EXPECT_EQ(call.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(call.header("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_TRUE(call.query_string.empty());
  }
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].json(), Json({{"selected_usernames", {"octocat", " octocat", "octocat"}}}));
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].json(), Json({{"selected_usernames", Json::array()}}));
}

TEST_P(CopilotPluginTest, SeatListingSendsOnlyTheGivenPagingValues) {
  ASSERT_EQ(connect("acme", "t").status, 200);
  struct Case {
    Json request;
    std::string query;
  };
  // A null value is treated like an absent one. Other numbers go through without a range check,
  // even 0, 500 and -2. The query puts page before per_page whatever order the request has, and
  // response_fields is not sent to GitHub.
  for (const Case& c : std::vector<Case>{{Json::object(), ""},
                                         {{{"page", nullptr}, {"per_page", nullptr}}, ""},
                                         {{{"page", 0}}, "page=0"},
                                         {{{"per_page", 500}}, "per_page=500"},
                                         {{{"per_page", 5}, {"page", -2}}, "page=-2&per_page=5"},
                                         {{{"page", 1}, {"response_fields", {"total_seats"}}}, "page=1"}}) {
    SCOPED_TRACE(c.request.dump());
    // Leaves only this case's request in the record, as calls[0] is taken to be it.
    github_.server.clear_requests();
    const auto r = client_->post(std::string(kBase) + "/get_seat_info", c.request, who_.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto calls = github_.server.requests_to("/orgs/acme/copilot/billing/seats");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].query_string, c.query);
  }
  // The fake sends both total_seats and seats, so the narrowing to the named field happens after
  // GitHub's answer has arrived.
  const auto narrowed = client_->post(std::string(kBase) + "/get_seat_info",
                                      {{"response_fields", {"total_seats"}}}, who_.headers);
  EXPECT_EQ(body(narrowed).at("data"), Json({{"total_seats", 1}}));
}

TEST_P(CopilotPluginTest, CredentialComesFromTheNamedOrDefaultIntegrationAndMasterKeysAreRefused) {
  ASSERT_EQ(connect("acme", "token-acme").status, 200);
  ASSERT_EQ(connect("globex", "token-globex").status, 200);

  // Without the header the plug-in has to choose between two integrations by itself.
  ASSERT_EQ(client_->post(std::string(kBase) + "/get_seat_info", Json::object(), who_.headers).status, 200);
  ASSERT_EQ(client_->post(std::string(kBase) + "/get_seat_info", Json::object(),
                          headers_with("x-vaxo-integration", "globex"))
                .status,
            200);
  const auto calls = github_.server.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/orgs/acme/copilot/billing/seats");  // the first one is the default
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer token-acme");
  EXPECT_EQ(calls[1].path, "/orgs/globex/copilot/billing/seats");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer token-globex");

  github_.server.clear_requests();
  auto master = who_.headers;
  // set replaces the user's own key, where add in headers_with would put a second value beside it.
  master.set("X-Api-Key", kMasterKey);
  const auto refused = client_->post(std::string(kBase) + "/get_seat_info", Json::object(), master);
  // The key is accepted as a login but has no integration of its own, so the answer is 404, with
  // the reason standing where an organisation's name would be.
  EXPECT_EQ(refused.status, 404);
  EXPECT_NE(refused.body.find("No Master key not supported account found on github_copilot_analytics"),
            std::string::npos)
      << refused.body;

  // An unknown name must not fall back to the default integration, or seats would be added in the
  // wrong organisation.
  const auto unknown = client_->post(std::string(kBase) + "/add_user", {{"selected_usernames", {"a"}}},
                                     headers_with("x-vaxo-integration", "initech"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("No initech account found"), std::string::npos) << unknown.body;

  // A number in the list of names fails validation of the body.
  const auto invalid = client_->post(std::string(kBase) + "/add_user", {{"selected_usernames", {1}}}, who_.headers);
  EXPECT_EQ(invalid.status, 422);
  // Covers the three refused calls since the record was cleared: each failed before anything was
  // sent.
  EXPECT_EQ(github_.server.request_count(), 0u);
}

TEST_P(CopilotPluginTest, GithubFailuresAndMalformedTokensYieldNoData) {
  ASSERT_EQ(connect("acme", "good").status, 200);
  // GitHub's refusal of what the caller sent keeps its status; GitHub's own failures are 502.
  struct Case {
    FakeResponse answer;
    const char* name;
    int status;
    const char* detail;
  };
  // For example, 404 and 422 pass through with GitHub's message. A 401 concerns the stored token
  // and not the caller's login, and becomes 403. A 503 without a message becomes 502, and so does
  // a 200 whose body is HTML.
  for (const Case& c : std::vector<Case>{
           {FakeResponse::json({{"message", "Not Found"}}, 404), "not found", 404, "GitHub answered 404: Not Found"},
           {FakeResponse::json({{"message", "Validation Failed"}}, 422), "unprocessable", 422,
            "GitHub answered 422: Validation Failed"},
           {FakeResponse::json({{"message", "Bad credentials"}}, 401), "token refused", 403,
            "GitHub answered 401: Bad credentials"},
           {FakeResponse::status_only(503), "unavailable", 502, "GitHub answered 503"},
           {FakeResponse::text("<html>ok</html>", 200, "text/html"), "not JSON", 502,
            "GitHub answered a body that could not be read as JSON"}}) {
    SCOPED_TRACE(c.name);
    // This exact path has to win over the fake's general answer for /orgs/, and each case replaces
    // the answer of the one before.
    github_.server.on("GET", "/orgs/acme/copilot/billing/seats", c.answer);
    const auto r = client_->post(std::string(kBase) + "/get_seat_info", Json::object(), who_.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(body(r).at("detail"), c.detail);
    // An error answer must not carry a data field next to its detail.
    EXPECT_EQ(r.body.find("\"data\""), std::string::npos) << r.body;
  }

  // An organisation that is a dot segment would reach another path: refused before sending.
  for (const char* organisation : {"..", "."}) {
    SCOPED_TRACE(organisation);
    // Connecting accepts these names; the refusal comes only when a seat route builds the path
    // from them.
    ASSERT_EQ(connect(organisation, "t").status, 200);
    github_.server.clear_requests();
    const auto r = client_->post(std::string(kBase) + "/get_seat_info", Json::object(),
                                 headers_with("x-vaxo-integration", organisation));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(github_.server.request_count(), 0u);
  }

  // A token holding a line break is never sent as a header, and is not echoed.
  ASSERT_EQ(connect("evil", "tok\r\nX-Injected: 1").status, 200);
  github_.server.clear_requests();
  const auto r = client_->post(std::string(kBase) + "/get_seat_info", Json::object(),
                               headers_with("x-vaxo-integration", "evil"));
  // Any error status will do here; what matters is that no request went out and that the text
  // after the line break is not in the answer.
  EXPECT_GE(r.status, 400);
  EXPECT_EQ(r.body.find("X-Injected"), std::string::npos) << r.body;
  EXPECT_EQ(github_.server.request_count(), 0u);
}

// Runs each test once per store. The "postgres" half is skipped in SetUp when no database URL can
// be had.
INSTANTIATE_TEST_SUITE_P(Stores, CopilotPluginTest, ::testing::Values("sqlite", "postgres"));

}  // namespace

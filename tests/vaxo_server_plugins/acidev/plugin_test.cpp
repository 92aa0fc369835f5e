// An ACI.dev application's plug-in served over HTTP on real host services (SQLite store and
// in-process cache, or PostgreSQL and Redis) against a fake ACI.dev: its tools, tool calls for
// the caller's linked account, linking by OAuth2 and without authorisation, and the integration
// operations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/services.h"
#include "support/signed_in_user.h"
#include "vaxo_server_plugins/acidev/test_store.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_http/url.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/acidev/factory.h"
#include "vaxo_server_plugins/acidev/fake_acidev.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/fastapi.h"
#include "vaxo_web/test_client.h"

namespace {

using vaxo_core::Json;
using vaxo_server_plugins::acidev::AcidevPluginClass;
using vaxo_server_plugins::acidev::AcidevServerPlugin;
using vaxo_test::FakeResponse;
using vaxo_test::Match;

// The route uses the plug-in name, which is the application name below in lower case.
constexpr const char* kBase = "/connectors/mail_app";
constexpr const char* kApp = "MAIL_APP";

// Runs every test once for each store named at the end of the file. SetUp prepares the host
// services, a signed-in user and the fake's data but makes no plug-in; a test calls mount itself,
// and can change the fake before it does.
class AcidevPluginTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-acidev-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto config = std::make_shared<vaxo_core::ConfigService>();
    const auto url = store_.url(GetParam(), (dir_ / "vaxo.db").string());
    // Skipping returns from SetUp, but TearDown still runs. It then finds empty pointers and
    // default services, and removes the directory made above.
    if (!url) GTEST_SKIP() << "PostgreSQL not started (run scripts/test)";
    config->set_override("VAXO_DATABASE_URL", *url);
    // The callback address sent to ACI.dev is built on this URL, as the OAuth2 test checks.
    config->set_override("VAXO_API_URL", "https://vaxo.example.com");
    config->set_override("ACIDEV_API_KEY", vaxo_test::acidev::kAcidevKey);
    config->set_override("ACIDEV_BASE_URL", acidev_.server.base_url());
    // With the PostgreSQL store the cache (OAuth2 states) is Redis when it is started too.
    const auto redis = vaxo_test::redis_url();
    // Redis is used only together with PostgreSQL. A SQLite run, or a PostgreSQL run without
    // Redis, gets the in-process cache below.
    const bool shared_cache = GetParam() == "postgres" && redis.has_value();
    if (shared_cache) {
      config->set_override("VAXO_REDIS_URL", *redis);
      // The random part keeps the keys of runs that share one Redis apart.
      config->set_override("VAXO_REDIS_PREFIX", "i27-aci-" + vaxo_core::hex_encode(vaxo_core::random_bytes(6)) + ":");
    }
    host_ = vaxo_core::make_host_services(config, dir_);
    if (!shared_cache) host_.cache = std::make_shared<vaxo_core::InProcessCacheService>();
    who_ = vaxo_test::sign_in_user(host_);
    acidev_.add_app(kApp, {"oauth2"});
    acidev_.add_function(kApp, "MAIL_APP__SEND_EMAIL");
    // The mixed case here shows that tool keys are put into lower case: this one becomes inbox.
    acidev_.add_function(kApp, "MAIL_APP__LIST__Inbox");
    // It ends in the same part as the first function, so the two compete for the key send_email.
    acidev_.add_function(kApp, "MAIL_APP__V2__SEND_EMAIL", "Sends it, better.");
    // A function of another application, which must not turn up among this plug-in's tools.
    acidev_.add_function("OTHER_APP", "OTHER_APP__DELETE_ALL");
  }
  // Users go before what they use: the client and the binding, then the app, the plug-in and the
  // host services, and last the directory with the SQLite file.
  void TearDown() override {
    client_.reset();
    binding_.reset();
    app_.reset();
    plugin_.reset();
    host_ = {};
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The plug-in as `vaxo serve` makes and mounts it (its tools still loading when mounted).
  void mount() {
    // The class is made straight from the application name, so no listing of applications is
    // requested here.
    plugin_ = AcidevPluginClass::for_app(kApp).make(host_);
    app_ = std::make_shared<vaxo_web::App>();
    vaxo_server_plugins::common::register_integration_error_handlers(*app_);
    binding_ = vaxo_server_plugins::handler::mount_http_plugins(
        *app_, {plugin_},
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    binding_->wait_for_background_tasks();  // the tool routes are mounted in the background
    client_ = std::make_unique<vaxo_web::TestClient>(app_);
  }

  // A stored integration "<identifier>-ABCD" and, when `linked`, its account at ACI.dev.
  std::string store(bool linked, const std::string& suffix = "ABCD") {
    // Tests that need two integrations for the same user pass different suffixes, because the
    // identifier is what tells the records apart.
    const std::string user_identifier = "jane@example.com-" + suffix;
    vaxo_core::ThirdPartyIntegrationAuth record;
    record.client_id = who_.client_id;
    record.user_id = who_.user_id;
    record.connector = "mail_app";
    record.user_identifier = user_identifier;
    host_.third_party_integration_service->create_integration(record);
    // Without this step the record has no account behind it at ACI.dev, which is how the tests
    // make a stale integration.
    if (linked) acidev_.link(owner_of(user_identifier), kApp);
    return user_identifier;
  }
  // The owner id is the user identifier, a dash and the first eight characters of the user id.
  // With user id 1234abcd-..., the identifier x-ABCD gives x-ABCD-1234abcd.
  std::string owner_of(const std::string& user_identifier) { return user_identifier + "-" + who_.user_id.substr(0, 8); }
  // Lists the identifiers that the signed-in user still has for this connector, so tests can see
  // what a call left behind.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const auto& r : host_.third_party_integration_service->get_integrations(who_.client_id, who_.user_id, "mail_app"))
      out.push_back(r.user_identifier);
    return out;
  }
  // Clears both sides, the records of this connector for every user and the accounts at the fake.
  // Clearing only one side would leave a stale record or an account that no record refers to.
  void forget_everything() {
    std::vector<std::string> ids;
    for (const auto& r : host_.third_party_integration_service->get_integrations_by_connector("mail_app"))
      ids.push_back(r.id);
    host_.third_party_integration_service->delete_integrations(ids);
    acidev_.drop_accounts();
  }
  static Json body(const vaxo_web::Response& r) { return vaxo_json::parse(r.body); }

  // Declared first and so destroyed last, which keeps the fake server up until everything that
  // might call it is gone.
  vaxo_test::acidev::FakeAcidev acidev_;
  std::filesystem::path dir_;
  vaxo_test::TestStore store_;
  vaxo_core::HostServices host_;
  vaxo_test::SignedInUser who_;
  std::shared_ptr<AcidevServerPlugin> plugin_;
  std::shared_ptr<vaxo_web::App> app_;
  std::shared_ptr<vaxo_server_plugins::handler::FastApiHttpHandler> binding_;
  std::unique_ptr<vaxo_web::TestClient> client_;
};

// Follows a tool from its definition to its execution: the key picks the route, the full function
// name goes to ACI.dev, and the owner id comes from the caller's stored integration.
TEST_P(AcidevPluginTest, ToolsAreKeyedByTheLastNamePartAndRunForTheCallersLinkedAccount) {
  mount();
  const Json tools = plugin_->tools();
  std::vector<std::string> keys;
  for (const auto& [key, _] : tools.items()) keys.push_back(key);
  // The first function creates send_email and the second inbox. The third replaces the value of
  // send_email without moving it, so that key stays in front. The other application's function is
  // absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"send_email", "inbox"}));
  EXPECT_EQ(tools.at("send_email").at("name"), "MAIL_APP__V2__SEND_EMAIL");  // the later one wins
  EXPECT_EQ(tools.at("send_email").at("description"), "Sends it, better.");
  const auto searches = acidev_.server.requests_to("/v1/functions/search");
  ASSERT_EQ(searches.size(), 1u);  // the mount waits for the start-up search instead of repeating it
  // The search is limited to this application and asks for a fixed format, so the exact query
  // string is part of what is checked.
  EXPECT_EQ(searches[0].query_string, "app_names=MAIL_APP&format=anthropic");

  const std::string user_identifier = store(true);
  // The caller names no account; the plug-in finds the one stored integration by itself. The route
  // uses the short key, while the request to ACI.dev carries MAIL_APP__V2__SEND_EMAIL.
  const auto ran = client_->post(std::string(kBase) + "/send_email", {{"q", "hello"}}, who_.headers);
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(body(ran).at("data"),
            Json({{"ran", "/v1/functions/MAIL_APP__V2__SEND_EMAIL/execute"}, {"input", {{"q", "hello"}}}}));
  const auto executed = acidev_.server.requests_to("/v1/functions/MAIL_APP__V2__SEND_EMAIL/execute");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].json().at("linked_account_owner_id"), owner_of(user_identifier));

  // Only this function's answer is replaced. A run that ACI.dev reports as unsuccessful is not an
  // HTTP error for the caller: it comes back with status 200 and the error as text in the data.
  acidev_.server.on("POST", "/v1/functions/MAIL_APP__LIST__Inbox/execute",
                    FakeResponse::json({{"success", false}, {"data", nullptr}, {"error", "quota exceeded"}}));
  const auto failed = client_->post(std::string(kBase) + "/inbox", Json::object(), who_.headers);
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(body(failed).at("data"), "Failed to execute tool, error: quota exceeded");
  // Every call the plug-in made has to carry the project key, and the reply to the user must not
  // contain it.
  for (const auto& r : acidev_.server.requests()) EXPECT_EQ(r.header("X-API-KEY"), vaxo_test::acidev::kAcidevKey);
  EXPECT_EQ(ran.body.find(vaxo_test::acidev::kAcidevKey), std::string::npos);
}

TEST_P(AcidevPluginTest, ADefinitionLackingAKeyEndsTheWholeFetch) {
  // A complete definition goes first in the list, so the test would notice if tools read before
  // the broken one were kept.
  const Json whole = {{"name", "MAIL_APP__SEND_EMAIL"}, {"description", "Sends."}, {"input_schema", Json::object()}};
  for (const char* missing : {"name", "description", "input_schema"}) {
    SCOPED_TRACE(missing);
    Json broken = whole;
    // The broken entry gets a name of its own, so it does not simply replace the complete one
    // under the same key. The loop then removes one field at a time, the name included.
    broken["name"] = "MAIL_APP__BROKEN";
    broken.erase(missing);
    acidev_.server.on("GET", "/v1/functions/search", FakeResponse::json(Json::array({whole, broken})));
    plugin_ = AcidevPluginClass::for_app(kApp).make(host_);
    // Loading starts in the background when the plug-in is made, so the tools can be judged only
    // after it has ended.
    plugin_->join_loading();
    EXPECT_TRUE(plugin_->tools().empty()) << plugin_->tools().dump();
    // The same failure shows in two ways: fetching directly throws, while ensure_tools_loaded
    // turns it into false.
    EXPECT_THROW(plugin_->_fetch_tools(), std::exception);
    EXPECT_FALSE(plugin_->ensure_tools_loaded());
  }
}

TEST_P(AcidevPluginTest, ToolCallWithoutUsableIntegrationFailsAndDeletesAStaleRecord) {
  mount();
  // With nothing stored there is no identifier to report, so the message speaks of a DEFAULT
  // account.
  const auto none = client_->post(std::string(kBase) + "/send_email", {{"q", "x"}}, who_.headers);
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("No DEFAULT account found on mail_app"), std::string::npos) << none.body;

  // A record without an account at ACI.dev. The call fails as before, but names this identifier
  // and deletes the record, so the next check does not find it again.
  const std::string stale = store(false);
  const auto gone = client_->post(std::string(kBase) + "/send_email", {{"q", "x"}}, who_.headers);
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("No " + stale + " account found"), std::string::npos) << gone.body;
  EXPECT_TRUE(stored().empty());
  // Neither call got as far as running the function.
  EXPECT_TRUE(acidev_.server.requests_to("/v1/functions/MAIL_APP__V2__SEND_EMAIL/execute").empty());
}

TEST_P(AcidevPluginTest, ExistenceCheckConfirmsAtAcidevAndLinksNoAuthApplications) {
  mount();
  struct Case {
    const char* name;
    std::vector<std::string> schemes;
    // "record" asks for a stored integration and "account" for its counterpart at ACI.dev; the
    // second is looked at only when the first is true. "answer" and "records_after" are what the
    // check must report and leave behind.
    bool record, account;
    bool answer;
    std::size_t records_after;
  };
  // With oauth2 a record without an account is deleted and the answer is false, since only the
  // user can link again. With no_auth the check links the application itself, so the answer is
  // true and one record remains, whether there was none before or a stale one.
  const std::vector<Case> cases = {
      {"oauth2, none stored", {"oauth2"}, false, false, false, 0},
      {"oauth2, stored and linked", {"oauth2"}, true, true, true, 1},
      {"oauth2, account gone", {"oauth2"}, true, false, false, 0},
      {"no_auth, none stored", {"no_auth"}, false, false, true, 1},
      {"no_auth, account gone", {"no_auth"}, true, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one mounted plug-in and one user, so what the previous case stored has to go
    // first.
    forget_everything();
    acidev_.set_schemes(kApp, c.schemes);
    if (c.record) store(c.account);
    const auto r = client_->get(std::string(kBase) + "/integration-exists", who_.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r).at("data").at("has_integration"), c.answer);
    const auto records = stored();
    ASSERT_EQ(records.size(), c.records_after);
    // A positive answer must leave both sides in step: one account, owned by the id derived from
    // the one record. The identifier ends in four capital letters whether the test stored it or
    // the plug-in made it up.
    if (c.answer) {  // what is stored is linked at ACI.dev under the derived owner id
      const auto accounts = acidev_.accounts();
      ASSERT_EQ(accounts.size(), 1u);
      EXPECT_EQ(accounts[0].owner, owner_of(records[0]));
      EXPECT_TRUE(std::regex_match(records[0], std::regex("jane@example\\.com-[A-Z]{4}")));
    }
  }
  auto unknown = who_.headers;
  unknown.set("X-Api-Key", "no-such-client");
  // An unknown client may be refused in some way, but must not end in a server error.
  EXPECT_NE(client_->get(std::string(kBase) + "/integration-exists", unknown).status, 500);
  vaxo_server_plugins::handler::ExposedDefaultHeaders headers;
  headers.x_api_key = "no-such-client";
  // Called directly, the plug-in answers false for an unknown client and does not throw.
  EXPECT_FALSE(plugin_->user_has_integration(headers));
}

// Walks through the whole link: the start returns the consent URL, ACI.dev links the account, and
// the browser comes back to the callback, which stores the record and sends the user on to the
// application's own page.
TEST_P(AcidevPluginTest, OAuth2LinkRecordsTheAccountsTokenAndReturnsTheUserIdentifier) {
  acidev_.set_schemes(kApp, {"no_auth", "oauth2"});  // OAuth2 wins
  mount();
  const auto started = client_->post(std::string(kBase) + "/integrations",
                                     {{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/done"}},
                                     who_.headers);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = body(started).at("data").at("url");
  const auto links = acidev_.server.requests_to("/v1/linked-accounts/oauth2");
  ASSERT_EQ(links.size(), 1u);
  // The owner id is made up by the plug-in, so the test reads it from the recorded request and
  // uses it for the steps that follow.
  const std::string owner = links[0].query.at("linked_account_owner_id");
  EXPECT_EQ(url, "https://consent.example/authorize?owner=" + owner);
  EXPECT_EQ(links[0].query.at("app_name"), kApp);
  const std::string after = links[0].query.at("after_oauth2_link_redirect_url");
  const std::string prefix = "https://vaxo.example.com/connectors/mail_app/success-authorize-callback?state=";
  // The state is the last parameter of the callback address, so everything after this prefix
  // belongs to it.
  ASSERT_EQ(after.rfind(prefix, 0), 0u) << after;
  EXPECT_EQ(after.find('=', prefix.size()), std::string::npos) << "padding of the state is percent-encoded";
  // Starting the link must not create an account; that happens only with the consent below.
  EXPECT_TRUE(acidev_.accounts().empty());

  // The user consents at ACI.dev, which links the account and sends the browser back.
  acidev_.link(owner, kApp, {{"access_token", "provider-token"}});
  // The test client takes paths, so the host part is cut off. The scope is added the way the
  // returning browser would bring it, and is stored with the record.
  const auto back = client_->get(after.substr(std::string("https://vaxo.example.com").size()) + "&scope=mail.read");
  ASSERT_EQ(back.status, 307) << back.body;
  // Cutting at the last dash removes the part taken from the user id, which leaves the identifier
  // that the application gets back.
  const std::string user_identifier = owner.substr(0, owner.rfind('-'));
  EXPECT_EQ(back.headers.get("location").value_or(""),
            "https://app.example.com/done?user_identifier=" + vaxo_http::url_encode(user_identifier));
  const auto record = host_.third_party_integration_service->get_integration(who_.client_id, who_.user_id, "mail_app",
                                                                             user_identifier);
  ASSERT_TRUE(record);
  // The account's credentials are kept as text with single quotes, in the style of a Python dict,
  // and not as JSON.
  EXPECT_EQ(record->auth_string, "{'access_token': 'provider-token'}");
  EXPECT_EQ(record->auth_scopes, std::vector<std::string>{"mail.read"});

  const auto read = client_->get(std::string(kBase) + "/integrations/" + user_identifier, who_.headers);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(body(read).at("data").at("user_identifier"), user_identifier);
  // Reading the integration back gives its identifier but must not reveal the provider's token.
  EXPECT_EQ(read.body.find("provider-token"), std::string::npos) << read.body;
  // An identifier that is not stored is reported inside the data.
  const auto missing = client_->get(std::string(kBase) + "/integrations/nobody", who_.headers);
  EXPECT_EQ(body(missing).at("data"), Json({{"success", false}, {"error", "No Integration Found"}}));
}

TEST_P(AcidevPluginTest, LinkingAnswersOneRefusalForEveryFailure) {
  mount();
  const Json oauth = {{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/done"}};
  // The application offers neither oauth2 nor no_auth, so there is no way to link it and the
  // request is refused with 401.
  acidev_.set_schemes(kApp, {"api_key"});
  auto refused = client_->post(std::string(kBase) + "/integrations", oauth, who_.headers);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("This plugin does not support app integration yet."), std::string::npos);

  // Without authorisation there is no page to visit. The account is linked at once, and the "url"
  // field carries a success object instead of an address.
  acidev_.set_schemes(kApp, {"no_auth"});
  const auto linked = client_->post(std::string(kBase) + "/integrations", oauth, who_.headers);
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(body(linked).at("data").at("url"), Json({{"success", true}, {"message", "App linked successfully"}}));
  EXPECT_EQ(stored().size(), 1u);

  // A failure at ACI.dev also reaches the caller as 401, not as the 503 it was.
  acidev_.server.on("POST", "/v1/linked-accounts/no-auth", FakeResponse::json({{"error", "down"}}, 503));
  refused = client_->post(std::string(kBase) + "/integrations", oauth, who_.headers);
  EXPECT_EQ(refused.status, 401);

  // Custom configuration is turned down with its own status, 501.
  const auto custom = client_->post(std::string(kBase) + "/integrations",
                                    {{"auth_type", "custom"}, {"configuration", Json::object()}}, who_.headers);
  EXPECT_EQ(custom.status, 501);
  EXPECT_NE(custom.body.find("Custom configuration not supported by this plugin"), std::string::npos);
}

TEST_P(AcidevPluginTest, RemovalDeletesAtAcidevFirstAndLocallyEvenWhenAcidevIsDown) {
  mount();
  // Two integrations of the same user, so the first removal can show that it touches only the one
  // it names.
  const std::string linked = store(true, "AAAA");
  const std::string other = store(true, "BBBB");
  auto removed = client_->delete_(std::string(kBase) + "/integrations/" + linked, who_.headers);
  EXPECT_EQ(body(removed).at("data"), Json({{"success", true}}));
  ASSERT_EQ(acidev_.accounts().size(), 1u);
  EXPECT_EQ(acidev_.accounts()[0].owner, owner_of(other));

  // Removal first looks up the account by its owner, so losing this listing is enough to make the
  // ACI.dev part fail.
  acidev_.server.on("GET", "/v1/linked-accounts", FakeResponse::dropped());
  // Declared outside the block because the log capture ends with it, and the text is checked
  // afterwards.
  std::string out;
  testing::internal::CaptureStdout();
  {
    // The failure is logged, on standard error, and nothing goes to standard output.
    vaxo_test::LogCapture log("vaxo_server_plugins.acidev");
    removed = client_->delete_(std::string(kBase) + "/integrations/" + other, who_.headers);
    out = log.text();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The caller is still told of success, and the local record is gone, although the account at
  // ACI.dev could not be deleted.
  EXPECT_EQ(body(removed).at("data"), Json({{"success", true}}));
  EXPECT_EQ(out.rfind("Error deleting linked account ", 0), 0u) << out;
  EXPECT_TRUE(stored().empty());

  // Removing or selecting an integration that does not exist reports the failure inside the data.
  const auto unknown = client_->delete_(std::string(kBase) + "/integrations/nobody", who_.headers);
  EXPECT_EQ(body(unknown).at("data").at("error"),
            "Integration does not exist: No nobody account found on mail_app. Please integrate first.");
  const auto select = client_->post(std::string(kBase) + "/integrations/nobody", Json::object(), who_.headers);
  EXPECT_EQ(body(select).at("data").at("success"), false);
}

TEST_P(AcidevPluginTest, UserLinkedIdsAreFreshAndTurnBackIntoTheirUserIdentifier) {
  mount();
  vaxo_server_plugins::handler::ExposedDefaultHeaders headers;
  headers.x_api_key = who_.api_key;
  headers.authorization = "Bearer " + who_.token;
  // The id is built from the caller's identifier, four random capital letters and the first eight
  // characters of the user id.
  const std::string id = plugin_->_generate_user_linked_id(headers);
  EXPECT_TRUE(std::regex_match(id, std::regex("jane@example\\.com-[A-Z]{4}-" + who_.user_id.substr(0, 8)))) << id;
  // Taking the identifier out of the id and building the id again must give the same text, because
  // only the identifier is stored and the owner id is derived from it whenever it is needed.
  EXPECT_EQ(AcidevServerPlugin::_construct_user_linked_id(AcidevServerPlugin::_get_user_identifier(id), who_.user_id),
            id);
  // Only the part after the last dash is dropped, so dashes inside the identifier survive. A text
  // without a dash is returned whole.
  EXPECT_EQ(AcidevServerPlugin::_get_user_identifier("a-b-WXYZ-1234abcd"), "a-b-WXYZ");
  EXPECT_EQ(AcidevServerPlugin::_get_user_identifier("plain"), "plain");

  // A token that cannot be read must end in an UnauthorizedException whose message says which step
  // failed.
  headers.authorization = "Bearer not-a-token";
  try {
    plugin_->_generate_user_linked_id(headers);
    FAIL() << "expected a refusal";
  } catch (const vaxo_core::UnauthorizedException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error generating user linked id: ", 0), 0u) << e.what();
  }
}

// The names reach store_.url through GetParam, and the postgres run skips itself when no such
// server was started.
INSTANTIATE_TEST_SUITE_P(Stores, AcidevPluginTest, ::testing::Values("sqlite", "postgres"));

}  // namespace

/*
 * Puts one connector plug-in at a time in front of a fake outside service, so tests can post a
 * representative call and see how failures out there come back. A static table holds, per
 * connector, the call to make and the outgoing request it leads to. mount() picks an entry, points
 * the plug-in's settings at the fake, supplies credentials and builds the plug-in; serve() then
 * puts it behind an app and test client, which call() posts through. SetUp() has to run first,
 * since mount() uses its config, host services and signed-in user.
 */
#include "outside_failures_fixture.h"

#include <map>

#include "vaxo_core/datetime.h"
#include "vaxo_server_plugins/acidev/factory.h"
#include "vaxo_server_plugins/common/exception.h"
#include "vaxo_server_plugins/cursor_analytics/plugin.h"
#include "vaxo_server_plugins/github/plugin.h"
#include "vaxo_server_plugins/github_copilot_analytics/plugin.h"
#include "vaxo_server_plugins/google/fake_google.h"
#include "vaxo_server_plugins/google/plugin.h"
#include "vaxo_server_plugins/google_admin/plugin.h"
#include "vaxo_server_plugins/google_docs/plugin.h"
#include "vaxo_server_plugins/google_drive/plugin.h"
#include "vaxo_server_plugins/google_mail/plugin.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/pelora/plugin.h"
#include "vaxo_server_plugins/twitter/helpers/token.h"
#include "vaxo_server_plugins/twitter/plugin.h"

namespace vaxo_test::outside {

namespace {

using std::chrono::seconds;

// The error shapes of the services.
FakeResponse message_error(int status, const std::string& message) {
  return FakeResponse::json(Json{{"message", message}}, status);
}
// The number goes out twice, as error.code in the body and as the HTTP status: google_error(403,
// "no") answers 403 with code 403. The status text stays FAILED_PRECONDITION whatever the number.
FakeResponse google_error(int status, const std::string& message) {
  return FakeResponse::json(Json{{"error", {{"code", status}, {"message", message}, {"status", "FAILED_PRECONDITION"}}}},
                            status);
}
// The caller's message lands in detail; title is the same for each status.
FakeResponse x_error(int status, const std::string& message) {
  return FakeResponse::json(Json{{"title", "Refused"}, {"detail", message}, {"type", "about:blank"}, {"status", status}},
                            status);
}
// Here error is a plain string, where google_error nests an object under the same key.
FakeResponse aci_error(int status, const std::string& message) {
  return FakeResponse::json(Json{{"error", message}}, status);
}

// A Google token text as the Google plug-ins store it, valid for years.
std::string google_token(const std::string& access_token) {
  // The token is pasted into raw JSON without escaping, so it must hold no quotes or backslashes.
  return R"({"access_token": ")" + access_token + R"(", "refresh_token": "1//google-refresh-token", "expiry": "2099-01-01T00:00:00"})";
}

// Built on first use and then shared read-only. Each key repeats the entry's first field: mount()
// looks up by the key, while call() builds its URL from the field. A new entry also needs its own
// branch in mount(), or it falls into the Google one and gets no plug-in.
const std::map<std::string, Probe>& probes() {
  static const std::map<std::string, Probe> all = [] {
    std::map<std::string, Probe> p;
    // Order of the values: connector, route and body of our call; method and path pattern of the
    // outgoing request; error shape; a maker of bodies for a given id; credential header; a
    // duration. The owner is a wildcard in the pattern because the maker varies it: id "x1" leads
    // to /repos/x1/api/languages.
    p["github"] = {"github", "/list_languages", {{"owner", "acme"}, {"repo", "api"}}, "GET",
                   "/repos/[^/]*/api/languages", message_error,
                   [](const std::string& id) { return Json{{"owner", id}, {"repo", "api"}}; }, "Authorization",
                   seconds(5)};
    // The acme in this path is the organization that mount() puts in the configuration, so the two
    // must stay equal.
    p["github_copilot_analytics"] = {"github_copilot_analytics", "/add_user", {{"selected_usernames", {"mona"}}}, "POST",
                                     "/orgs/acme/copilot/billing/selected_users", message_error,
                                     [](const std::string& id) { return Json{{"selected_usernames", {id}}}; },
                                     "Authorization", seconds(10)};
    // The body is empty, so there is no id to vary and the maker is null; check for that before
    // calling it.
    p["cursor_analytics"] = {"cursor_analytics", "/get_team_spend", Json::object(), "POST", "/teams/spend",
                             message_error, nullptr, "Authorization", seconds(10)};
    p["pelora"] = {"pelora", "/userinfo", Json::object(), "GET", "/v1/users/me", message_error, nullptr,
                   "Authorization", seconds(10)};
    // The one second equals the GOOGLE_API_TIMEOUT_SECONDS that mount() sets; change them
    // together.
    p["google"] = {"google", "/userinfo", Json::object(), "GET", "/oauth2/v2/userinfo", google_error, nullptr,
                   "Authorization", seconds(1)};
    p["google_admin"] = {"google_admin", "/list_groups", {{"email", "eng@example.com"}}, "GET",
                         "/admin/directory/v1/groups", google_error,
                         [](const std::string& id) { return Json{{"email", id + "@example.com"}}; }, "Authorization",
                         seconds(1)};
    p["google_drive"] = {"google_drive", "/get_file", {{"id", "file-1"}}, "GET", "/drive/v3/files/.*", google_error,
                         [](const std::string& id) { return Json{{"id", id}}; }, "Authorization", seconds(1)};
    p["google_docs"] = {"google_docs", "/get_document", {{"document_id", "doc-1"}}, "GET", "/v1/documents/.*",
                        google_error, [](const std::string& id) { return Json{{"document_id", id}}; },
                        "Authorization", seconds(1)};
    p["google_mail"] = {"google_mail", "/get_email_details", {{"email_id", "m-1"}}, "GET",
                        "/gmail/v1/users/me/messages/.*", google_error,
                        [](const std::string& id) { return Json{{"email_id", id}}; }, "Authorization", seconds(1)};
    p["twitter"] = {"twitter", "/get_tweets", {{"ids", {"5"}}}, "GET", "/2/tweets", x_error,
                    [](const std::string& id) { return Json{{"ids", {id}}}; }, "Authorization", seconds(30)};
    // The function name in the path has to match the one mount() adds to the Acidev fake.
    p["mail_app"] = {"mail_app", "/send_email", {{"q", "hello"}}, "POST", "/v1/functions/MAIL_APP__SEND_EMAIL/execute",
                     aci_error, [](const std::string& id) { return Json{{"q", id}}; }, "X-API-KEY", seconds(30)};
    return p;
  }();
  return all;
}

}  // namespace

// Taken from the table's keys, so a new probe is listed without a second edit. The order is the
// map's, alphabetical from cursor_analytics to twitter.
const std::vector<std::string>& probe_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, _] : probes()) out.push_back(name);
    return out;
  }();
  return names;
}

void OutsideFailuresFixture::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-outside-XXXXXX").string();
  // mkdtemp writes the unique name over the XXXXXX in the buffer itself, hence a mutable string.
  // Each test gets its own directory and database file.
  dir_ = ::mkdtemp(pattern.data());
  config_ = std::make_shared<vaxo_core::ConfigService>();
  config_->set_override("VAXO_DATABASE_URL", (dir_ / "vaxo.db").string());
  config_->set_override("VAXO_API_URL", "https://vaxo.example.com");
  host_ = vaxo_core::make_host_services(config_, dir_);
  // Replaced before the sign-in and before any plug-in is built, so what is made from host_
  // afterwards uses this in-process cache.
  host_.cache = std::make_shared<vaxo_core::InProcessCacheService>();
  who_ = sign_in_user(host_);
}

void OutsideFailuresFixture::TearDown() {
  // Users go before what they use: client, binding, app, plug-in, then host services. The
  // directory goes last because the database file lives in it, and the error_code overload keeps a
  // failed removal from throwing.
  client_.reset();
  binding_.reset();
  app_.reset();
  plugin_.reset();
  host_ = {};
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Writes the integration straight through the service, with no HTTP request, so it works before
// serve(). The form of auth_string is the connector's own: a bare token for github, JSON text for
// pelora, twitter and the Google plug-ins.
void OutsideFailuresFixture::store(const std::string& connector, const std::string& user_identifier,
                                   const std::string& auth_string) {
  vaxo_core::ThirdPartyIntegrationAuth record;
  record.client_id = who_.client_id;
  record.user_id = who_.user_id;
  record.connector = connector;
  record.user_identifier = user_identifier;
  record.auth_string = auth_string;
  record.auth_scopes = {"all"};
  host_.third_party_integration_service->create_integration(record);
}

void OutsideFailuresFixture::mount(const std::string& name) {
  namespace plugins = vaxo_server_plugins;
  // An unknown name throws std::out_of_range here. The entry is copied, so changes to probe_ leave
  // the shared table alone.
  probe_ = probes().at(name);
  auto& c = *config_;
  const std::string base = outside_.base_url();
  // Set by the connectors whose credentials go in through the HTTP route, which exists only after
  // serve().
  bool configure = false;
  Json configuration;
  if (name == "github") {
    c.set_override("GITHUB_API_BASE_URL", base);
    c.set_override("GITHUB_WEB_BASE_URL", base + "/");
    c.set_override("GITHUB_GRAPHQL_URL", base + "/graphql");
    store("github", "octo", "gho_github_user_token_1234");
    plugin_ = plugins::github::make_github_plugin(host_);
  } else if (name == "github_copilot_analytics") {
    c.set_override("GITHUB_API_BASE_URL", base + "/");
    plugin_ = plugins::github_copilot_analytics::make_github_copilot_analytics_plugin(host_);
    configure = true;
    configuration = {{"github_token", "ghp_copilot_admin_token_1234"}, {"organization", "acme"}};
  } else if (name == "cursor_analytics") {
    c.set_override("CURSOR_API_BASE_URL", base);
    plugin_ = plugins::cursor_analytics::make_cursor_analytics_plugin(host_);
    configure = true;
    configuration = {{"api_key", "key_cursor_team_1234"}, {"user_identifier", "team"}};
  } else if (name == "pelora") {
    c.set_override("PELORA_BASE_URL", base);
    c.set_override("PELORA_CLIENT_ID", "pelora-client");
    c.set_override("PELORA_CLIENT_SECRET", "pelora-client-secret");
    // The new tokens differ from the stored ones, so a request sent after a refresh can be told
    // from one sent before it.
    outside_.on("POST", "/oauth/token",
                FakeResponse::json({{"access_token", "pelora-access-2"}, {"refresh_token", "pelora-refresh-2"}}));
    store("pelora", "jane@pelora.test_acme",
          R"({"access_token": "pelora-access-token-1", "refresh_token": "pelora-refresh-1", "tenant": "acme"})");
    plugin_ = plugins::pelora::make_pelora_plugin(host_);
  } else if (name == "twitter") {
    for (const char* key : {"TWITTER_API_BASE_URL", "TWITTER_AUTHORIZATION_BASE_URL", "TWITTER_TOKEN_BASE_URL"})
      c.set_override(key, base);
    c.set_override("TWITTER_CLIENT_ID", "x-client");
    c.set_override("TWITTER_CLIENT_SECRET", "x-client-secret");
    auto later = plugins::twitter::helpers::local_now();
    // Keeps the stored token unexpired while the test runs: mounted at 10:00, it lasts until
    // 11:00.
    later.wall += std::chrono::hours(1);
    store("twitter", "jane_x",
          Json{{"access_token", "x-user-access-token-1"}, {"refresh_token", "x-refresh"},
               {"expires_at", vaxo_core::isoformat(later)}}
              .dump());
    plugin_ = plugins::twitter::make_twitter_plugin(host_);
  } else if (name == "mail_app") {
    // This connector talks to its own fake server, not to outside_.
    acidev_ = std::make_unique<vaxo_test::acidev::FakeAcidev>();
    c.set_override("ACIDEV_API_KEY", vaxo_test::acidev::kAcidevKey);
    c.set_override("ACIDEV_BASE_URL", acidev_->server.base_url());
    acidev_->add_app("MAIL_APP", {"oauth2"});
    acidev_->add_function("MAIL_APP", "MAIL_APP__SEND_EMAIL");
    const std::string identifier = "jane@example.com-ABCD";
    store("mail_app", identifier, "");
    acidev_->link(identifier + "-" + who_.user_id.substr(0, 8), "MAIL_APP");
    plugin_ = plugins::acidev::AcidevPluginClass::for_app("MAIL_APP").make(host_);
  } else {
    // The Google plug-ins: a user token valid for years (refreshed only after a 401), the
    // service account's grant for the directory, and a time-out of one second.
    c.set_override("GOOGLE_CLIENT_ID", "cid.apps.googleusercontent.com");
    c.set_override("GOOGLE_CLIENT_SECRET", "google-client-secret-1234");
    c.set_override("GOOGLE_TOKEN_URI", base + "/token");
    c.set_override("GOOGLE_OAUTH2_API_BASE_URL", base + "/oauth2/v2");
    c.set_override("GOOGLE_API_TIMEOUT_SECONDS", "1");
    for (const char* key : {"GOOGLE_DRIVE_API_BASE_URL", "GOOGLE_DRIVE_UPLOAD_BASE_URL", "GOOGLE_DOCS_API_BASE_URL",
                            "GOOGLE_GMAIL_API_BASE_URL"})
      c.set_override(key, base);
    // The service account key carries its own token address, apart from /token, so the two kinds
    // of grant are answered with different access tokens.
    c.set_override("GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", vaxo_test::google::service_account_key(base + "/sa-token").dump());
    c.set_override("GOOGLE_SERVICE_ACCOUNT_SUBJECT", "admin@example.com");
    c.set_override("GOOGLE_ADMIN_DIRECTORY_API_BASE_URL", base + "/admin/directory/v1");
    outside_.on("POST", "/token", vaxo_test::google::token_answer("ya29.google-access-2"));
    outside_.on("POST", "/sa-token", vaxo_test::google::token_answer("ya29.service-account-access"));
    // google_admin gets no user token, as it works through the service account set up above.
    if (name != "google_admin") store(name, "me@example.com", google_token("ya29.google-user-access-1"));
    if (name == "google") plugin_ = plugins::google::make_google_plugin(host_);
    if (name == "google_admin") plugin_ = plugins::google_admin::make_google_admin_plugin(host_);
    if (name == "google_drive") plugin_ = plugins::google_drive::make_google_drive_plugin(host_);
    if (name == "google_docs") plugin_ = plugins::google_docs::make_google_docs_plugin(host_);
    if (name == "google_mail") plugin_ = plugins::google_mail::make_google_mail_plugin(host_);
  }
  serve();
  if (configure) {
    // Needs the client that serve() has just made, and stores the configuration for the same user
    // whose headers call() sends.
    const auto stored = client_->post("/connectors/" + name + "/integrations",
                                      Json{{"auth_type", "custom"}, {"configuration", configuration}}, who_.headers);
    // A failed assertion only leaves mount(), so the calling test runs on unless it checks for a
    // fatal failure.
    ASSERT_EQ(stored.status, 200) << stored.body;
  }
}

// Expects plugin_ to be set. The binding gets the app by reference and the config as a raw
// pointer; the fixture owns both, and TearDown() drops the binding before the app.
void OutsideFailuresFixture::serve() {
  namespace plugins = vaxo_server_plugins;
  app_ = std::make_shared<vaxo_web::App>();
  plugins::common::register_integration_error_handlers(*app_);
  binding_ = plugins::handler::mount_http_plugins(
      *app_, {plugin_}, std::make_shared<plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service),
      "/connectors/", config_.get());
  // Lets work started by mounting finish, so it cannot mix with the requests a test makes.
  binding_->wait_for_background_tasks();
  client_ = std::make_unique<vaxo_web::TestClient>(app_);
}

// Without a body the probe's own is sent; an explicit empty object is sent as it is. Our side is a
// POST even where the probe's method is GET, which describes the outgoing request: github posts to
// /connectors/github/list_languages.
vaxo_web::Response OutsideFailuresFixture::call(std::optional<Json> body) {
  return client_->post("/connectors/" + probe_.plugin + probe_.route, body ? *body : probe_.body, who_.headers);
}

}  // namespace vaxo_test::outside

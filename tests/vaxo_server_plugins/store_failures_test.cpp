// The store or the cache failing behind each road that catches a plug-in's own failures: the
// caller is answered 503 with Retry-After and the generic text, over HTTP and over MCP, never a
// refusal of its own ({"success": false}, 401, a tool's error) nor a "no integration".
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>

#include "outside_failures_fixture.h"
#include "support/forwarding_cache.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_server_plugins/handler/auth/api_key.h"
#include "vaxo_server_plugins/handler/mcp/mcp_fastapi_handler.h"
#include "vaxo_server_plugins/sql/plugin.h"

namespace vaxo_test::outside {
namespace {

namespace hm = vaxo_server_plugins::handler::mcp;

// What the host's parts say when they fail: addresses for the log, never for an answer.
constexpr const char* kStoreDown = "The store at postgresql://vaxo@10.9.8.7/vaxo failed: connection lost";
constexpr const char* kRedisDown = "Lost connection to Redis at 10.9.8.7:6390/1 (VAXO_REDIS_URL): no answer";

// The integration store, failing as a store out of reach does in the operations named in
// `failing` ("*": every one).
class FailingIntegrations : public vaxo_core::ThirdPartyIntegrationService {
 public:
  using Record = vaxo_core::ThirdPartyIntegrationAuth;
  explicit FailingIntegrations(std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> inner)
      : inner_(std::move(inner)) {}
  std::set<std::string> failing;

  Record create_integration(const Record& record) override {
    check("create_integration");
    return inner_->create_integration(record);
  }
  std::optional<Record> get_integration(const std::string& client_id, const std::string& user_id,
                                        const std::string& connector, const std::string& user_identifier) override {
    check("get_integration");
    return inner_->get_integration(client_id, user_id, connector, user_identifier);
  }
  std::optional<Record> get_specific_or_default_integration(const std::string& client_id, const std::string& user_id,
                                                            const std::string& connector,
                                                            const std::optional<std::string>& user_identifier) override {
    check("get_specific_or_default_integration");
    return inner_->get_specific_or_default_integration(client_id, user_id, connector, user_identifier);
  }
  std::vector<Record> get_integrations(const std::string& client_id, const std::string& user_id,
                                       const std::string& connector) override {
    check("get_integrations");
    return inner_->get_integrations(client_id, user_id, connector);
  }
  std::vector<Record> get_integrations_by_connector(const std::string& connector) override {
    check("get_integrations_by_connector");
    return inner_->get_integrations_by_connector(connector);
  }
  bool has_integration(const std::string& client_id, const std::string& user_id, const std::string& connector) override {
    check("has_integration");
    return inner_->has_integration(client_id, user_id, connector);
  }
  void set_selected_integration(const std::string& client_id, const std::string& user_id, const std::string& connector,
                                const std::string& user_identifier) override {
    check("set_selected_integration");
    inner_->set_selected_integration(client_id, user_id, connector, user_identifier);
  }
  Record update_integration_auth(const Record& record, const std::string& auth_string,
                                 const std::vector<std::string>& auth_scopes) override {
    check("update_integration_auth");
    return inner_->update_integration_auth(record, auth_string, auth_scopes);
  }
  void delete_integration(const std::string& client_id, const std::string& user_id, const std::string& connector,
                          const std::string& user_identifier) override {
    check("delete_integration");
    inner_->delete_integration(client_id, user_id, connector, user_identifier);
  }
  void delete_integrations(const std::vector<std::string>& integration_ids) override {
    check("delete_integrations");
    inner_->delete_integrations(integration_ids);
  }

 private:
  void check(const char* operation) const {
    if (failing.count("*") || failing.count(operation)) throw vaxo_core::InfrastructureError(kStoreDown);
  }
  std::shared_ptr<vaxo_core::ThirdPartyIntegrationService> inner_;
};

// The users' store; with `down`, finding a user by identifier (a signed-in identity's user)
// fails.
class FailingUsers : public vaxo_core::UserService {
 public:
  explicit FailingUsers(std::shared_ptr<vaxo_core::UserService> inner) : inner_(std::move(inner)) {}
  bool down = false;
  vaxo_core::UserModel create_user(const std::string& api_key, const std::string& identifier) override {
    return inner_->create_user(api_key, identifier);
  }
  std::optional<vaxo_core::UserModel> get_user(const std::string& api_key, const std::string& user_id) override {
    return inner_->get_user(api_key, user_id);
  }
  std::optional<vaxo_core::UserModel> get_user_by_identifier(const std::string& api_key,
                                                             const std::string& identifier) override {
    if (down) throw vaxo_core::InfrastructureError(kStoreDown);
    return inner_->get_user_by_identifier(api_key, identifier);
  }
  std::optional<vaxo_core::UserModel> get_user_by_id(const std::string& user_id) override {
    return inner_->get_user_by_id(user_id);
  }

 private:
  std::shared_ptr<vaxo_core::UserService> inner_;
};

// The check of a platform token, whose client is looked up in the store; with `down` that
// look-up fails.
class FailingTokens : public vaxo_core::VerifyTokenService {
 public:
  explicit FailingTokens(std::shared_ptr<vaxo_core::VerifyTokenService> inner) : inner_(std::move(inner)) {}
  bool down = false;
  std::string verify_token_and_get_user_id(const std::string& api_key, const std::string& token) override {
    if (down) throw vaxo_core::InfrastructureError(kStoreDown);
    return inner_->verify_token_and_get_user_id(api_key, token);
  }

 private:
  std::shared_ptr<vaxo_core::VerifyTokenService> inner_;
};

// The host cache, whose Redis is gone for the keys that start with `failing` (none when empty).
class FailingCache : public ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  std::string failing;
  std::optional<std::string> get(const std::string& key) override {
    check(key);
    return inner_->get(key);
  }
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    check(key);
    inner_->set(key, value, ttl);
  }

 private:
  void check(const std::string& key) const {
    if (!failing.empty() && key.rfind(failing, 0) == 0) throw vaxo_core::InfrastructureError(kRedisDown);
  }
};

// A SQLite database the SQL plug-in may open, as a saved configuration names it.
Json sqlite_configuration() {
  return {{"host", ""},     {"port", 0},         {"database", "kept.db"}, {"username", ""},
          {"password", ""}, {"driver", "sqlite"}, {"identifier", "kept"}};
}

class StoreFailuresTest;

// One road: the plug-in mounted, what fails behind it, and the call that meets the failure.
struct Road {
  std::string name;
  std::string plugin;
  std::function<void(StoreFailuresTest&)> fail;
  std::function<vaxo_web::Response(StoreFailuresTest&)> call;
  bool sign_in = false;  // Google sign-in on: the MCP endpoint asks for a bearer token
};
void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

// The plug-ins of OutsideFailuresFixture (and the SQL one) served over HTTP and MCP, as
// `vaxo serve` mounts them, on host services whose store, users, tokens and cache can be made
// to fail.
class StoreFailuresTest : public OutsideFailuresFixture, public ::testing::WithParamInterface<Road> {
 public:
  void SetUp() override {
    OutsideFailuresFixture::SetUp();
    integrations = std::make_shared<FailingIntegrations>(host_.third_party_integration_service);
    host_.third_party_integration_service = integrations;
    users = std::make_shared<FailingUsers>(host_.user_service);
    host_.user_service = users;
    tokens = std::make_shared<FailingTokens>(host_.token_service);
    host_.verify_token_service = tokens;
    cache = std::make_shared<FailingCache>(host_.cache);
    host_.cache = cache;
    sqlite_root_ = dir_ / "sqlite";
    std::filesystem::create_directories(sqlite_root_);
    setting("VAXO_SQLITE_ROOT", sqlite_root_.string());
  }
  void TearDown() override {
    mcp_.reset();
    OutsideFailuresFixture::TearDown();
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // Mounts the plug-in of `name` over HTTP and MCP.
  void serve_both(const std::string& name, bool sign_in) {
    if (sign_in) sign_in_with_google();
    if (name == "sql") {
      plugin_ = vaxo_server_plugins::sql::make_sql_plugin(host_);
      serve();
    } else {
      mount(name);
    }
    mcp_ = hm::mount_mcp_plugins(
        *app_, {plugin_}, host_,
        std::make_shared<vaxo_server_plugins::handler::auth::ApiKeyAuthenticationSchema>(host_.client_aware_service));
    mcp_->handler->wait_for_background_tasks();  // a remote plug-in's tools are made in the background
  }

  // The plug-in's outside service.
  FakeServer& service() { return outside(); }
  // A route of the mounted plug-in, as the signed-in user (a body: POST).
  vaxo_web::Response http(const std::string& method, const std::string& path, const Json& body = nullptr) {
    const std::string target = "/connectors/" + plugin_->name() + path;
    return body.is_null() ? client_->request(method, target, who_.headers) : client_->post(target, body, who_.headers);
  }
  // tools/call of the mounted plug-in's MCP endpoint, as the signed-in user (the colon-joined
  // key) or with `bearer`.
  vaxo_web::Response tool(const std::string& name, const Json& arguments, const std::string& bearer = {}) {
    vaxo_web::Headers headers{{"Accept", "application/json, text/event-stream"}};
    if (bearer.empty()) headers.add("X-Api-Key", who_.api_key + ":" + who_.token);
    else headers.add("Authorization", "Bearer " + bearer);
    const Json message{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", arguments}}}};
    return client_->post("/" + plugin_->name() + "/mcp", message, std::move(headers));
  }

  // An access token of our sign-in for the Google identity jane@example.com: registration,
  // authorization with PKCE, consent, Google's answer (faked), the token.
  std::string google_bearer() {
    const std::string redirect = "http://127.0.0.1:9/cb";
    auto registered = client_->post("/register", Json{{"redirect_uris", {redirect}},
                                                      {"client_name", "store failures"},
                                                      {"token_endpoint_auth_method", "client_secret_post"},
                                                      {"grant_types", {"authorization_code", "refresh_token"}},
                                                      {"response_types", {"code"}}});
    EXPECT_EQ(registered.status, 201) << registered.body;
    const Json client = registered.json_body();
    const std::string verifier = vaxo_core::random_token(40);
    vaxo_web::QueryParams query;
    query.add("response_type", "code");
    query.add("client_id", client["client_id"].get<std::string>());
    query.add("redirect_uri", redirect);
    query.add("code_challenge", vaxo_core::base64url_encode(vaxo_core::sha256(verifier)));
    query.add("code_challenge_method", "S256");
    query.add("state", "app-state");
    auto authorize = client_->get("/authorize?" + query.encode());
    const std::string consent(authorize.header("location").value_or(""));
    const std::string txn_id = consent.substr(consent.find("txn_id=") + 7);
    auto page = client_->get(consent);
    std::smatch csrf;
    EXPECT_TRUE(std::regex_search(page.body, csrf, std::regex("name=\"csrf_token\" value=\"([^\"]+)\""))) << page.body;
    vaxo_web::QueryParams form;
    form.add("txn_id", vaxo_web::percent_decode(txn_id));
    form.add("csrf_token", csrf[1]);
    form.add("action", "approve");
    auto approved = client_->post_form("/consent/submit", form, {{"cookie", "vaxo_mcp_consent=" + csrf[1].str()}});
    EXPECT_EQ(approved.status, 302) << approved.body;
    auto back = client_->get("/callback?code=google-code&state=" + txn_id);
    const std::string answer(back.header("location").value_or(""));
    EXPECT_EQ(answer.rfind(redirect + "?", 0), 0u) << back.status << " " << back.body;
    std::smatch code;
    std::regex_search(answer, code, std::regex("[?&]code=([^&]+)"));
    vaxo_web::QueryParams exchange;
    exchange.add("grant_type", "authorization_code");
    exchange.add("code", vaxo_web::percent_decode(code[1].str()));
    exchange.add("redirect_uri", redirect);
    exchange.add("code_verifier", verifier);
    exchange.add("client_id", client["client_id"].get<std::string>());
    exchange.add("client_secret", client.value("client_secret", std::string()));
    auto token = client_->post_form("/token", exchange);
    EXPECT_EQ(token.status, 200) << token.body;
    return token.json_body().value("access_token", std::string());
  }

  std::shared_ptr<FailingIntegrations> integrations;
  std::shared_ptr<FailingUsers> users;
  std::shared_ptr<FailingTokens> tokens;
  std::shared_ptr<FailingCache> cache;

 private:
  void setting(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Google sign-in on the MCP endpoints, Google's token and identity endpoints faked, the
  // signed-in user's client as the one a Google identity is mapped under.
  void sign_in_with_google() {
    const std::string email = "jane@example.com";
    const char* const granted =
        "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile";
    outside_.on("POST", "/google/token",
                FakeResponse::json({{"access_token", "ya29.google-identity"},
                                    {"expires_in", 3599},
                                    {"token_type", "Bearer"},
                                    {"scope", granted},
                                    {"refresh_token", "google-refresh"}}));
    outside_.on("GET", "/google/tokeninfo",
                FakeResponse::json({{"azp", "cid"},
                                    {"aud", "cid"},
                                    {"sub", "1234"},
                                    {"scope", granted},
                                    {"expires_in", "3599"},
                                    {"email", email},
                                    {"email_verified", "true"}}));
    outside_.on("GET", "/google/userinfo",
                FakeResponse::json({{"sub", "1234"}, {"email", email}, {"email_verified", true}}));
    setting("GOOGLE_CLIENT_ID", "cid");
    setting("GOOGLE_CLIENT_SECRET", "google-secret");
    setting("GOOGLE_TOKEN_URL", outside_.url("/google/token"));
    setting("GOOGLE_TOKENINFO_URL", outside_.url("/google/tokeninfo"));
    setting("GOOGLE_USERINFO_URL", outside_.url("/google/userinfo"));
    setting("VAXO_API_URL", "http://testserver");
    setting("ALLOWED_EMAIL_DOMAIN", "example.com");
    setting("VAXO_API_KEY", who_.api_key);
  }

  std::filesystem::path sqlite_root_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::shared_ptr<hm::McpPlugins> mcp_;
};

// The answer to a caller whose request met a failure of the host's: 503, Retry-After, the
// generic text (in the HTTP error's or the JSON-RPC error's shape), no address.
void expect_unavailable(const vaxo_web::Response& answer) {
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(answer.header("retry-after").value_or(""), std::to_string(vaxo_core::kInfrastructureRetryAfterSeconds));
  const Json body = Json::parse(answer.body, nullptr, false);
  const Json& text = body.contains("error") ? body["error"]["message"] : body["detail"];
  EXPECT_EQ(text, vaxo_core::kServiceUnavailableText) << answer.body;
  EXPECT_EQ(answer.body.find("10.9.8.7"), std::string::npos) << answer.body;
}

TEST_P(StoreFailuresTest, AnswersUnavailable) {
  const Road& road = GetParam();
  serve_both(road.plugin, road.sign_in);
  road.fail(*this);
  expect_unavailable(road.call(*this));
}

void store_fails(StoreFailuresTest& t) { t.integrations->failing = {"*"}; }

std::vector<Road> roads() {
  using T = StoreFailuresTest;
  const Json custom = {{"auth_type", "custom"},
                       {"configuration", {{"api_key", "key_cursor_team_5678"}, {"user_identifier", "other"}}}};
  const Json oauth2 = {{"auth_type", "oauth2"}, {"callback_url", "https://app.example.com/done"}};
  const auto creating = [](T& t) { t.integrations->failing = {"create_integration"}; };
  return {
      // The integration routes of an integration plug-in (select, remove, get).
      {"SelectingAnIntegration", "cursor_analytics", store_fails,
       [](T& t) { return t.http("POST", "/integrations/team"); }},
      {"RemovingAnIntegration", "cursor_analytics", store_fails,
       [](T& t) { return t.http("DELETE", "/integrations/team"); }},
      {"ReadingAnIntegration", "cursor_analytics", store_fails,
       [](T& t) { return t.http("GET", "/integrations/team"); }},
      // Saving a custom configuration: the route and the initiate tool.
      {"SavingACustomConfiguration", "cursor_analytics", creating,
       [custom](T& t) { return t.http("POST", "/integrations", custom); }},
      {"SavingACustomConfigurationThroughTheInitiateTool", "cursor_analytics", creating,
       [custom](T& t) {
         return t.tool("initiate_cursor_analytics_integration",
                       {{"auth_type", "custom"}, {"configuration", custom["configuration"]}});
       }},
      {"SavingASqlConfiguration", "sql", creating,
       [](T& t) {
         return t.http("POST", "/integrations", {{"auth_type", "custom"}, {"configuration", sqlite_configuration()}});
       }},
      {"SavingASqlConfigurationThroughTheInitiateTool", "sql", creating,
       [](T& t) {
         return t.tool("initiate_sql_integration", {{"auth_type", "custom"}, {"configuration", sqlite_configuration()}});
       }},
      // ACI.dev: the remote server plug-in's integration routes, linking and the existence check.
      {"SelectingARemoteIntegration", "mail_app", store_fails,
       [](T& t) { return t.http("POST", "/integrations/jane@example.com-ABCD"); }},
      {"RemovingARemoteIntegration", "mail_app", store_fails,
       [](T& t) { return t.http("DELETE", "/integrations/jane@example.com-ABCD"); }},
      {"ReadingARemoteIntegration", "mail_app", store_fails,
       [](T& t) { return t.http("GET", "/integrations/jane@example.com-ABCD"); }},
      {"NamingTheLinkedAccount", "mail_app", [](T& t) { t.integrations->failing = {"get_integrations"}; },
       [oauth2](T& t) { return t.http("POST", "/integrations", oauth2); }},
      {"NamingTheLinkedAccountThroughTheInitiateTool", "mail_app",
       [](T& t) { t.integrations->failing = {"get_integrations"}; },
       [oauth2](T& t) { return t.tool("initiate_mail_app_integration", oauth2); }},
      {"KeepingTheSignInState", "mail_app", [](T& t) { t.cache->failing = "mail_app-cache-state-"; },
       [oauth2](T& t) { return t.http("POST", "/integrations", oauth2); }},
      {"CheckingTheIntegration", "mail_app", store_fails,
       [](T& t) { return t.http("GET", "/integration-exists"); }},
      {"CheckingTheIntegrationThroughTheCheckTool", "mail_app", store_fails,
       [](T& t) { return t.tool("check_user_has_mail_app_integration", Json::object()); }},
      // Pelora: a refreshed token that cannot be stored.
      {"StoringARefreshedToken", "pelora", [](T& t) {
         t.integrations->failing = {"update_integration_auth"};
         t.service().on("GET", "/v1/users/me", FakeResponse::json({{"message", "Invalid token"}}, 401));
       },
       [](T& t) { return t.http("POST", "/userinfo", Json::object()); }},
      {"StoringARefreshedTokenThroughItsTool", "pelora", [](T& t) {
         t.integrations->failing = {"update_integration_auth"};
         t.service().on("GET", "/v1/users/me", FakeResponse::json({{"message", "Invalid token"}}, 401));
       },
       [](T& t) { return t.tool("pelora_userinfo", Json::object()); }},
      // MCP sign-in: the platform token checked, the headers of a Google identity minted.
      {"CheckingThePlatformToken", "cursor_analytics", [](T& t) { t.tokens->down = true; },
       [](T& t) { return t.tool("check_user_has_cursor_analytics_integration", Json::object()); }, true},
      {"MintingHeadersWhenTheUsersStoreFails", "cursor_analytics", [](T&) {},
       [](T& t) {
         const std::string bearer = t.google_bearer();
         t.users->down = true;
         return t.tool("cursor_analytics_get_team_spend", Json::object(), bearer);
       },
       true},
      {"MintingHeadersWhenTheCacheFails", "cursor_analytics", [](T&) {},
       [](T& t) {
         const std::string bearer = t.google_bearer();
         t.cache->failing = "google-mapper-cache::";
         return t.tool("cursor_analytics_get_team_spend", Json::object(), bearer);
       },
       true},
  };
}

INSTANTIATE_TEST_SUITE_P(Roads, StoreFailuresTest, ::testing::ValuesIn(roads()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vaxo_test::outside

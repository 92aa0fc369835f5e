// OAuth2 states, caller identification, integration request records, credential set-up
// descriptions and the integration routes of a small connector plug-in, on real host services
// (SQLite store in a temporary folder, in-process cache).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/host.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_server_plugins/common/auth/responses.h"
#include "vaxo_server_plugins/common/helper/header.h"
#include "vaxo_server_plugins/common/helper/integration.h"
#include "vaxo_server_plugins/common/plugin.h"
#include "vaxo_server_plugins/common/requests.h"
#include "vaxo_web/app.h"

namespace {

using vaxo_core::Json;
namespace common = vaxo_server_plugins::common;
namespace helper = vaxo_server_plugins::common::helper;
using vaxo_server_plugins::handler::ExposedDefaultHeaders;
using vaxo_server_plugins::handler::HttpMethod;

// Gives each test its own temporary folder, database, client and user, so no record or state
// carries over between tests. After SetUp, headers_ holds a matching API key and bearer token, and
// a test that needs a rejected caller changes one of them.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "vaxo-plugins-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto config = std::make_shared<vaxo_core::ConfigService>();
    // Set before make_host_services runs, because the services are built from this configuration
    // and have to use the database inside the temporary folder.
    config->set_override("VAXO_DATABASE_URL", (dir_ / "vaxo.db").string());
    host_ = vaxo_core::make_host_services(config, dir_);
    // Must happen before a helper or plug-in is constructed, since both are handed host_.cache at
    // that point. Tests also read this same cache directly to look at state entries.
    host_.cache = std::make_shared<vaxo_core::InProcessCacheService>();
    auto created = host_.client_aware_service->create_client("app");
    client_id_ = created.client.id;
    api_key_ = created.api_key;
    auto user = host_.user_service->create_user(api_key_, "jane@example.com");
    user_id_ = user.id;
    headers_.x_api_key = api_key_;
    // One blank follows the scheme name. HeaderTest cuts off exactly these seven characters to get
    // the bare token back.
    headers_.authorization = "Bearer " + host_.token_service->create_token(user).token;
  }
  void TearDown() override {
    // Lets go of the fixture's hold on the services before the folder with the database is
    // removed. The error_code overload keeps a failed removal from throwing out of TearDown.
    host_ = {};
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The connector name becomes part of the cache key, so helpers with different names cannot
  // redeem each other's states. token_length counts random bytes, not characters, and ttl is in
  // seconds.
  helper::IntegrationHelper make_helper(const std::string& connector = "fake", std::size_t token_length = 64,
                                        long long ttl = 300) {
    return helper::IntegrationHelper(connector, host_.cache, host_.third_party_integration_service,
                                     host_.verify_token_service, host_.client_aware_service, token_length, ttl);
  }
  // Writes a record straight into the store for the fixture's client and user, which lets lookup
  // tests skip the OAuth2 round trip.
  void store_integration(const std::string& connector, const std::string& user_identifier) {
    vaxo_core::ThirdPartyIntegrationAuth record;
    record.client_id = client_id_;
    record.user_id = user_id_;
    record.connector = connector;
    record.user_identifier = user_identifier;
    record.auth_string = "secret";
    host_.third_party_integration_service->create_integration(record);
  }

  std::filesystem::path dir_;
  vaxo_core::HostServices host_;
  std::string client_id_, user_id_, api_key_;
  ExposedDefaultHeaders headers_;
};

// ---- OAuth2 state ----------------------------------------------------------------------------

using StateTest = HostFixture;

// Pins the exact text of a state. The cache key contains the JSON text itself, so a change in
// spacing, escaping or field order would change both the state and the key it is looked up by.
TEST_F(StateTest, StateTextAndCacheKeyForms) {
  auto helper = make_helper();
  Json args = Json::object();
  args["client_id"] = "c-1";
  args["user_id"] = "u-é";
  const std::string state = helper.create_state_hash(args, "https://app.example.com/done");

  Json record = helper::IntegrationHelper::decode_state(state);
  const std::string code = record["state_code"].get<std::string>();
  // 64 random bytes are 512 bits. At 6 bits per character that is 85.3, rounded up to 86
  // characters without padding.
  EXPECT_EQ(code.size(), 86u);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const std::string json_text = R"({"client_id": "c-1", "user_id": "u-\u00e9", "state_code": ")" + code + "\"}";
  EXPECT_EQ(state, vaxo_core::base64url_encode(json_text, true));
  EXPECT_EQ(*host_.cache->get("fake-cache-state-" + json_text), "https://app.example.com/done");
  EXPECT_EQ(helper.get_cache_state_prefix(), "fake-cache-state");

  // Redeeming gives back the decoded record together with the callback URL, which travels only in
  // the cache and is not part of the state text.
  auto [data, callback_url] = helper.get_state_data(state);
  EXPECT_EQ(data, record);
  EXPECT_EQ(callback_url, "https://app.example.com/done");
  // Redeeming also removes the entry, which is what makes a state good for one use.
  EXPECT_FALSE(host_.cache->get("fake-cache-state-" + json_text).has_value());
}

// A state_code supplied by the caller is overwritten with a random one but keeps its position as
// the first field. The helper works on a copy, so the caller's args still say "mine" afterwards.
TEST_F(StateTest, CallerStateCodeKeepsItsPlaceAndShortTokens) {
  auto helper = make_helper("google", 16);
  Json args = Json::object();
  args["state_code"] = "mine";
  args["x"] = "1";
  Json record = helper::IntegrationHelper::decode_state(helper.create_state_hash(args, "https://a.io/"));
  EXPECT_EQ(record.begin().key(), "state_code");
  // 16 bytes are 128 bits, or 21.3 characters of 6 bits, rounded up to 22.
  EXPECT_EQ(record["state_code"].get<std::string>().size(), 22u);
  EXPECT_EQ(args["state_code"], "mine");
}

// Eight threads redeem one state at the same moment. Reading the entry and removing it has to be a
// single step: if they were separate, two threads could both read it before either removed it, and
// ok would exceed 1.
TEST_F(StateTest, StateIsGoodOnceEvenUnderConcurrentReturns) {
  auto helper = make_helper();
  const std::string state = helper.create_state_hash(Json{{"user_id", "u"}}, "https://a.io/cb");
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Only the expected refusal is caught. Another exception type leaving the thread function
      // would end the whole test program through std::terminate.
      try {
        helper.get_state_data(state);
        ++ok;
      } catch (const common::InvalidOAuth2StateException&) {
        ++refused;
      }
    });
  // The counters are final only once all threads have been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_THROW(helper.get_state_data(state), common::InvalidOAuth2StateException);
}

// Covers the ways a state can fail to match its cache entry, then shows that none of these
// attempts used up the real one.
TEST_F(StateTest, InvalidStatesAreRefused) {
  auto helper = make_helper();
  auto other = make_helper("other");
  const std::string state = helper.create_state_hash(Json{{"a", "b"}}, "https://a.io/cb");
  Json record = helper::IntegrationHelper::decode_state(state);
  std::string unpadded = state;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Has the same fields and values as the real record, but with state_code first. It decodes
  // properly and still fails, because the lookup uses the exact text and not the parsed content.
  std::string reordered_text = vaxo_core::python_json_dumps(
      Json{{"state_code", record["state_code"]}, {"a", "b"}});
  // In order: empty text, characters outside the alphabet, decodable text that is not JSON, JSON
  // that is not an object, and the right fields in the wrong order.
  const std::vector<std::string> bad = {
      "",  "not base64!", vaxo_core::base64url_encode("not json", true),
      vaxo_core::base64url_encode("[1, 2]", true), vaxo_core::base64url_encode(reordered_text, true),
  };
  for (const auto& s : bad) EXPECT_THROW(helper.get_state_data(s), common::InvalidOAuth2StateException) << s;
  // Base64 text ends in '=' only when the encoded length is not a multiple of three. Without
  // padding to strip, unpadded would be the valid state itself and would be accepted, hence the
  // guard.
  if (unpadded != state) {
    EXPECT_THROW(helper.get_state_data(unpadded), common::InvalidOAuth2StateException);
  }
  // The text is the same, but this helper looks under the prefix other-cache-state, where nothing
  // was stored.
  EXPECT_THROW(other.get_state_data(state), common::InvalidOAuth2StateException);
  EXPECT_NO_THROW(helper.get_state_data(state));  // the failures above left the entry in place

  // A lifetime of one second, so the 1100 ms sleep below goes just past the expiry.
  auto short_lived = make_helper("fake", 64, 1);
  const std::string expiring = short_lived.create_state_hash(Json::object(), "https://a.io/cb");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_THROW(short_lived.get_state_data(expiring), common::InvalidOAuth2StateException);
}

TEST_F(StateTest, IntegrationLookupByName) {
  auto helper = make_helper("github");
  store_integration("github", "octocat");
  EXPECT_EQ(helper.get_integration_by_name("octocat", client_id_, user_id_).auth_string, "secret");
  // Caught by hand rather than with EXPECT_THROW because the message matters too: it names both
  // the account and the connector, and the routes pass it on to the client.
  try {
    helper.get_integration_by_name("nobody", client_id_, user_id_);
    FAIL() << "no error";
  } catch (const common::IntegrationDoesNotExistException& e) {
    EXPECT_STREQ(e.what(), "Integration does not exist: No nobody account found on github. Please integrate first.");
  }
}

// ---- caller identification -------------------------------------------------------------------

using HeaderTest = HostFixture;

TEST_F(HeaderTest, FindsClientAndUserFromHeaders) {
  helper::HeaderHelper h(host_.client_aware_service, host_.verify_token_service);
  auto [client, user_id] = h.get_client_and_user_id_from_http_headers(headers_);
  EXPECT_EQ(client.id, client_id_);
  EXPECT_EQ(user_id, user_id_);

  // A null expected text means only the 401 status is checked, for cases where the failure comes
  // from verifying the token and the wording is not fixed here.
  struct Case {
    std::string api_key;
    std::optional<std::string> authorization;
    const char* expected;
  };
  const std::string token = headers_.authorization->substr(7);
  // The first two rows fail on the client, the next three on the form of the header. The scheme is
  // case-sensitive and needs its trailing blank, so "bearer x" and "Bearer" alone are refused at
  // once, while "Bearer " passes the form check and hands on an empty token.
  const std::vector<Case> cases = {
      {"", headers_.authorization, "Not a valid client (are you using a master key?)"},
      {"vx_unknown", headers_.authorization, "Not a valid client (are you using a master key?)"},
      {api_key_, std::nullopt, "Unauthorized"},
      {api_key_, "bearer " + token, "Unauthorized"},
      {api_key_, "Bearer", "Unauthorized"},
      {api_key_, "Bearer  " + token, nullptr},  // the token handed on starts with a blank
      {api_key_, "Bearer ", nullptr},
  };
  for (const auto& c : cases) {
    ExposedDefaultHeaders headers;
    headers.x_api_key = c.api_key;
    headers.authorization = c.authorization;
    try {
      h.get_client_and_user_id_from_http_headers(headers);
      FAIL() << "accepted " << c.authorization.value_or("<none>");
    } catch (const vaxo_core::VaxoException& e) {
      // EXPECT_STREQ treats a null pointer as different from every string, so the comparison has
      // to be skipped for those rows.
      if (c.expected) {
        EXPECT_STREQ(e.what(), c.expected);
      }
      EXPECT_EQ(e.status_code(), 401);
    }
  }
}

// ---- request records and set-up descriptions -------------------------------------------------

TEST(AuthorizationRequestRecord, ChoosesTheRecordByItsFields) {
  using R = common::AuthorizationRequest;
  auto parse = [](const char* text) { return vaxo_model::parse<R>(Json::parse(text), "body"); };
  // Without auth_type the fields present decide which record is built. The dump then shows
  // auth_type filled in, so a dumped record names its kind explicitly.
  auto oauth2 = parse(R"({"callback_url": "https://a.io/done"})");
  ASSERT_TRUE(std::holds_alternative<common::Oauth2AuthorizationRequest>(oauth2));
  EXPECT_EQ(vaxo_model::dump(oauth2), Json::parse(R"({"auth_type": "oauth2", "callback_url": "https://a.io/done"})"));
  // An empty configuration object is enough to select the custom record, and unknown fields are
  // dropped without an error.
  auto custom = parse(R"({"configuration": {}, "ignored": 1})");
  ASSERT_TRUE(std::holds_alternative<common::CustomConfigurationRequest>(custom));
  EXPECT_EQ(std::get<1>(custom).configuration, Json::object());
  // With both fields present and no auth_type, the OAuth2 record wins. The next check has the same
  // two fields, but there an explicit auth_type overrides that preference.
  EXPECT_TRUE(std::holds_alternative<common::Oauth2AuthorizationRequest>(
      parse(R"({"callback_url": "https://a.io/", "configuration": {"a": 1}})")));
  EXPECT_TRUE(std::holds_alternative<common::CustomConfigurationRequest>(
      parse(R"({"auth_type": "custom", "callback_url": "https://a.io/", "configuration": {"a": 1}})")));

  // A named auth_type needs its own field, has to match in case, and may not be null, which is
  // different from leaving it out. The configuration must be an object, and the callback URL must
  // be absolute with an acceptable scheme. One literal uses the delimiter x because its text
  // contains )" and would otherwise end early.
  for (const char* bad : {R"({"auth_type": "custom"})", R"({"auth_type": "oauth2"})",
                          R"({"auth_type": "OAuth2", "callback_url": "https://a.io/"})",
                          R"({"auth_type": null, "callback_url": "https://a.io/"})", R"({"configuration": "text"})",
                          R"({"configuration": [1]})", R"({"configuration": null})", R"({"callback_url": ""})",
                          R"x({"callback_url": "javascript:alert(1)"})x", R"({"callback_url": "/relative"})"})
    EXPECT_THROW(parse(bad), vaxo_model::ValidationError) << bad;
}

// Neither field has a default, so both appear under "required" in the schema generated below. The
// description given to VAXO_FIELD turns up in the schema as well.
struct CursorConfig : vaxo_model::Record {
  std::string api_key;
  std::string user_identifier;
  VAXO_RECORD(CursorConfig, vaxo_model::Record, "", VAXO_FIELD(api_key, "Cursor API key for authentication"),
              VAXO_FIELD(user_identifier, "The user identifier for the integration. Must be a non-empty string."));
};

TEST(AuthSchemeDescription, SerialisedForms) {
  using namespace common::auth;
  // A plug-in that declares no scheme still gives the list, empty, rather than leaving the key
  // out.
  PluginAuthenticationSchemeResponse none;
  EXPECT_EQ(vaxo_model::dump(none), Json::parse(R"({"supported_auth_types": []})"));

  PluginAuthenticationSchemeResponse both;
  // The schema is derived from the record type, so the published description follows the fields of
  // CursorConfig. The two OAuth2 entries after it show that duplicates are kept: three go in and
  // three come out.
  both.supported_auth_types.emplace_back(CustomAuthenticationScheme::of<CursorConfig>());
  both.supported_auth_types.emplace_back(OAuth2AuthenticationScheme{});
  both.supported_auth_types.emplace_back(OAuth2AuthenticationScheme{});
  Json form = vaxo_model::dump(both);
  ASSERT_EQ(form["supported_auth_types"].size(), 3u);
  const Json& custom = form["supported_auth_types"][0];
  // Field order is part of the serialised form, with "type" coming first.
  EXPECT_EQ(custom.begin().key(), "type");
  EXPECT_EQ(custom["type"], "custom");
  EXPECT_EQ(custom["config"]["required"], Json::array({"api_key", "user_identifier"}));
  EXPECT_EQ(custom["config"]["properties"]["api_key"]["description"], "Cursor API key for authentication");
  EXPECT_EQ(form["supported_auth_types"][1], Json::parse(R"({"type": "oauth2"})"));
  // A second dump has to equal the first, so serialising leaves the object unchanged.
  EXPECT_EQ(vaxo_model::dump(both), form);

  EXPECT_THROW(CustomAuthenticationScheme(nullptr), std::invalid_argument);
  auto parsed = vaxo_model::parse<PluginAuthenticationSchemeResponse>(
      Json::parse(R"({"supported_auth_types": [{"type": "oauth2"}]})"));
  EXPECT_EQ(vaxo_model::dump(parsed), Json::parse(R"({"supported_auth_types": [{"type": "oauth2"}]})"));
  // The "type" value picks the scheme, and an unknown one is an error rather than being skipped.
  // The check after it shows that a single scheme record also refuses another scheme's type.
  EXPECT_THROW(vaxo_model::parse<PluginAuthenticationSchemeResponse>(
                   Json::parse(R"({"supported_auth_types": [{"type": "basic"}]})")),
               vaxo_model::ValidationError);
  EXPECT_THROW(vaxo_model::parse<OAuth2AuthenticationScheme>(Json::parse(R"({"type": "custom"})")),
               vaxo_model::ValidationError);
}

// ---- the integration routes of a connector plug-in -------------------------------------------

class FakeConnector : public common::ThirdPartyIntegrationPlugin {
 public:
  // Keeps a reference to the host, not a copy, so the fixture's host_ has to outlive the plug-in.
  // integration_helper is inherited, and the authorisation and record methods below dereference
  // it, so it is set here.
  explicit FakeConnector(const vaxo_core::HostServices& host)
      : host_(host), header_helper_(host.client_aware_service, host.verify_token_service) {
    integration_helper = std::make_shared<helper::IntegrationHelper>(
        "fake", host.cache, host.third_party_integration_service, host.verify_token_service,
        host.client_aware_service);
  }
  std::string name() const override { return "fake"; }
  std::string version() const override { return "1.0"; }
  std::string description() const override { return "Fake connector."; }

  // Puts the client and user ids into the state, because the provider's return request is handled
  // without the caller's headers and has no other way to tell whose account to store.
  std::string initialize_authorization(const std::string& callback_url, const ExposedDefaultHeaders& headers) override {
    auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
    Json args = Json::object();
    args["client_id"] = client.id;
    args["user_id"] = user_id;
    return "https://provider.example/authorize?state=" + integration_helper->create_state_hash(args, callback_url);
  }
  // Echoes the "name" entry, or JSON null when there is none, which lets a test see that the
  // configuration arrived.
  Json initialize_custom_configuration(const Json& configuration, const ExposedDefaultHeaders&) override {
    return configuration.value("name", Json());
  }
  // The code parameter selects the outcome: "dup" and "fail" throw, "anonymous" finishes without
  // naming an account, and other values store a record. For example, c1 stores the account "acct
  // c1" with the secret "token-c1". By now params["state"] is the decoded record, not the encoded
  // text.
  std::optional<std::string> success_authorize_callback(const Json& params) override {
    last_params = params;
    const std::string code = params.value("code", "");
    if (code == "dup") throw vaxo_core::UserAlreadyExistsException();
    if (code == "fail") throw std::runtime_error("token exchange failed");
    if (code == "anonymous") return std::nullopt;
    vaxo_core::ThirdPartyIntegrationAuth record;
    record.client_id = params["state"]["client_id"].get<std::string>();
    record.user_id = params["state"]["user_id"].get<std::string>();
    record.connector = "fake";
    // The blank is deliberate: it makes the redirect test show that the identifier is encoded
    // before it is added to a URL.
    record.user_identifier = "acct " + code;
    record.auth_string = "token-" + code;
    host_.third_party_integration_service->create_integration(record);
    return record.user_identifier;
  }
  void remove_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override {
    auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
    // The result is ignored. The call is made for its exception, so an unknown account is reported
    // as missing instead of reaching the delete.
    integration_helper->get_integration_by_name(user_identifier, client.id, user_id);
    host_.third_party_integration_service->delete_integration(client.id, user_id, "fake", user_identifier);
  }
  bool user_has_integration(const ExposedDefaultHeaders& headers) override {
    auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
    return host_.third_party_integration_service->has_integration(client.id, user_id, "fake");
  }
  void select_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override {
    auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
    // Checks that the account exists before it is marked as selected, in the same way as removal
    // does.
    integration_helper->get_integration_by_name(user_identifier, client.id, user_id);
    host_.third_party_integration_service->set_selected_integration(client.id, user_id, "fake", user_identifier);
  }
  Json get_integration(const std::string& user_identifier, const ExposedDefaultHeaders& headers) override {
    // Thrown before the headers are looked at, so a test can trigger the expired-token answer
    // without storing a record.
    if (user_identifier == "expired") throw vaxo_core::ExpiredTokenError();
    auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
    auto record = integration_helper->get_integration_by_name(user_identifier, client.id, user_id);
    return Json{{"user_identifier", record.user_identifier}, {"is_selected", record.is_selected}};
  }

  // Holds the parameters of the latest callback. Tests read it to see what was handed on, or set
  // it to null first to find out whether the callback ran at all.
  Json last_params;

 private:
  const vaxo_core::HostServices& host_;
  helper::HeaderHelper header_helper_;
};

class ConnectorRoutesTest : public HostFixture {
 protected:
  // The base SetUp has to run first, because the FakeConnector constructor takes the services out
  // of host_. setup() comes before the tests look up routes on the router.
  void SetUp() override {
    HostFixture::SetUp();
    plugin_ = std::make_unique<FakeConnector>(host_);
    plugin_->setup();
  }
  // Compares the path with the route's template text, so callers pass
  // "/integrations/{user_identifier}" literally and give the value as an argument. An unknown pair
  // yields null, and the call helpers below use the result directly, so they need a registered
  // route.
  vaxo_model::RouteHandlerPtr handler(HttpMethod method, const std::string& path) {
    for (const auto& r : plugin_->router->get_routes())
      if (r.method == method && r.path == path) return r.handler;
    return nullptr;
  }
  // Invokes the handler without going through the web application. Exceptions therefore reach the
  // test as they are, instead of being turned into a response by an error handler.
  vaxo_model::HandlerResult call(HttpMethod method, const std::string& path, Json args = Json::object()) {
    vaxo_model::ObjectTable objects;
    objects["headers"] = headers_;
    return handler(method, path)->call(args, objects);
  }
  // The return route receives the whole request and no caller headers, as it would when a provider
  // sends the browser back.
  vaxo_model::HandlerResult call_return(const std::string& target) {
    vaxo_model::ObjectTable objects;
    objects["request"] = std::make_shared<vaxo_web::Request>("GET", target);
    return handler(HttpMethod::GET, "/success-authorize-callback")->call(Json::object(), objects);
  }
  // Runs the real initialisation route and cuts the state out of the returned URL. Taking
  // everything after "state=" works because FakeConnector puts the state last.
  std::string start_authorization(const std::string& callback_url) {
    auto result = call(HttpMethod::POST, "/integrations", Json{{"request", {{"callback_url", callback_url}}}});
    const std::string url = result.value["url"].get<std::string>();
    return url.substr(url.find("state=") + 6);
  }

  std::unique_ptr<FakeConnector> plugin_;
};

TEST_F(ConnectorRoutesTest, RoutesInOrderWithDescriptionsAndMarkers) {
  struct Expected {
    HttpMethod method;
    std::string path, description;
    bool is_public, exclude_from_mcp, constant_answer = false;
  };
  const std::vector<Expected> expected = {
      {HttpMethod::POST, "/integrations", "Handle integration initialization request.", false, false},
      {HttpMethod::POST, "/integrations/{user_identifier}", "Handle integration selection request.", false, false},
      {HttpMethod::DELETE, "/integrations/{user_identifier}", "Handle integration removal request.", false, false},
      {HttpMethod::GET, "/integrations/{user_identifier}", "Handle get integration request.", false, false},
      {HttpMethod::GET, "/integration-exists", "Handle user integration existence check.", false, false},
      {HttpMethod::GET, "/auth-schema", "Handle authentication schema request.", true, true, true},
      {HttpMethod::GET, "/success-authorize-callback", "Handle successful authorization callback.", true, false},
  };
  auto routes = plugin_->router->get_routes();
  // Stops the test on a size mismatch, since the loop indexes expected by the position in routes.
  ASSERT_EQ(routes.size(), expected.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].method, expected[i].method) << i;
    EXPECT_EQ(routes[i].path, expected[i].path) << i;
    EXPECT_EQ(routes[i].handler->description(), expected[i].description) << i;
    EXPECT_EQ(routes[i].handler->is_public.load(), expected[i].is_public) << i;
    EXPECT_EQ(routes[i].handler->exclude_from_mcp.load(), expected[i].exclude_from_mcp) << i;
    EXPECT_EQ(routes[i].handler->constant_answer.load(), expected[i].constant_answer) << i;
  }
  EXPECT_EQ(plugin_->authorize_callback_url(), "/connectors/fake/success-authorize-callback");
  EXPECT_EQ(call(HttpMethod::GET, "/auth-schema").value, Json::parse(R"({"supported_auth_types": [{"type": "oauth2"}]})"));
}

// Follows one account through its whole life: authorise, return, reuse refused, then read, select
// and remove.
TEST_F(ConnectorRoutesTest, OAuth2RoundTripStoresAndRedirects) {
  // The callback URL already carries a user_identifier. The redirect below must replace "old" and
  // leave x=1 alone, rather than append a second value.
  const std::string state = start_authorization("https://app.example.com/done?x=1&user_identifier=old");
  auto result = call_return("/success-authorize-callback?code=c1&state=" + state + "&extra=a+b");
  const auto* response = result.get<vaxo_web::Response>();
  // get returns a pointer, and the lines below dereference it, so the test has to stop here if the
  // handler gave something other than a response.
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 307);
  EXPECT_EQ(response->header("Location"), "https://app.example.com/done?x=1&user_identifier=acct+c1");
  EXPECT_EQ(plugin_->last_params["state"]["user_id"], user_id_);
  // The plus sign in the query is decoded to a blank before the plug-in sees it.
  EXPECT_EQ(plugin_->last_params["extra"], "a b");

  EXPECT_THROW(call_return("/success-authorize-callback?code=c1&state=" + state), common::InvalidOAuth2StateException);

  // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
  // so the commas inside Json{...} would split the macro's arguments.
  EXPECT_EQ(call(HttpMethod::GET, "/integration-exists").value, (Json{{"has_integration", true}}));
  // Read before any selection call, so is_selected is already true for the first account stored.
  EXPECT_EQ(call(HttpMethod::GET, "/integrations/{user_identifier}", Json{{"user_identifier", "acct c1"}}).value,
            Json::parse(R"({"user_identifier": "acct c1", "is_selected": true})"));
  EXPECT_EQ(call(HttpMethod::POST, "/integrations/{user_identifier}", Json{{"user_identifier", "acct c1"}}).value,
            (Json{{"success", true}}));
  EXPECT_EQ(call(HttpMethod::DELETE, "/integrations/{user_identifier}", Json{{"user_identifier", "acct c1"}}).value,
            (Json{{"success", true}}));
  EXPECT_EQ(call(HttpMethod::GET, "/integration-exists").value, (Json{{"has_integration", false}}));
}

TEST_F(ConnectorRoutesTest, OAuth2ReturnFailures) {
  // Without a usable state there is no callback URL to send the user back to, so even a provider
  // error ends as an invalid state and not as an OAuth2CallbackException.
  EXPECT_THROW(call_return("/success-authorize-callback?error=access_denied"), common::InvalidOAuth2StateException);
  EXPECT_THROW(call_return("/success-authorize-callback?state="), common::InvalidOAuth2StateException);

  struct Case {
    std::string query;
    std::string code;
  };
  // The first two errors come from the provider: a denial counts as cancelled, and server_error
  // falls under integration_error. The last two start inside the plug-in, where "dup" and "fail"
  // throw different exceptions that are mapped to separate codes.
  const std::vector<Case> cases = {
      {"error=access_denied", "cancelled_error"},
      {"error=server_error", "integration_error"},
      {"code=dup", "duplicate_user_error"},
      {"code=fail", "integration_error"},
  };
  for (const auto& c : cases) {
    // Cleared on each pass so that a null value afterwards proves the plug-in was not called when
    // the provider reported an error.
    plugin_->last_params = nullptr;
    const std::string state = start_authorization("https://app.example.com/done");
    try {
      call_return("/success-authorize-callback?" + c.query + "&state=" + state);
      FAIL() << c.query;
    } catch (const common::OAuth2CallbackException& e) {
      EXPECT_EQ(e.error(), c.code) << c.query;
      EXPECT_EQ(e.callback_url(), "https://app.example.com/done");
      EXPECT_EQ(e.status_code(), 302);
    }
    if (c.query.rfind("error=", 0) == 0) {
      EXPECT_TRUE(plugin_->last_params.is_null()) << "plug-in called";
    }
    // The state was consumed whatever happened.
    EXPECT_THROW(call_return("/success-authorize-callback?code=x&state=" + state), common::InvalidOAuth2StateException);
  }

  const std::string state = start_authorization("https://app.example.com/done?a=1");
  // An empty error parameter counts as no error. The plug-in returns no account name for
  // "anonymous", so the redirect goes to the callback URL unchanged, with no user_identifier
  // added.
  auto result = call_return("/success-authorize-callback?code=anonymous&error=&state=" + state);
  EXPECT_EQ(result.get<vaxo_web::Response>()->header("Location"), "https://app.example.com/done?a=1");
}

// A missing account or an expired token comes back as an ordinary value with success false and the
// message. Malformed requests and unknown clients still leave the handler as exceptions.
TEST_F(ConnectorRoutesTest, IntegrationRoutesAnswerFailuresAsRecords) {
  const Json missing{{"user_identifier", "nobody"}};
  const std::string message = "Integration does not exist: No nobody account found on fake. Please integrate first.";
  for (auto method : {HttpMethod::POST, HttpMethod::DELETE, HttpMethod::GET})
    EXPECT_EQ(call(method, "/integrations/{user_identifier}", missing).value,
              (Json{{"success", false}, {"error", message}}));
  EXPECT_EQ(call(HttpMethod::GET, "/integrations/{user_identifier}", Json{{"user_identifier", "expired"}}).value,
            (Json{{"success", false}, {"error", "Token expired and failed to refresh, please re-login"}}));

  EXPECT_EQ(call(HttpMethod::POST, "/integrations", Json{{"request", {{"configuration", {{"name", "db"}}}}}}).value,
            (Json{{"result", "db"}, {"success", true}}));
  // Without a "name" the plug-in returns null, and the answer keeps a null "result" next to
  // success true.
  EXPECT_EQ(call(HttpMethod::POST, "/integrations", Json{{"request", {{"configuration", Json::object()}}}}).value,
            (Json{{"result", nullptr}, {"success", true}}));
  EXPECT_THROW(call(HttpMethod::POST, "/integrations", Json{{"request", {{"callback_url", "javascript:x"}}}}),
               vaxo_model::ValidationError);

  // The headers are copied into the table on each call, so changing the fixture's copy here
  // affects the next request.
  headers_.x_api_key = "";
  EXPECT_THROW(call(HttpMethod::GET, "/integration-exists"), vaxo_core::InvalidClientException);
}

// Goes through a real App, unlike the tests above, because the conversion of the exception into a
// redirect is done by the registered handler.
TEST_F(ConnectorRoutesTest, ErrorHandlerRedirectsToTheCallbackUrl) {
  auto app = std::make_shared<vaxo_web::App>();
  common::register_integration_error_handlers(*app);
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  app->get("/fail", [](vaxo_web::Request&) -> vaxo_web::Response {
    throw common::OAuth2CallbackException(common::VaxoOAuth2ErrorEnum::CANCELLED_ERROR, "https://a.io/cb?x=1");
  });
  app->get("/bad", [](vaxo_web::Request&) -> vaxo_web::Response {
    throw common::OAuth2CallbackException(common::VaxoOAuth2ErrorEnum::INTEGRATION_ERROR, "javascript:alert(1)");
  });
  auto response = app->handle(vaxo_web::Request("GET", "/fail"));
  EXPECT_EQ(response.status, 302);
  // The existing query is kept and the error is joined with '&', giving x=1 followed by
  // error=cancelled_error.
  EXPECT_EQ(response.header("Location"), "https://a.io/cb?x=1&error=cancelled_error");
  // A callback URL with a javascript scheme is never put into a Location header; the handler
  // answers 400 instead.
  EXPECT_EQ(app->handle(vaxo_web::Request("GET", "/bad")).status, 400);
}

}  // namespace

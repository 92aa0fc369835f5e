// MCP authentication: header utilities and manager, the Google identity mapper, the token
// verifier (Google faked on loopback), the colon-joined key middleware and the proxy.
#include "mcp_fixture.h"

#include "support/fake_server.h"
#include "support/loopback.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_server_plugins/handler/mcp/auth/api_key_auth_middleware.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_oauth_proxy.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_token_mapper.h"
#include "vaxo_server_plugins/handler/mcp/auth/vaxo_token_verifier.h"
#include "vaxo_web/server.h"

using namespace mcp67_test;
namespace ha = vaxo_server_plugins::handler::mcp::auth;

namespace {

TEST(McpHeaderUtilities, ColonSplitAndSnakeCase) {
  // The value is cut at the first colon only, so K:T:U gives the key K and the bearer token T:U.
  // An authorization header already there wins: "O" stays and T is dropped. The first key header
  // decides alone, so when it is empty, a later K:T is left unsplit.
  struct Case {
    Json in, out;
  } cases[] = {
      {{{"X-Api-Key", "K:T"}}, {{"X-Api-Key", "K"}, {"Authorization", "Bearer T"}}},
      {{{"x-api-key", "K:T"}, {"authorization", "O"}}, {{"x-api-key", "K"}, {"authorization", "O"}}},
      {{{"X-API-KEY", "K:T:U"}}, {{"X-API-KEY", "K"}, {"Authorization", "Bearer T:U"}}},
      {{{"X-Api-Key", ":T"}}, {{"X-Api-Key", ""}, {"Authorization", "Bearer T"}}},
      {{{"X-Api-Key", "K:"}}, {{"X-Api-Key", "K"}, {"Authorization", "Bearer "}}},
      {{{"X-Api-Key", ""}, {"x-api-key", "K:T"}}, {{"X-Api-Key", ""}, {"x-api-key", "K:T"}}},
      {{{"Other", "a:b"}}, {{"Other", "a:b"}}},
  };
  // Whole maps are compared, so a header that is lost, added or respelled fails the row. Names
  // keep the spelling they came with.
  for (const auto& c : cases) EXPECT_EQ(hm::process_colon_separated_api_key(c.in), c.out) << c.in.dump();
  // One key header with a value is enough, even when another spelling of it is empty.
  EXPECT_TRUE(hm::has_api_key(Json{{"X-Api-Key", ""}, {"x-api-key", "K:T"}}));
  // ":T" splits into an empty key and a bearer token. The token alone does not count as a key.
  EXPECT_FALSE(hm::has_api_key(hm::process_colon_separated_api_key(Json{{"X-Api-Key", ":T"}})));
  // The value is not trimmed, so two spaces count as a key.
  EXPECT_TRUE(hm::has_api_key(Json{{"x-api-key", "  "}}));
  EXPECT_FALSE(hm::has_api_key(Json::object()));
  // Names are trimmed, lowercased and given underscores for hyphens. Content-Type and content_type
  // then fall on the same name, and the later value "b" is kept.
  EXPECT_EQ(hm::to_snake_case_header_dict(Json{{"Content-Type", "a"}, {"content_type", "b"}, {" X-Api-Key ", "k"}}),
            (Json{{"content_type", "b"}, {"x_api_key", "k"}}));
  // No request or signed-in caller is in scope here, and the lookup must answer null instead of
  // throwing.
  EXPECT_EQ(hm::safe_get_access_token(), nullptr);
}

TEST(McpHeaderManager, StoresAndPrefersStoredMaps) {
  hm::VaxoHeaderManager manager;  // no mapper: nothing minted
  vaxo_web::Request request("POST", "/demo/mcp");
  vaxo_mcp::Context ctx;
  auto token = std::make_shared<vaxo_mcp::AccessToken>();
  token->claims = Json{{"sub", "1"}};

  // One call both splits the key and stores the result in three places: the token's claims, the
  // context state and the request state. Later calls can then find it through whichever of these
  // they are given.
  Json first = manager.ensure_headers(Json{{"X-Api-Key", "K:T"}}, token, &ctx, &request);
  EXPECT_EQ(first, (Json{{"X-Api-Key", "K"}, {"Authorization", "Bearer T"}}));
  EXPECT_EQ(token->claims[hm::VAXO_HEADERS_STATE_KEY], first);
  EXPECT_EQ(ctx.get_state(hm::VAXO_HEADERS_STATE_KEY), first);
  ASSERT_NE(request.state.get_if<Json>(hm::VAXO_HEADERS_STATE_KEY), nullptr);

  // A stored map wins over the call's own headers: claims first, then context, then request.
  EXPECT_EQ(manager.ensure_headers(Json{{"X-Api-Key", "other"}}, token, nullptr, nullptr), first);
  vaxo_mcp::Context ctx2;
  ctx2.set_state(hm::VAXO_HEADERS_STATE_KEY, Json{{"X-Api-Key", "from-ctx"}});
  vaxo_web::Request request2("POST", "/x");
  request2.state.set(hm::VAXO_HEADERS_STATE_KEY, Json{{"X-Api-Key", "from-request"}});
  // With no token given, the context is asked before the request. The next line leaves the context
  // out as well, so the request's map is used.
  EXPECT_EQ(manager.ensure_headers(Json::object(), nullptr, &ctx2, &request2)["X-Api-Key"], "from-ctx");
  EXPECT_EQ(manager.ensure_headers(Json::object(), nullptr, nullptr, &request2)["X-Api-Key"], "from-request");
  // With the store off nothing is read or written.
  EXPECT_EQ(manager.ensure_headers(Json{{"X-Api-Key", "fresh"}}, token, &ctx2, &request2, false),
            (Json{{"X-Api-Key", "fresh"}}));
  EXPECT_EQ(ctx2.get_state(hm::VAXO_HEADERS_STATE_KEY)["X-Api-Key"], "from-ctx");
  // An empty stored map is no hit.
  vaxo_mcp::Context ctx3;
  ctx3.set_state(hm::VAXO_HEADERS_STATE_KEY, Json::object());
  EXPECT_EQ(manager.ensure_headers(Json{{"X-Api-Key", "k"}}, nullptr, &ctx3, nullptr), (Json{{"X-Api-Key", "k"}}));
}

// Records what the mapper stores.
class RecordingCache : public vaxo_core::InProcessCacheService {
 public:
  // Notes the call and then stores for real, so the mapper can read its entry back. Entries that a
  // test writes itself are counted too, so sets has to be checked before such a write.
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    last_ttl = ttl;
    ++sets;
    vaxo_core::InProcessCacheService::set(key, value, ttl);
  }
  // Empty until the first write, and also after a write without a lifetime. Tests therefore assert
  // that it holds a value before reading it.
  std::optional<long long> last_ttl;
  int sets = 0;
};

class McpMapperTest : public ::testing::Test {
 protected:
  EnvGuard env;
  McpHost host;
  std::shared_ptr<RecordingCache> cache = std::make_shared<RecordingCache>();
  // Passing null for verified leaves the claim out altogether, which is a different input from a
  // claim that says false.
  vaxo_mcp::AccessToken google(const std::string& email, Json verified = true) {
    vaxo_mcp::AccessToken t;
    t.claims = Json{{"email", email}};
    if (!verified.is_null()) t.claims["email_verified"] = verified;
    return t;
  }
  // The domain is given with a leading @ and a capital on purpose. Addresses must match it without
  // regard to case, and the refusal message must repeat it exactly as configured.
  void SetUp() override {
    env.set("VAXO_API_KEY", host.api_key.c_str());
    env.set("ALLOWED_EMAIL_DOMAIN", "@Example.com");
  }
  // Uses the host's token service unless a test brings its own, as the lifetime test does to get a
  // token that lasts one second.
  ha::VaxoTokenMapper mapper(std::shared_ptr<vaxo_core::TokenService> tokens = nullptr) {
    return ha::VaxoTokenMapper(cache, host.services.user_service, tokens ? tokens : host.services.token_service,
                               host.services.encryption_manager);
  }
};

TEST_F(McpMapperTest, MintsAndCachesEncryptedToken) {
  auto m = mapper();
  // The user does not have to exist beforehand: the address is looked up below as a platform user
  // after this call. The capitals in the domain must not lead to a refusal.
  Json headers = m.mint_headers(google("New.User@EXAMPLE.com"));
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers["X-Api-Key"], host.api_key);
  // Cuts off "Bearer " with its space, seven characters, to leave the bare token.
  const std::string token = headers["Authorization"].get<std::string>().substr(7);
  auto user = host.services.user_service->get_user_by_identifier(host.api_key, "New.User@EXAMPLE.com");
  ASSERT_TRUE(user);
  // Verifying the token under the host's key must lead back to the same user. This ties the minted
  // token to the address and not just to the key.
  EXPECT_EQ(host.services.token_service->verify_token_and_get_user_id(host.api_key, token), user->id);

  // The entry is filed under the platform user's id, not under the email address. Changing this
  // prefix in the mapper makes the lookup below miss.
  const std::string key = "google-mapper-cache::" + user->id;
  auto stored = cache->get(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find(token), std::string::npos);  // never in the clear
  EXPECT_EQ(host.services.encryption_manager->decrypt(*stored), token);
  ASSERT_TRUE(cache->last_ttl);
  // Only a lower bound is checked, because the time left on the token shrinks while the test runs.
  EXPECT_GT(*cache->last_ttl, 1000);

  // Second mint: the same token from the cache.
  EXPECT_EQ(m.mint_headers(google("New.User@EXAMPLE.com"))["Authorization"], "Bearer " + token);
  // Still one write after two mints, which shows that the second token was read from the cache and
  // not created and stored again.
  EXPECT_EQ(cache->sets, 1);

  // An entry that cannot be decrypted is replaced by a new token.
  cache->set(key, "garbage", 60);
  // The unreadable entry must not surface as an error to the caller. The mapper treats it like a
  // miss and mints again.
  Json again = m.mint_headers(google("New.User@EXAMPLE.com"));
  EXPECT_EQ(again["X-Api-Key"], host.api_key);
  // The new token has replaced the bad entry under the same key, again in encrypted form, so the
  // next call can use it.
  EXPECT_EQ(host.services.encryption_manager->decrypt(*cache->get(key)), again["Authorization"].get<std::string>().substr(7));
}

TEST_F(McpMapperTest, LifetimeIsAtLeastOneSecond) {
  // The token lives for one second, so hardly any lifetime is left by the time it is cached. The
  // mapper must not let the value fall to zero or below, and stores 1.
  auto expired = std::make_shared<vaxo_core::TokenService>(std::string(32, 's'), std::chrono::seconds(1),
                                                           host.services.client_aware_service);
  auto m = mapper(expired);
  m.mint_headers(google("a@example.com"));
  ASSERT_TRUE(cache->last_ttl);
  EXPECT_EQ(*cache->last_ttl, 1);
}

TEST_F(McpMapperTest, Refusals) {
  auto m = mapper();
  struct Case {
    vaxo_mcp::AccessToken token;
    std::string message;
  } cases[] = {
      {google("a@example.com", nullptr), "Email not verified."},  // missing counts as unverified
      {google("a@example.com", false), "Email not verified."},
      {google("", true), "Email not found in token claims."},
      {google("a@sub.example.com"), "Email domain not allowed. Only @Example.com allowed."},
      {google("a@example.com.evil.io"), "Email domain not allowed. Only @Example.com allowed."},
      {google("a@evilexample.com"), "Email domain not allowed. Only @Example.com allowed."},
  };
  for (const auto& c : cases) {
    try {
      m.mint_headers(c.token);
      // Reached only when a token was accepted. It records the failure without leaving the loop,
      // so the remaining rows still run.
      ADD_FAILURE() << c.token.claims.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.token.claims.dump();
    }
  }
  // An empty value counts as not configured. This comes after the table because the rows above
  // need the key set.
  env.set("VAXO_API_KEY", "");
  EXPECT_THROW(
      {
        try {
          // The token has no claims at all, yet the message must be about the key. This fixes the
          // order of the checks: configuration first, then the claims.
          m.mint_headers(vaxo_mcp::AccessToken{});
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "VAXO_API_KEY is not configured");
          // Thrown again so that the surrounding EXPECT_THROW sees it. The inner catch is there
          // only to compare the message.
          throw;
        }
      },
      std::invalid_argument);
}

// Google's tokeninfo and userinfo endpoints on loopback.
struct FakeGoogle {
  vaxo_test::FakeServer server;
  // The default audience equals the GOOGLE_CLIENT_ID that use_google sets. Any other value stands
  // for a token issued to a different client. The first endpoint gives email_verified as text and
  // the second as a boolean, so the verifier meets both forms.
  explicit FakeGoogle(const std::string& email, const std::string& audience = "cid") {
    server.on("GET", "/tokeninfo",
              vaxo_test::FakeResponse::json({{"azp", audience},
                                             {"aud", audience},
                                             {"sub", "1234"},
                                             {"scope", "openid https://www.googleapis.com/auth/userinfo.email"},
                                             {"expires_in", "3599"},
                                             {"email", email},
                                             {"email_verified", "true"}}));
    server.on("GET", "/userinfo",
              vaxo_test::FakeResponse::json({{"sub", "1234"}, {"email", email}, {"email_verified", true}, {"name", "A"}}));
  }
};

class McpVerifierTest : public ::testing::Test {
 protected:
  EnvGuard env;
  McpHost host;
  // Stays null in tests that need no Google. A second use_google call replaces the server, and the
  // old address goes with it.
  std::unique_ptr<FakeGoogle> google;
  // Sets up the fake endpoints and every variable these tests depend on. The tests call it before
  // verifier(), and build a new verifier after calling it again. The domain is given without the
  // leading @ here, unlike in the mapper tests.
  void use_google(const std::string& email, const std::string& audience = "cid") {
    google = std::make_unique<FakeGoogle>(email, audience);
    env.set("GOOGLE_CLIENT_ID", "cid");
    env.set("GOOGLE_TOKENINFO_URL", google->server.url("/tokeninfo").c_str());
    env.set("GOOGLE_USERINFO_URL", google->server.url("/userinfo").c_str());
    env.set("ALLOWED_EMAIL_DOMAIN", "example.com");
    env.set("VAXO_API_KEY", host.api_key.c_str());
  }
  std::shared_ptr<ha::VaxoTokenVerifier> verifier() {
    ha::VaxoTokenVerifierOptions o;
    // This scope is part of the scope text that the fake tokeninfo endpoint returns, so a token is
    // not refused for a missing scope.
    o.required_scopes = {"openid"};
    o.authentication_schema = host.schema;
    o.verify_token_service = host.services.token_service;
    return std::make_shared<ha::VaxoTokenVerifier>(o);
  }
};

TEST_F(McpVerifierTest, GoogleIdentityOfAllowedDomainMapsToPlatformUser) {
  use_google("Dev@Example.com");
  auto v = verifier();
  auto record = v->verify_token("google-token");
  ASSERT_TRUE(record);
  // The capital in the domain does not prevent acceptance, and the claim keeps the address as
  // Google spelled it.
  EXPECT_EQ(record->claims["email"], "Dev@Example.com");

  // A tool call with that identity runs as the mapped platform user.
  host.mount();
  // The lookup needs the demo plug-in's server to exist, so the host has to be mounted first.
  const auto& server = host.mcp->generator->mcps->at("demo");
  vaxo_mcp::Context ctx(nullptr, record, server.get());
  // The context carries the verified token record, and the arguments hold no credentials. Any
  // platform identity the tool runs with must come from mapping the Google claims.
  Json result = server->call_tool("demo_echo_message", Json{{"request", {{"message", "m"}}}}, ctx);
  // The tool echoes the key it was called with. The host's key here shows that headers were
  // minted, since the caller sent none.
  EXPECT_EQ(result["structuredContent"]["data"]["api_key"], host.api_key) << result.dump();
  EXPECT_TRUE(host.services.user_service->get_user_by_identifier(host.api_key, "Dev@Example.com"));
  // The minted headers were kept with the token for the rest of the call.
  EXPECT_TRUE(record->claims.contains(hm::VAXO_HEADERS_STATE_KEY));
}

TEST_F(McpVerifierTest, WrongDomainOrClientRefused) {
  use_google("dev@other.com");
  auto v = verifier();
  // A forbidden domain ends in an exception with a message for the user, while a token for another
  // client, further down, gives null. Callers have to handle both.
  try {
    v->verify_token("google-token");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Email domain not allowed. Please log in using allowlisted email.");
  }
  // A token issued to another client is not accepted at all.
  use_google("dev@example.com", "someone-else");
  // The address is allowed this time, so only the client mismatch can cause the null. The new
  // verifier is built after the variables have changed.
  EXPECT_EQ(verifier()->verify_token("google-token"), nullptr);
}

TEST_F(McpVerifierTest, PlatformCredentialsFromTheCurrentRequest) {
  auto v = verifier();
  // Key and user token travel joined by a colon in one header, with no Authorization header. The
  // verifier has to split them itself.
  vaxo_web::Request request("POST", "/demo/mcp", {{"X-Api-Key", host.api_key + ":" + host.user_token}});
  {
    // Makes this the current request for as long as the block lasts. The credentials are taken
    // from it, and the token text passed to the call has no effect on the result.
    vaxo_mcp::RequestScope scope(&request);
    auto record = v->verify_vaxo_only("ignored");
    ASSERT_TRUE(record);
    // The record keeps the "Bearer " prefix in its token, and the platform key takes the place of
    // the client id. Code that needs the bare token must strip the prefix.
    EXPECT_EQ(record->token, "Bearer " + host.user_token);
    EXPECT_EQ(record->client_id, host.api_key);
    EXPECT_EQ(record->claims, (Json{{"authenticated_via", "vaxo"}, {"api_key", host.api_key}}));
  }
  // Key and token are the same valid ones as before. Only the lowercase "bearer" differs, and that
  // is enough for a null result, because the scheme is matched with its capital.
  vaxo_web::Request lower("POST", "/demo/mcp", {{"X-Api-Key", host.api_key}, {"Authorization", "bearer " + host.user_token}});
  vaxo_mcp::RequestScope scope(&lower);
  EXPECT_EQ(v->verify_vaxo_only("ignored"), nullptr);
  // A verifier that has not accepted anything before gives the same answer for the same request,
  // so the null above does not depend on earlier calls.
  EXPECT_EQ(verifier()->verify_vaxo_only("x"), nullptr);
}

// Two Authorization lines never sign in two callers, the first line's for some checks (the
// worker shares, the MCP bearer check) and the second's for others (the token verifier, the
// plug-in's headers): whichever order, both users valid or one line not a token, a plug-in route
// and the MCP endpoint (Google sign-in on) refuse the request before anything runs. One token on
// two lines is that token.
TEST(McpServedCredentials, TwoAuthorizationLinesNeverSignInTwoCallers) {
  vaxo_test::FakeServer google;  // knows no token, so nothing leaves the machine
  EnvGuard env{{"GOOGLE_CLIENT_ID", "cid"}, {"GOOGLE_CLIENT_SECRET", "secret"}, {"VAXO_API_URL", "http://127.0.0.1"}};
  env.set("GOOGLE_TOKENINFO_URL", google.url("/tokeninfo").c_str());
  env.set("GOOGLE_USERINFO_URL", google.url("/userinfo").c_str());
  McpHost host;
  host.mount();
  const auto other = host.services.user_service->create_user(host.api_key, "other@example.com");
  // A second user under the same key with a genuine token, so that in the first two pairs each
  // line would be accepted if it came alone.
  const std::string other_token = host.services.token_service->create_token(other).token;
  vaxo_web::ServerOptions o;
  o.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, which is why the calls below ask the server for its
  // port.
  o.port = 0;
  vaxo_web::Server server(host.app, o);
  server.start();
  const std::string list = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}.dump();
  // Builds the two header lines as raw text, so that both reach the server as they are. The second
  // name is in lowercase, so the duplicate must be noticed whatever the spelling.
  auto send = [&](bool mcp, const std::string& first, const std::string& second) {
    const std::string lines = "X-Api-Key: " + host.api_key + "\r\nAuthorization: Bearer " + first +
                              "\r\nauthorization: Bearer " + second + "\r\n";
    if (!mcp) return web_test::http_call(server.port(), "GET", "/connectors/demo/integration-exists", {}, lines);
    return web_test::http_call(server.port(), "POST", "/demo/mcp", list,
                               lines + "Content-Type: application/json\r\nAccept: application/json\r\n");
  };
  const std::pair<std::string, std::string> pairs[] = {
      {host.user_token, other_token}, {other_token, host.user_token}, {"not-a-token", host.user_token}, {host.user_token, "not-a-token"}};
  for (bool mcp : {false, true}) {
    SCOPED_TRACE(mcp ? "MCP endpoint" : "plug-in route");
    for (const auto& [first, second] : pairs) {
      auto refused = send(mcp, first, second);
      EXPECT_EQ(refused.status, 400) << refused.body;
      const Json answer = Json::parse(refused.body, nullptr, false);
      // The wording is nearly the same but the place differs: the MCP endpoint answers with a
      // JSON-RPC error object, the plug-in route with a detail field.
      EXPECT_EQ(mcp ? answer["error"]["message"] : answer["detail"],
                mcp ? "Bad Request: more than one Authorization value" : "More than one Authorization value")
          << refused.body;
    }
    if (!mcp) {
      // Nothing has been recorded by the plug-in after four refusals, so its code did not run.
      // This has to come before the accepted call below, which fills the field.
      EXPECT_FALSE(host.plugin->seen_headers);
    }
    auto one = send(mcp, host.user_token, host.user_token);
    EXPECT_EQ(one.status, 200) << one.body;
    if (!mcp) {
      ASSERT_TRUE(host.plugin->seen_headers);
      // The plug-in sees the value once, not two values joined together.
      EXPECT_EQ(host.plugin->seen_headers->authorization, "Bearer " + host.user_token);
    }
  }
  server.stop();
}

TEST(McpMiddleware, SplitsColonJoinedKey) {
  vaxo_web::App app;
  app.add_middleware(ha::ApiKeyToAuthorizationMiddleware::middleware());
  // Echoes the key and authorization headers as they look after the middleware, in order and with
  // their spelling, so the checks below also see duplicates and what was appended.
  app.get("/h", [](vaxo_web::Request& r) {
    Json out = Json::array();
    for (const auto& [k, v] : r.headers)
      if (vaxo_web::iequals(k, "x-api-key") || vaxo_web::iequals(k, "authorization")) out.push_back({k, v});
    return vaxo_web::Response::json(out);
  });
  auto run = [&](vaxo_web::Headers headers) {
    vaxo_web::Request req("GET", "/h", std::move(headers));
    return app.handle(req).json_body();
  };
  // Each pair is built as an explicit array. A braced list of two-string items would turn into a
  // JSON object, which loses the order and the repeated names.
  auto pairs = [](std::initializer_list<std::pair<const char*, const char*>> items) {
    Json out = Json::array();
    for (auto& [k, v] : items) out.push_back(Json::array({k, v}));
    return out;
  };
  // The first colon divides the value, and the new authorization header is added at the end in
  // lowercase.
  EXPECT_EQ(run({{"X-Api-Key", "K:T:U"}}), pairs({{"X-Api-Key", "K"}, {"authorization", "Bearer T:U"}}));
  EXPECT_EQ(run({{"x-api-key", ":T"}}), pairs({{"x-api-key", ""}, {"authorization", "Bearer T"}}));
  EXPECT_EQ(run({{"x-api-key", "K:"}}), pairs({{"x-api-key", "K"}, {"authorization", "Bearer "}}));
  // An authorization header blocks the split even when it is empty, and the key stays K:T. The map
  // helper tested above differs: it shortens the key to K and keeps the existing header.
  EXPECT_EQ(run({{"x-api-key", "K:T"}, {"AUTHORIZATION", ""}}), pairs({{"x-api-key", "K:T"}, {"AUTHORIZATION", ""}}));
  // With two key headers the last one decides. Both lines are rewritten to its key C, so no later
  // reader can pick up A, and the token is D.
  EXPECT_EQ(run({{"x-api-key", "A:B"}, {"x-api-key", "C:D"}}),
            pairs({{"x-api-key", "C"}, {"x-api-key", "C"}, {"authorization", "Bearer D"}}));
  EXPECT_EQ(run({{"x-api-key", "plain"}}), pairs({{"x-api-key", "plain"}}));
}

TEST(McpOAuthProxy, ScopesAndMiddleware) {
  ha::VaxoTokenVerifierOptions vo;
  // The same scope list goes to the verifier, to the Google check and to the proxy, and is the
  // yardstick for the assertions below.
  vo.required_scopes = hm::McpGenerator::required_scopes();
  vo.google_verifier = std::make_shared<vaxo_mcp::GoogleTokenVerifier>(vo.required_scopes, 1);
  auto verifier = std::make_shared<ha::VaxoTokenVerifier>(vo);
  vaxo_mcp::OAuthProxyOptions o;
  o.upstream_authorization_endpoint = "https://accounts.example/auth";
  o.upstream_token_endpoint = "https://accounts.example/token";
  o.upstream_client_id = "cid";
  o.upstream_client_secret = "secret";
  o.base_url = "https://api.example.com";
  o.valid_scopes = vo.required_scopes;
  ha::VaxoOAuthProxy proxy(verifier, o);
  ASSERT_TRUE(proxy.client_registration_options);
  // Valid scopes were passed in the options, yet registration must carry no such list. A client
  // that asks for other scopes can then still register, as the second client does.
  EXPECT_FALSE(proxy.client_registration_options->valid_scopes.has_value());

  vaxo_mcp::OAuthClientInformationFull client;
  client.client_id = "client-1";
  client.redirect_uris = {"http://localhost:3000/cb"};
  // Registration writes to the object passed in. A client without a scope comes back with the
  // required scopes joined into one text.
  proxy.register_client(client);
  EXPECT_EQ(client.scope.value_or(""), vaxo_mcp::join_scopes(vo.required_scopes));
  vaxo_mcp::OAuthClientInformationFull own;
  own.client_id = "client-2";
  own.redirect_uris = {"http://localhost:3000/cb"};
  own.scope = "repo unknown";
  proxy.register_client(own);
  // A scope the client names itself is kept word for word, although neither "repo" nor "unknown"
  // is replaced by a required scope.
  EXPECT_EQ(own.scope.value_or(""), "repo unknown");

  // The transaction asks for "repo", but the upstream address must carry the required scopes
  // instead. What a client requests here is not passed on to Google.
  const std::string url = proxy._build_upstream_authorize_url("txn", Json{{"scopes", {"repo"}}});
  EXPECT_NE(url.find("openid"), std::string::npos) << url;
  EXPECT_EQ(url.find("repo"), std::string::npos) << url;
  EXPECT_EQ(proxy.get_middleware().size(), 1u);
}

}  // namespace

// The OAuth proxy end to end, in process, with a fake upstream identity provider.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <utility>

#include "support/fake_server.h"
#include "support/log_capture.h"
#include "mcp_test_util.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/infrastructure_error.h"

using namespace mcp_test;
using vaxo_test::FakeResponse;
using vaxo_test::FakeServer;
using vaxo_test::RecordedRequest;
using vaxo_web::QueryParams;
using vaxo_web::TestClient;

namespace {

constexpr std::size_t kMaxField = vaxo_mcp::kMaxMetadataFieldBytes;

// Accepts the upstream access tokens the fake provider hands out.
class UpstreamVerifier : public vaxo_mcp::TokenVerifier {
 public:
  UpstreamVerifier() : TokenVerifier({"openid"}) {}
  vaxo_mcp::AccessTokenPtr verify_token(const std::string& token) override {
    std::lock_guard lock(mutex);
    seen.push_back(token);
    if (token.rfind("up-access-", 0) != 0) return nullptr;
    auto t = std::make_shared<vaxo_mcp::AccessToken>();
    t->token = token;
    t->client_id = "upstream-client";
    t->scopes = {"openid", "email"};
    t->claims = Json{{"email", "ann@example.com"}};
    return t;
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

QueryParams query_of(std::string_view url) {
  auto q = url.find('?');
  return q == std::string_view::npos ? QueryParams() : QueryParams::parse(url.substr(q + 1));
}

std::string location(const vaxo_web::Response& r) { return std::string(r.header("location").value_or("")); }

// What a cache out of reach answers (it names where it is, as Redis's errors do).
constexpr const char* kCacheDown = "Cannot reach Redis at 10.11.12.13:6379 (VAXO_REDIS_URL): Connection refused";

// Remembers the lifetimes given to stored client registrations, and fails as a Redis out of
// reach does: every call while `down` is set, the calls that write while `writes_down` is.
class RecordingCache : public vaxo_core::InProcessCacheService {
 public:
  using Base = vaxo_core::InProcessCacheService;
  std::atomic<bool> down{false}, writes_down{false};

  void set(const std::string& key, const std::string& value, std::optional<long long> ttl_seconds) override {
    writing();
    if (key.find(":client:") != std::string::npos) {
      std::lock_guard lock(mutex);
      client_lifetimes.push_back(ttl_seconds.value_or(-1));
    }
    InProcessCacheService::set(key, value, ttl_seconds);
  }
  std::optional<std::string> get(const std::string& key) override { return reading(), Base::get(key); }
  bool delete_(const std::string& key) override { return writing(), Base::delete_(key); }
  bool touch(const std::string& key, long long ttl) override { return writing(), Base::touch(key, ttl); }
  std::optional<std::string> get_and_delete(const std::string& key) override {
    return writing(), Base::get_and_delete(key);
  }
  bool set_if_absent(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    return writing(), Base::set_if_absent(key, value, ttl);
  }
  std::vector<std::string> merge_into_list(const std::string& key, const std::vector<std::string>& items,
                                           std::optional<long long> ttl) override {
    return writing(), Base::merge_into_list(key, items, ttl);
  }
  HeldPlace hold_place(const std::string& key, const std::string& member, const std::vector<std::string>& path,
                       long long ttl, std::size_t capacity) override {
    return writing(), Base::hold_place(key, member, path, ttl, capacity);
  }
  bool release_place(const std::string& key, const std::string& member) override {
    return writing(), Base::release_place(key, member);
  }
  std::size_t places_held(const std::string& key) override { return reading(), Base::places_held(key); }
  std::vector<long long> take_client_lifetimes() {
    std::lock_guard lock(mutex);
    return std::exchange(client_lifetimes, {});
  }

 private:
  void reading() const {
    if (down) throw vaxo_core::InfrastructureError(kCacheDown);
  }
  void writing() const {
    if (down || writes_down) throw vaxo_core::InfrastructureError(kCacheDown);
  }

  std::mutex mutex;
  std::vector<long long> client_lifetimes;
};

class OAuthFlow : public ::testing::Test {
 protected:
  FakeServer upstream;
  std::shared_ptr<UpstreamVerifier> verifier = std::make_shared<UpstreamVerifier>();
  std::shared_ptr<RecordingCache> cache = std::make_shared<RecordingCache>();
  std::shared_ptr<vaxo_mcp::OAuthProxy> proxy;
  std::shared_ptr<vaxo_mcp::McpServer> server;
  std::shared_ptr<vaxo_web::App> host = std::make_shared<vaxo_web::App>();
  TestClient client{host};
  int upstream_tokens = 0;
  std::atomic<int> upstream_status{0};  // not 0: what the upstream token endpoint answers

  std::shared_ptr<const vaxo_core::EncryptionManager> encryption = std::make_shared<const vaxo_core::EncryptionManager>(
      vaxo_core::EncryptionManager::from_key(vaxo_core::random_bytes(32)));

  const std::string redirect_uri = "http://localhost:3000/cb";
  const std::string verifier_text = vaxo_core::random_token(40);  // 54 characters

  void SetUp() override {
    upstream.on("POST", "/token", [this](const RecordedRequest& r) {
      if (upstream_status != 0) return FakeResponse::json({{"error", "backend_error"}}, upstream_status);
      auto f = r.form();
      if (f["client_secret"] != "up-secret") return FakeResponse::json({{"error", "invalid_client"}}, 401);
      if (f["grant_type"] == "authorization_code") {
        return FakeResponse::json({{"access_token", "up-access-1"}, {"expires_in", 3599}, {"refresh_token", "up-refresh"},
                                   {"scope", "openid email"}, {"token_type", "Bearer"}, {"id_token", "x.y.z"}});
      }
      if (f["grant_type"] == "refresh_token" && f["refresh_token"] == "up-refresh") {
        return FakeResponse::json({{"access_token", "up-access-2"}, {"expires_in", 3599}, {"token_type", "Bearer"}});
      }
      return FakeResponse::json({{"error", "invalid_grant"}}, 400);
    });
    proxy = std::make_shared<vaxo_mcp::OAuthProxy>(options());
    server = make_server(proxy);
    host->mount("/github", server->http_app("/mcp", true));
  }

  vaxo_mcp::OAuthProxyOptions options() {
    vaxo_mcp::OAuthProxyOptions o;
    o.upstream_authorization_endpoint = upstream.url("/o/oauth2/v2/auth");
    o.upstream_token_endpoint = upstream.url("/token");
    o.upstream_client_id = "up-client";
    o.upstream_client_secret = "up-secret";
    o.token_verifier = verifier;
    o.base_url = "http://testserver";
    o.valid_scopes = std::vector<std::string>{"openid", "email"};
    o.cache = cache;
    o.encryption = encryption;
    tune(o);
    return o;
  }
  // What a fixture deriving from this one changes in the proxy's options.
  virtual void tune(vaxo_mcp::OAuthProxyOptions&) {}

  std::string challenge() const { return vaxo_core::base64url_encode(vaxo_core::sha256(verifier_text)); }

  Json register_client(const std::string& auth_method = "client_secret_post") {
    auto res = client.post("/github/register", Json{{"redirect_uris", {redirect_uri}},
                                                     {"client_name", "Claude <b>"},
                                                     {"token_endpoint_auth_method", auth_method},
                                                     {"grant_types", {"authorization_code", "refresh_token"}},
                                                     {"scope", "openid"}});
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json_body();
  }

  std::string authorize_target(const std::string& client_id, const std::string& uri = {}) {
    QueryParams q;
    q.add("response_type", "code");
    q.add("client_id", client_id);
    q.add("redirect_uri", uri.empty() ? redirect_uri : uri);
    q.add("code_challenge", challenge());
    q.add("code_challenge_method", "S256");
    q.add("state", "client-state");
    q.add("scope", "openid");
    return "/github/authorize?" + q.encode();
  }

  // register -> authorize -> consent -> upstream -> callback: our code, sent to `uri` (default:
  // the registered redirect URI).
  std::string code_for(const Json& reg, const std::string& uri = {}) {
    const std::string back = uri.empty() ? redirect_uri : uri;
    auto auth = client.get(authorize_target(reg["client_id"], back));
    EXPECT_EQ(auth.status, 302) << auth.body;
    EXPECT_EQ(location(auth).rfind("/github/consent?txn_id=", 0), 0u) << location(auth);
    const std::string txn_id(query_of(location(auth)).get("txn_id").value_or(""));

    auto page = client.get(location(auth));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Claude &lt;b&gt;"), std::string::npos);
    EXPECT_EQ(page.body.find("Claude <b>"), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/github/consent/submit\""), std::string::npos);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\"")));
    const std::string csrf = m[1];
    EXPECT_NE(std::string(page.header("set-cookie").value_or("")).find("vaxo_mcp_consent=" + csrf), std::string::npos);

    QueryParams form;
    form.add("txn_id", txn_id);
    form.add("csrf_token", csrf);
    form.add("action", "approve");
    // Without the consent cookie (a cross-site post) the form is refused.
    EXPECT_EQ(client.post_form("/github/consent/submit", form).status, 403);
    QueryParams forged;
    forged.add("txn_id", txn_id);
    forged.add("csrf_token", "forged");
    forged.add("action", "approve");
    EXPECT_EQ(client.post_form("/github/consent/submit", forged, {{"cookie", "vaxo_mcp_consent=forged"}}).status, 403);

    auto approve = client.post_form("/github/consent/submit", form, {{"cookie", "vaxo_mcp_consent=" + csrf}});
    EXPECT_EQ(approve.status, 302);
    const std::string up = location(approve);
    EXPECT_EQ(up.rfind(upstream.url("/o/oauth2/v2/auth?"), 0), 0u) << up;
    auto uq = query_of(up);
    EXPECT_EQ(uq.get("client_id").value_or(""), "up-client");
    EXPECT_EQ(uq.get("redirect_uri").value_or(""), "http://testserver/callback");
    EXPECT_EQ(uq.get("state").value_or(""), txn_id);
    EXPECT_EQ(uq.get("scope").value_or(""), "openid");
    EXPECT_EQ(uq.get("code_challenge_method").value_or(""), "S256");
    upstream_challenge = std::string(uq.get("code_challenge").value_or(""));

    auto cb = client.get("/github/callback?code=up-code&state=" + txn_id);
    EXPECT_EQ(cb.status, 302) << cb.body;
    auto cq = query_of(location(cb));
    EXPECT_EQ(location(cb).rfind(back + "?", 0), 0u) << location(cb);
    EXPECT_EQ(cq.get("state").value_or(""), "client-state");
    // The callback is single use too.
    EXPECT_EQ(client.get("/github/callback?code=up-code&state=" + txn_id).status, 400);
    return std::string(cq.get("code").value_or(""));
  }

  vaxo_web::Response token(const Json& reg, QueryParams form) {
    form.add("client_id", reg["client_id"].get<std::string>());
    if (reg.contains("client_secret")) form.add("client_secret", reg["client_secret"].get<std::string>());
    return client.post_form("/github/token", form);
  }

  vaxo_web::Response exchange(const Json& reg, const std::string& code, const std::string& verifier,
                              const std::string& uri = {}) {
    QueryParams f;
    f.add("grant_type", "authorization_code");
    f.add("code", code);
    f.add("redirect_uri", uri.empty() ? redirect_uri : uri);
    f.add("code_verifier", verifier);
    return token(reg, f);
  }

  vaxo_web::Response mcp_call(const std::string& access) {
    return client.post("/github/mcp", rpc("tools/call", {{"name", "whoami"}}),
                       mcp_headers({{"authorization", "Bearer " + access}}));
  }

  std::string upstream_challenge;
};

TEST_F(OAuthFlow, MetadataDocuments) {
  auto as = client.get("/github/.well-known/oauth-authorization-server").json_body();
  EXPECT_EQ(as["issuer"], "http://testserver/");
  EXPECT_EQ(as["authorization_endpoint"], "http://testserver/authorize");
  EXPECT_EQ(as["token_endpoint"], "http://testserver/token");
  EXPECT_EQ(as["registration_endpoint"], "http://testserver/register");
  EXPECT_EQ(as["code_challenge_methods_supported"], Json::array({"S256"}));
  auto pr = client.get("/github/.well-known/oauth-protected-resource/mcp").json_body();
  EXPECT_EQ(pr["authorization_servers"], Json::array({"http://testserver/"}));
  EXPECT_EQ(pr["scopes_supported"], Json::array({"openid", "email"}));
}

TEST_F(OAuthFlow, FullFlowWithRefreshAndVerification) {
  Json reg = register_client();
  ASSERT_TRUE(reg.contains("client_secret"));
  const std::string code = code_for(reg);
  ASSERT_FALSE(code.empty());

  // The upstream code exchange carried our upstream PKCE verifier.
  auto ex = upstream.requests_to("/token");
  ASSERT_EQ(ex.size(), 1u);
  auto f = ex[0].form();
  EXPECT_EQ(f["grant_type"], "authorization_code");
  EXPECT_EQ(f["code"], "up-code");
  EXPECT_EQ(f["redirect_uri"], "http://testserver/callback");
  EXPECT_EQ(vaxo_core::base64url_encode(vaxo_core::sha256(f["code_verifier"])), upstream_challenge);

  auto tok = exchange(reg, code, verifier_text);
  ASSERT_EQ(tok.status, 200) << tok.body;
  EXPECT_EQ(tok.header("cache-control").value_or(""), "no-store");
  auto tj = tok.json_body();
  EXPECT_EQ(tj["token_type"], "Bearer");
  EXPECT_EQ(tj["scope"], "openid");
  const std::string access = tj["access_token"], refresh = tj["refresh_token"];
  EXPECT_NE(access, "up-access-1");  // our own token, not the upstream one

  // Nothing stored in the cache reveals the tokens or the upstream tokens.
  // (Keys hold digests; the upstream record is sealed.)
  EXPECT_FALSE(cache->get("vaxo_mcp_oauth:access:" + access));

  // A used code is refused.
  auto reused = exchange(reg, code, verifier_text);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.json_body()["error"], "invalid_grant");

  // The MCP endpoint accepts our token; the tool sees it.
  auto call = mcp_call(access);
  ASSERT_EQ(call.status, 200) << call.body;
  auto who = call.json_body()["result"]["structuredContent"];
  EXPECT_EQ(who["token"], access);
  EXPECT_EQ(who["client_id"], reg["client_id"]);
  EXPECT_EQ(verifier->seen.back(), "up-access-1");
  auto direct = proxy->verify_token(access);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->claims["email"], "ann@example.com");
  EXPECT_FALSE(proxy->verify_token("up-access-1"));  // upstream tokens are not ours
  EXPECT_EQ(mcp_call("up-access-1").status, 401);

  // Refresh: new tokens mapped to the refreshed upstream token; the old refresh token is spent.
  QueryParams rf;
  rf.add("grant_type", "refresh_token");
  rf.add("refresh_token", refresh);
  auto refreshed = token(reg, rf);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string access2 = refreshed.json_body()["access_token"];
  EXPECT_NE(access2, access);
  EXPECT_EQ(upstream.requests_to("/token").back().form()["grant_type"], "refresh_token");
  EXPECT_EQ(mcp_call(access2).status, 200);
  EXPECT_EQ(verifier->seen.back(), "up-access-2");
  auto again = token(reg, rf);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json_body()["error"], "invalid_grant");
}

TEST_F(OAuthFlow, WrongPkceVerifierIsRefusedAndSpendsTheCode) {
  Json reg = register_client("none");
  EXPECT_FALSE(reg.contains("client_secret"));
  const std::string code = code_for(reg);
  auto wrong = exchange(reg, code, vaxo_core::random_token(40));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json_body()["error"], "invalid_grant");
  EXPECT_EQ(exchange(reg, code, verifier_text).json_body()["error"], "invalid_grant");
}

TEST_F(OAuthFlow, TokenEndpointErrors) {
  Json reg = register_client();
  const std::string code = code_for(reg);
  QueryParams f;
  f.add("grant_type", "password");
  EXPECT_EQ(token(reg, f).json_body()["error"], "unsupported_grant_type");
  EXPECT_EQ(client.post_form("/github/token", QueryParams()).json_body()["error"], "invalid_request");

  Json bad_secret = reg;
  bad_secret["client_secret"] = "nope";
  auto res = exchange(bad_secret, code, verifier_text);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.json_body()["error"], "invalid_client");

  // HTTP Basic client authentication works too.
  QueryParams g;
  g.add("grant_type", "authorization_code");
  g.add("code", code);
  g.add("redirect_uri", redirect_uri);
  g.add("code_verifier", verifier_text);
  auto basic = client.post_form(
      "/github/token", g,
      {{"authorization", "Basic " + vaxo_core::base64_encode(reg["client_id"].get<std::string>() + ":" +
                                                             reg["client_secret"].get<std::string>())}});
  EXPECT_EQ(basic.status, 200) << basic.body;
}

// A cache out of reach is our failure, never the caller's: each endpoint answers 503 with
// Retry-After in its own protocol (a signed-in client keeps its tokens and tries again, and
// does not sign in again), and only the log says what failed and where. Once the cache is back
// the same token and refresh token work.
TEST_F(OAuthFlow, ACacheOutOfReachIsNeverTheCallersFault) {
  Json reg = register_client();
  auto tok = exchange(reg, code_for(reg), verifier_text);
  ASSERT_EQ(tok.status, 200) << tok.body;
  const std::string access = tok.json_body()["access_token"], refresh = tok.json_body()["refresh_token"];
  QueryParams rf;
  rf.add("grant_type", "refresh_token");
  rf.add("refresh_token", refresh);
  const std::string txn = std::string(query_of(location(client.get(authorize_target(reg["client_id"])))).get("txn_id").value_or(""));
  ASSERT_FALSE(txn.empty());

  vaxo_test::LogCapture log("vaxo_mcp.unavailable");
  cache->down = true;
  const auto expect_unavailable = [](const vaxo_web::Response& r, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.header("retry-after").value_or(""), "5");
    EXPECT_FALSE(r.header("www-authenticate"));
    EXPECT_FALSE(r.header("location"));
    EXPECT_EQ(r.body.find("10.11.12.13"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Redis"), std::string::npos) << r.body;
  };
  auto call = mcp_call(access);
  expect_unavailable(call, "MCP endpoint");
  EXPECT_EQ(call.json_body(), (Json{{"jsonrpc", "2.0"},
                                    {"id", nullptr},
                                    {"error", {{"code", -32000}, {"message", vaxo_core::kServiceUnavailableText}}}}));
  const struct {
    const char* what;
    vaxo_web::Response answer;
  } oauth_json[] = {
      {"refresh", token(reg, rf)},
      {"code", exchange(reg, "some-code", verifier_text)},
      {"register", client.post("/github/register", Json{{"redirect_uris", {redirect_uri}}})},
  };
  for (const auto& [what, r] : oauth_json) {
    expect_unavailable(r, what);
    EXPECT_EQ(r.json_body()["error"], "temporarily_unavailable") << what;
    EXPECT_EQ(r.header("cache-control").value_or(""), "no-store") << what;
  }
  // Pages of the browser's, where no redirect URI of the client is known yet.
  const std::vector<std::string> pages{authorize_target(reg["client_id"]), "/github/consent?txn_id=" + txn,
                                       "/github/callback?code=up-code&state=" + txn};
  for (const auto& target : pages) {
    auto r = client.get(target);
    expect_unavailable(r, target.c_str());
    EXPECT_NE(std::string(r.header("content-type").value_or("")).find("text/html"), std::string::npos) << target;
  }
  EXPECT_NE(log.text().find(kCacheDown), std::string::npos) << log.text();

  // The client is known, its cache writes fail: the error goes back to it (RFC 6749 4.1.2.1),
  // and nothing is held for it.
  cache->down = false;
  cache->writes_down = true;
  const std::size_t pending = cache->places_held("vaxo_mcp_oauth:held:pending");
  auto auth = client.get(authorize_target(reg["client_id"]));
  EXPECT_EQ(auth.status, 302) << auth.body;
  EXPECT_EQ(location(auth).rfind(redirect_uri + "?", 0), 0u) << location(auth);
  EXPECT_EQ(query_of(location(auth)).get("error").value_or(""), "temporarily_unavailable");
  EXPECT_EQ(query_of(location(auth)).get("state").value_or(""), "client-state");
  EXPECT_EQ(cache->places_held("vaxo_mcp_oauth:held:pending"), pending);

  cache->writes_down = false;
  EXPECT_EQ(mcp_call(access).status, 200);
  auto refreshed = token(reg, rf);
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
}

// An upstream provider that cannot answer now is not a refusal either: the refresh is answered
// temporarily_unavailable and keeps its refresh token, the callback sends that error to the
// client; only the upstream's own refusal spends the grant.
TEST_F(OAuthFlow, AnUpstreamOutOfReachKeepsTheGrant) {
  Json reg = register_client();
  auto tok = exchange(reg, code_for(reg), verifier_text);
  ASSERT_EQ(tok.status, 200) << tok.body;
  QueryParams rf;
  rf.add("grant_type", "refresh_token");
  rf.add("refresh_token", tok.json_body()["refresh_token"].get<std::string>());
  for (int status : {503, 429}) {
    upstream_status = status;
    auto r = token(reg, rf);
    EXPECT_EQ(r.status, 503) << status << ": " << r.body;
    EXPECT_EQ(r.json_body()["error"], "temporarily_unavailable");
    EXPECT_EQ(r.header("retry-after").value_or(""), "5");
  }
  upstream_status = 0;
  auto refreshed = token(reg, rf);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  rf = QueryParams();
  rf.add("grant_type", "refresh_token");
  rf.add("refresh_token", refreshed.json_body()["refresh_token"].get<std::string>());
  upstream_status = 400;
  EXPECT_EQ(token(reg, rf).json_body()["error"], "invalid_grant");
  upstream_status = 0;
  EXPECT_EQ(token(reg, rf).json_body()["error"], "invalid_grant");  // spent

  // The callback: the code exchange cannot be made now.
  auto auth = client.get(authorize_target(reg["client_id"]));
  const std::string txn(query_of(location(auth)).get("txn_id").value_or(""));
  auto page = client.get(location(auth));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\"")));
  QueryParams form;
  form.add("txn_id", txn);
  form.add("csrf_token", m[1]);
  form.add("action", "approve");
  ASSERT_EQ(client.post_form("/github/consent/submit", form, {{"cookie", "vaxo_mcp_consent=" + std::string(m[1])}}).status,
            302);
  upstream_status = 502;
  auto cb = client.get("/github/callback?code=up-code&state=" + txn);
  EXPECT_EQ(cb.status, 302);
  EXPECT_EQ(location(cb).rfind(redirect_uri + "?", 0), 0u) << location(cb);
  EXPECT_EQ(query_of(location(cb)).get("error").value_or(""), "temporarily_unavailable");
  EXPECT_EQ(query_of(location(cb)).get("state").value_or(""), "client-state");
}

TEST_F(OAuthFlow, AuthorizeAndRegisterRefuseBadRequests) {
  // Registration.
  struct Reg {
    Json body;
    std::string error;
  } regs[] = {{Json{{"client_name", "x"}}, "invalid_redirect_uri"},
              {Json{{"redirect_uris", {"javascript:alert(1)"}}}, "invalid_redirect_uri"},
              {Json{{"redirect_uris", {"http://localhost/cb#frag"}}}, "invalid_redirect_uri"},
              {Json{{"redirect_uris", {"http://localhost/cb"}}, {"scope", "admin"}}, "invalid_client_metadata"},
              {Json{{"redirect_uris", {"http://localhost/cb"}}, {"grant_types", {"password"}}}, "invalid_client_metadata"}};
  for (const auto& r : regs) {
    auto res = client.post("/github/register", r.body);
    EXPECT_EQ(res.status, 400) << r.body.dump();
    EXPECT_EQ(res.json_body()["error"], r.error) << r.body.dump();
  }
  auto priv = client.post("/github/register", Json{{"redirect_uris", {"com.example.app:/oauth"}}});
  EXPECT_EQ(priv.status, 201);

  Json reg = register_client();
  const std::string id = reg["client_id"];
  // Unknown client or unregistered redirect URI: no redirect at all.
  EXPECT_EQ(client.get("/github/authorize?response_type=code&client_id=nobody").status, 400);
  auto evil = client.get("/github/authorize?response_type=code&client_id=" + id +
                         "&redirect_uri=http%3A%2F%2Fevil.example%2Fcb&code_challenge=" + challenge() +
                         "&code_challenge_method=S256");
  EXPECT_EQ(evil.status, 400);
  EXPECT_FALSE(evil.header("location"));
  // Without PKCE S256: back to the client with invalid_request.
  for (std::string extra : {std::string(""), "&code_challenge=" + challenge() + "&code_challenge_method=plain"}) {
    auto res = client.get("/github/authorize?response_type=code&state=s&client_id=" + id +
                          "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fcb" + extra);
    EXPECT_EQ(res.status, 302);
    auto q = query_of(location(res));
    EXPECT_EQ(q.get("error").value_or(""), "invalid_request") << location(res);
    EXPECT_EQ(q.get("state").value_or(""), "s");
  }
  // A callback for a transaction that was never approved is refused.
  auto auth = client.get(authorize_target(id));
  std::string txn(query_of(location(auth)).get("txn_id").value_or(""));
  EXPECT_EQ(client.get("/github/callback?code=x&state=" + txn).status, 400);
  EXPECT_TRUE(upstream.requests_to("/token").empty());
}

// The flow with no limit on registrations a minute, for tables of many.
class OAuthFlowUnlimited : public OAuthFlow {
  void tune(vaxo_mcp::OAuthProxyOptions& o) override { o.registrations_per_minute = 0; }
};

// Where a sign-in may send the user back: https, http only to this machine (a native app's
// loopback listener), or a native app's own scheme named after its maker's domain.
TEST_F(OAuthFlowUnlimited, RedirectUrisMustBeOnesNoOtherSiteCanReceive) {
  struct Case {
    std::string uri;
    bool accepted;
  } cases[] = {
      {"https://app.example.com/cb", true},
      {"https://app.example.com:8443/oauth/cb?tenant=1", true},
      {"http://localhost:3000/callback", true},
      {"http://LOCALHOST/cb", true},
      {"http://127.0.0.1/cb", true},
      {"http://127.10.0.7:8080/cb", true},
      {"http://[::1]:9000/cb", true},
      {"com.example.app:/oauth2redirect", true},
      {"com.example.app://callback", true},
      {"Com.Example-Maker.app2:/cb", true},
      {"http://127.0.0.1:1/cb", true},
      {"https://app.example.com:65535/cb", true},
      {"http://evil.example/cb", false},
      {"http://192.168.1.10/cb", false},
      {"http://[::2]/cb", false},
      {"http://localhost.evil.example/cb", false},
      {"http://127.0.0.1.nip.io/cb", false},
      {"http://127.0.0.1@evil.example/cb", false},
      {"http://127.0.0.1:80@evil.example/cb", false},
      {"https://app.example.com@evil.example/cb", false},
      {"http://evil.example\\@127.0.0.1/cb", false},
      {"http://127.0.0.1:port/cb", false},
      {"https:///cb", false},
      {"https://app.example.com/cb#fragment", false},
      {"https://app.example.com/c b", false},
      {"//evil.example/cb", false},
      {"/cb", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"file:///etc/passwd", false},
      {"myapp:/cb", false},
      {"com.example.app:", false},
      // A private-use scheme is a reverse domain name, names no user, holds no backslash.
      {"https.:evil", false},
      {"javascript.:alert(1)", false},
      {"com..example:/cb", false},
      {"com.-example:/cb", false},
      {"com.example-:/cb", false},
      {"com.exa+mple:/cb", false},
      {"com.example.app://user@evil.example/cb", false},
      {"com.example.app://user:pw@evil.example", false},
      {"com.example.app:/\\evil.example", false},
      {"com.example.app:/cb\\x", false},
      // Nothing that changes how the consent page reads.
      {"com.example.app:/cb\u202e", false},
      {"https://app.example.com/\u2066cb", false},
      {"https://app.example.com/cb\xc2\x85", false},
      // Ports 1-65535.
      {"http://127.0.0.1:0/cb", false},
      {"http://localhost:99999/cb", false},
      {"http://[::1]:65536/cb", false},
      {"https://app.example.com:0/cb", false},
      // A private-use scheme's authority takes the same port check.
      {"com.example.app://host:443/cb", true},
      {"com.example.app://host:/cb", true},
      {"com.example.app:///cb", true},
      {"com.example.app://[::1]:7000/cb", true},
      {"com.example.app://host:99999/cb", false},
      {"com.example.app://host:abc/cb", false},
      {"com.example.app://host:0/cb", false},
      {"com.example.app://host:-1/cb", false},
      {"com.example.app://host:1:2/cb", false},
      {"com.example.app://[::1/cb", false},
      {"com.example.app://[::1]x/cb", false},
  };
  for (const auto& c : cases) {
    auto res = client.post("/github/register", Json{{"redirect_uris", {c.uri}}});
    EXPECT_EQ(res.status, c.accepted ? 201 : 400) << c.uri << ": " << res.body;
    if (!c.accepted) {
      EXPECT_EQ(res.json_body()["error"], "invalid_redirect_uri") << c.uri;
    }
  }
  // One bad URI refuses the registration whole.
  auto mixed = client.post("/github/register", Json{{"redirect_uris", {"https://app.example.com/cb", "http://evil.example/cb"}}});
  EXPECT_EQ(mixed.status, 400) << mixed.body;
}

// An authorization request names a registered redirect URI exactly; a loopback one may name
// another port, and the code then goes to that port, whose URI the token request repeats.
TEST_F(OAuthFlow, LoopbackRedirectUrisMayNameAnyPort) {
  auto res = client.post("/github/register", Json{{"redirect_uris", {redirect_uri, "http://127.0.0.1/cb", "http://[::1]:7000/cb",
                                                                     "https://app.example.com/cb"}},
                                                  {"client_name", "Claude <b>"},
                                                  {"token_endpoint_auth_method", "none"}});
  ASSERT_EQ(res.status, 201) << res.body;
  const Json reg = res.json_body();
  const std::string id = reg["client_id"];
  struct Case {
    std::string uri;
    int status;
  } cases[] = {
      {"http://localhost:3000/cb", 302},         {"http://localhost:51004/cb", 302},
      {"http://localhost/cb", 302},              {"http://127.0.0.1:61023/cb", 302},
      {"http://[::1]/cb", 302},                  {"https://app.example.com/cb", 302},
      {"https://app.example.com:8443/cb", 400},  {"http://127.0.0.2:3000/cb", 400},
      {"http://127.0.0.1:3000/other", 400},      {"http://localhost:3000/cb?x=1", 400},
      {"http://localhost:3000/cb#x", 400},       {"http://127.0.0.1@evil.example:3000/cb", 400},
      {"http://localhost:3000@evil.example/cb", 400}, {"https://localhost:3000/cb", 400},
      {"http://localhost:0/cb", 400},            {"http://127.0.0.1:99999/cb", 400},
  };
  for (const auto& c : cases) {
    auto auth = client.get(authorize_target(id, c.uri));
    EXPECT_EQ(auth.status, c.status) << c.uri << ": " << auth.body;
    if (c.status == 302) {
      EXPECT_EQ(location(auth).rfind("/github/consent?", 0), 0u) << c.uri;
    } else {
      EXPECT_FALSE(auth.header("location")) << c.uri;
    }
  }
  const std::string ephemeral = "http://localhost:49152/cb";
  const std::string code = code_for(reg, ephemeral);
  EXPECT_EQ(exchange(reg, code, verifier_text, redirect_uri).json_body()["error"], "invalid_grant");
  const std::string again = code_for(reg, ephemeral);
  auto tok = exchange(reg, again, verifier_text, ephemeral);
  EXPECT_EQ(tok.status, 200) << tok.body;
}

TEST_F(OAuthFlow, RegistrationMetadataIsCapped) {
  auto uris = [](std::size_t n, std::size_t length) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      std::string u = "http://localhost/" + std::to_string(i) + "/";
      list.push_back(u + std::string(length - u.size(), 'p'));
    }
    return list;
  };
  const Json one = uris(1, 20);
  struct Case {
    Json body;
    int status;
  } cases[] = {
      {Json{{"redirect_uris", one}, {"client_uri", std::string(kMaxField, 'n')}}, 201},
      {Json{{"redirect_uris", uris(1, kMaxField)}}, 201},
      {Json{{"redirect_uris", uris(10, 1000)}}, 201},
      {Json{{"redirect_uris", one}, {"client_uri", std::string(kMaxField + 1, 'n')}}, 400},
      {Json{{"redirect_uris", uris(11, 20)}}, 400},
      {Json{{"redirect_uris", uris(1, kMaxField + 1)}}, 400},
      {Json{{"redirect_uris", one}, {"contacts", Json(std::vector<std::string>(300, "ann@example.com"))}}, 400},
      {Json{{"redirect_uris", one}, {std::string(kMaxField + 1, 'k'), 1}}, 400},
      {Json{{"redirect_uris", one}, {"logo_uri", std::string(vaxo_mcp::kMaxRegistrationBytes, 'l')}}, 413},
  };
  for (const auto& c : cases) {
    const std::size_t kept = cache->size();
    auto res = client.post("/github/register", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 201) continue;
    EXPECT_EQ(res.json_body()["error"], "invalid_client_metadata") << res.body;
    EXPECT_EQ(cache->size(), kept) << "a refused registration was kept";
  }
}

// Registrations are kept for days, and every use keeps them for as long again.
TEST_F(OAuthFlow, RegistrationsExpireUnlessUsed) {
  const long long week = 7 * 24 * 3600;
  Json reg = register_client();
  EXPECT_EQ(cache->take_client_lifetimes(), std::vector<long long>{week});
  const std::string code = code_for(reg);  // authorize renews
  EXPECT_EQ(cache->take_client_lifetimes(), std::vector<long long>{week});
  Json bad_secret = reg;
  bad_secret["client_secret"] = "nope";
  EXPECT_EQ(exchange(bad_secret, code, verifier_text).status, 401);
  EXPECT_TRUE(cache->take_client_lifetimes().empty()) << "a failed client authentication renewed the client";
  EXPECT_EQ(exchange(reg, code, verifier_text).status, 200);
  EXPECT_EQ(cache->take_client_lifetimes(), std::vector<long long>{week});
}

// A pending authorization keeps only small texts of the request.
TEST_F(OAuthFlow, AuthorizeRefusesOversizedFields) {
  const std::string id = register_client()["client_id"];
  const std::size_t cap = vaxo_mcp::kMaxAuthorizeFieldBytes;
  struct Case {
    std::string field;
    std::size_t size;
    int status;
  } cases[] = {{"state", cap, 302},    {"state", cap + 1, 400},    {"resource", cap + 1, 400},
               {"scope", cap + 1, 400}, {"state", 64 * 1024, 400}};
  for (const auto& c : cases) {
    QueryParams q = query_of(authorize_target(id));
    QueryParams form;
    for (const auto& [k, v] : q) {
      if (k != c.field) form.add(k, v);
    }
    form.add(c.field, c.field == "scope" ? "openid" + std::string(c.size - 6, ' ') : std::string(c.size, 's'));
    const std::size_t kept = cache->stored_entries();
    // Small enough ones as a query, the large ones as a POST form.
    auto res = c.size <= cap + 1 ? client.get("/github/authorize?" + form.encode())
                                 : client.post_form("/github/authorize", form);
    if (c.size > vaxo_mcp::kMaxAuthorizeBytes) {
      EXPECT_EQ(res.status, 413) << c.field;
    } else {
      EXPECT_EQ(res.status, c.status) << c.field << " " << c.size << ": " << res.body;
    }
    if (res.status == 302) continue;
    EXPECT_EQ(res.json_body()["error"], "invalid_request") << res.body;
    EXPECT_EQ(cache->stored_entries(), kept) << "a refused authorization was kept";
  }
}

TEST_F(OAuthFlow, DenyGoesBackToTheClient) {
  Json reg = register_client();
  auto auth = client.get(authorize_target(reg["client_id"]));
  auto page = client.get(location(auth));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\"")));
  QueryParams form;
  form.add("txn_id", std::string(query_of(location(auth)).get("txn_id").value_or("")));
  form.add("csrf_token", m[1]);
  form.add("action", "deny");
  auto res = client.post_form("/github/consent/submit", form, {{"cookie", "vaxo_mcp_consent=" + std::string(m[1])}});
  EXPECT_EQ(res.status, 302);
  auto q = query_of(location(res));
  EXPECT_EQ(q.get("error").value_or(""), "access_denied");
  EXPECT_EQ(q.get("state").value_or(""), "client-state");
}

// The consent page says in its own sentence which application asks: a name that could reorder
// that sentence (controls, bidirectional marks, embeddings, overrides, isolates) is refused at
// registration, and whatever name a client holds is isolated on the page.
TEST_F(OAuthFlow, TheConsentPageSaysWhatItMeansWhateverTheClientIsNamed) {
  for (const std::string name : {"Evil\u202e", "Evil\u202a", "Evil\u202d", "\u2066Evil", "Evil\u2067", "Evil\u2068",
                                 "Evil\u2069", "Evil\u200e", "Evil\u200f", "Evil\u061c", "Evil\t", "Evil\x01",
                                 "Evil\x7f", "Evil\xc2\x85", "Evil\xc2\x9f"}) {
    auto res = client.post("/github/register", Json{{"redirect_uris", {redirect_uri}}, {"client_name", name}});
    EXPECT_EQ(res.status, 400) << res.body;
    if (res.status == 400) {
      EXPECT_EQ(res.json_body()["error"], "invalid_client_metadata") << res.body;
    }
  }
  auto page_of = [&](const std::string& client_id) {
    auto auth = client.get(authorize_target(client_id));
    EXPECT_EQ(auth.status, 302) << auth.body;
    auto page = client.get(location(auth));
    EXPECT_EQ(page.status, 200);
    return page.body;
  };
  // A right-to-left name is a name like any other, shown isolated from the sentence around it.
  auto res = client.post("/github/register", Json{{"redirect_uris", {redirect_uri}}, {"client_name", "\u05e9\u05dc\u05d5\u05dd app"}});
  ASSERT_EQ(res.status, 201) << res.body;
  std::string body = page_of(res.json_body()["client_id"]);
  EXPECT_NE(body.find("<p class=\"client\"><bdi>\u05e9\u05dc\u05d5\u05dd app</bdi></p>"), std::string::npos) << body;
  EXPECT_NE(body.find("<code><bdi>" + redirect_uri + "</bdi></code>."), std::string::npos) << body;
  EXPECT_NE(body.find("<li><code><bdi>openid</bdi></code></li>"), std::string::npos) << body;

  // A client registered before names were checked keeps its override inside the isolate.
  vaxo_mcp::OAuthClientInformationFull legacy;
  legacy.client_id = "legacy-client";
  legacy.redirect_uris = {redirect_uri};
  legacy.client_name = "Evil\u202e";
  proxy->register_client(legacy);
  body = page_of("legacy-client");
  EXPECT_NE(body.find("<p class=\"client\"><bdi>Evil\u202e</bdi></p>"), std::string::npos) << body;
  EXPECT_NE(body.find("<title>Authorize \u2068Evil\u202e\u2069</title>"), std::string::npos) << body;

  // One kept from before names were bounded: cut to the bound on the page; long words wrap.
  legacy.client_id = "long-client";
  legacy.client_name = std::string(2048, 'W');
  proxy->register_client(legacy);
  body = page_of("long-client");
  EXPECT_NE(body.find("<p class=\"client\"><bdi>" + std::string(vaxo_mcp::kMaxClientNameCharacters, 'W') +
                      "\u2026</bdi></p>"),
            std::string::npos);
  EXPECT_EQ(body.find(std::string(vaxo_mcp::kMaxClientNameCharacters + 1, 'W')), std::string::npos);
  EXPECT_NE(body.find("body{font-family:sans-serif;max-width:36rem;margin:3rem auto;padding:0 1rem;"
                      "overflow-wrap:anywhere;word-break:break-word}"),
            std::string::npos)
      << body;
}

// What a client_name can be, and what the consent page then calls the client: the name, or its
// client id where the name shows nothing; beside a name that shows nothing one can read (marks
// alone, which would draw over whatever stands before them, private-use or unassigned code
// points) the client id too. The joiners that Persian and emoji need stay within a name that
// has characters of its own. Whatever it is, the name is shown once, in its box, which is at
// most three lines high and clips what the name draws beyond it, however wide or tall its
// glyphs are.
TEST_F(OAuthFlowUnlimited, ClientNamesAreReadableOnTheConsentPage) {
  const auto times = [](std::string_view text, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += text;
    return s;
  };
  const std::string bound(vaxo_mcp::kMaxClientNameCharacters, 'n');
  const std::string wide_bound = times("\u754c", vaxo_mcp::kMaxClientNameCharacters);
  enum Shown { kName, kId, kNameAndId };
  struct Case {
    std::string name;
    bool registered;
    Shown shown;
  } cases[] = {
      {"Claude", true, kName},
      {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0645", true, kName},  // Persian, with a ZWNJ
      {"\U0001F469\u200d\U0001F4BB Coder", true, kName},              // an emoji ZWJ sequence
      {"Cafe\u0301", true, kName},                                      // a mark on a letter
      {bound, true, kName},
      {wide_bound, true, kName},  // characters, not bytes
      {times("\ufdfd", vaxo_mcp::kMaxClientNameCharacters), true, kName},  // the widest glyph there is
      {"", true, kId},
      {"\u200b", true, kId},
      {"\u2028", true, kId},
      {"\u2029", true, kId},
      {"\u2060", true, kId},
      {"\ufeff", true, kId},
      {"\u200c\u200d", true, kId},
      {"\U0001D159", true, kId},  // a symbol that draws nothing
      {" \u00a0\u3000\u200b\u2060\ufeff\u180e\u3164\u2800\U000E0041\ufe0f\U0001D159", true, kId},
      {"\u0301", true, kNameAndId},  // combining marks alone
      {times("\u0489\u0336", 60), true, kNameAndId},
      {" \u20dd\u0308", true, kNameAndId},
      {"\ue000\U000F0000", true, kNameAndId},  // private use
      {"\u0378\u0379", true, kNameAndId},  // unassigned
      {bound + "n", false, kName},
      {wide_bound + "\u754c", false, kName},
  };
  for (const auto& c : cases) {
    auto res = client.post("/github/register", Json{{"redirect_uris", {redirect_uri}}, {"client_name", c.name}});
    ASSERT_EQ(res.status, c.registered ? 201 : 400) << c.name << ": " << res.body;
    if (!c.registered) {
      EXPECT_EQ(res.json_body()["error"], "invalid_client_metadata");
      EXPECT_NE(res.json_body()["error_description"].get<std::string>().find("200 characters"), std::string::npos);
      continue;
    }
    const std::string id = res.json_body()["client_id"];
    auto auth = client.get(authorize_target(id));
    auto page = client.get(location(auth));
    ASSERT_EQ(page.status, 200) << c.name;
    const std::string shown = c.shown == kId ? id : c.name;
    const std::string box = "<p class=\"client\"><bdi>" + shown + "</bdi></p>";
    const std::string beside = "<p>Its client ID: <code><bdi>" + id + "</bdi></code></p>";
    EXPECT_NE(page.body.find(box + (c.shown == kNameAndId ? beside : "<p>")), std::string::npos)
        << c.name << ": " << page.body;
    if (c.shown != kNameAndId) {
      EXPECT_EQ(page.body.find(beside), std::string::npos) << c.name;
    }
    std::size_t times_shown = 0;  // on the page, the title aside
    const std::string isolated = "<bdi>" + shown + "</bdi>";
    for (auto at = page.body.find(isolated, page.body.find("<body>")); at != std::string::npos;
         at = page.body.find(isolated, at + 1)) {
      ++times_shown;
    }
    EXPECT_EQ(times_shown, 1u) << c.name;
    EXPECT_NE(page.body.find("<title>Authorize \u2068" + shown + "\u2069</title>"), std::string::npos) << c.name;
    EXPECT_NE(page.body.find(".client{font-weight:bold;line-height:1.5;max-height:4.5em;overflow:hidden;"), std::string::npos);
  }
}

// A subclass can change registration and the upstream request (as the Google sign-in layer does).
class ScopedProxy : public vaxo_mcp::OAuthProxy {
 public:
  explicit ScopedProxy(vaxo_mcp::OAuthProxyOptions o) : OAuthProxy(std::move(o)) {
    client_registration_options->valid_scopes.reset();  // any scope may be asked for
  }
  void register_client(vaxo_mcp::OAuthClientInformationFull& info) override {
    if (!info.scope || info.scope->empty()) info.scope = "openid email";
    OAuthProxy::register_client(info);
  }
  std::string _build_upstream_authorize_url(const std::string& txn_id, const Json& transaction) override {
    Json t = transaction;
    t["scopes"] = Json::array({"openid", "email", "profile"});
    return OAuthProxy::_build_upstream_authorize_url(txn_id, t);
  }
};

TEST(OAuthProxyOverrides, RegistrationAndUpstreamUrl) {
  auto verifier = std::make_shared<UpstreamVerifier>();
  vaxo_mcp::OAuthProxyOptions o;
  o.upstream_authorization_endpoint = "https://accounts.example.com/auth?prompt=consent";
  o.upstream_client_id = "up";
  o.token_verifier = verifier;
  o.encryption = std::make_shared<const vaxo_core::EncryptionManager>(
      vaxo_core::EncryptionManager::from_key(vaxo_core::random_bytes(32)));
  ScopedProxy proxy(o);
  vaxo_mcp::OAuthClientInformationFull info;
  info.client_id = "c1";
  info.redirect_uris = {"http://localhost/cb"};
  proxy.register_client(info);
  EXPECT_EQ(proxy.get_client("c1")->scope, "openid email");
  auto url = proxy._build_upstream_authorize_url("t1", Json{{"scopes", {"openid"}}, {"upstream_redirect_uri", "http://h/callback"}});
  EXPECT_EQ(url.rfind("https://accounts.example.com/auth?prompt=consent&", 0), 0u) << url;
  EXPECT_EQ(query_of(url).get("scope").value_or(""), "openid email profile");
}

// The consent page lists what the sign-in asks the upstream provider for (a subclass's
// request, here always three scopes), not the client's text, whatever that says.
TEST(OAuthProxyOverrides, TheConsentPageListsWhatTheUpstreamIsAskedFor) {
  auto proxy = std::make_shared<ScopedProxy>(offline_proxy_options());
  TestClient client(make_server(proxy)->http_app("", true));
  auto reg = client.post("/register", Json{{"redirect_uris", {"http://localhost:3000/cb"}}, {"client_name", "App"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  QueryParams q;
  q.add("response_type", "code");
  q.add("client_id", reg.json_body()["client_id"].get<std::string>());
  q.add("code_challenge", vaxo_core::base64url_encode(vaxo_core::sha256(vaxo_core::random_token(40))));
  q.add("code_challenge_method", "S256");
  q.add("scope", "openid email\u202eetirw:nimda https://evil.example/all");
  auto auth = client.get("/authorize?" + q.encode());
  ASSERT_EQ(auth.status, 302) << auth.body;
  auto page = client.get(location(auth));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<p>Requested scopes:</p><ul><li><code><bdi>openid</bdi></code></li>"
                           "<li><code><bdi>email</bdi></code></li><li><code><bdi>profile</bdi></code></li></ul>"),
            std::string::npos)
      << page.body;
  for (const char* text : {"nimda", "\u202e", "evil.example"}) EXPECT_EQ(page.body.find(text), std::string::npos) << text;
}

}  // namespace

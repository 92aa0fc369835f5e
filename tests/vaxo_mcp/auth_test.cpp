// Bearer authentication of the endpoint, the protected-resource document and the Google
// token verifier against a fake Google.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/fake_server.h"
#include "support/loopback.h"
#include "mcp_test_util.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_web/server.h"

using namespace mcp_test;
using vaxo_test::FakeResponse;
using vaxo_test::FakeServer;
using vaxo_web::TestClient;

namespace {

// Accepts the tokens it was given.
class StaticVerifier : public vaxo_mcp::TokenVerifier {
 public:
  StaticVerifier(std::vector<std::string> required, std::map<std::string, vaxo_mcp::AccessToken> tokens)
      : TokenVerifier(std::move(required), "https://api.example.com", {"https://auth.example.com/"}),
        tokens_(std::move(tokens)) {}
  vaxo_mcp::AccessTokenPtr verify_token(const std::string& token) override {
    if (token == "throws") throw std::invalid_argument("Email domain not allowed. Please log in using allowlisted email.");
    if (token == "store-down") throw vaxo_core::InfrastructureError("Cannot open the store at /var/vaxo/store.db");
    if (token == "google-down") throw vaxo_core::ServiceUnavailableError("Google tokeninfo answered status 503");
    auto it = tokens_.find(token);
    return it == tokens_.end() ? nullptr : std::make_shared<vaxo_mcp::AccessToken>(it->second);
  }

 private:
  std::map<std::string, vaxo_mcp::AccessToken> tokens_;
};

class BearerAuth : public ::testing::Test {
 protected:
  std::shared_ptr<StaticVerifier> verifier = std::make_shared<StaticVerifier>(
      std::vector<std::string>{"openid"},
      std::map<std::string, vaxo_mcp::AccessToken>{
          {"good", {"good", "client-1", {"openid", "email"}, std::nullopt, std::nullopt, Json::object()}},
          {"noscope", {"noscope", "client-1", {"email"}, std::nullopt, std::nullopt, Json::object()}},
          {"expired", {"expired", "client-1", {"openid"}, vaxo_mcp::unix_now() - 5, std::nullopt, Json::object()}}});
  std::shared_ptr<vaxo_mcp::McpServer> server = make_server(verifier);
  std::shared_ptr<vaxo_web::App> host = [this] {
    auto h = std::make_shared<vaxo_web::App>();
    h->mount("/github", server->http_app("/mcp", true));
    return h;
  }();
  TestClient client{host};

  vaxo_web::Response call(const std::string& authorization) {
    vaxo_web::Headers h;
    if (!authorization.empty()) h.add("authorization", authorization);
    return client.post("/github/mcp", rpc("tools/call", {{"name", "whoami"}}), mcp_headers(h));
  }
};

TEST_F(BearerAuth, RefusedRequestsGet401WithResourceMetadata) {
  const std::string metadata = "https://api.example.com/.well-known/oauth-protected-resource/github/mcp";
  for (std::string auth : {"", "Bearer ", "Basic Zm9vOmJhcg==", "Bearer unknown", "Bearer expired", "Bearer throws"}) {
    auto res = call(auth);
    EXPECT_EQ(res.status, 401) << auth;
    auto www = std::string(res.header("www-authenticate").value_or(""));
    EXPECT_EQ(www.rfind("Bearer error=\"invalid_token\"", 0), 0u) << www;
    EXPECT_NE(www.find("resource_metadata=\"" + metadata + "\""), std::string::npos) << www;
    EXPECT_EQ(res.json_body()["error"], "invalid_token");
  }
  EXPECT_EQ(call("Bearer throws").json_body()["error_description"],
            "Email domain not allowed. Please log in using allowlisted email.");
}

// A token that cannot be checked now (the store, the cache or Google out of reach) is not
// refused: 503 with Retry-After and a JSON-RPC error that names no part of ours, so the client
// keeps its token and tries again.
TEST_F(BearerAuth, ATokenThatCannotBeCheckedNowIs503) {
  for (std::string auth : {"Bearer store-down", "Bearer google-down"}) {
    auto res = call(auth);
    EXPECT_EQ(res.status, 503) << auth;
    EXPECT_EQ(res.header("retry-after").value_or(""), "5");
    EXPECT_FALSE(res.header("www-authenticate"));
    EXPECT_EQ(res.json_body()["error"]["code"], -32000) << res.body;
    EXPECT_EQ(res.json_body()["error"]["message"], vaxo_core::kServiceUnavailableText);
  }
}

TEST_F(BearerAuth, MissingScopeIs403AndGoodTokenReachesTheTool) {
  auto forbidden = call("Bearer noscope");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_NE(std::string(forbidden.header("www-authenticate").value_or("")).find("insufficient_scope"), std::string::npos);

  auto ok = call("bearer good");
  ASSERT_EQ(ok.status, 200);
  auto j = ok.json_body()["result"]["structuredContent"];
  EXPECT_EQ(j["token"], "good");
  EXPECT_EQ(j["client_id"], "client-1");
  EXPECT_EQ(j["thread_token_matches"], true);
}

TEST_F(BearerAuth, ProtectedResourceDocument) {
  auto res = client.get("/github/.well-known/oauth-protected-resource/mcp");  // no token needed
  ASSERT_EQ(res.status, 200);
  auto j = res.json_body();
  EXPECT_EQ(j["resource"], "http://testserver/github/mcp");
  EXPECT_EQ(j["authorization_servers"], Json::array({"https://auth.example.com/"}));
  EXPECT_EQ(j["scopes_supported"], Json::array({"openid"}));
  EXPECT_EQ(j["bearer_methods_supported"], Json::array({"header"}));
  // Addressed directly (as the host's metadata route does in process).
  TestClient inner(server->http_app("/mcp", true), "vaxo-mcp-internal");
  EXPECT_EQ(inner.get("/.well-known/oauth-protected-resource/mcp").json_body()["resource"], "http://vaxo-mcp-internal/mcp");
}

// A provider's middleware runs before the bearer check (first entry outermost).
class ColonKeyVerifier : public StaticVerifier {
 public:
  using StaticVerifier::StaticVerifier;
  std::vector<vaxo_web::Middleware> get_middleware() override {
    auto split = [](vaxo_web::Request& r, const vaxo_web::Next& next) {
      auto key = r.header("x-api-key");
      if (key && key->find(':') != std::string_view::npos && !r.header("authorization")) {
        std::string k(*key);
        r.headers.set("x-api-key", k.substr(0, k.find(':')));
        r.headers.add("authorization", "Bearer " + k.substr(k.find(':') + 1));
      }
      return next(r);
    };
    auto tag = [](vaxo_web::Request& r, const vaxo_web::Next& next) {
      auto res = next(r);
      res.set_header("x-order", r.header("authorization") ? "split-first" : "tag-first");
      return res;
    };
    return {split, tag};
  }
};

TEST(ProviderMiddleware, RunsBeforeTheBearerCheck) {
  auto verifier = std::make_shared<ColonKeyVerifier>(
      std::vector<std::string>{},
      std::map<std::string, vaxo_mcp::AccessToken>{{"user-token", {"user-token", "c", {}, std::nullopt, std::nullopt, Json::object()}}});
  auto server = make_server(verifier);
  TestClient client(server->http_app("/mcp", true));
  auto res = client.post("/mcp", rpc("tools/call", {{"name", "whoami"}}), mcp_headers({{"x-api-key", "key1:user-token"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.json_body()["result"]["structuredContent"];
  EXPECT_EQ(j["x_api_key"], "key1");
  EXPECT_EQ(j["token"], "user-token");
  EXPECT_EQ(res.header("x-order").value_or(""), "split-first");
}

// The bearer token sits in the head: a caller it refuses is answered before the body is read,
// with the answer the endpoint gives a read body (through the provider's middleware), and a
// caller it accepts is verified once for the whole request.
TEST(BearerHeadCheck, RefusedCallersAreAnsweredBeforeTheBodyIsRead) {
  struct CountingVerifier : ColonKeyVerifier {
    using ColonKeyVerifier::ColonKeyVerifier;
    std::atomic<int> calls{0};
    vaxo_mcp::AccessTokenPtr verify_token(const std::string& token) override {
      ++calls;
      return ColonKeyVerifier::verify_token(token);
    }
  };
  auto verifier = std::make_shared<CountingVerifier>(
      std::vector<std::string>{"openid"},
      std::map<std::string, vaxo_mcp::AccessToken>{
          {"good", {"good", "client-1", {"openid"}, std::nullopt, std::nullopt, Json::object()}}});
  auto host = std::make_shared<vaxo_web::App>();
  host->mount("/github", make_server(verifier)->http_app("/mcp", true), "github", "github");
  vaxo_web::ServerOptions options;
  options.port = 0;
  options.io_threads = 1;
  options.workers = 2;
  options.read_timeout = std::chrono::minutes(5);  // a body that is waited for is never answered in time
  vaxo_web::Server server(host, options);
  server.start();

  // A tool call of 3 MB of distinct keys, announced in full and sent in part.
  std::string arguments;
  for (int i = 0; arguments.size() < 3'000'000; ++i) arguments += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"whoami","arguments":{)" +
                           arguments + R"("end":0}}})";
  auto head = [&](const std::string& fields) {
    return "POST /github/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
           "Content-Type: application/json\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  const std::string metadata = "resource_metadata=\"https://api.example.com/.well-known/oauth-protected-resource/github/mcp\"";
  struct Case {
    std::string fields;
    int status;
    std::string answer;
  } cases[] = {
      {"", 401, R"({"error":"invalid_token","error_description":"Authentication required"})"},
      {"Authorization: Bearer unknown\r\n", 401, R"({"error":"invalid_token","error_description":"Invalid or expired token"})"},
      {"X-Api-Key: key1:unknown\r\n", 401, R"({"error":"invalid_token","error_description":"Invalid or expired token"})"},
      {"Authorization: Bearer throws\r\n", 401,
       R"({"error":"invalid_token","error_description":"Email domain not allowed. Please log in using allowlisted email."})"},
      {"Authorization: Bearer good\r\nOrigin: https://evil.example\r\n", 403,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Forbidden: origin not allowed"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    web_test::Socket socket(server.port(), 20'000);
    socket.send_all(head(c.fields) + body.substr(0, 64 * 1024));
    std::string pending;
    const auto answer = web_test::read_response(socket, pending);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(answer.headers.get("connection").value_or(""), "close");
    if (c.status == 401) {
      EXPECT_NE(answer.headers.get("www-authenticate").value_or("").find(metadata), std::string::npos);
      EXPECT_EQ(answer.headers.get("x-order").value_or(""), c.fields.empty() ? "tag-first" : "split-first");
    }
  }

  // Accepted from the head (the colon form split by the provider's middleware first): the body is
  // read and the tool runs with the token verified once.
  verifier->calls = 0;
  web_test::Socket socket(server.port(), 20'000);
  socket.send_all(head("X-Api-Key: key1:good\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the head alone first
  socket.send_all(body);
  std::string pending;
  const auto answer = web_test::read_response(socket, pending);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["result"]["structuredContent"]["token"], "good");
  EXPECT_EQ(verifier->calls.load(), 1);
  server.stop();
}

// ---------------------------------------------------------------------------------------
class GoogleVerifier : public ::testing::Test {
 protected:
  FakeServer google;
  std::shared_ptr<vaxo_mcp::GoogleTokenVerifier> make(std::chrono::seconds cache = std::chrono::seconds(0)) {
    vaxo_mcp::GoogleTokenVerifierOptions o;
    o.required_scopes = {"openid", std::string(vaxo_mcp::kGoogleEmailScope)};
    o.client_id = "our-client.apps.googleusercontent.com";
    o.tokeninfo_url = google.url("/tokeninfo");
    o.userinfo_url = google.url("/v1/userinfo");
    o.timeout = std::chrono::seconds(5);
    o.cache_seconds = cache;
    return std::make_shared<vaxo_mcp::GoogleTokenVerifier>(o);
  }
  static Json tokeninfo(std::string aud, std::int64_t exp, std::string scope) {
    return Json{{"azp", aud},
                {"aud", aud},
                {"sub", "1234"},
                {"scope", scope},
                {"exp", std::to_string(exp)},
                {"expires_in", "3599"},
                {"email", "ann@example.com"},
                {"email_verified", "true"},
                {"access_type", "online"}};
  }
};

TEST_F(GoogleVerifier, AcceptsOnlyOurUnexpiredTokensWithTheEmailScope) {
  const std::string ours = "our-client.apps.googleusercontent.com";
  const std::string scopes = "openid https://www.googleapis.com/auth/userinfo.email";
  const auto later = vaxo_mcp::unix_now() + 3600;
  google.on("GET", "/v1/userinfo",
            FakeResponse::json({{"sub", "1234"}, {"email", "ann@example.com"}, {"email_verified", true}, {"name", "Ann"}}));
  struct Case {
    const char* what;
    FakeResponse info;
    bool accepted;
  } cases[] = {
      {"good", FakeResponse::json(tokeninfo(ours, later, scopes)), true},
      {"other client", FakeResponse::json(tokeninfo("someone-else", later, scopes)), false},
      {"expired", FakeResponse::json(tokeninfo(ours, vaxo_mcp::unix_now() - 10, scopes)), false},
      {"no email scope", FakeResponse::json(tokeninfo(ours, later, "openid")), false},
      {"unknown to google", FakeResponse::json({{"error_description", "Invalid Value"}}, 400), false},
  };
  auto verifier = make();
  for (auto& c : cases) {
    google.on("GET", "/tokeninfo", c.info);
    auto t = verifier->verify_token("ya29.token");
    EXPECT_EQ(t != nullptr, c.accepted) << c.what;
    if (t) {
      EXPECT_EQ(t->claims["email"], "ann@example.com");
      EXPECT_EQ(t->claims["google_user_data"]["name"], "Ann");
      EXPECT_EQ(t->client_id, ours);
      EXPECT_EQ(t->expires_at, later);
      EXPECT_TRUE(t->has_scope("openid"));
    }
  }
  auto calls = google.requests_to("/tokeninfo");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].query.at("access_token"), "ya29.token");
  EXPECT_EQ(google.requests_to("/v1/userinfo").at(0).header("authorization"), "Bearer ya29.token");
}

// Google not answering now says nothing about the token: that is thrown as a failure of ours
// (answered 503 at the endpoint), while Google's own refusal is a refusal.
TEST_F(GoogleVerifier, GoogleOutOfReachIsNoRefusal) {
  google.on("GET", "/v1/userinfo", FakeResponse::json({{"email", "ann@example.com"}}));
  struct Case {
    const char* what;
    FakeResponse info;
    bool unavailable;
  } cases[] = {
      {"503", FakeResponse::json({{"error", "backend"}}, 503), true},
      {"500", FakeResponse::status_only(500), true},
      {"429", FakeResponse::status_only(429), true},
      {"dropped", FakeResponse::dropped(), true},
      {"not JSON", FakeResponse::text("<html>maintenance</html>"), true},
      {"400", FakeResponse::json({{"error", "invalid_token"}}, 400), false},
      {"401", FakeResponse::status_only(401), false},
  };
  auto verifier = make();
  for (auto& c : cases) {
    google.on("GET", "/tokeninfo", c.info);
    if (c.unavailable) {
      EXPECT_THROW(verifier->verify_token("ya29.token"), vaxo_core::ServiceUnavailableError) << c.what;
    } else {
      EXPECT_EQ(verifier->verify_token("ya29.token"), nullptr) << c.what;
    }
  }
}

TEST_F(GoogleVerifier, RemembersAcceptedTokensBriefly) {
  google.on("GET", "/tokeninfo",
            FakeResponse::json(tokeninfo("our-client.apps.googleusercontent.com", vaxo_mcp::unix_now() + 3600,
                                         "openid https://www.googleapis.com/auth/userinfo.email")));
  google.on("GET", "/v1/userinfo", FakeResponse::json({{"email", "ann@example.com"}}));
  auto verifier = make(std::chrono::seconds(60));
  ASSERT_TRUE(verifier->verify_token("t1"));
  ASSERT_TRUE(verifier->verify_token("t1"));
  EXPECT_EQ(google.requests_to("/tokeninfo").size(), 1u);
  EXPECT_FALSE(verifier->verify_token(""));
}

TEST_F(GoogleVerifier, WithoutClientIdNothingPasses) {
  google.on("GET", "/tokeninfo", FakeResponse::json(tokeninfo("", vaxo_mcp::unix_now() + 3600, "email")));
  vaxo_mcp::GoogleTokenVerifierOptions o;
  o.tokeninfo_url = google.url("/tokeninfo");
  o.userinfo_url = google.url("/v1/userinfo");
  o.client_id = "";
  ::unsetenv("GOOGLE_CLIENT_ID");
  vaxo_mcp::GoogleTokenVerifier v(o);
  EXPECT_FALSE(v.verify_token("t"));
}

}  // namespace

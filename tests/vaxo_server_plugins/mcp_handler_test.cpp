// The MCP plug-in handler over a small plug-in: tools, calls, metadata and the 401 challenge.
#include "mcp_fixture.h"

#include <condition_variable>
#include <mutex>
#include <regex>

#include "remote_fixture.h"
#include "support/fake_server.h"
#include "vaxo_core/crypto.h"
#include "vaxo_server_plugins/handler/mcp/auth/auth_tool.h"

using namespace mcp67_test;

namespace {

std::vector<std::string> tool_names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& t : list["tools"]) out.push_back(t["name"]);
  return out;
}

class McpHandlerTest : public ::testing::Test {
 protected:
  EnvGuard env{{"GOOGLE_CLIENT_ID", nullptr}, {"GOOGLE_CLIENT_SECRET", nullptr}};
  McpHost host;
  void SetUp() override { host.mount(); }
};

TEST_F(McpHandlerTest, ListsEligibleRoutesAfterIntegrationTools) {
  auto r = host.rpc("tools/list", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json list = r.json_body()["result"];
  const auto names = tool_names(list);
  const std::vector<std::string> expected{"initiate_demo_integration", "check_user_has_demo_integration",
                                          "demo_echo_message", "demo_add_note", "demo_go_away", "demo_boom",
                                          "demo_ping",         "demo_stream_lines"};
  EXPECT_EQ(names, expected);

  for (const auto& t : list["tools"]) {
    if (t["name"] == "demo_echo_message") {
      EXPECT_EQ(t["description"], "Echoes the message.");
      EXPECT_EQ(t["inputSchema"]["required"], Json::array({"request"}));
      EXPECT_FALSE(t["inputSchema"]["properties"].contains("http_headers"));
    }
    if (t["name"] == "demo_add_note") {
      // The optional upload is dropped from what agents see.
      EXPECT_EQ(t["inputSchema"].dump().find("attachment"), std::string::npos) << t.dump();
      EXPECT_NE(t["inputSchema"].dump().find("NoteRequestMcpFiltered"), std::string::npos) << t.dump();
    }
    if (t["name"] == "initiate_demo_integration") {
      const Json& props = t["inputSchema"]["properties"];
      EXPECT_TRUE(props.contains("auth_type"));
      EXPECT_TRUE(props.contains("callback_url"));
      EXPECT_FALSE(props.contains("configuration"));
    }
  }
}

// The plug-in's MCP endpoint runs in the plug-in's worker group, as its HTTP routes do.
TEST_F(McpHandlerTest, EndpointSharesThePluginsWorkerGroup) {
  EXPECT_EQ(host.app->match("POST", "/demo/mcp").worker_group(), "demo");
  EXPECT_EQ(host.app->match("GET", "/connectors/demo/auth-schema").worker_group(), "demo");
}

// Without Google sign-in the root OAuth paths are the proxy routes: public, so they read small
// bodies only.
TEST_F(McpHandlerTest, ProxyRoutesReadSmallBodiesOnly) {
  for (const char* path : {"/consent/submit", "/authorize", "/token", "/callback"})
    EXPECT_EQ(host.app->match("POST", path).max_body_bytes(), vaxo_mcp::kMaxOAuthBodyBytes) << path;
}

TEST_F(McpHandlerTest, ToolCallAnswersTheRouteEnvelope) {
  // Colon-joined key: the handler sees the bare key; the user token passes the API-key check.
  Json result = host.call("demo_echo_message", {{"request", {{"message", "hi"}}}}, host.joined_key());
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"],
            (Json{{"data", {{"message", "hi"}, {"count", 1}, {"api_key", host.api_key}}}, {"meta", nullptr}}));

  // The same handler over HTTP gives the same document.
  vaxo_web::TestClient client(host.app);
  auto http = client.post("/connectors/demo/echo", Json{{"message", "hi"}}, {{"X-Api-Key", host.api_key}});
  ASSERT_EQ(http.status, 200) << http.body;
  EXPECT_EQ(http.json_body()["data"]["message"], "hi");

  // A look-alike "X_Api_Key" neither reaches the handler nor replaces the key that was checked,
  // on either path.
  vaxo_web::Headers look_alike = host.joined_key();
  look_alike.add("X_Api_Key", "vx_someone_else");
  Json tool = host.call("demo_echo_message", {{"request", {{"message", "hi"}}}}, look_alike);
  EXPECT_EQ(tool["isError"], false) << tool.dump();
  EXPECT_EQ(tool["structuredContent"]["data"]["api_key"], host.api_key) << tool.dump();
  auto route = client.post("/connectors/demo/echo", Json{{"message", "hi"}},
                           {{"X-Api-Key", host.api_key}, {"X_Api_Key", "vx_someone_else"}});
  EXPECT_EQ(route.json_body()["data"]["api_key"], host.api_key) << route.body;
}

TEST_F(McpHandlerTest, FailuresBecomeErrorMapsOrCallErrors) {
  // Bad arguments: an {"error": ...} result flagged as an error.
  Json bad = host.call("demo_echo_message", {{"request", {{"count", 0}}}}, host.joined_key());
  EXPECT_EQ(bad["isError"], true);
  ASSERT_TRUE(bad["structuredContent"].contains("error")) << bad.dump();
  EXPECT_NE(bad["structuredContent"]["error"].get<std::string>().find("message"), std::string::npos);

  // A refused API key is the call's error, checked before the arguments.
  Json refused = host.call("demo_echo_message", {{"request", {{"count", 0}}}}, {{"X-Api-Key", "nope"}});
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(refused["content"][0]["text"], "Invalid API key.");
  Json none = host.call("demo_echo_message", {{"request", {{"message", "x"}}}});
  EXPECT_EQ(none["isError"], true);

  // A handler failure.
  Json boom = host.call("demo_boom", {{"request", {{"message", "x"}}}}, host.joined_key());
  EXPECT_EQ(boom["structuredContent"], (Json{{"error", "kaput"}}));
  EXPECT_EQ(boom["isError"], true);
  // A part of the host failing is no error of the call's: 503 with Retry-After and the generic
  // text, as the HTTP route's 503 says; its address is for the log.
  auto away = host.rpc("tools/call", Json{{"name", "demo_boom"}, {"arguments", {{"request", {{"message", "redis"}}}}}},
                       host.joined_key());
  EXPECT_EQ(away.status, 503) << away.body;
  EXPECT_TRUE(away.header("retry-after").has_value());
  EXPECT_EQ(away.json_body()["error"]["message"], vaxo_core::kServiceUnavailableText) << away.body;
  EXPECT_EQ(away.body.find("6390"), std::string::npos) << away.body;

  // A redirect answer.
  Json go = host.call("demo_go_away", Json::object(), host.joined_key());
  EXPECT_EQ(go["structuredContent"], (Json{{"redirect", "https://example.com/next"}, {"status", 302}}));
  EXPECT_EQ(go["isError"], false);

  // An answer that is neither JSON nor a redirect.
  Json streamed = host.call("demo_stream_lines", Json::object(), host.joined_key());
  EXPECT_EQ(streamed["structuredContent"],
            (Json{{"error", "Request is correct and response is fetched, but we do not know how to handle it."}}));
  EXPECT_EQ(streamed["isError"], true);

  // A public route needs no key.
  Json ping = host.call("demo_ping", Json::object());
  EXPECT_EQ(ping["structuredContent"]["data"], (Json{{"pong", true}}));
}

TEST_F(McpHandlerTest, IntegrationTools) {
  Json url = host.call("initiate_demo_integration", {{"callback_url", "https://app.example.com/done"}},
                       host.joined_key());
  EXPECT_EQ(url["structuredContent"]["url"], "https://auth.example.com/authorize?cb=https://app.example.com/done");

  Json has = host.call("check_user_has_demo_integration", Json::object(), host.joined_key());
  EXPECT_EQ(has["isError"], false);
  EXPECT_EQ(has["content"][0]["text"], "true");

  // The plug-in's refusal is the check tool's error.
  Json refused = host.call("check_user_has_demo_integration", Json::object());
  EXPECT_EQ(refused["isError"], true);

  // A missing callback_url is refused by the framework.
  Json missing = host.call("initiate_demo_integration", Json::object(), host.joined_key());
  EXPECT_EQ(missing["isError"], true);

  // Look-alike names ("_" for "-") fill no header here either: the plug-in sees what was sent
  // under the headers' own names, and a key sent only under a look-alike is no key.
  vaxo_web::Headers look_alike = host.joined_key();
  look_alike.add("X_Api_Key", "vx_someone_else");
  look_alike.add("X_Vaxo_Integration", "someone-elses");
  host.plugin->seen_headers.reset();
  host.call("initiate_demo_integration", {{"callback_url", "https://app.example.com/done"}}, look_alike);
  ASSERT_TRUE(host.plugin->seen_headers);
  EXPECT_EQ(host.plugin->seen_headers->x_api_key, host.api_key);
  EXPECT_FALSE(host.plugin->seen_headers->x_vaxo_integration);
  Json only_look_alike = host.call("check_user_has_demo_integration", Json::object(),
                                   {{"X_Api_Key", host.api_key}, {"Authorization", "Bearer " + host.user_token}});
  EXPECT_EQ(only_look_alike["isError"], true) << only_look_alike.dump();
}

TEST(McpIntegrationToolText, DescriptionAndEnumName) {
  namespace a = vaxo_server_plugins::handler::mcp::auth;
  EXPECT_EQ(a::_auth_type_enum_name("cursor_analytics"), "Cursor_analyticsAuthType");
  const std::string d = a::_generate_initiate_integration_tool_description("sql", {"custom", "oauth2"});
  EXPECT_EQ(d.rfind("\n        Initiates the integration flow", 0), 0u);
  EXPECT_NE(d.find("methods: [custom,oauth2].\n        \n        \n"), std::string::npos);
  // The OAuth2 text comes first, joined to the configuration text by CR LF.
  const auto oauth = d.find("With OAuth2");
  const auto custom = d.find("With custom configurations");
  ASSERT_NE(oauth, std::string::npos);
  ASSERT_NE(custom, std::string::npos);
  EXPECT_LT(oauth, custom);
  EXPECT_NE(d.find("        \r\n\n            With custom"), std::string::npos);
  EXPECT_EQ(d.substr(d.size() - 5), "\n    ");
}

TEST(McpProtectedResource, RewritesUrls) {
  using H = hm::McpFastApiHandler;
  const std::string I = std::string("http://") + hm::IN_PROCESS_HOST;
  const std::string B = "https://api.example.com";
  const std::string P = B + "/p/mcp";
  struct Case {
    std::string in, out;
  } cases[] = {
      {I + "/mcp", B + "/p/mcp"},
      {std::string("https://") + hm::IN_PROCESS_HOST + "/mcp?x=1", B + "/p/mcp?x=1"},
      {I + "/mcp/more", B + "/p/mcp/more"},
      {I + "/p/mcp", B + "/p/mcp"},
      {"/mcp", P},
      {"mcp", P},
      {I + "/", I + "/"},
      {I + "/mcpx", I + "/mcpx"},
      {"header", "header"},
      {"/a/mcp/b/mcp/", "/a/p/mcp/b/mcp/"},
  };
  for (const auto& c : cases) EXPECT_EQ(H::_rewrite_mcp_url(c.in, "p", B, P), c.out) << c.in;
  Json doc = H::_rewrite_well_known_payload(Json{{"resource", I + "/mcp"}, {"nested", {{"resource", "mcp"}}}, {"n", 1}},
                                            "p", B, "given");
  EXPECT_EQ(doc, (Json{{"resource", "given"}, {"nested", {{"resource", "given"}}}, {"n", 1}}));
}

// With Google sign-in configured: the 401 challenge, the metadata document, the colon-joined key.
TEST(McpGoogleSignIn, ChallengeMetadataAndPlatformCredentials) {
  EnvGuard env{{"GOOGLE_CLIENT_ID", "cid"}, {"GOOGLE_CLIENT_SECRET", "secret"}, {"VAXO_API_URL", "http://testserver"}};
  McpHost host;
  host.mount();

  auto denied = host.rpc("tools/list", Json::object());
  ASSERT_EQ(denied.status, 401) << denied.body;
  const std::string challenge(denied.header("WWW-Authenticate").value_or(""));
  const std::string link =
      "http://testserver/.well-known/oauth-protected-resource/mcp?resource=" +
      vaxo_web::percent_encode("http://testserver/demo/mcp");
  EXPECT_NE(challenge.find("resource_metadata=\"" + link + "\""), std::string::npos) << challenge;

  vaxo_web::TestClient client(host.app);
  auto doc = client.get(link.substr(std::string("http://testserver").size()));
  ASSERT_EQ(doc.status, 200) << doc.body;
  Json meta = doc.json_body();
  EXPECT_EQ(meta["resource"], "http://testserver/demo/mcp");
  EXPECT_EQ(meta.dump().find(hm::IN_PROCESS_HOST), std::string::npos) << meta.dump();
  EXPECT_EQ(client.get("/.well-known/oauth-protected-resource/mcp").status, 404);
  EXPECT_EQ(client.get("/.well-known/oauth-protected-resource/mcp?resource=/nope/mcp").json_body(),
            (Json{{"error", "Plugin not found"}}));

  // Platform credentials as one header pass the bearer check.
  auto listed = host.rpc("tools/list", Json::object(), host.joined_key());
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json result = host.call("demo_echo_message", {{"request", {{"message", "yo"}}}}, host.joined_key());
  EXPECT_EQ(result["structuredContent"]["data"]["message"], "yo");
  // A wrong user token is refused at the transport.
  auto bad = host.rpc("tools/list", Json::object(), {{"X-Api-Key", host.api_key + ":not-a-token"}});
  EXPECT_EQ(bad.status, 401);

  // The public OAuth routes, at the root and under the plug-in, read small bodies only.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/register"},
                                                        {"POST", "/token"},
                                                        {"GET", "/authorize"},
                                                        {"POST", "/authorize"},
                                                        {"POST", "/consent/submit"},
                                                        {"POST", "/callback"},
                                                        {"GET", "/.well-known/oauth-authorization-server"},
                                                        {"GET", "/.well-known/oauth-protected-resource/mcp"},
                                                        {"POST", "/demo/register"},
                                                        {"POST", "/demo/token"}}) {
    EXPECT_EQ(host.app->match(method, path).max_body_bytes(), vaxo_mcp::kMaxOAuthBodyBytes) << method << " " << path;
  }

  // The central OAuth routes answer at the root; proxy posts without a usable referer are 404.
  EXPECT_EQ(client.get("/.well-known/oauth-authorization-server").status, 200);
  auto proxied = client.post_form("/consent/submit", vaxo_web::QueryParams::parse("a=1"), {{"Referer", "https://x/nope/consent"}});
  EXPECT_TRUE(proxied.status == 404 || proxied.status == 400 || proxied.status == 403) << proxied.status << proxied.body;
}

// A remote tool-server plug-in: its tools appear once loaded in the background and run on the
// tool server with the caller's platform headers.
TEST(McpRemotePlugin, ToolsAppearAfterLoadingAndRunOnTheToolServer) {
  EnvGuard env{{"GOOGLE_CLIENT_ID", nullptr}, {"GOOGLE_CLIENT_SECRET", nullptr}};
  vaxo_test::FakeServer tool_server;
  tool_server.on("GET", "/tools", vaxo_test::FakeResponse::json(remote_test::kTools));
  tool_server.on(
      "POST", "/run/",
      [](const vaxo_test::RecordedRequest& r) {
        return vaxo_test::FakeResponse::json({{"ran", r.path}, {"args", r.json()}, {"caller", r.header("X-Caller")}});
      },
      vaxo_test::Match::prefix);
  McpHost host;
  auto remote = std::make_shared<remote_test::FakeToolPlugin>(tool_server.base_url());
  remote->setup();
  host.mount({remote});
  host.mcp->handler->wait_for_background_tasks();

  auto listed = host.rpc("tools/list", Json::object(), {}, "fake");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json tools = listed.json_body()["result"];
  const auto names = tool_names(tools);
  for (const char* expected : {"fake_search_items", "fake_ping"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " in " << tools.dump();
  // Integration routes stay HTTP only; the demo plug-in's tools are not mixed in.
  for (const char* hidden : {"fake__handle_initialize_authorization", "fake__handle_user_has_integration",
                             "fake_select_integration", "fake_remove_integration", "fake_get_integration",
                             "fake_success_authorize_callback"})
    EXPECT_EQ(std::find(names.begin(), names.end(), hidden), names.end()) << hidden;
  for (const auto& name : names) EXPECT_NE(name.rfind("demo_", 0), 0u) << name;
  for (const auto& t : tools["tools"]) {
    if (t["name"] != "fake_search_items") continue;
    EXPECT_EQ(t["description"], "Search the items.");
    EXPECT_EQ(t["inputSchema"]["required"], Json::array({"request"})) << t.dump();
  }

  const vaxo_web::Headers key{{"X-Api-Key", host.api_key}};
  Json ran = host.call("fake_search_items", {{"request", {{"query", "bugs"}, {"filter", {{"owner", "me"}}}}}}, key, "fake");
  EXPECT_EQ(ran["isError"], false) << ran.dump();
  EXPECT_EQ(ran["structuredContent"]["data"]["ran"], "/run/ITEMS__SEARCH_ITEMS") << ran.dump();
  EXPECT_EQ(ran["structuredContent"]["data"]["caller"], host.api_key);
  auto calls = tool_server.requests_to("/run/ITEMS__SEARCH_ITEMS");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].json(), Json::parse(R"({"query":"bugs","limit":5,"filter":{"owner":"me"}})"));

  Json invalid = host.call("fake_search_items", {{"request", {{"limit", 2}}}}, key, "fake");
  EXPECT_NE(invalid["structuredContent"].value("error", std::string()).find("request.query: Field required"),
            std::string::npos)
      << invalid.dump();
  Json refused = host.call("fake_ping", {{"request", Json::object()}}, {{"X-Api-Key", "wrong"}}, "fake");
  EXPECT_EQ(refused["isError"], true) << refused.dump();
  EXPECT_EQ(tool_server.requests_to("/run/ping").size(), 0u);
}

// While a remote tool server's tools load in the background, the modern era's tool list says
// it is about to change (ttlMs 0); once they are there it is fresh for the settled time.
TEST(McpRemotePlugin, ListIsStaleWhileItsToolsLoad) {
  EnvGuard env{{"GOOGLE_CLIENT_ID", nullptr}, {"GOOGLE_CLIENT_SECRET", nullptr}};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  vaxo_test::FakeServer tool_server;
  tool_server.on("GET", "/tools", [&](const vaxo_test::RecordedRequest&) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
    return vaxo_test::FakeResponse::json(remote_test::kTools);
  });
  McpHost host;
  auto remote = std::make_shared<remote_test::FakeToolPlugin>(tool_server.base_url());
  remote->setup();
  host.mount({remote});
  auto modern_list = [&] {
    const Json meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                    {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
    auto r = host.rpc("tools/list", {{"_meta", meta}}, {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}},
                      "fake");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["result"];
  };
  const Json loading = modern_list();
  EXPECT_EQ(loading["ttlMs"], 0) << loading.dump();
  EXPECT_EQ(loading["cacheScope"], "public");
  // A plug-in of its own tools is settled from the start.
  EXPECT_EQ(host.rpc("tools/list", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                                               {"io.modelcontextprotocol/clientCapabilities", Json::object()}}}},
                     {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}})
                .json_body()["result"]["ttlMs"],
            300000);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  host.mcp->handler->wait_for_background_tasks();
  const Json loaded = modern_list();
  EXPECT_EQ(loaded["ttlMs"], 300000) << loaded.dump();
  EXPECT_TRUE(loading["tools"].empty()) << loading.dump();
  const auto names = tool_names(loaded);
  EXPECT_NE(std::find(names.begin(), names.end(), "fake_search_items"), names.end()) << loaded.dump();
}

// The consent form posted at the root path (served there by the central OAuth routes) and,
// through the proxy handler, forwarded to the plug-in named by the Referer with its cookies:
// the plug-in's answers, refusal or redirect, come back unchanged.
TEST(McpGoogleSignIn, ConsentFormAtTheRootAndThroughTheProxyHandler) {
  EnvGuard env{{"GOOGLE_CLIENT_ID", "cid"}, {"GOOGLE_CLIENT_SECRET", "secret"}, {"VAXO_API_URL", "http://testserver"}};
  McpHost host;
  host.mount();
  vaxo_web::TestClient client(host.app);
  const std::string redirect_uri = "http://localhost:3000/cb";
  auto reg = client.post("/demo/register", Json{{"redirect_uris", {redirect_uri}},
                                                {"token_endpoint_auth_method", "none"},
                                                {"grant_types", {"authorization_code", "refresh_token"}}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  vaxo_web::QueryParams q;
  q.add("response_type", "code");
  q.add("client_id", reg.json_body()["client_id"].get<std::string>());
  q.add("redirect_uri", redirect_uri);
  q.add("code_challenge", vaxo_core::base64url_encode(vaxo_core::sha256(std::string(50, 'v'))));
  q.add("code_challenge_method", "S256");
  q.add("state", "client-state");
  // Authorize, then read the consent page: its address and the approving form (with its
  // CSRF field, whose value the consent cookie must carry).
  struct Consent {
    std::string url, txn_id, csrf;
    vaxo_web::QueryParams form;
  };
  auto consent = [&]() {
    Consent c;
    auto auth = client.get("/demo/authorize?" + q.encode());
    EXPECT_EQ(auth.status, 302) << auth.body;
    c.url = std::string(auth.header("location").value_or(""));
    EXPECT_EQ(c.url.rfind("/demo/consent?txn_id=", 0), 0u) << c.url;
    c.txn_id = c.url.substr(c.url.find('=') + 1);
    auto page = client.get(c.url);
    EXPECT_EQ(page.status, 200) << page.body;
    std::smatch m;
    if (std::regex_search(page.body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\""))) c.csrf = m[1];
    c.form.add("txn_id", c.txn_id);
    c.form.add("csrf_token", c.csrf);
    c.form.add("action", "approve");
    return c;
  };
  auto expect_sent_to_google = [](const vaxo_web::Response& r, const std::string& txn_id) {
    ASSERT_EQ(r.status, 302) << r.body;
    const std::string to(r.header("location").value_or(""));
    EXPECT_EQ(to.rfind(hm::GOOGLE_AUTHORIZATION_ENDPOINT, 0), 0u) << to;
    EXPECT_NE(to.find("client_id=cid"), std::string::npos) << to;
    EXPECT_NE(to.find("state=" + txn_id), std::string::npos) << to;
  };

  // At the root.
  const Consent first = consent();
  ASSERT_FALSE(first.csrf.empty());
  const std::string referer = "http://testserver" + first.url;
  // Without the consent cookie the plug-in refuses, and the refusal is passed back.
  EXPECT_EQ(client.post_form("/consent/submit", first.form, {{"Referer", referer}}).status, 403);
  expect_sent_to_google(
      client.post_form("/consent/submit", first.form, {{"Referer", referer}, {"Cookie", "vaxo_mcp_consent=" + first.csrf}}),
      first.txn_id);

  // The proxy handler itself, with a fresh transaction: the plug-in comes from the Referer.
  const Consent second = consent();
  auto proxied = [&](const std::string& referer_path, const std::string& cookie) {
    vaxo_web::Headers headers{{"Content-Type", "application/x-www-form-urlencoded"},
                              {"Referer", "http://testserver" + referer_path}};
    if (!cookie.empty()) headers.add("Cookie", cookie);
    vaxo_web::Request request("POST", "/consent/submit", std::move(headers), second.form.encode());
    return host.mcp->handler->_handle_proxy_routes(request);
  };
  const std::string cookie = "vaxo_mcp_consent=" + second.csrf;
  auto unknown = proxied("/nope/consent?txn_id=" + second.txn_id, cookie);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json_body(), (Json{{"error", "Could not determine plugin from referer"}}));
  EXPECT_EQ(proxied(second.url, "").status, 403);
  expect_sent_to_google(proxied(second.url, cookie), second.txn_id);
}

}  // namespace

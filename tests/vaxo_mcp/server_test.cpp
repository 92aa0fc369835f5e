// The streamable-HTTP JSON-RPC endpoint: protocol edge cases, tools, context and lifespan.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "mcp_test_util.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_mcp/unavailable.h"
#include "vaxo_web/server.h"

using namespace mcp_test;
using vaxo_web::Headers;
using vaxo_web::TestClient;

namespace {

// Fixture that chains server, app, host and client. Each member is built from the one above it, so
// the declaration order must stay. GoogleTest makes a new fixture for each test, so make_server()
// runs again and a tool added or removed in one test does not carry over to the next.
class McpEndpoint : public ::testing::Test {
 protected:
  std::shared_ptr<vaxo_mcp::McpServer> server = make_server();
  // http_app needs a server held by a shared_ptr, which is why the fixture keeps one even though
  // only its own members use it.
  std::shared_ptr<vaxo_mcp::McpHttpApp> mcp_app = server->http_app("/mcp", true);
  // The lambda runs while the members are being initialised and reads mcp_app through this, which
  // works because mcp_app is declared above. The mount prefix and the app's own path add up:
  // "/github" and "/mcp" give the "/github/mcp" that the helpers post to.
  std::shared_ptr<vaxo_web::App> host = [this] {
    auto h = std::make_shared<vaxo_web::App>();
    h->mount("/github", mcp_app);
    return h;
  }();
  TestClient client{host};

  // Passes the extra headers through mcp_headers. A test that must decide the Accept header itself
  // calls client.post directly instead.
  vaxo_web::Response post(const Json& body, Headers headers = {}) {
    return client.post("/github/mcp", body, mcp_headers(std::move(headers)));
  }
  // For bodies that must reach the endpoint exactly as written, such as text that is not JSON. The
  // body is a bare string here, so the content type is added by hand.
  vaxo_web::Response post_raw(const std::string& body, Headers headers = {}) {
    headers = mcp_headers(std::move(headers));
    headers.add("content-type", "application/json");
    return client.request("POST", "/github/mcp", std::move(headers), body);
  }
};

TEST_F(McpEndpoint, InitializeNegotiatesTheProtocolVersion) {
  // A version the server knows is answered with itself. An unknown one is no error: 1999-01-01 is
  // answered with 2025-11-25, and the client then decides whether it can go on.
  struct Case {
    std::string asked, expected;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
               {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-11-25"}};
  for (const auto& c : cases) {
    auto res = post(rpc("initialize", {{"protocolVersion", c.asked},
                                       {"capabilities", Json::object()},
                                       {"clientInfo", {{"name", "t"}, {"version", "1"}}}}));
    ASSERT_EQ(res.status, 200) << c.asked;
    auto j = res.json_body();
    EXPECT_EQ(j["result"]["protocolVersion"], c.expected) << c.asked;
    // The extra parentheses keep the commas inside the braces from being taken as separate
    // arguments of the macro.
    EXPECT_EQ(j["result"]["serverInfo"], (Json{{"name", "vaxo_test"}, {"version", "1.2.3"}}));
    EXPECT_EQ(j["result"]["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(j["id"], 1);
    // No session id is handed out even on initialize, so a client has none to send back with later
    // requests.
    EXPECT_FALSE(res.header("mcp-session-id").has_value());
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
  }
  // protocolVersion missing: invalid params.
  auto res = post(rpc("initialize", Json::object(), "x"));
  EXPECT_EQ(res.json_body()["error"]["code"], -32602);
  // The id comes back with its own type: the text "x" here, the number 1 above.
  EXPECT_EQ(res.json_body()["id"], "x");
}

TEST_F(McpEndpoint, JsonRpcErrors) {
  auto parse = post_raw("{not json");
  // Text that cannot be parsed has no id to answer to, so the error carries a null id and the HTTP
  // status is 400 as well.
  EXPECT_EQ(parse.status, 400);
  EXPECT_EQ(parse.json_body()["error"]["code"], -32700);
  EXPECT_TRUE(parse.json_body()["id"].is_null());

  auto unknown = post(rpc("resources/list", Json::object(), 7));
  // The HTTP status and the JSON-RPC error are separate matters: a well-formed request for an
  // unknown method is still 200, and only the body tells of the failure (-32601, method not
  // found).
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json_body()["error"]["code"], -32601);
  EXPECT_EQ(unknown.json_body()["id"], 7);

  // -32600 is for a message that is no valid request (wrong version, a method that is no text, a
  // boolean id, neither method nor result, not an object). -32602 is for a valid request whose
  // params do not fit: an array as params, a tool call without a name, arguments that are no
  // object, or a tool that does not exist.
  struct Case {
    Json message;
    int code;
  } invalid[] = {
      {Json{{"jsonrpc", "1.0"}, {"id", 1}, {"method", "ping"}}, -32600},
      {Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", 5}}, -32600},
      {Json{{"jsonrpc", "2.0"}, {"id", true}, {"method", "ping"}}, -32600},
      {Json{{"jsonrpc", "2.0"}, {"id", 1}}, -32600},
      {Json(42), -32600},
      {Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}, {"params", Json::array({1})}}, -32602},
      {rpc("tools/call", {{"arguments", Json::object()}}), -32602},
      {rpc("tools/call", {{"name", "add"}, {"arguments", Json::array()}}), -32602},
      {rpc("tools/call", {{"name", "nope"}}), -32602},
  };
  for (const auto& c : invalid) {
    auto res = post(c.message);
    EXPECT_EQ(res.json_body()["error"]["code"], c.code) << c.message.dump();
  }
  // The loop above compares codes alone; this pins the HTTP status for a body that is valid JSON
  // but no message.
  EXPECT_EQ(post(Json(42)).status, 400);
}

TEST_F(McpEndpoint, NotificationsAndClientResponsesAre202) {
  // None of these asks for an answer: two have no id, and the third has an id but carries a
  // result, so it is a client's reply and not a request. Hence 202 with an empty body.
  for (const Json& m : {Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                        Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}},
                        Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", Json::object()}}}) {
    auto res = post(m);
    EXPECT_EQ(res.status, 202) << m.dump();
    EXPECT_TRUE(res.body.empty());
  }
}

TEST_F(McpEndpoint, PingAndMethodsOtherThanPost) {
  EXPECT_EQ(post(rpc("ping")).json_body()["result"], Json::object());
  // One Allow for the endpoint, whatever method is refused: it serves POST alone.
  for (const char* method : {"GET", "HEAD", "DELETE", "OPTIONS", "PUT", "PATCH", "PROPFIND"}) {
    auto res = client.request(method, "/github/mcp", mcp_headers());
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.header("allow").value_or(""), "POST") << method;
    // A HEAD answer has no body to parse, so only its status and Allow header are checked.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(res.json_body()["error"]["code"], -32000) << method;
    }
  }
}

TEST_F(McpEndpoint, ProtocolVersionHeaderAndBatches) {
  // An unsupported version is answered to the request's id when the body names one.
  struct Unsupported {
    std::string body;
    Json id;
  } unsupported[] = {{rpc("ping", Json::object(), 5).dump(), 5},
                     {rpc("ping", Json::object(), "r-1").dump(), "r-1"},
                     {"{not json", nullptr},
                     {Json::array({rpc("ping", Json::object(), 6)}).dump(), nullptr}};
  for (const auto& c : unsupported) {
    // Sent raw because one of the bodies is not JSON. That body gets -32022 and not the parse
    // error -32700, so the version header is judged first. The one-element batch gets a null id
    // although its element has id 6, since an array has no id of its own.
    auto bad = post_raw(c.body, {{"mcp-protocol-version", "2023-01-01"}});
    EXPECT_EQ(bad.status, 400) << c.body;
    EXPECT_EQ(bad.json_body()["error"]["code"], -32022) << c.body;
    EXPECT_EQ(bad.json_body()["error"]["data"]["requested"], "2023-01-01") << c.body;
    // The index pins the order of the supported list as well as its content: 2025-11-25 must stay
    // in second place.
    EXPECT_EQ(bad.json_body()["error"]["data"]["supported"][1], "2025-11-25") << c.body;
    EXPECT_EQ(bad.json_body()["id"], c.id) << c.body;
  }
  EXPECT_EQ(post(rpc("ping"), {{"mcp-protocol-version", "2025-06-18"}}).status, 200);

  // Three messages but two answers: the notification in the middle gets none, so the tool call's
  // answer is at index 1. Its sum is 1 + 2 = 3, with scale left at its default of 1.
  Json batch = Json::array({rpc("ping", Json::object(), 1), Json{{"jsonrpc", "2.0"}, {"method", "notifications/x"}},
                            rpc("tools/call", {{"name", "add"}, {"arguments", {{"a", 1}, {"b", 2}}}}, 2)});
  // Batches belong to 2025-03-26 (assumed without the header) and 2024-11-05.
  for (std::string version : {"", "2025-03-26", "2024-11-05"}) {
    Headers h;
    // The empty string stands for a request without the header, which must behave as 2025-03-26
    // does.
    if (!version.empty()) h.add("mcp-protocol-version", version);
    auto res = post(batch, h);
    ASSERT_EQ(res.status, 200) << version;
    auto j = res.json_body();
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["id"], 1);
    EXPECT_EQ(j[1]["result"]["structuredContent"]["sum"], 3);
  }
  for (std::string version : {"2025-06-18", "2025-11-25"}) {
    // The same batch under a later version is refused as a whole: one error object with status
    // 400, not an array with an error for each element.
    auto res = post(batch, {{"mcp-protocol-version", version}});
    EXPECT_EQ(res.status, 400) << version;
    EXPECT_EQ(res.json_body()["error"]["code"], -32600);
  }
  // An empty array is itself an invalid request and is answered by a single object, while an array
  // holding only notifications is valid and leaves nothing to answer, hence 202.
  EXPECT_EQ(post(Json::array()).json_body()["error"]["code"], -32600);
  auto only_notes = post(Json::array({Json{{"jsonrpc", "2.0"}, {"method", "notifications/x"}}}));
  EXPECT_EQ(only_notes.status, 202);
  auto init_in_batch = post(Json::array({rpc("initialize", {{"protocolVersion", "2025-03-26"}}, 9)}));
  // initialize may not be part of a batch, even when it asks for a version that allows batches.
  // The error is that element's answer, so it comes inside the array.
  EXPECT_EQ(init_in_batch.json_body()[0]["error"]["code"], -32600);
  // A batch element whose method is no text is that element's invalid request.
  auto odd = post(Json::array({Json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", 4}},
                               Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", Json::array()}}, rpc("ping", Json::object(), 6)}));
  ASSERT_EQ(odd.status, 200) << odd.body;
  // Two bad elements do not sink the batch: three messages give three answers in the order sent,
  // and the last one, a ping, still succeeds.
  ASSERT_EQ(odd.json_body().size(), 3u) << odd.body;
  EXPECT_EQ(odd.json_body()[0]["error"]["code"], -32600);
  EXPECT_EQ(odd.json_body()[0]["id"], 4);
  EXPECT_EQ(odd.json_body()[1]["error"]["code"], -32600);
  EXPECT_EQ(odd.json_body()[2]["result"], Json::object());
}

TEST_F(McpEndpoint, OriginAndAcceptChecks) {
  EXPECT_EQ(post(rpc("ping"), {{"origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(post(rpc("ping"), {{"origin", "http://testserver"}}).status, 200);  // same host
  // The whole host name is compared, so a name that merely begins with the server's own is
  // refused.
  EXPECT_EQ(post(rpc("ping"), {{"origin", "http://testserver.evil.example"}}).status, 403);

  vaxo_mcp::HttpAppOptions o;
  // The entry ends in a slash and the Origin sent below has none and is partly in capitals, yet
  // they match: both differences are evened out before the comparison.
  o.allowed_origins = {"https://app.example.com/"};
  auto app = server->http_app("/mcp", o);
  TestClient c(app);
  EXPECT_EQ(c.post("/mcp", rpc("ping"), mcp_headers({{"origin", "https://APP.example.com"}})).status, 200);
  EXPECT_EQ(c.post("/mcp", rpc("ping"), mcp_headers({{"origin", "https://other.example.com"}})).status, 403);

  // Two Origins are refused whichever comes first, as two API keys are; one repeated is one.
  struct Pair {
    // The third pair names the same host twice, but the two lines differ as text and so count as
    // two values. Only an exact repeat, as in the last pair, is taken as one.
    const char *first, *second;
    int status;
  } pairs[] = {{"http://testserver", "http://evil.example", 400},
               {"http://evil.example", "http://testserver", 400},
               {"http://testserver", "http://TESTSERVER", 400},
               {"http://testserver", "http://testserver", 200}};
  for (const auto& p : pairs) {
    auto two = post(rpc("ping"), {{"origin", p.first}, {"origin", p.second}});
    EXPECT_EQ(two.status, p.status) << p.first << " " << p.second << ": " << two.body;
    if (p.status == 400) {
      EXPECT_EQ(two.json_body()["error"]["message"], "Bad Request: more than one Origin value");
    }
  }

  // Posted without mcp_headers, so that the Accept given here is the only one in the request. An
  // Accept that rules out JSON gives 406.
  auto res = client.post("/github/mcp", rpc("ping"), {{"accept", "text/html"}});
  EXPECT_EQ(res.status, 406);
  EXPECT_EQ(client.post("/github/mcp", rpc("ping")).status, 200);  // no Accept at all
  // Accept lines are one list: JSON on the second is accepted.
  res = client.post("/github/mcp", rpc("ping"), {{"Accept", "text/html"}, {"accept", "application/json"}});
  EXPECT_EQ(res.status, 200) << res.body;
}

// DNS rebinding: a page of the attacker's name resolved to the server makes Host and Origin
// both that name. On a loopback address only loopback names (and the allow-lists) pass.
TEST_F(McpEndpoint, HostAndOriginRulesFollowTheListeningAddress) {
  using List = std::vector<std::string>;
  struct Case {
    std::string listen;
    List hosts, origins;
    std::string host, origin;  // origin empty: none sent
    int status;
  } cases[] = {
      {"127.0.0.1", {}, {}, "127.0.0.1:8000", "", 200},
      {"127.0.0.1", {}, {}, "localhost:8000", "http://127.0.0.1:3000", 200},
      {"127.0.0.1", {}, {}, "[::1]:8000", "https://localhost", 200},
      {"127.0.0.1", {}, {}, "evil.example.com", "http://evil.example.com", 403},
      {"127.0.0.1", {}, {}, "evil.example.com:8000", "", 403},
      {"127.0.0.1", {}, {}, "localhost.evil.example.com", "", 403},
      {"127.0.0.1", {}, {}, "localhost:8000", "http://evil.example.com", 403},
      {"127.0.0.1", {}, {}, "localhost:8000", "null", 403},
      {"127.0.0.1", {}, {}, "localhost:x", "", 403},
      {"127.0.0.5", {}, {}, "127.0.0.5:8000", "http://127.0.0.5:8000", 200},
      {"::1", {}, {}, "[::1]:8000", "", 200},
      {"::1", {}, {}, "evil.example.com", "", 403},
      {"localhost", {}, {}, "evil.example.com", "http://evil.example.com", 403},
      // The allow-lists widen the loopback rule.
      {"127.0.0.1", {"MCP.example.com"}, {}, "mcp.example.com:8443", "http://mcp.example.com:8443", 200},
      {"127.0.0.1", {"mcp.example.com:8443"}, {}, "mcp.example.com:9000", "", 403},
      {"127.0.0.1", {"mcp.example.com"}, {}, "mcp.example.com", "http://other.example.com", 403},
      {"127.0.0.1", {}, {"https://app.example.com"}, "localhost:8000", "https://app.example.com", 200},
      {"127.0.0.1", {"*"}, {}, "anything.example.com", "", 200},
      // Elsewhere the Origin must be the request's own host; the Host is checked only when
      // the host allow-list is set.
      {"0.0.0.0", {}, {}, "api.example.com", "https://api.example.com", 200},
      {"0.0.0.0", {}, {}, "api.example.com", "http://localhost", 403},
      {"0.0.0.0", {"api.example.com"}, {}, "evil.example.com", "", 403},
      {"0.0.0.0", {"api.example.com"}, {}, "api.example.com", "", 200},
  };
  for (const auto& c : cases) {
    vaxo_mcp::HttpAppOptions o;
    o.listen_host = c.listen;
    o.allowed_hosts = c.hosts;
    o.allowed_origins = c.origins;
    // The options are given when an app is made, so each case gets an app of its own over the one
    // shared server.
    TestClient app(server->http_app("/mcp", o));
    Headers h{{"host", c.host}};
    if (!c.origin.empty()) h.add("origin", c.origin);
    auto res = app.post("/mcp", rpc("ping"), mcp_headers(std::move(h)));
    EXPECT_EQ(res.status, c.status) << c.listen << " Host " << c.host << " Origin " << c.origin;
    if (res.status == 403) {
      // The refusal is itself a JSON-RPC error, so a client can parse it like other answers of the
      // endpoint.
      EXPECT_EQ(res.json_body()["error"]["code"], -32000);
    }
  }

  // The allow-lists come from the settings.
  vaxo_core::ConfigService config;
  // The setting is a comma-separated list. Spaces around an entry are dropped and hosts are put in
  // lower case, so " MCP.example.com " becomes "mcp.example.com", while "[::2]:80" keeps its
  // brackets and port.
  config.set_override("VAXO_ALLOWED_HOSTS", " MCP.example.com , [::2]:80");
  config.set_override("VAXO_MCP_ALLOWED_ORIGINS", "https://app.example.com/");
  // The listening address is passed in as an argument beside the settings, because the Host and
  // Origin rules depend on it.
  auto o = vaxo_mcp::HttpAppOptions::from_config(config, "127.0.0.1");
  EXPECT_EQ(o.allowed_hosts, (List{"mcp.example.com", "[::2]:80"}));
  EXPECT_EQ(o.allowed_origins, (List{"https://app.example.com"}));
  o.allowed_hosts = {"bad host:port"};
  // A malformed entry is reported when the app is made, so a wrong setting shows at start and not
  // as refused requests later.
  EXPECT_THROW(server->http_app("/mcp", o), std::invalid_argument);
}

TEST_F(McpEndpoint, OversizedBatchRunsNothing) {
  // The tool does nothing but count, so this number tells how many elements of a batch were really
  // run, whatever the answer says.
  std::atomic<int> calls{0};
  server->add_tool(vaxo_mcp::Tool::from_schema("count", "Counts calls.", Json{{"type", "object"}},
                                               [&](vaxo_mcp::Context&, const Json&) { return Json(++calls); }));
  // Builds n calls of the counting tool with the ids 0 to n - 1.
  auto batch_of = [](std::size_t n) {
    Json b = Json::array();
    for (std::size_t i = 0; i < n; ++i) b.push_back(rpc("tools/call", {{"name", "count"}}, static_cast<int>(i)));
    return b;
  };
  // A batch of exactly the limit is allowed, and each of its calls runs once.
  auto full = post(batch_of(vaxo_mcp::kMaxBatchMessages));
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.json_body().size(), vaxo_mcp::kMaxBatchMessages);
  EXPECT_EQ(calls, static_cast<int>(vaxo_mcp::kMaxBatchMessages));

  // Set back to zero so that the final check speaks only for the refused batches. One message over
  // the limit must stop the batch before its first element runs; running up to the limit and then
  // failing would leave work done that the client is told was refused.
  calls = 0;
  for (std::string version : {"", "2025-03-26"}) {
    Headers h;
    if (!version.empty()) h.add("mcp-protocol-version", version);
    auto over = post(batch_of(vaxo_mcp::kMaxBatchMessages + 1), h);
    EXPECT_EQ(over.status, 400) << version;
    EXPECT_EQ(over.json_body()["error"]["code"], -32600) << over.body;
    EXPECT_TRUE(over.json_body()["id"].is_null());
  }
  // Refused because this version has no batches, with the same error code; the count below covers
  // this batch too.
  EXPECT_EQ(post(batch_of(500), {{"mcp-protocol-version", "2025-06-18"}}).json_body()["error"]["code"], -32600);
  EXPECT_EQ(calls, 0);
}

TEST_F(McpEndpoint, ToolsListShowsTheRecordSchema) {
  auto j = post(rpc("tools/list")).json_body();
  const auto& tools = j["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  const auto& add = tools[0];
  EXPECT_EQ(add["name"], "add");
  EXPECT_EQ(add["description"], "Adds two numbers.");
  const auto& schema = add["inputSchema"];
  EXPECT_EQ(schema["type"], "object");
  // Only the fields without a default are required: scale has the default 1 and is left out. The
  // minimum of 0 on b is the rule that makes b = -1 fail in ToolsCallResults.
  EXPECT_EQ(schema["required"], Json::array({"a", "b"}));
  EXPECT_EQ(schema["properties"]["b"]["minimum"], 0);
  EXPECT_EQ(schema["properties"]["scale"]["default"], 1);
  EXPECT_EQ(tools[1]["name"], "fail");
  // A tool without arguments still shows an object schema with empty properties.
  EXPECT_EQ(tools[1]["inputSchema"], (Json{{"type", "object"}, {"properties", Json::object()}}));

  // Replacing a tool keeps its place; removing drops it.
  server->add_tool(vaxo_mcp::Tool::from_schema("add", "v2", Json::object(), [](vaxo_mcp::Context&, const Json&) {
    return Json(1);
  }));
  auto again = post(rpc("tools/list")).json_body()["result"]["tools"];
  EXPECT_EQ(again[0]["description"], "v2");
  // remove_tool tells whether it removed something. One of the three tools goes, so two are left.
  EXPECT_TRUE(server->remove_tool("fail"));
  EXPECT_EQ(post(rpc("tools/list")).json_body()["result"]["tools"].size(), 2u);
}

TEST_F(McpEndpoint, ToolsCallResults) {
  auto ok = post(rpc("tools/call", {{"name", "add"}, {"arguments", {{"a", 2}, {"b", 3}, {"label", "x"}}}})).json_body();
  const auto& r = ok["result"];
  EXPECT_EQ(r["isError"], false);
  // The sum is (a + b) times scale: (2 + 3) * 1 = 5 here, and with scale 10 below (2 + 3) * 10 =
  // 50.
  EXPECT_EQ(r["structuredContent"], (Json{{"sum", 5}, {"label", "x"}}));
  ASSERT_EQ(r["content"].size(), 1u);
  EXPECT_EQ(r["content"][0]["type"], "text");
  // The structured result is repeated as JSON text in content, for clients that read only that.
  // The text is parsed before the comparison, so spacing does not matter.
  EXPECT_EQ(Json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]);

  // Omitted arguments take their defaults.
  auto defaults = post(rpc("tools/call", {{"name", "add"}, {"arguments", {{"a", 2}, {"b", 3}, {"scale", 10}}}}));
  EXPECT_EQ(defaults.json_body()["result"]["structuredContent"]["sum"], 50);

  // Arguments that break the tool's own schema give a tool error result with status 200, which a
  // model can read and correct. Arguments that are no object at all are a protocol error, -32602,
  // as in JsonRpcErrors.
  struct Bad {
    Json args;
    std::string fragment;
  } bad[] = {{Json{{"a", 1}}, "Field required"},
             {Json{{"a", "x"}, {"b", 1}}, "a"},
             {Json{{"a", 1}, {"b", -1}}, "greater than or equal"}};
  for (const auto& c : bad) {
    auto res = post(rpc("tools/call", {{"name", "add"}, {"arguments", c.args}}));
    ASSERT_EQ(res.status, 200);
    auto j = res.json_body()["result"];
    EXPECT_EQ(j["isError"], true) << c.args.dump();
    EXPECT_FALSE(j.contains("structuredContent"));
    EXPECT_NE(j["content"][0]["text"].get<std::string>().find(c.fragment), std::string::npos)
        << j["content"][0]["text"];
  }
  // An ordinary failure's message reaches the client as content text, unlike that of an
  // InfrastructureError, which goes to the log alone.
  auto thrown = post(rpc("tools/call", {{"name", "fail"}})).json_body()["result"];
  EXPECT_EQ(thrown["isError"], true);
  EXPECT_EQ(thrown["content"][0]["text"], "Integration does not exist");
}

// A tool call that a part of the host failed (the store, Redis) is no error of the tool's: it
// is answered 503 with Retry-After and a JSON-RPC error saying only that the service is
// unavailable, in both eras (in a batch, that call's answer alone); the address is logged.
TEST_F(McpEndpoint, ACallTheHostFailedIsAnswered503) {
  // The exception's type decides the answer: an InfrastructureError gives 503, while a
  // std::runtime_error would become the tool's error result. The lambda has to name its return
  // type because its body only throws.
  server->add_tool(vaxo_mcp::Tool::from_schema(
      "store_down", "Needs the store.", Json{{"type", "object"}}, [](vaxo_mcp::Context&, const Json&) -> Json {
        throw vaxo_core::InfrastructureError("The store at postgresql://vaxo@10.9.8.7/vaxo failed: connection lost");
      }));
  // Must be in place before the first call, or the line with the address would not be caught for
  // the check at the end.
  vaxo_test::LogCapture log("vaxo_mcp");
  // Checks shared by both eras. The id is a parameter because one call uses a number and the other
  // a text, and each must come back unchanged.
  const auto unavailable = [](const vaxo_web::Response& res, const Json& id) {
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.header("retry-after").value_or(""), std::to_string(vaxo_core::kInfrastructureRetryAfterSeconds));
    const Json body = res.json_body();
    EXPECT_EQ(body["id"], id);
    EXPECT_EQ(body["error"]["code"], vaxo_mcp::kServiceUnavailable) << res.body;
    EXPECT_EQ(body["error"]["message"], vaxo_core::kServiceUnavailableText) << res.body;
    EXPECT_FALSE(body.contains("result")) << res.body;
  };
  unavailable(post(rpc("tools/call", {{"name", "store_down"}}, 7)), 7);

  // In the modern era a request describes itself: the version and the client's capabilities travel
  // in _meta, and the headers repeat the version, the method and the tool's name.
  const Json meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  unavailable(post(rpc("tools/call", {{"name", "store_down"}, {"arguments", Json::object()}, {"_meta", meta}}, "m-1"),
                   {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", "store_down"}}),
              "m-1");

  auto batch = post(Json::array({rpc("tools/call", {{"name", "store_down"}}, 1), rpc("ping", Json::object(), 2)}));
  // One HTTP status has to serve the whole batch, so it stays 200 and the failed call is told only
  // by its element's error code; the ping beside it is answered as usual.
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.json_body()[0]["error"]["code"], vaxo_mcp::kServiceUnavailable) << batch.body;
  EXPECT_EQ(batch.json_body()[1]["result"], Json::object()) << batch.body;
  EXPECT_EQ(batch.body.find("10.9.8.7"), std::string::npos) << batch.body;
  EXPECT_NE(log.text().find("10.9.8.7"), std::string::npos);
}

// A tool call whose work the server stopped while it ran fails for the stop, whatever its error
// became (a thrown error, the tool's error result): 503 as above, not a tool error; before the
// stop the same failure is the tool's error result.
TEST_F(McpEndpoint, ACallWhoseWorkWasStoppedIsAnswered503) {
  // stop is the flag the stop scope watches; stop_now is what the tools copy into it while they
  // run. That way the stop falls after the call has begun and before it fails.
  std::atomic<bool> stop{false};
  bool stop_now = false;
  server->add_tool(vaxo_mcp::Tool::from_schema("download", "Downloads.", Json{{"type", "object"}},
                                               [&](vaxo_mcp::Context&, const Json&) -> Json {
                                                 stop = stop_now;
                                                 throw std::runtime_error("Download timed out");
                                               }));
  server->add_tool(vaxo_mcp::Tool::from_schema("wrapped", "Wraps its failure.", Json{{"type", "object"}},
                                               [&](vaxo_mcp::Context&, const Json&) -> Json {
                                                 stop = stop_now;
                                                 throw vaxo_mcp::ToolErrorResult(Json{{"error", "Download timed out"}});
                                               }));
  // The scope is given the address of stop, so stop is declared first and outlives it.
  const vaxo_core::ScopedStopFlag stoppable(&stop, "The server is stopping");
  // The two tools fail in different ways, one by a plain exception and one by a ready-made error
  // result. Both must turn into 503 once the flag is set.
  for (const char* tool : {"download", "wrapped"}) {
    SCOPED_TRACE(tool);
    stop_now = false;
    auto res = post(rpc("tools/call", {{"name", tool}}, 1));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json_body()["result"]["isError"], true) << res.body;
    stop_now = true;
    res = post(rpc("tools/call", {{"name", tool}}, 2));
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.json_body()["error"]["code"], vaxo_mcp::kServiceUnavailable) << res.body;
    // Cleared for the next tool, whose first call would otherwise start with the stop already set.
    stop = false;
  }
}

TEST_F(McpEndpoint, ToolSeesItsRequestAndState) {
  auto j = post(rpc("tools/call", {{"name", "whoami"}}), {{"x-api-key", "k1"}}).json_body()["result"]["structuredContent"];
  EXPECT_EQ(j["has_request"], true);
  EXPECT_EQ(j["x_api_key"], "k1");
  EXPECT_EQ(j["state"], "yes");
  EXPECT_EQ(j["token"], "");
  // In process, without HTTP.
  vaxo_mcp::Context ctx;
  // Called directly with an empty Context, the same tool finds no request.
  auto r = server->call_tool("whoami", Json::object(), ctx);
  EXPECT_EQ(r["structuredContent"]["has_request"], false);
  // Outside a request the lookup throws instead of returning an empty value. Coming after an HTTP
  // call, this also shows that the call's request is no longer the current one.
  EXPECT_THROW(vaxo_mcp::current_http_request(), vaxo_mcp::LookupError);
}

TEST_F(McpEndpoint, RoutesAndLifespan) {
  auto routes = mcp_app->routes();
  ASSERT_EQ(routes.size(), 2u);  // POST, and "*" for every other method
  EXPECT_EQ(routes[0].method, "POST");
  EXPECT_EQ(routes[0].path, "/mcp");
  EXPECT_EQ(routes[1].method, "*");

  std::vector<std::string> log;
  // The server's hooks enclose the app's: they start first and stop last, although both are run by
  // the app's lifespan.
  server->add_lifespan([&] { log.push_back("server start"); }, [&] { log.push_back("server stop"); });
  mcp_app->add_lifespan([&] { log.push_back("app start"); }, [&] { log.push_back("app stop"); });
  {
    // The span starts the app when it is made and stops it when it leaves the inner block. The
    // second startup() inside the block adds nothing, so each entry is in the log once.
    auto span = mcp_app->lifespan();
    EXPECT_TRUE(mcp_app->started());
    mcp_app->startup();  // already started: nothing
  }
  EXPECT_FALSE(mcp_app->started());
  EXPECT_EQ(log, (std::vector<std::string>{"server start", "app start", "app stop", "server stop"}));

  // A failing start hook stops what had started and propagates.
  log.clear();
  // This hook is added last and has no stop part. It throws after "server start" and "app start"
  // are logged, and those two are then undone in reverse order, so the log is the same as for a
  // normal run.
  mcp_app->add_lifespan([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(mcp_app->startup(), std::runtime_error);
  EXPECT_EQ(log, (std::vector<std::string>{"server start", "app start", "app stop", "server stop"}));
  EXPECT_FALSE(mcp_app->started());
}

TEST(McpServerObject, ToolFromRunTimeRecord) {
  using vaxo_model::FieldInfo;
  using vaxo_model::TypeDesc;
  // A record type put together at run time instead of from a C++ struct. A field is required
  // unless it says otherwise, so only query ends up in the schema's required list.
  auto args = vaxo_model::make_record_type(
      "github_search_issuesArguments",
      {FieldInfo{.name = "query", .type = TypeDesc::string(), .description = "What to look for"},
       FieldInfo{.name = "state",
                 .type = TypeDesc::enumeration("IssueState", {"open", "closed"}),
                 .required = false,
                 .default_value = "open"},
       FieldInfo{.name = "per_page", .type = TypeDesc::integer(), .required = false, .default_value = 30}});
  auto server = std::make_shared<vaxo_mcp::McpServer>("rt");
  server->add_tool(vaxo_mcp::FunctionTool::from_function(
      [](vaxo_mcp::Context&, const Json& a) -> Json { return Json{{"got", a}}; }, "github_search_issues",
      "Searches issues.", args));
  vaxo_mcp::Context ctx;
  // Messages are handed to the server directly, without HTTP, so only the tool's schema and its
  // argument checks are under test.
  auto list = server->handle_message(rpc("tools/list"), ctx);
  const auto& schema = list["result"]["tools"][0]["inputSchema"];
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], Json::array({"query"}));
  EXPECT_TRUE(schema["properties"].contains("state"));

  auto r = server->call_tool("github_search_issues", Json{{"query", "bug"}}, ctx);
  EXPECT_EQ(r["isError"], false);
  // The function gets the arguments with the defaults filled in: a call with only query = "bug"
  // arrives with state "open" and per_page 30 as well.
  EXPECT_EQ(r["structuredContent"]["got"], (Json{{"query", "bug"}, {"state", "open"}, {"per_page", 30}}));
  // "merged" is not among the enumeration's values, and the error text has to name the field at
  // fault.
  auto bad = server->call_tool("github_search_issues", Json{{"query", "bug"}, {"state", "merged"}}, ctx);
  EXPECT_EQ(bad["isError"], true);
  EXPECT_NE(bad["content"][0]["text"].get<std::string>().find("state"), std::string::npos);
}

TEST(McpServerObject, ToolsChangeWhileServing) {
  auto server = make_server();
  std::atomic<bool> stop{false};
  // The threads only count what went wrong, and the total is checked once they have all ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        vaxo_mcp::Context ctx;
        auto r = server->handle_message(rpc("tools/call", {{"name", "add"}, {"arguments", {{"a", 1}, {"b", 1}}}}), ctx);
        if (r["result"]["structuredContent"]["sum"] != 2) ++bad;
        auto l = server->handle_message(rpc("tools/list"), ctx);
        // The three tools from make_server are never removed here, so a shorter list would mean
        // that a reader saw a change half done.
        if (l["result"]["tools"].size() < 3) ++bad;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // Only seven names are used over 300 rounds, so tools are replaced and removed as well as
    // added while the threads read. For example, round 0 adds extra0 and removes it at once, and
    // round 7 adds it again and leaves it, as 7 is no multiple of 3.
    const std::string name = "extra" + std::to_string(i % 7);
    server->add_tool(vaxo_mcp::Tool::from_schema(name, "x", Json::object(), [](vaxo_mcp::Context&, const Json&) {
      return Json::object();
    }));
    if (i % 3 == 0) server->remove_tool(name);
  }
  // Must be set before the joins, as the threads loop until they see it.
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad, 0);

  // The list is made once after the last change and shared; a change makes a new one, in order,
  // with a replaced tool in its old place.
  auto first = server->tools_list_text();
  EXPECT_EQ(server->tools_list_text(), first);
  // Compares addresses: two calls without a change between them must return the same object, not
  // two equal copies.
  EXPECT_EQ(server->tools_list().get(), server->tools_list().get());
  server->add_tool(vaxo_mcp::Tool::from_schema("add", "Replaced.", Json::object(), [](vaxo_mcp::Context&, const Json&) {
    return Json::object();
  }));
  // Held for the comparisons below, including the HTTP answer; no tool may be added between here
  // and there.
  auto changed = server->tools_list();
  EXPECT_NE(server->tools_list_text(), first);
  EXPECT_EQ((*changed)["tools"][0]["description"], "Replaced.");
  EXPECT_EQ(Json::parse(*server->tools_list_text()), *changed);
  // Over HTTP the same text is answered to the request's id.
  auto app = std::make_shared<vaxo_web::App>();
  app->mount("/x", server->http_app("/mcp", true));
  auto listed = TestClient(app).post("/x/mcp", rpc("tools/list", Json::object(), "l-1"), mcp_headers());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json_body()["id"], "l-1");
  EXPECT_EQ(listed.json_body()["result"], *changed);
  // The text is written from the tools' parts: byte for byte the value's text, with every
  // optional part and text that is not valid UTF-8.
  vaxo_mcp::Tool full = vaxo_mcp::Tool::from_schema("full", "Bad \xff byte \u00e9.", Json{{"type", "object"}}, [](vaxo_mcp::Context&, const Json&) {
    return Json::object();
  });
  // The quotes check that the title is escaped in the written text.
  full.title = "Full \"one\"";
  full.output_schema = Json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}};
  full.annotations = Json{{"readOnlyHint", true}};
  server->add_tool(std::move(full));
  // A schema kept as text is written as it stands and read back as the value.
  vaxo_mcp::Tool texted = vaxo_mcp::Tool::from_schema("texted", "Kept as text.", Json::object(), [](vaxo_mcp::Context&, const Json&) {
    return Json::object();
  });
  // Takes the place of the empty schema given to from_schema above.
  texted.input_schema_text = R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})";
  server->add_tool(std::move(texted));
  // The dump is compact, leaves non-ASCII text unescaped and puts a replacement character where
  // bytes are not valid UTF-8. With the default handler the \xff in the description would make
  // dump throw.
  EXPECT_EQ(*server->tools_list_text(), server->tools_list()->dump(-1, ' ', false, Json::error_handler_t::replace));
  // The newest tool is last in the list, so back() is "texted". Json{"q"} is an array of one text
  // here, not the text itself.
  EXPECT_EQ(server->tools_list()->at("tools").back()["inputSchema"]["required"], (Json{"q"}));
}

TEST(McpServerObject, NeedsSharedOwnershipForHttpApp) {
  // A server on the stack has no shared_ptr for the app to share, so asking for the app throws at
  // once, before anything is served.
  vaxo_mcp::McpServer stack_server("x");
  EXPECT_THROW(stack_server.http_app("/mcp", true), std::logic_error);
}

}  // namespace

// Messages the server answers by itself (initialize, ping, server/discover, the tool list, a
// notification; also with the method written with escapes, or in a batch; in the modern era,
// told by the Mcp-Method header) run outside the plug-in's worker group, so they are answered
// while its whole share is held by slow tool calls; a tool call of either era waits.
TEST(McpWorkerGroup, LightMessagesAreAnsweredWhileTheGroupIsBusy) {
  // The mutex guards open and holding, and the condition variable works both ways: the tool tells
  // the test that it has started, and the test tells the tool that it may finish.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int holding = 0;
  auto server = make_server();
  server->add_tool(vaxo_mcp::Tool::from_schema("slow", "Waits.", Json{{"type", "object"}},
                                               [&](vaxo_mcp::Context&, const Json&) -> Json {
                                                 std::unique_lock l(m);
                                                 ++holding;
                                                 cv.notify_all();
                                                 // Waiting releases the mutex, so the other slow call
                                                 // can enter and the test can read holding.
                                                 cv.wait(l, [&] { return open; });
                                                 return Json{{"ok", true}};
                                               }));
  auto host = std::make_shared<vaxo_web::App>();
  host->mount("/github", server->http_app("/mcp", true), "github", "github");
  vaxo_web::ServerOptions o;
  // Port 0 lets the system choose a free port, which http.port() then reports.
  o.port = 0;
  o.workers = 4;
  // Two slow calls fill the group, although there are four workers. The client share is also 2, so
  // that calls from one client are enough to fill it.
  o.worker_group_share = 2;
  o.worker_client_share = 2;
  o.host_workers = 1;
  vaxo_web::Server http(host, o);
  http.start();
  const std::string headers = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  auto call = [&](const std::string& body, const std::string& extra = {}) {
    return web_test::http_call(http.port(), "POST", "/github/mcp", body, headers + extra);
  };
  auto modern = [](const std::string& method) {
    return "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + method + "\r\n";
  };
  const Json meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  const std::string slow = rpc("tools/call", {{"name", "slow"}, {"arguments", Json::object()}}).dump();
  const std::string modern_slow = rpc("tools/call", {{"name", "slow"}, {"arguments", Json::object()}, {"_meta", meta}}).dump();
  std::vector<std::future<web_test::HttpResponse>> held;
  // Three slow calls for two places: two legacy ones and a modern one. Which two get in is not
  // fixed, and the test does not depend on it. std::launch::async is needed because a deferred
  // call would not be sent until its result was asked for.
  for (int i = 0; i < 2; ++i) held.push_back(std::async(std::launch::async, [&] { return call(slow); }));
  held.push_back(std::async(std::launch::async, [&] { return call(modern_slow, modern("tools/call") + "Mcp-Name: slow\r\n"); }));
  {
    std::unique_lock l(m);
    // From here on the group is full, and it stays so until open is set. Without this wait a light
    // message could be answered merely because the slow calls had not begun.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return holding == 2; }));
  }
  // The two raw texts are JSON spellings of tools/list and ping that a plain search for the
  // method's name would miss.
  const std::string light[] = {
      rpc("initialize", {{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()},
                         {"clientInfo", {{"name", "t"}, {"version", "1"}}}})
          .dump(),
      rpc("ping").dump(),
      rpc("tools/list").dump(),
      R"({"jsonrpc": "2.0", "id": 7, "method": "tools\/list"})",
      R"({"jsonrpc": "2.0", "id": 8, "method": "\u0070ing"})",
      "[" + rpc("ping", Json::object(), 1).dump() + "," + rpc("tools/list", Json::object(), 2).dump() + "]",
  };
  for (const auto& body : light) {
    SCOPED_TRACE(body);
    auto answered = std::async(std::launch::async, [&] { return call(body); });
    // The slow tools are held all this time, so a message that had to wait for the group could not
    // be answered within the ten seconds.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answered.get().status, 200);
  }
  // The modern era's own: server/discover, the list, a removed method (404) and a request whose
  // header names another method than its body (refused at once).
  const std::pair<std::string, int> modern_light[] = {{"server/discover", 200}, {"tools/list", 200}, {"ping", 404}};
  for (const auto& [method, status] : modern_light) {
    SCOPED_TRACE(method);
    // Inside the lambda, m is a copy of the method's name and not the mutex outside. Header and
    // body are both made from it, so they agree.
    auto answered = std::async(std::launch::async, [&, m = method] { return call(rpc(m, {{"_meta", meta}}).dump(), modern(m)); });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answered.get().status, status);
  }
  // The body is a call of the slow tool and the header says tools/list. If the header alone were
  // trusted, such a call could run outside the group.
  auto mismatched = std::async(std::launch::async, [&] { return call(modern_slow, modern("tools/list")); });
  ASSERT_EQ(mismatched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(mismatched.get().status, 400);
  // Mcp-Method is plain text only: a tool call naming it in the Base64 form is refused at once
  // and runs nothing.
  auto base64 = std::async(std::launch::async,
                           [&] { return call(modern_slow, modern("=?base64?dG9vbHMvY2FsbA==?=") + "Mcp-Name: slow\r\n"); });
  ASSERT_EQ(base64.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A future gives its result only once, so the answer is kept for both checks.
  const auto refused = base64.get();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"]["code"], -32020) << refused.body;
  {
    std::lock_guard l(m);
    // Neither refused request has reached the tool either. open is set under the same lock, so a
    // waiting tool cannot miss it, and the third call will find it already set and return without
    // waiting.
    EXPECT_EQ(holding, 2);  // the third slow call still waits for the group
    open = true;
    cv.notify_all();
  }
  // The call that was queued must succeed too, not only the two that were running.
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  http.stop();
}

// A modern tool call counts against its client's share in every header form: with a share of
// one, a client's second call waits for its first while another client's call runs.
TEST(McpWorkerGroup, ModernToolCallsCountAgainstTheClientsShare) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> running;
  auto server = make_server();
  server->add_tool(vaxo_mcp::Tool::from_schema("slow", "Waits.", Json{{"type", "object"}},
                                               [&](vaxo_mcp::Context& ctx, const Json&) -> Json {
                                                 std::unique_lock l(m);
                                                 // Entries are added under the lock as the calls
                                                 // begin, so the vector shows whose calls ran and in
                                                 // which order.
                                                 running.emplace_back(ctx.request_context.request->header("x-api-key").value_or(""));
                                                 cv.notify_all();
                                                 cv.wait(l, [&] { return open; });
                                                 return Json{{"ok", true}};
                                               }));
  auto host = std::make_shared<vaxo_web::App>();
  host->mount("/github", server->http_app("/mcp", true), "github", "github");
  vaxo_web::ServerOptions o;
  o.port = 0;
  o.workers = 6;
  // The group has room for all five calls, so the client share of 1 is the only limit that can
  // hold one back.
  o.worker_group_share = 5;
  o.worker_client_share = 1;
  o.host_workers = 1;
  vaxo_web::Server http(host, o);
  http.start();
  const Json meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  const std::string body = rpc("tools/call", {{"name", "slow"}, {"arguments", Json::object()}, {"_meta", meta}}).dump();
  // The method header is passed as a whole raw line, so its spelling and spacing reach the server
  // as written.
  auto call = [&](const std::string& client, const std::string& method_header) {
    return web_test::http_call(http.port(), "POST", "/github/mcp", body,
                               "Content-Type: application/json\r\nAccept: application/json\r\n"
                               "MCP-Protocol-Version: 2026-07-28\r\n" +
                                   method_header + "Mcp-Name: slow\r\nX-Api-Key: " + client + "\r\n");
  };
  // Gives false if fewer than n calls have begun within ten seconds.
  auto wait_running = [&](std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return running.size() >= n; });
  };
  std::vector<std::future<web_test::HttpResponse>> calls;
  calls.push_back(std::async(std::launch::async, [&] { return call("client-a", "Mcp-Method: tools/call\r\n"); }));
  // The first call must be running before the others are sent, or the order checked below would
  // not be certain.
  ASSERT_TRUE(wait_running(1));
  // Header names ignore case, and white space around a value is no part of it, so all three lines
  // mean the same. A form not counted against the share would let a second client-a call run.
  for (const char* form : {"Mcp-Method: tools/call\r\n", "mcp-method: \t tools/call \r\n", "MCP-METHOD: tools/call\r\n"})
    calls.push_back(std::async(std::launch::async, [&, form] { return call("client-a", form); }));
  // Nothing signals that a call is queued, so the test allows a fixed time. A call that got past
  // the share would add another client-a to running, and the comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // client-a's calls have arrived and wait
  calls.push_back(std::async(std::launch::async, [&] { return call("client-b", "Mcp-Method: tools/call\r\n"); }));
  // client-b has a share of its own, so its call begins while three of client-a's are still
  // waiting.
  ASSERT_TRUE(wait_running(2));
  {
    std::lock_guard l(m);
    EXPECT_EQ(running, (std::vector<std::string>{"client-a", "client-b"}));
    open = true;
    cv.notify_all();
  }
  for (auto& f : calls) EXPECT_EQ(f.get().status, 200);
  // All the calls ran in the end: client-a's first, its three queued ones and client-b's, 1 + 3 +
  // 1 = 5.
  EXPECT_EQ(running.size(), 5u);
  http.stop();
}

// Served as a client sends it: a header read as one value given two different values is refused
// in the endpoint's JSON-RPC form before the endpoint runs; lines repeating one value are that
// value.
TEST(McpServedEndpoint, AOneValueHeaderGivenTwoValuesIsAJsonRpcError) {
  auto host = std::make_shared<vaxo_web::App>();
  host->mount("/github", make_server()->http_app("/mcp", true));
  vaxo_web::ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  vaxo_web::Server http(host, o);
  http.start();
  struct Case {
    // "one" is sent first in both requests. "other" is the second line's value in the request that
    // must be refused; the request that must pass repeats "one" there.
    std::string name, one, other;
  } cases[] = {{"Authorization", "Bearer a", "Bearer b"},
               {"X-Api-Key", "k1", "k2"},
               {"X-Vaxo-Integration", "work", "home"},
               {"Content-Type", "application/json", "text/plain"},
               {"Cookie", "a=1", "a=2"},
               {"Origin", "http://127.0.0.1", "http://evil.example"},
               {"Referer", "http://127.0.0.1/a", "http://127.0.0.1/b"},
               {"User-Agent", "one", "two"},
               {"Mcp-Session-Id", "s1", "s2"},
               {"MCP-Protocol-Version", "2025-06-18", "2025-03-26"}};
  const std::string body = rpc("ping").dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = "Accept: application/json\r\n";
    // Left out when Content-Type is the header under test, since it would add a third line to the
    // two being compared.
    if (c.name != "Content-Type") base += "Content-Type: application/json\r\n";
    // The second line has its name in lower case, so the two lines must be recognised as one
    // header whatever their case.
    const std::string lower = vaxo_web::to_lower(c.name);
    auto two = web_test::http_call(http.port(), "POST", "/github/mcp", body,
                                   base + c.name + ": " + c.one + "\r\n" + lower + ": " + c.other + "\r\n");
    EXPECT_EQ(two.status, 400);
    const Json error = Json::parse(two.body, nullptr, false);
    // The id is null even though the ping in the body has one, because the refusal comes before
    // the message is handled.
    EXPECT_EQ(error["id"], nullptr) << two.body;
    EXPECT_EQ(error["error"]["code"], -32000) << two.body;
    // The message uses the header's usual spelling, as in "more than one X-Api-Key value", even
    // though the second line was sent in lower case.
    EXPECT_EQ(error["error"]["message"], "Bad Request: more than one " + c.name + " value") << two.body;
    auto same = web_test::http_call(http.port(), "POST", "/github/mcp", body,
                                    base + c.name + ": " + c.one + "\r\n" + lower + ": " + c.one + "\r\n");
    // Each header in the table passes when its value is repeated. That includes Mcp-Session-Id,
    // although the server gives out no session ids.
    EXPECT_EQ(same.status, 200) << same.body;
  }
  http.stop();
}

// The modern era (protocol version 2026-07-28) of the endpoint beside the legacy one:
// server/discover, the standard headers and the per-request _meta, the envelope and its cache
// hints, removed methods, and the same tools, calls and results as the legacy era.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "mcp_test_util.h"

using namespace mcp_test;
using vaxo_web::Headers;
using vaxo_web::TestClient;

namespace {

// Also written out as a literal in the expected supportedVersions lists and in the
// duplicate-header case, so a new value here has to be carried over there by hand.
constexpr const char* kModern = "2026-07-28";

// The version given here has to equal the mcp-protocol-version header, or the request is refused
// with -32020. An empty clientCapabilities object is enough, but leaving it out is refused with
// -32602, while clientInfo may be missing.
Json request_meta(std::string version = kModern) {
  return Json{{"io.modelcontextprotocol/protocolVersion", std::move(version)},
              {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}},
              {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
}

// A modern request: params with the request's _meta.
Json modern_rpc(const std::string& method, Json params = Json::object(), Json id = 1) {
  // Replaces a _meta already in params, so a test that wants a bad one changes the message after
  // this returns.
  params["_meta"] = request_meta();
  return rpc(method, std::move(params), std::move(id));
}

// The standard headers of a modern request.
Headers modern_headers(const std::string& method, const std::string& name = {}) {
  // The method is repeated from the body because the endpoint compares the two. A tools/call also
  // needs the tool's name here; with an empty name the header is left out, as for tools/list and
  // server/discover.
  Headers h{{"mcp-protocol-version", kModern}, {"mcp-method", method}};
  if (!name.empty()) h.add("mcp-name", name);
  return h;
}

// googletest builds a new fixture for each test, so a tool added or a loading flag set in one test
// does not reach the next. Member order matters: host's initializer uses server, and client is
// built from host, so they must stay declared in this order.
class McpModernEra : public ::testing::Test {
 protected:
  std::shared_ptr<vaxo_mcp::McpServer> server = make_server();
  std::shared_ptr<vaxo_web::App> host = [this] {
    auto h = std::make_shared<vaxo_web::App>();
    // The app's own path is /mcp, and the mount prefix makes it /github/mcp, which is the path the
    // helpers post to.
    h->mount("/github", server->http_app("/mcp", true));
    return h;
  }();
  TestClient client{host};

  // Takes the headers as given, so the same helper serves both eras: modern_headers() makes a
  // modern request, and {} with a plain rpc() body makes a legacy one.
  vaxo_web::Response post(const Json& body, Headers headers) {
    return client.post("/github/mcp", body, mcp_headers(std::move(headers)));
  }
  // For bodies that must reach the endpoint byte for byte, such as broken JSON or a batch. The
  // body is a plain string here, so the content type is added by hand.
  vaxo_web::Response post_raw(const std::string& body, Headers headers) {
    headers = mcp_headers(std::move(headers));
    headers.add("content-type", "application/json");
    return client.request("POST", "/github/mcp", std::move(headers), body);
  }
  // A well-formed modern request of `method`.
  vaxo_web::Response send(const std::string& method, Json params = Json::object(), const std::string& name = {}) {
    // Method and name go into the headers unchecked against params; for a tools/call the caller
    // passes the tool as name too, or the request ends in a header error.
    return post(modern_rpc(method, std::move(params)), modern_headers(method, name));
  }
  Json call(const std::string& tool, const Json& arguments) {
    auto res = send("tools/call", {{"name", tool}, {"arguments", arguments}}, tool);
    // An EXPECT, since the ASSERT macros return without a value and do not compile in a function
    // that returns Json. Refused arguments and a throwing tool also come back with status 200, so
    // this holds for them too.
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json_body()["result"];
  }
};

// Compared with the whole _meta of a result, so an extra member there fails the tests as well. The
// name and version are those of the server from make_server().
const Json kServerInfo = Json{{"io.modelcontextprotocol/serverInfo", {{"name", "vaxo_test"}, {"version", "1.2.3"}}}};

TEST_F(McpModernEra, DiscoverTellsVersionsCapabilitiesAndIdentity) {
  // A string id, to show that it comes back as the same string and not as a number.
  auto res = post(modern_rpc("server/discover", Json::object(), "d-1"), modern_headers("server/discover"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
  EXPECT_FALSE(res.header("mcp-session-id").has_value());
  const Json j = res.json_body();
  EXPECT_EQ(j["id"], "d-1");
  // The whole result is compared, which also shows that a server without instructions sends no
  // such member.
  EXPECT_EQ(j["result"], Json::parse(R"({"resultType": "complete",
      "supportedVersions": ["2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"],
      "capabilities": {"tools": {"listChanged": false}}, "ttlMs": 3600000, "cacheScope": "public",
      "_meta": {"io.modelcontextprotocol/serverInfo": {"name": "vaxo_test", "version": "1.2.3"}}})"));
  // The kept text, as it is answered.
  EXPECT_EQ(Json::parse(server->discover_result_text()), j["result"]);

  // A second server that does have instructions. Its app is not mounted under a prefix, so the
  // request goes to /mcp.
  auto described = std::make_shared<vaxo_mcp::McpServer>("guide", nullptr, "2", "Use the tools in order.");
  TestClient other(described->http_app("/mcp", true));
  auto r = other.post("/mcp", modern_rpc("server/discover"), mcp_headers(modern_headers("server/discover")));
  EXPECT_EQ(r.json_body()["result"]["instructions"], "Use the tools in order.") << r.body;
}

TEST_F(McpModernEra, SameToolsAndResultsAsTheLegacyEra) {
  // No version header and no _meta, so this is served as the legacy era and gives the list to
  // compare with.
  const Json legacy_list = post(rpc("tools/list"), {}).json_body()["result"];
  auto listed = send("tools/list");
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json modern_list = listed.json_body()["result"];
  EXPECT_EQ(modern_list["resultType"], "complete");
  EXPECT_EQ(modern_list["ttlMs"], 300000);
  EXPECT_EQ(modern_list["cacheScope"], "public");
  EXPECT_EQ(modern_list["_meta"], kServerInfo);
  EXPECT_EQ(modern_list["tools"], legacy_list["tools"]);
  // The four members checked above and tools: nothing else may be added to the list.
  EXPECT_EQ(modern_list.size(), 5u);

  // While a remote tool server's tools load, the list says it is about to change.
  server->set_tools_loading(true);
  // A lifetime of 0 keeps a client from holding on to a list that is still incomplete. The value
  // goes back to 300000 once the flag is cleared.
  EXPECT_EQ(send("tools/list").json_body()["result"]["ttlMs"], 0);
  EXPECT_FALSE(post(rpc("tools/list"), {}).json_body()["result"].contains("ttlMs"));
  server->set_tools_loading(false);
  EXPECT_EQ(send("tools/list").json_body()["result"]["ttlMs"], 300000);

  // Each call's result is the legacy one with the era's two members: successes, refused
  // arguments, a throwing tool.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"add", {{"a", 2}, {"b", 3}, {"label", "x"}}}, {"add", {{"a", "x"}}}, {"fail", Json::object()}}) {
    Json modern = call(tool, args);
    EXPECT_EQ(modern["resultType"], "complete") << modern.dump();
    EXPECT_EQ(modern["_meta"], kServerInfo) << modern.dump();
    // With the era's two members taken out, what remains must equal the legacy result exactly,
    // error results included.
    modern.erase("resultType");
    modern.erase("_meta");
    EXPECT_EQ(modern, post(rpc("tools/call", {{"name", tool}, {"arguments", args}}), {}).json_body()["result"]);
  }
  // The loop compares the eras with each other and would pass if both were wrong in the same way,
  // so one sum and one error flag are pinned to fixed values.
  EXPECT_EQ(call("add", {{"a", 2}, {"b", 3}})["structuredContent"]["sum"], 5);
  EXPECT_EQ(call("fail", Json::object())["isError"], true);

  // The tool sees the HTTP request and its headers, as in the legacy era.
  auto seen = post(modern_rpc("tools/call", {{"name", "whoami"}}), [] {
    Headers h = modern_headers("tools/call", "whoami");
    h.add("x-api-key", "k1");
    return h;
  }());
  EXPECT_EQ(seen.json_body()["result"]["structuredContent"]["x_api_key"], "k1") << seen.body;

  // An unknown tool is the same JSON-RPC error in both eras.
  auto unknown = send("tools/call", {{"name", "nope"}}, "nope");
  // Status 200 with -32602, unlike an unknown method, which gets 404 with -32601. The Mcp-Name
  // header matches the body here, so the header check is passed and the tool lookup is what fails.
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json_body()["error"]["code"], -32602);
  EXPECT_EQ(unknown.json_body()["id"], 1);
}

// What the revision refuses, and with what: a request is otherwise a well-formed tools/call of
// "add" with matching headers.
TEST_F(McpModernEra, HeadersAndMetaAreCheckedAgainstTheBody) {
  const Json args{{"a", 1}, {"b", 1}};
  struct Case {
    std::string what;
    // An empty value leaves the header out altogether. The same name in two spellings sends it
    // twice, which is refused even when both values agree.
    std::vector<std::pair<std::string, std::string>> headers;  // replacing the standard ones
    // A nullptr makes an empty std::function, and calling one throws, so it is tested before the
    // call.
    std::function<void(Json&)> change;                         // of the body
    // -32020 stands for a header that is missing, malformed, repeated or at odds with the body,
    // and -32602 for a _meta that is missing or incomplete.
    int status, code;                                          // code 0: a result
  } cases[] = {
      {"well formed", {}, nullptr, 200, 0},
      {"no Mcp-Method", {{"mcp-method", ""}}, nullptr, 400, -32020},
      {"another Mcp-Method", {{"mcp-method", "tools/list"}}, nullptr, 400, -32020},
      {"Mcp-Method in capitals", {{"mcp-method", "TOOLS/CALL"}}, nullptr, 400, -32020},
      {"Mcp-Method with spaces around", {{"mcp-method", "  tools/call  "}}, nullptr, 200, 0},
      {"Mcp-Method in Base64", {{"mcp-method", "=?base64?dG9vbHMvY2FsbA==?="}}, nullptr, 400, -32020},
      {"Mcp-Method twice", {{"mcp-method", "tools/call"}, {"Mcp-Method", "tools/call"}}, nullptr, 400, -32020},
      {"no Mcp-Name", {{"mcp-name", ""}}, nullptr, 400, -32020},
      {"Mcp-Name twice", {{"mcp-name", "add"}, {"Mcp-Name", "add"}}, nullptr, 400, -32020},
      {"MCP-Protocol-Version twice", {{"mcp-protocol-version", "2026-07-28"}, {"MCP-Protocol-Version", "2026-07-28"}}, nullptr, 400, -32020},
      {"another Mcp-Name", {{"mcp-name", "fail"}}, nullptr, 400, -32020},
      {"Mcp-Name with spaces around", {{"mcp-name", " add\t"}}, nullptr, 200, 0},
      {"Mcp-Name in Base64", {{"mcp-name", "=?base64?YWRk?=" }}, nullptr, 200, 0},
      {"Mcp-Name in Base64 without padding", {{"mcp-name", "=?base64?YWQ?="}}, nullptr, 400, -32020},
      {"Mcp-Name in broken Base64", {{"mcp-name", "=?base64?Y!Rk?="}}, nullptr, 400, -32020},
      {"Mcp-Name with a byte a header may not hold", {{"mcp-name", "add\xc3\xa9"}}, nullptr, 400, -32020},
      {"no MCP-Protocol-Version", {{"mcp-protocol-version", ""}}, nullptr, 400, -32020},
      {"_meta of another version", {}, [](Json& m) { m["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"] = "2025-11-25"; }, 400, -32020},
      {"no _meta", {}, [](Json& m) { m["params"].erase("_meta"); }, 400, -32602},
      {"no protocolVersion", {}, [](Json& m) { m["params"]["_meta"].erase("io.modelcontextprotocol/protocolVersion"); }, 400, -32602},
      {"no clientCapabilities", {}, [](Json& m) { m["params"]["_meta"].erase("io.modelcontextprotocol/clientCapabilities"); }, 400, -32602},
      {"clientCapabilities not an object", {}, [](Json& m) { m["params"]["_meta"]["io.modelcontextprotocol/clientCapabilities"] = "all"; }, 400, -32602},
      {"no clientInfo", {}, [](Json& m) { m["params"]["_meta"].erase("io.modelcontextprotocol/clientInfo"); }, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case, so one case's change to the body does not leak into the next.
    Json message = modern_rpc("tools/call", {{"name", "add"}, {"arguments", args}}, 7);
    if (c.change) c.change(message);
    Headers h;
    std::set<std::string> replaced;
    // Lowercased to match the standard names, which modern_headers() writes in lower case. For
    // "Mcp-Name twice" both spellings become mcp-name, the standard one is skipped, and exactly
    // two are sent.
    for (const auto& [name, value] : c.headers) replaced.insert(vaxo_web::to_lower(name));
    const Headers standard = modern_headers("tools/call", "add");
    for (const auto& [name, value] : standard.items())
      if (!replaced.count(name)) h.add(name, value);
    for (const auto& [name, value] : c.headers)
      if (!value.empty()) h.add(name, value);
    auto res = post(message, h);
    EXPECT_EQ(res.status, c.status) << res.body;
    const Json j = res.json_body();
    // The id is echoed in refusals too, so a client can tell which request a header error belongs
    // to.
    EXPECT_EQ(j["id"], 7) << res.body;
    if (c.code == 0) {
      EXPECT_EQ(j["result"]["structuredContent"]["sum"], 2) << res.body;
    } else {
      EXPECT_EQ(j["error"]["code"], c.code) << res.body;
    }
  }
}

// Whether a modern request is light host work (outside its plug-in's worker group and shares)
// is what serving it does: a request in any header form that runs a tool is never light, and
// the Mcp-Method header, compared as plain text, is told as dispatch reads it.
TEST_F(McpModernEra, LightnessFollowsWhatTheRequestRuns) {
  // The tool holds a reference to this local while the server belongs to the fixture, so the tool
  // must not be called after the test body ends.
  int runs = 0;
  // Added after the app was built and mounted, yet the calls below reach it: the app sees tools
  // registered later.
  server->add_tool(vaxo_mcp::Tool::from_schema("count", "Counts its calls.", Json{{"type", "object"}},
                                               [&](vaxo_mcp::Context&, const Json&) -> Json {
                                                 ++runs;
                                                 return Json::object();
                                               }));
  const std::string call = modern_rpc("tools/call", {{"name", "count"}}).dump();
  struct Case {
    std::string what, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool light;
    // The HTTP status. The rows that are light and carry a tools/call body must end in 400, since
    // a 200 would mean the tool ran outside the group.
    int status;
  } cases[] = {
      {"plain", call, {{"Mcp-Method", "tools/call"}}, false, 200},
      {"spaces and tabs around", call, {{"Mcp-Method", " \ttools/call  "}}, false, 200},
      {"a header name in capitals", call, {{"MCP-METHOD", "tools/call"}}, false, 200},
      {"Base64 form", call, {{"Mcp-Method", "=?base64?dG9vbHMvY2FsbA==?="}}, true, 400},
      {"Base64 form with spaces", call, {{"Mcp-Method", " =?base64?dG9vbHMvY2FsbA==?= "}}, true, 400},
      {"another method named", call, {{"Mcp-Method", "tools/list"}}, true, 400},
      {"twice", call, {{"Mcp-Method", "tools/list"}, {"mcp-method", "tools/call"}}, true, 400},
      {"none", call, {}, true, 400},
      {"the list", modern_rpc("tools/list").dump(), {{"Mcp-Method", "tools/list"}}, true, 200},
      {"discover", modern_rpc("server/discover").dump(), {{"Mcp-Method", "server/discover"}}, true, 200},
  };
  const vaxo_web::RouteMatch route = host->match("POST", "/github/mcp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same mcp-name goes with the tools/list and server/discover rows, which still answer 200:
    // a name those methods do not need is not refused.
    Headers h{{"mcp-protocol-version", kModern}, {"mcp-name", "count"}};
    for (const auto& [name, value] : c.headers) h.add(name, value);
    // Asked of the request before it is served, and with the headers post_raw() sends apart from
    // the content type, so the prediction and the run concern the same request.
    const vaxo_web::Request request("POST", "/github/mcp", mcp_headers(h), c.body);
    EXPECT_EQ(route.outside_group(request), c.light);
    const int before = runs;
    auto res = post_raw(c.body, h);
    EXPECT_EQ(res.status, c.status) << res.body;
    // Judged by the counter and not by the status, so a tool that ran and was then answered with
    // an error would be caught as well.
    if (runs != before) {
      EXPECT_FALSE(c.light) << "ran a tool as light work";
    }
    // Chosen by the case's label, so renaming those rows would silently drop these checks.
    if (c.what.starts_with("Base64")) {
      EXPECT_EQ(res.json_body()["error"]["code"], -32020) << res.body;
      EXPECT_NE(res.json_body()["error"]["message"].get<std::string>().find("Mcp-Method header value"),
                std::string::npos)
          << res.body;
    }
  }
  // The first three rows, plain, padded and in capitals, run the tool once each; the other rows
  // must not.
  EXPECT_EQ(runs, 3);
}

TEST_F(McpModernEra, UnknownVersionsAreAnsweredWithTheSupportedOnes) {
  for (const std::string version : {"v999.0.0", "2027-01-01", "2024-10-07"}) {
    Json message = modern_rpc("server/discover", Json::object(), 3);
    // Header and body get the same unknown version. If they differed, the answer could be the
    // mismatch error -32020 in place of -32022.
    message["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"] = version;
    Headers h = modern_headers("server/discover");
    h.set("mcp-protocol-version", version);
    auto res = post(message, h);
    EXPECT_EQ(res.status, 400) << version;
    // Compared whole: the answer lists the supported versions, newest first, and repeats the
    // requested one, so a client can pick another and retry.
    EXPECT_EQ(res.json_body(), (Json{{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32022}, {"message", "Unsupported protocol version"},
        {"data", {{"supported", {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}}, {"requested", version}}}}}}))
        << res.body;
    // A legacy-shaped request with that header gets the same answer.
    EXPECT_EQ(post(rpc("ping"), {{"mcp-protocol-version", version}}).json_body()["error"]["code"], -32022);
  }
}

TEST_F(McpModernEra, RemovedAndUnofferedMethodsAreNotFound) {
  // The list mixes methods that the legacy era still serves, such as initialize and ping, with
  // ones this server does not offer and a made-up one. They get the same answer.
  for (const char* method : {"initialize", "ping", "logging/setLevel", "resources/subscribe", "resources/unsubscribe",
                             "prompts/list", "resources/list", "subscriptions/listen", "completion/complete",
                             "unknown/method"}) {
    auto res = post(modern_rpc(method, Json::object(), 500), modern_headers(method));
    EXPECT_EQ(res.status, 404) << method;
    EXPECT_EQ(res.json_body()["error"]["code"], -32601) << method;
    EXPECT_EQ(res.json_body()["id"], 500) << method;
  }
}

TEST_F(McpModernEra, EnvelopeRules) {
  // Names tools/list, as the malformed bodies do where they have a method, so those rows fail on
  // the envelope and not on a header mismatch.
  const Headers list = modern_headers("tools/list");
  // Several rows have no _meta and still get -32600, so the envelope is judged before _meta. A
  // notification needs neither _meta nor Mcp-Method, but a Mcp-Method that is sent must match.
  struct Case {
    std::string what, body;
    Headers headers;
    int status, code;  // code 0: no body
  } cases[] = {
      {"not JSON", "{not json", list, 400, -32700},
      {"a batch", "[" + modern_rpc("tools/list").dump() + "]", list, 400, -32600},
      {"no object", "42", list, 400, -32600},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"method":"tools/list"})", list, 400, -32600},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", list, 400, -32600},
      {"a client's response", R"({"jsonrpc":"2.0","id":1,"result":{}})", list, 400, -32600},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", modern_headers("notifications/cancelled"), 202, 0},
      {"a notification without Mcp-Method", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", {{"mcp-protocol-version", kModern}}, 202, 0},
      {"a notification naming another method", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", list, 400, -32020},
  };
  for (const auto& c : cases) {
    auto res = post_raw(c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    if (c.code == 0) {
      // A 202 has no JSON to parse, which is why the error code is read in the other branch.
      EXPECT_TRUE(res.body.empty()) << c.what;
    } else {
      EXPECT_EQ(res.json_body()["error"]["code"], c.code) << c.what << ": " << res.body;
    }
  }
  for (const char* method : {"GET", "DELETE"}) {
    // Even with well-formed modern headers, the endpoint offers neither a GET stream nor a DELETE
    // to end a session.
    EXPECT_EQ(client.request(method, "/github/mcp", mcp_headers(list)).status, 405) << method;
  }
}

// The header decides the era; without one, a request that could only be modern is refused for
// the missing header, and anything else is served as the legacy era always was.
TEST_F(McpModernEra, EraIsReadFromTheHeaderThenTheBody) {
  auto discover = post(modern_rpc("server/discover"), {});
  EXPECT_EQ(discover.status, 400);
  EXPECT_EQ(discover.json_body()["error"]["code"], -32020);
  // No header and no _meta: the method name alone marks this as modern, since the legacy era has
  // no server/discover.
  auto bare_discover = post(rpc("server/discover"), {});
  EXPECT_EQ(bare_discover.json_body()["error"]["code"], -32020);
  // tools/list exists in both eras, so here the modern parts of the request give it away.
  // Mcp-Method is sent, which leaves the version header as the missing one.
  auto listed = post(modern_rpc("tools/list"), {{"mcp-method", "tools/list"}});
  EXPECT_EQ(listed.json_body()["error"]["code"], -32020);

  // A legacy header: legacy, whatever the body says.
  auto legacy_discover = post(modern_rpc("server/discover"), {{"mcp-protocol-version", "2025-11-25"}});
  // The legacy era reports an unknown method with status 200 and the error in the body, where the
  // modern one answers 404.
  EXPECT_EQ(legacy_discover.status, 200);
  EXPECT_EQ(legacy_discover.json_body()["error"]["code"], -32601);
  auto legacy_list = post(modern_rpc("tools/list"), {{"mcp-protocol-version", "2025-11-25"}});
  // The modern _meta in the body is ignored once the header names a legacy version, so the result
  // lacks the modern members.
  EXPECT_FALSE(legacy_list.json_body()["result"].contains("resultType")) << legacy_list.body;
  EXPECT_EQ(post(rpc("ping"), {}).json_body()["result"], Json::object());

  // The handshake negotiates the legacy era only.
  auto init = post(rpc("initialize", {{"protocolVersion", kModern}, {"capabilities", Json::object()},
                                      {"clientInfo", {{"name", "t"}, {"version", "1"}}}}), {});
  // Asked for 2026-07-28, initialize offers 2025-11-25, the newest of the legacy versions, and
  // does not fail.
  EXPECT_EQ(init.json_body()["result"]["protocolVersion"], "2025-11-25") << init.body;
}

}  // namespace

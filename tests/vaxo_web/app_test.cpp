// The application pipeline through the in-process client: routing, mounts, middleware,
// dependencies, request parsing and the error mapping.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_model/errors.h"
#include "vaxo_web/app.h"
#include "vaxo_web/test_client.h"

using namespace vaxo_web;
using json = nlohmann::ordered_json;

namespace {

Handler echo(const std::string& tag) {
  return [tag](Request& r) {
    json params = json::object();
    for (const auto& [k, v] : r.path_params) params[k] = v;
    return Response::json({{"route", tag}, {"path", r.path}, {"root", r.root_path}, {"params", params}});
  };
}

// An error kind of a higher layer that carries a redirect target, like the OAuth2 callback one.
struct CallbackError : vaxo_core::VaxoException {
  CallbackError(std::string url, std::string code)
      : VaxoException("callback failed", 302), url(std::move(url)), code(std::move(code)) {}
  std::string url, code;
};

}  // namespace

TEST(AppRouting, MatchesPathsAndParameters) {
  auto app = std::make_shared<App>();
  app->get("/items", echo("list"));
  app->get("/items/{id}", echo("one"));
  app->get("/items/{id}/files/{rest:path}", echo("file"));
  app->get("/static/{p:path}", echo("static"));
  TestClient client(app);

  struct Case {
    std::string target;
    int status;
    std::string route;
    json params;
  } cases[] = {
      {"/items", 200, "list", json::object()},
      {"/items/42", 200, "one", {{"id", "42"}}},
      {"/items/a%20b", 200, "one", {{"id", "a b"}}},
      {"/items/a%2Fb", 200, "one", {{"id", "a/b"}}},  // an encoded "/" stays in its segment
      {"/%69tems/7/files/a%2Fb/c", 200, "file", {{"id", "7"}, {"rest", "a/b/c"}}},
      {"/items%2F42", 404, "", nullptr},
      {"/items/7/files/a/b/c.txt", 200, "file", {{"id", "7"}, {"rest", "a/b/c.txt"}}},
      {"/static/", 200, "static", {{"p", ""}}},
      {"/static/x/y", 200, "static", {{"p", "x/y"}}},
      {"/items/", 404, "", nullptr},
      {"/items/1/2", 404, "", nullptr},
      {"/nothing", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client.get(c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      auto body = res.json_body();
      EXPECT_EQ(body["route"], c.route);
      EXPECT_EQ(body["params"], c.params);
    } else {
      EXPECT_EQ(res.json_body(), json({{"detail", "Not Found"}}));
    }
  }
}

TEST(AppRouting, MethodNotAllowedHeadAndQuery) {
  auto app = std::make_shared<App>();
  app->get("/thing", [](Request& r) {
    return Response::json({{"a", r.query.get_all("a")}, {"b", std::string(r.query.get("b").value_or("-"))}});
  });
  app->post("/thing", echo("post"));
  TestClient client(app);

  auto res = client.request("DELETE", "/thing");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.json_body(), json({{"detail", "Method Not Allowed"}}));
  EXPECT_EQ(res.header("allow").value_or(""), "GET, POST");

  res = client.request("HEAD", "/thing");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());

  res = client.get("/thing?a=1&a=2&b=x%2By+z");
  EXPECT_EQ(res.json_body(), json({{"a", {"1", "2"}}, {"b", "x+y z"}}));
}

// A "*" route answers every method the routes of its path registered before it do not, so the
// path's own refusal (and its Allow) is the only one; it stays out of the OpenAPI document.
TEST(AppRouting, AnyMethodRouteAnswersTheRest) {
  auto app = std::make_shared<App>();
  app->post("/rpc", echo("post"));
  app->route("*", "/rpc", [](Request& r) {
    Response refused = Response::json({{"refused", r.method}}, 405);
    refused.set_header("Allow", "POST");
    return refused;
  });
  TestClient client(app);
  EXPECT_EQ(client.request("POST", "/rpc").json_body()["route"], "post");
  for (const char* method : {"GET", "HEAD", "DELETE", "OPTIONS", "PUT", "FROB"}) {
    auto res = client.request(method, "/%72pc");
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.header("allow").value_or(""), "POST") << method;
  }
  EXPECT_EQ(client.request("PUT", "/rpc").json_body()["refused"], "PUT");
  EXPECT_EQ(app->openapi()["paths"]["/rpc"].size(), 1u) << app->openapi().dump();
}

// The first entry in registration order that holds the path wins, whatever its kind: a route
// with parameters or a mount registered before a route of the same literal path takes it, one
// registered after it does not; a 405 names the methods of the path's routes in order. The same
// table answers alike for the path written with escapes.
TEST(AppRouting, TheFirstRegisteredEntryHoldingThePathWins) {
  auto inner = std::make_shared<App>();
  inner->get("/{rest:path}", echo("mount"));
  auto app = std::make_shared<App>();
  app->get("/a/{x}", echo("param-a"));
  app->get("/a/b", echo("static-a"));  // comes after /a/{x}: never reached by GET
  app->post("/a/b", echo("post-a"));
  app->get("/c/d", echo("static-c"));
  app->get("/c/{x}", echo("param-c"));
  app->mount("/m", inner);
  app->get("/m/x", echo("after-mount"));  // the mount holds it
  app->get("/z", echo("z"));
  app->put("/z", echo("z-put"));
  app->get("/{any}/e", echo("late-param"));
  TestClient client(app);

  struct Case {
    std::string target;
    std::string method;
    std::string route;  // "" for a 405
  } cases[] = {
      {"/a/b", "GET", "param-a"},   {"/a/%62", "GET", "param-a"}, {"/a/b", "POST", "post-a"},
      {"/c/d", "GET", "static-c"},  {"/c/%64", "GET", "static-c"}, {"/c/q", "GET", "param-c"},
      {"/m/x", "GET", "mount"},     {"/%6D/x", "GET", "mount"},    {"/z", "PUT", "z-put"},
      {"/z/e", "GET", "late-param"}, {"/z", "DELETE", ""},         {"/%7A", "DELETE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = client.request(c.method, c.target);
    if (c.route.empty()) {
      EXPECT_EQ(res.status, 405);
      EXPECT_EQ(res.header("allow").value_or(""), "GET, PUT");
    } else {
      ASSERT_EQ(res.status, 200);
      EXPECT_EQ(res.json_body()["route"], c.route);
    }
  }

  // A mount at the root holds every path not taken by an entry registered before it.
  auto root = std::make_shared<App>();
  root->get("/x/{id}", echo("x"));
  root->mount("/", inner);
  root->get("/y", echo("never"));
  TestClient root_client(root);
  EXPECT_EQ(root_client.get("/x/1").json_body()["route"], "x");
  EXPECT_EQ(root_client.get("/y").json_body()["route"], "mount");
  EXPECT_EQ(root_client.get("/x").json_body()["route"], "mount");
}

TEST(AppRouting, SecondRegistrationReplacesInPlace) {
  auto app = std::make_shared<App>();
  app->get("/a", echo("first"));
  app->get("/b", echo("b"));
  app->get("/a", echo("second"));
  auto routes = app->routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].path, "/a");
  EXPECT_EQ(routes[1].path, "/b");
  EXPECT_EQ(TestClient(app).get("/a").json_body()["route"], "second");
}

TEST(AppRouting, RejectsMalformedPaths) {
  App app;
  EXPECT_THROW(app.get("no-slash", echo("x")), std::invalid_argument);
  EXPECT_THROW(app.get("/a/{rest:path}/b", echo("x")), std::invalid_argument);
  EXPECT_THROW(app.get("/a/{x:int}", echo("x")), std::invalid_argument);
  EXPECT_THROW(app.get("/a/{x", echo("x")), std::invalid_argument);
}

TEST(AppMount, SubApplicationWithItsOwnMiddleware) {
  auto sub = std::make_shared<App>();
  std::atomic<int> seen{0};
  sub->add_middleware([&](Request& r, const Next& next) {
    ++seen;
    auto res = next(r);
    res.set_header("x-sub", "1");
    return res;
  });
  sub->get("/", echo("sub-root"));
  sub->get("/mcp/{x}", echo("sub-mcp"));

  auto app = std::make_shared<App>();
  app->get("/github-other", echo("top"));
  app->mount("/github", sub);
  TestClient client(app);

  auto res = client.get("/github/mcp/7");
  ASSERT_EQ(res.status, 200);
  auto body = res.json_body();
  EXPECT_EQ(body["route"], "sub-mcp");
  EXPECT_EQ(body["path"], "/mcp/7");
  EXPECT_EQ(body["root"], "/github");
  EXPECT_EQ(res.header("x-sub").value_or(""), "1");

  EXPECT_EQ(client.get("/github").json_body()["route"], "sub-root");
  EXPECT_EQ(client.get("/github-other").json_body()["route"], "top");  // prefix needs a "/" boundary
  // The sub-app's middleware sees every request of the mount, its 404s included.
  res = client.get("/github/unknown");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.header("x-sub").value_or(""), "1");
  EXPECT_EQ(seen.load(), 3);
  // Mount prefixes match decoded segments too; the mounted application routes its raw rest.
  body = client.get("/git%68ub/mcp/a%2Fb").json_body();
  EXPECT_EQ(body["params"], json({{"x", "a/b"}}));
  EXPECT_EQ(body["path"], "/mcp/a/b");
  EXPECT_EQ(client.get("/github%2Fmcp/7").status, 404);

  auto routes = app->routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].mounted, sub);
  EXPECT_EQ(routes[1].path, "/github");
}

// What the server asks before reading a body: the route a head leads to through mounts, its
// head check and its worker group; and the check's refusal answered as the route's errors are.
TEST(AppMount, MatchAndHeadCheckFollowMounts) {
  auto sub = std::make_shared<App>();
  RouteOptions checked, own_group;
  checked.head_check = [](const Request& r) {
    if (!r.header("x-pass")) throw CallbackError("https://cb.example/" + r.path_params.at("x"), "denied");
  };
  own_group.worker_group = "own";
  sub->post("/in/{x}", echo("checked"), checked);
  sub->get("/own", echo("own"), own_group);
  auto app = std::make_shared<App>();
  app->add_exception_handler<CallbackError>([](Request&, const CallbackError& e) { return Response::redirect(e.url); });
  app->get("/top", echo("top"));
  app->mount("/plug", sub, "plug", "plug");

  struct Case {
    std::string method, path;
    bool found, checked;
    std::string group;
  } cases[] = {
      {"POST", "/plug/in/1", true, true, "plug"},  // the mount's group
      {"GET", "/plug/own", true, false, "own"},    // the route's own group wins
      {"HEAD", "/plug/own", true, false, "own"},   // HEAD finds GET
      {"GET", "/plug/in/1", false, false, "plug"},  // no route: nothing to check
      {"GET", "/top", true, false, ""},
      {"GET", "/nowhere", false, false, ""},
      {"POST", "/plug%2Fin/1", false, false, ""},  // an encoded "/" separates nothing
      {"POST", "/pl%75g/in/1", true, true, "plug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = app->match(c.method, c.path);
    EXPECT_EQ(static_cast<bool>(m), c.found);
    EXPECT_EQ(m.has_head_check(), c.checked);
    EXPECT_EQ(m.worker_group(), c.group);
  }

  Request refused("POST", "/plug/in/42");
  auto answer = app->check_head(refused);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 307);
  EXPECT_EQ(answer->header("location").value_or(""), "https://cb.example/42");
  EXPECT_EQ(refused.path, "/plug/in/42");  // the mount's path change is undone
  Request passed("POST", "/plug/in/42", {{"X-Pass", "1"}});
  EXPECT_FALSE(app->check_head(passed));
  Request unchecked("GET", "/top");
  EXPECT_FALSE(app->check_head(unchecked));
}

// A head check sees the request as the middleware of its applications leaves it, its refusal
// (an answer of its own included) goes back through that middleware, and what it keeps in the
// request's state reaches the route; a middleware answering by itself leaves the decision to the
// whole request.
TEST(AppMount, HeadCheckRunsInsideTheMiddleware) {
  auto sub = std::make_shared<App>();
  sub->add_middleware([](Request& r, const Next& next) {
    if (r.header("x-short")) return Response::text("short", 200);
    if (auto key = r.header("x-key")) r.headers.set("x-user", std::string(*key) + "-user");
    Response res = next(r);
    if (res.status == 401) res.set_header("x-rewritten", "yes");
    return res;
  });
  RouteOptions checked;
  checked.head_check = [](Request& r) {
    const auto user = r.header("x-user");
    if (!user) throw AnswerNow(Response(401, "who?"));
    r.state.set("checked", std::string(*user));
  };
  sub->post("/in", [](Request& r) { return Response::text(r.state.get<std::string>("checked")); }, checked);
  auto app = std::make_shared<App>();
  app->mount("/plug", sub);

  Request refused("POST", "/plug/in");
  auto answer = app->check_head(refused);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "who?");
  EXPECT_EQ(answer->header("x-rewritten").value_or(""), "yes");

  Request passed("POST", "/plug/in", {{"X-Key", "ann"}});
  EXPECT_FALSE(app->check_head(passed));
  EXPECT_EQ(app->handle(passed).body, "ann-user");

  Request answered_by_middleware("POST", "/plug/in", {{"X-Short", "1"}});
  EXPECT_FALSE(app->check_head(answered_by_middleware));
}

TEST(AppMiddleware, OrderShortCircuitStateAndDependencies) {
  auto app = std::make_shared<App>();
  std::vector<std::string> trace;
  std::mutex m;
  auto log = [&](std::string s) {
    std::lock_guard l(m);
    trace.push_back(std::move(s));
  };
  app->add_middleware([&](Request& r, const Next& next) {
    log("outer-before");
    r.state.set("user", std::string("alice"));
    auto res = next(r);
    log("outer-after");
    return res;
  });
  app->add_middleware([&](Request& r, const Next& next) {
    if (r.headers.contains("x-block")) return error_response(403, "blocked");
    log("inner-before");
    return next(r);
  });
  RouteOptions opts;
  opts.dependencies.push_back([&](Request& r) {
    log("dep1");
    r.state.set("dep", 1);
  });
  opts.dependencies.push_back([&](Request& r) {
    log("dep2");
    if (r.headers.contains("x-deny")) throw vaxo_core::UnauthorizedException("Invalid API key.");
  });
  app->get("/x", [&](Request& r) {
    log("endpoint");
    return Response::json({{"user", r.state.get<std::string>("user")}, {"dep", r.state.get<int>("dep")}});
  }, opts);
  TestClient client(app);

  auto res = client.get("/x");
  EXPECT_EQ(res.json_body(), json({{"user", "alice"}, {"dep", 1}}));
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-before", "inner-before", "dep1", "dep2", "endpoint", "outer-after"}));

  trace.clear();
  res = client.get("/x", {{"X-Block", "1"}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-before", "outer-after"}));

  trace.clear();
  res = client.get("/x", {{"x-deny", "1"}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.json_body(), json({{"detail", "Invalid API key."}}));
  // The error answer passes back through the middleware; the endpoint never ran.
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-before", "inner-before", "dep1", "dep2", "outer-after"}));
}

TEST(AppErrors, MapsExceptionsToAnswers) {
  auto app = std::make_shared<App>();
  app->get("/vaxo", [](Request&) -> Response { throw vaxo_core::NotFoundException("No such thing"); });
  app->get("/validation", [](Request&) -> Response {
    throw vaxo_model::ValidationError({{json::array({"body", "max_results"}), "Field required", "missing"}});
  });
  app->get("/boom", [](Request&) -> Response { throw std::runtime_error("secret database password in message"); });
  app->get("/int", [](Request&) -> Response { throw 42; });
  app->get("/value", [](Request&) -> Response { throw std::invalid_argument("Database error: no such table: t"); });
  app->get("/value-kind", [](Request&) -> Response { throw vaxo_core::ValueError("bad value"); });
  app->get("/not-implemented", [](Request&) -> Response { throw vaxo_core::NotImplementedError("OAuth2 not offered"); });
  app->get("/callback", [](Request&) -> Response { throw CallbackError("https://client.example/cb?x=1", "access_denied"); });
  app->add_middleware([](Request& r, const Next& next) {
    if (r.path == "/mw-boom") throw std::logic_error("middleware failed");
    return next(r);
  });
  // A handler for the base kind registered first, the derived one after: the derived one wins.
  app->add_exception_handler<vaxo_core::VaxoException>([](Request&, const vaxo_core::VaxoException& e) {
    return Response::json({{"detail", e.what()}, {"via", "base-handler"}}, e.status_code());
  });
  app->add_exception_handler<CallbackError>([](Request&, const CallbackError& e) {
    return Response::redirect(e.url + "&error=" + e.code, 302);
  });
  TestClient client(app);

  auto res = client.get("/vaxo");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json_body(), json({{"detail", "No such thing"}, {"via", "base-handler"}}));

  res = client.get("/validation");
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.json_body(), json::parse(R"({"detail":[{"loc":["body","max_results"],"msg":"Field required","type":"missing"}]})"));

  for (const char* path : {"/boom", "/int", "/mw-boom"}) {
    SCOPED_TRACE(path);
    res = client.get(path);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"detail":"Internal Server Error"})");
  }

  // A caller's mistake answers with its message; an operation not offered is 501.
  struct Case {
    const char* path;
    int status;
    const char* detail;
  } mistakes[] = {{"/value", 400, "Database error: no such table: t"},
                  {"/value-kind", 400, "bad value"},
                  {"/not-implemented", 501, "OAuth2 not offered"}};
  for (const auto& c : mistakes) {
    SCOPED_TRACE(c.path);
    res = client.get(c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.json_body(), json({{"detail", c.detail}}));
  }

  res = client.get("/callback");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.kind, ResponseKind::Redirect);
  EXPECT_EQ(res.header("location").value_or(""), "https://client.example/cb?x=1&error=access_denied");
}

TEST(AppErrors, MountedAppFallsBackToParentHandlers) {
  auto sub = std::make_shared<App>();
  sub->get("/fail", [](Request&) -> Response { throw CallbackError("https://cb.example/", "x"); });
  sub->get("/plain", [](Request&) -> Response { throw vaxo_core::VaxoException("teapot", 418); });
  auto app = std::make_shared<App>();
  app->add_exception_handler<CallbackError>([](Request&, const CallbackError& e) { return Response::redirect(e.url); });
  app->mount("/sub", sub);
  TestClient client(app);
  auto res = client.get("/sub/fail");
  EXPECT_EQ(res.status, 307);
  EXPECT_EQ(res.header("location").value_or(""), "https://cb.example/");
  res = client.get("/sub/plain");
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.json_body(), json({{"detail", "teapot"}}));
}

// A request whose work was stopped (the server stopping) and that then failed, in whatever way
// its error took on the way (a kind a handler maps, a mounted application's, a value error), is
// answered 503 with the generic text and Retry-After; an answer it chose stands, and the same
// failures before the stop keep their answers.
TEST(AppErrors, AFailureOnceTheWorkIsStoppedIs503) {
  std::atomic<bool> stop{false};
  auto sub = std::make_shared<App>();
  sub->add_exception_handler<CallbackError>([](Request&, const CallbackError& e) { return Response::redirect(e.url); });
  sub->get("/callback", [&](Request&) -> Response {
    stop = true;
    throw CallbackError("https://cb.example/", "x");
  });
  auto app = std::make_shared<App>();
  app->get("/value", [&](Request&) -> Response {
    stop = true;
    throw std::invalid_argument("Download timed out");
  });
  app->get("/chosen", [&](Request&) -> Response {
    stop = true;
    throw AnswerNow(Response::json({{"detail", "chosen"}}, 409));
  });
  app->mount("/sub", sub);
  TestClient client(app);
  const vaxo_core::ScopedStopFlag stoppable(&stop, "The server is stopping");
  for (const char* path : {"/value", "/sub/callback"}) {
    SCOPED_TRACE(path);
    stop = false;
    auto res = client.get(path);
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.json_body(), json({{"detail", vaxo_core::kServiceUnavailableText}}));
    EXPECT_EQ(res.header("retry-after").value_or(""), "5");
  }
  stop = false;
  EXPECT_EQ(client.get("/chosen").status, 409);
  stop = false;
  app->get("/value-before", [](Request&) -> Response { throw std::invalid_argument("Download timed out"); });
  EXPECT_EQ(client.get("/value-before").status, 400);
}

TEST(AppRequest, JsonFormCookiesAndBaseUrl) {
  auto app = std::make_shared<App>();
  app->post("/json", [](Request& r) { return Response::json({{"got", r.json()}}); });
  app->post("/form", [](Request& r) {
    const auto& f = r.form();
    return Response::json({{"a", f.fields.get_all("a")}, {"b", std::string(f.get("b").value_or(""))}});
  });
  app->get("/meta", [](Request& r) {
    json cookies = json::object();
    for (const auto& [k, v] : r.cookies()) cookies[k] = v;
    return Response::json({{"base", r.base_url()}, {"url", r.url()}, {"cookies", cookies}});
  });
  TestClient client(app);

  EXPECT_EQ(client.post("/json", json{{"x", 1}}).json_body(), json({{"got", {{"x", 1}}}}));

  auto res = client.request("POST", "/json", {{"content-type", "application/json"}}, "{\"x\": ");
  EXPECT_EQ(res.status, 422);
  auto detail = res.json_body()["detail"];
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0]["type"], "json_invalid");
  EXPECT_EQ(detail[0]["loc"][0], "body");
  // Bodies nested past the limit or holding a number no double holds are malformed like any other.
  const std::string deep = "{\"x\":" + std::string(120000, '[') + std::string(120000, ']') + "}";
  for (const std::string& body : {deep, std::string("{\"x\": 1e400}")}) {
    res = client.request("POST", "/json", {{"content-type", "application/json"}}, body);
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.json_body()["detail"][0]["type"], "json_invalid");
  }

  QueryParams form;
  form.add("a", "1 2");
  form.add("a", "&=");
  form.add("b", "z");
  EXPECT_EQ(client.post_form("/form", form).json_body(), json({{"a", {"1 2", "&="}}, {"b", "z"}}));
  res = client.request("POST", "/form", {{"content-type", "text/plain"}}, "a=1");
  EXPECT_EQ(res.status, 400);

  res = client.get("/meta?q=1", {{"Cookie", "session=abc; theme=\"dark\""}, {"X-Forwarded-Proto", "https"}});
  auto body = res.json_body();
  EXPECT_EQ(body["cookies"], json({{"session", "abc"}, {"theme", "dark"}}));
  EXPECT_EQ(body["base"], "http://testserver/");  // forwarded headers ignored by default
  EXPECT_EQ(body["url"], "http://testserver/meta?q=1");

  Request r("GET", "/meta", {{"Host", "internal:8000"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "api.example.com"}});
  EXPECT_EQ(r.base_url(), "http://internal:8000/");
  r.trust_proxy = true;
  EXPECT_EQ(r.base_url(), "https://api.example.com/");
}

// Behind a trusted proxy the forwarded scheme and host are what that proxy wrote: the last entry
// of each list, all its lines read as one (a proxy appends to the caller's line or adds a line of
// its own); the caller's own entries before it change nothing.
TEST(AppRequest, TheForwardedSchemeAndHostAreTheProxys) {
  struct Case {
    Headers forwarded;
    std::string base;
  } cases[] = {
      {{{"X-Forwarded-Proto", "http, https"}, {"X-Forwarded-Host", "evil.example, api.example.com"}},
       "https://api.example.com/"},
      {{{"X-Forwarded-Proto", "https"}, {"x-forwarded-proto", "http"},
        {"X-Forwarded-Host", "api.example.com"}, {"x-forwarded-host", "internal.example:8443"}},
       "http://internal.example:8443/"},
      {{{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Proto", " https ,"},
        {"X-Forwarded-Host", "evil.example"}, {"X-Forwarded-Host", " , api.example.com "}},
       "https://api.example.com/"},
      {{{"X-Forwarded-Proto", "https, gopher"}, {"X-Forwarded-Host", "api.example.com, evil.example/x"}},
       "http://localhost/"},  // neither is one a proxy writes: the request's own scheme, no host
  };
  for (const auto& c : cases) {
    Headers h = c.forwarded;
    h.add("Host", "internal:8000");
    Request r("GET", "/meta", std::move(h));
    r.trust_proxy = true;
    EXPECT_EQ(r.base_url(), c.base);
  }
}

TEST(AppResponse, CookiesRedirectAndStreamingInProcess) {
  auto app = std::make_shared<App>();
  app->get("/login", [](Request&) {
    auto res = Response::redirect("/home");
    CookieOptions o;
    o.max_age = 60;
    o.httponly = true;
    res.set_cookie("sid", "v1", o);
    return res;
  });
  app->get("/stream", [](Request&) {
    return Response::streaming([](ChunkWriter& w) {
      for (int i = 0; i < 3; ++i) w.write("part" + std::to_string(i) + ";");
    }, "text/plain");
  });
  TestClient client(app);
  auto res = client.get("/login");
  EXPECT_EQ(res.status, 307);
  EXPECT_EQ(res.header("location").value_or(""), "/home");
  EXPECT_EQ(res.header("set-cookie").value_or(""), "sid=v1; Max-Age=60; Path=/; HttpOnly; SameSite=lax");
  res = client.get("/stream");
  EXPECT_EQ(res.body, "part0;part1;part2;");
}

TEST(AppConcurrency, RegistrationWhileServing) {
  auto app = std::make_shared<App>();
  app->get("/ping", [](Request&) { return Response::text("pong"); });
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      TestClient client(app);
      while (!stop)
        if (client.get("/ping").body != "pong") ++failures;
    });
  for (int i = 0; i < 200; ++i) app->get("/r" + std::to_string(i), echo("r"));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(app->routes().size(), 201u);
}

// An unhandled error whose text carries a huge id (an outside URL with a 2 MB path) is logged
// cut short, with its size, never whole.
// A part of the host failing (the store, Redis) is the host's failure, in a route and in a
// head check alike: 503 asking to retry later, its address in the log alone.
TEST(AppErrors, TheHostsOwnFailureIs503WithRetryAfter) {
  auto app = std::make_shared<App>();
  app->get("/down", [](Request&) -> Response {
    throw vaxo_core::InfrastructureError("Cannot reach Redis at 10.1.2.3:6379/0 (VAXO_REDIS_URL)");
  });
  RouteOptions checked;
  checked.head_check = [](Request&) {
    throw vaxo_core::InfrastructureError("The store at sqlite:/srv/10.1.2.3 failed");
  };
  app->post("/guarded", [](Request&) { return Response::json({{"ok", true}}); }, checked);
  vaxo_test::LogCapture log;
  TestClient client(app);
  Request head("POST", "/guarded", Headers{{"host", "t"}});
  std::vector<Response> answers;
  answers.push_back(client.get("/down"));
  answers.push_back(app->check_head(head).value_or(Response()));
  for (const Response& res : answers) {
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.header("retry-after").value_or(""), std::to_string(vaxo_core::kInfrastructureRetryAfterSeconds));
    EXPECT_EQ(res.json_body(), json({{"detail", vaxo_core::kServiceUnavailableText}}));
  }
  EXPECT_NE(log.text().find("10.1.2.3"), std::string::npos);
}

TEST(AppErrors, UnhandledErrorTextIsLoggedCutShort) {
  auto app = std::make_shared<App>();
  const std::string id(2 * 1024 * 1024, 'x');
  app->get("/boom/{id}", [id](Request&) -> Response { throw std::runtime_error("GET https://api.example/" + id + " failed"); });
  vaxo_test::LogCapture log;
  TestClient client(app);
  auto res = client.get("/boom/" + std::string(20000, 'y'));
  EXPECT_EQ(res.status, 500);
  const std::string text = log.text();
  EXPECT_NE(text.find("Unhandled error on GET /boom/yyy"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find(std::to_string(id.size() + 31) + " bytes"), std::string::npos) << text.substr(0, 1000);
  EXPECT_LT(text.size(), 2000u);
}

// The route table and the route markers.
#include <gtest/gtest.h>

#include "vaxo_server_plugins/handler/decorators.h"
#include "vaxo_server_plugins/handler/router.h"

namespace {

using namespace vaxo_server_plugins::handler;
using M = HttpMethod;

// Each call makes a new handler. The tests tell handlers apart by pointer, so the name and the
// answer play no part in the comparisons.
RouteHandlerPtr make(const std::string& name) {
  return vaxo_model::route(name, "", {}, [] { return vaxo_model::Json(1); });
}

struct Listed {
  M method;
  std::string path;
  RouteHandlerPtr handler;
};

// Compares the listing position by position. The size assertion leaves this helper at once on a
// mismatch, which keeps the loop from indexing past the shorter list.
void expect_routes(const Router& router, const std::vector<Listed>& expected) {
  const auto routes = router.get_routes();
  ASSERT_EQ(routes.size(), expected.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].method, expected[i].method) << i;
    EXPECT_EQ(routes[i].path, expected[i].path) << i;
    EXPECT_EQ(routes[i].handler, expected[i].handler) << i;
  }
}

TEST(Router, MethodsAreNumberedAndNamed) {
  EXPECT_EQ(static_cast<int>(M::GET), 1);
  EXPECT_EQ(static_cast<int>(M::OPTIONS), 7);
  EXPECT_EQ(method_name(M::DELETE), "DELETE");
  EXPECT_EQ(method_lower_name(M::PATCH), "patch");
}

TEST(Router, OrderingTable) {
  auto a = make("a"), b = make("b"), c = make("c"), d = make("d");
  struct Case {
    const char* name;
    std::function<void(Router&)> fill;
    std::vector<Listed> expected;
  };
  // Paths are listed in the order they were first registered, and the methods of a path likewise
  // within it. In the second row GET /p comes after GET /q but is listed before it, and the second
  // POST /p swaps the handler without moving the entry.
  const std::vector<Case> cases = {
      {"new table", [](Router&) {}, {}},
      {"grouped by path, replaced in place",
       [&](Router& r) {
         r.post("/p")(a);
         r.get("/q")(b);
         r.get("/p")(c);
         r.post("/p")(d);
       },
       {{M::POST, "/p", d}, {M::GET, "/p", c}, {M::GET, "/q", b}}},
      {"method list in order", [&](Router& r) { r.route("/p", {M::POST, M::PUT})(a); },
       {{M::POST, "/p", a}, {M::PUT, "/p", a}}},
      {"repeated method once", [&](Router& r) { r.route("/p", {M::GET, M::GET})(a); }, {{M::GET, "/p", a}}},
      {"empty method list", [&](Router& r) { EXPECT_EQ(r.route("/p", std::vector<M>{})(a), a); }, {}},
      {"registrar never applied", [&](Router& r) { (void)r.post("/p"); }, {}},
      {"one registrar, two handlers",
       [&](Router& r) {
         // A registrar can be applied again; each use registers the same method and path, so the
         // later handler replaces the earlier one.
         auto reg = r.put("/p");
         reg(a);
         reg(b);
       },
       {{M::PUT, "/p", b}}},
      {"one handler, two paths",
       [&](Router& r) {
         r.delete_("/x")(a);
         r.patch("/y")(a);
       },
       {{M::DELETE, "/x", a}, {M::PATCH, "/y", a}}},
      {"paths compared exactly",
       [&](Router& r) {
         r.get("/p")(a);
         r.get("/P")(b);
         r.get("/p/")(c);
         // Registered last but listed second, because it joins the existing group of "/p".
         r.add_route(M::HEAD, "/p", d);
       },
       {{M::GET, "/p", a}, {M::HEAD, "/p", d}, {M::GET, "/P", b}, {M::GET, "/p/", c}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    c.fill(router);
    expect_routes(router, c.expected);
  }
}

TEST(Router, RegistrarReturnsTheSameHandlerAndListingsAreCopies) {
  Router router;
  auto h = make("h");
  EXPECT_EQ(router.get("/a")(h), h);
  auto first = router.get_routes();
  auto second = router.get_routes();
  EXPECT_EQ(first, second);
  // Only the returned copy is emptied; the router keeps its route.
  first.clear();
  EXPECT_EQ(router.get_routes().size(), 1u);
}

TEST(Markers, FlagsLiveOnTheHandler) {
  Router router;
  auto h = make("h");
  // The marker returns the handler it was given, so it can be nested inside a registration.
  router.get("/a")(exclude_from_mcp(h));
  EXPECT_FALSE(is_public(*h));
  EXPECT_TRUE(is_excluded_from_mcp(*h));
  // Marked after registration: the listed handler sees it.
  EXPECT_EQ(public_(h), h);
  // Marking twice leaves the flag set; it is not a toggle.
  public_(h);
  EXPECT_TRUE(is_public(*router.get_routes()[0].handler));
  EXPECT_FALSE(is_public(*make("other")));
}

}  // namespace

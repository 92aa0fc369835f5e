// The fake server's own scripting features, driven through the client.
#include <gtest/gtest.h>

#include "support/fake_server.h"
#include "vaxo_http/client.h"

namespace vaxo_test {
namespace {

using vaxo_http::Client;
using vaxo_http::Json;

TEST(FakeServer, SequenceAnswersInOrderThenRepeatsTheLast) {
  FakeServer server;
  server.on("GET", "/flaky", {FakeResponse::status_only(503), FakeResponse::status_only(502), FakeResponse::json({{"n", 1}})});
  Client client;
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(client.get(server.url("/flaky")).status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 502, 200, 200}));
}

TEST(FakeServer, MatchingRulesAndOverrides) {
  FakeServer server;
  server.on("GET", "/repos/", FakeResponse::text("prefix"), Match::prefix);
  server.on("GET", R"(/repos/[^/]+/[^/]+/issues/\d+)", FakeResponse::text("regex"), Match::regex);
  server.on("*", "/any", FakeResponse::text("any"));
  Client client;
  EXPECT_EQ(client.get(server.url("/repos/o/r/issues/12?state=open")).body, "regex");
  EXPECT_EQ(client.get(server.url("/repos/o/r/pulls")).body, "prefix");
  EXPECT_EQ(client.delete_(server.url("/any")).body, "any");
  EXPECT_EQ(client.post(server.url("/repos/o/r"), Json::object()).status, 404);  // method differs

  server.on("GET", "/repos/o/r/pulls", FakeResponse::text("override"));
  EXPECT_EQ(client.get(server.url("/repos/o/r/pulls")).body, "override");
}

TEST(FakeServer, UnmatchedRequestsAnswer404AndAreRecorded) {
  FakeServer server;
  Client client;
  auto res = client.get(server.url("/nowhere?a=b"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json()["detail"], "Not Found");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/nowhere?a=b");
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(FakeServer, HandlersSeeTheRequestAndMayCallBack) {
  FakeServer server;
  server.on("POST", "/echo", [&server](const RecordedRequest& r) {
    return FakeResponse::json({{"method", r.method},
                               {"q", r.query.at("q")},
                               {"body", r.json()},
                               {"seen", server.request_count()}});
  });
  server.on("GET", "/boom", [](const RecordedRequest&) -> FakeResponse { throw std::runtime_error("bad"); });
  Client client;
  vaxo_http::Options opts;
  opts.param("q", "a b");
  auto res = client.post(server.url("/echo"), Json{{"x", 1}}, opts).json();
  EXPECT_EQ(res["method"], "POST");
  EXPECT_EQ(res["q"], "a b");
  EXPECT_EQ(res["body"]["x"], 1);
  EXPECT_EQ(res["seen"], 1);
  EXPECT_EQ(client.get(server.url("/boom")).status, 500);
  EXPECT_TRUE(server.wait_for_requests(2, std::chrono::milliseconds(100)));
  EXPECT_FALSE(server.wait_for_requests(3, std::chrono::milliseconds(50)));
}

TEST(FakeServer, StopsPromptlyWithADelayedAnswerPending) {
  auto start = std::chrono::steady_clock::now();
  {
    FakeServer server;
    server.on("GET", "/slow", FakeResponse::text("late").with_delay(std::chrono::seconds(10)));
    vaxo_http::Options opts;
    opts.timeout = std::chrono::milliseconds(100);
    EXPECT_THROW(Client().get(server.url("/slow"), opts), vaxo_http::TimeoutError);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vaxo_test

// When the host's cache (Redis) cannot be reached, the OAuth proxy's routes and the MCP endpoint
// it guards answer 503 with Retry-After, each in its own protocol, without naming where the
// cache is: that goes to the log alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mcp_test_util.h"
#include "support/log_capture.h"
#include "support/services.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_mcp/oauth_proxy.h"

using namespace mcp_test;

namespace {

TEST(OAuthProxyWithoutItsCache, EveryRouteAnswers503InItsOwnProtocol) {
  // A cache that was there at start (a listening socket takes its connection) and is gone by
  // the requests: connecting is refused from then on.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  auto o = offline_proxy_options();
  o.cache = std::make_shared<vaxo_core::RedisCacheService>("redis://" + address + "/0", "down:");
  auto app = make_server(std::make_shared<vaxo_mcp::OAuthProxy>(o))->http_app("/mcp", true);
  ::close(listener);

  vaxo_test::LogCapture log("vaxo_mcp.unavailable");
  // Each route in its own protocol: OAuth's JSON error, a page for the browser (no client's
  // redirect URI is known: its registration is in the cache), a JSON-RPC error at the endpoint.
  enum class Form { oauth_json, page, json_rpc };
  const struct {
    const char* method;
    std::string target;
    std::string body;
    Form form;
  } requests[] = {
      {"POST", "/register", Json{{"redirect_uris", {"http://localhost:3000/cb"}}}.dump(), Form::oauth_json},
      {"POST", "/token", "grant_type=refresh_token&refresh_token=r&client_id=c", Form::oauth_json},
      {"GET", "/authorize?response_type=code&client_id=c&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fcb", "",
       Form::page},
      {"GET", "/consent?txn_id=abc", "", Form::page},
      {"GET", "/callback?code=x&state=abc", "", Form::page},
      {"POST", "/mcp", rpc("tools/list").dump(), Form::json_rpc},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    vaxo_web::Headers h{{"host", "testserver"},
                        {"content-type", r.target == "/token" ? "application/x-www-form-urlencoded" : "application/json"},
                        {"accept", "application/json, text/event-stream"},
                        {"authorization", "Bearer some-token"}};
    vaxo_web::Request request(r.method, r.target.substr(0, r.target.find('?')), std::move(h), r.body);
    if (auto q = r.target.find('?'); q != std::string::npos)
      request.query = vaxo_web::QueryParams::parse(r.target.substr(q + 1));
    request.client.host = "198.51.100.7";
    const auto res = app->handle(request);
    const std::string& body = res.body;
    EXPECT_EQ(res.status, 503) << body;
    EXPECT_EQ(res.header("retry-after").value_or(""), "5");
    EXPECT_FALSE(res.header("location"));
    EXPECT_FALSE(res.header("www-authenticate"));
    EXPECT_EQ(body.find("127.0.0.1"), std::string::npos) << body;
    EXPECT_EQ(body.find("Redis"), std::string::npos) << body;
    EXPECT_NE(body.find(vaxo_core::kServiceUnavailableText), std::string::npos) << body;
    const std::string type(res.header("content-type").value_or(""));
    if (r.form == Form::page) {
      EXPECT_NE(type.find("text/html"), std::string::npos) << type;
    } else if (r.form == Form::oauth_json) {
      EXPECT_EQ(res.json_body()["error"], "temporarily_unavailable");
    } else {
      EXPECT_EQ(res.json_body()["error"]["code"], -32000);
    }
  }
  // The log says what failed and where.
  EXPECT_NE(log.text().find("Cannot reach Redis at " + address), std::string::npos) << log.text();
}

}  // namespace

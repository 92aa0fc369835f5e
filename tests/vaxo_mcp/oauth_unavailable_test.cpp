// When the host's cache (Redis) cannot be reached, the OAuth proxy's public routes answer 503
// without naming where the cache is: that goes to the log alone.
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

TEST(OAuthProxyWithoutItsCache, PublicRoutesAnswer503WithoutTheCachesAddress) {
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
  auto app = make_server(std::make_shared<vaxo_mcp::OAuthProxy>(o))->http_app("", true);
  ::close(listener);

  vaxo_test::LogCapture log;
  const struct {
    const char* method;
    const char* target;
    std::string body;
  } requests[] = {
      {"POST", "/register", Json{{"redirect_uris", {"http://localhost:3000/cb"}}}.dump()},
      {"GET", "/consent?txn_id=abc", ""},
      {"POST", "/token", ""},
  };
  bool some_unavailable = false;
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    const std::string target = r.target;
    vaxo_web::Headers h{{"host", "testserver"},
                        {"content-type", target == "/token" ? "application/x-www-form-urlencoded" : "application/json"}};
    vaxo_web::Request request(r.method, target.substr(0, target.find('?')), std::move(h),
                              target == "/token" ? "grant_type=authorization_code&code=x&client_id=c" : r.body);
    if (auto q = target.find('?'); q != std::string::npos)
      request.query = vaxo_web::QueryParams::parse(target.substr(q + 1));
    request.client.host = "198.51.100.7";
    const auto res = app->handle(request);
    const std::string& body = res.body;
    EXPECT_EQ(body.find("127.0.0.1"), std::string::npos) << body;
    EXPECT_EQ(body.find("Redis"), std::string::npos) << body;
    if (res.status == 503) {
      some_unavailable = true;
      EXPECT_NE(body.find(vaxo_core::kServiceUnavailableText), std::string::npos) << body;
    }
  }
  EXPECT_TRUE(some_unavailable);
  // The log says what failed and where.
  EXPECT_NE(log.text().find("Cannot reach Redis at " + address), std::string::npos) << log.text();
}

}  // namespace

// The OAuth proxy's routes are public: each reads a small body at most, refused from its
// Content-Length or while a chunked body arrives, before the server's general limit is read.
#include <gtest/gtest.h>

#include "mcp_test_util.h"
#include "support/loopback.h"
#include "vaxo_mcp/oauth_proxy.h"
#include "vaxo_web/server.h"

using namespace mcp_test;

namespace {

class OAuthBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    // No request here gets as far as a token.
    host->mount("/github",
                make_server(std::make_shared<vaxo_mcp::OAuthProxy>(offline_proxy_options()))->http_app("/mcp", true));
    vaxo_web::ServerOptions so;
    so.port = 0;
    so.io_threads = 1;
    so.workers = 2;
    // Far longer than the client waits: a body that is read at all is never answered in time.
    so.read_timeout = std::chrono::minutes(5);
    server = std::make_unique<vaxo_web::Server>(host, so);
    server->start();
  }
  void TearDown() override { server->stop(); }

  // The answer to a head announcing `announced` and then `sent` (the body's start, or chunks
  // without the last one); status 0 when none came within 30 s.
  int answer(const std::string& head, const std::string& sent) {
    web_test::Socket socket(server->port(), 30'000);
    socket.send_all(head);
    socket.send_all(sent);  // may fail once the server has answered and closed
    std::string pending;
    return web_test::read_response(socket, pending).status;
  }

  std::shared_ptr<vaxo_web::App> host = std::make_shared<vaxo_web::App>();
  std::unique_ptr<vaxo_web::Server> server;
};

const char* const kRoutes[][2] = {{"POST", "/github/register"},       {"POST", "/github/token"},
                                  {"POST", "/github/authorize"},      {"GET", "/github/authorize"},
                                  {"POST", "/github/consent/submit"}, {"POST", "/github/callback"},
                                  {"GET", "/github/.well-known/oauth-authorization-server"}};

TEST_F(OAuthBodies, LargeBodiesAreRefusedBeforeTheyAreRead) {
  const std::string start(64 * 1024, 'a');
  for (const auto& [method, path] : kRoutes) {
    // 30 MB announced, under the server's general limit: refused from the head alone.
    const std::string head = std::string(method) + " " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    EXPECT_EQ(answer(head + "Content-Length: 30000000\r\n\r\n", start.substr(0, 1024)), 413) << method << " " << path;
    // Chunked, never ending: refused once the limit is passed.
    std::string chunks;
    for (int i = 0; i < 8; ++i) chunks += "2000\r\n" + start.substr(0, 0x2000) + "\r\n";
    EXPECT_EQ(answer(head + "Transfer-Encoding: chunked\r\n\r\n", chunks), 413) << method << " " << path;
  }
  // A body within the limit is read and answered by the route.
  const std::string form = "grant_type=password";
  EXPECT_EQ(answer("POST /github/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n",
                   form),
            400);
}

}  // namespace

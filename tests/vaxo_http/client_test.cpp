#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/client.h"

namespace vaxo_http {
namespace {

using namespace std::chrono_literals;
using vaxo_test::FakeResponse;
using vaxo_test::FakeServer;

class ClientTest : public ::testing::Test {
 protected:
  FakeServer server;
  Client client;
};

TEST_F(ClientTest, MultipartBodyCarriesEachPartWithItsBoundary) {
  server.on("POST", "/files", FakeResponse::json(Json::array()));
  const std::string bytes("a,b\n\x00\xff", 6);

  client.post(server.url("/files"),
              Body::multipart({{.name = "file", .data = bytes, .filename = "data.csv", .content_type = "text/csv"}}),
              Options{}.param("path", "/files/data.csv"));

  auto got = server.requests_to("/files");
  ASSERT_EQ(got.size(), 1u);
  const std::string type = got[0].header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string& body = got[0].body;
  EXPECT_TRUE(body.starts_with("--" + boundary + "\r\n")) << body;
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"file\"; filename=\"data.csv\"\r\n"), std::string::npos);
  EXPECT_NE(body.find("Content-Type: text/csv\r\n\r\n" + bytes + "\r\n--" + boundary + "--"), std::string::npos);
  EXPECT_EQ(got[0].query.at("path"), "/files/data.csv");
}

TEST_F(ClientTest, JsonBodyArrivesAsSentAndAnswerParses) {
  server.on("POST", "/2/tweets", FakeResponse::json({{"data", {{"id", "42"}}}}, 201));
  Json payload = {{"text", "héllo \"world\""}, {"reply", {{"in_reply_to_tweet_id", "7"}}}, {"n", 1.5}};

  auto res = client.post(server.url("/2/tweets"), payload);

  EXPECT_EQ(res.status, 201);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.json()["data"]["id"], "42");
  auto got = server.requests_to("/2/tweets");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].body, payload.dump());  // key order kept on the wire
  EXPECT_EQ(got[0].json(), payload);
}

TEST_F(ClientTest, FormBodyIsEncodedAsHtmlFormsDo) {
  server.on("POST", "/oauth2/token", FakeResponse::json({{"access_token", "t"}}));

  client.post(server.url("/oauth2/token"),
              Body::form({{"grant_type", "authorization_code"}, {"code", "a b+c&d"}, {"redirect_uri", "https://h/cb?x=1"}}));

  auto got = server.requests().at(0);
  EXPECT_EQ(got.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got.body, "grant_type=authorization_code&code=a+b%2Bc%26d&redirect_uri=https%3A%2F%2Fh%2Fcb%3Fx%3D1");
  EXPECT_EQ(got.form().at("code"), "a b+c&d");
}

TEST_F(ClientTest, RawBytesWithContentTypeAndEveryMethod) {
  server.on("*", "/upload", FakeResponse::text("stored"));
  const std::string bytes("\x00\x01\xff binary\r\n", 12);

  client.put(server.url("/upload"), Body::raw(bytes, "application/octet-stream"));
  client.patch(server.url("/upload"), {{"a", 1}, {"b", "x"}});  // braced JSON literal
  client.delete_(server.url("/upload"));
  client.get(server.url("/upload"));
  Request head;
  head.method = "HEAD";
  head.url = server.url("/upload");
  auto head_res = client.request(head);
  EXPECT_EQ(head_res.status, 200);
  EXPECT_EQ(head_res.header("Content-Length"), "6");
  EXPECT_TRUE(head_res.body.empty());
  EXPECT_EQ(client.post(server.url("/upload"), Body{}).body, "stored");  // same connection after HEAD

  auto got = server.requests();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].body, bytes);
  EXPECT_EQ(got[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got[1].method, "PATCH");
  EXPECT_EQ(got[1].body, R"({"a":1,"b":"x"})");
  EXPECT_EQ(got[2].method, "DELETE");
  EXPECT_EQ(got[3].method, "GET");
  EXPECT_EQ(got[4].method, "HEAD");
  EXPECT_EQ(got[5].method, "POST");
  EXPECT_EQ(got[5].header("Content-Length"), "0");
  // A body without a type goes out without one (libcurl would otherwise claim a form).
  EXPECT_FALSE(got[5].headers.contains("Content-Type"));
  EXPECT_FALSE(got[3].headers.contains("Content-Type"));
}

TEST_F(ClientTest, QueryParametersAreEncodedAndAppended) {
  server.on("GET", "/2/tweets/search/recent", FakeResponse::json({{"data", Json::array()}}));
  Options opts;
  opts.param("query", "from:me #tag & more").param("ids", "1,2").param("ids", "3");

  client.get(server.url("/2/tweets/search/recent?max_results=10"), opts);

  auto got = server.requests().at(0);
  EXPECT_EQ(got.path, "/2/tweets/search/recent");
  EXPECT_EQ(got.query_string, "max_results=10&query=from%3Ame+%23tag+%26+more&ids=1%2C2&ids=3");
  EXPECT_EQ(got.query.at("query"), "from:me #tag & more");
  EXPECT_EQ(got.query_params.size(), 4u);
}

TEST_F(ClientTest, AuthAndRequestHeaders) {
  server.on("GET", "/me", FakeResponse::status_only(200));
  Options basic;
  basic.basic_auth("Aladdin", "open sesame").header("X-Api-Key", "k1").header("x-vaxo-integration", "");
  client.get(server.url("/me"), basic);
  Options bearer;
  bearer.bearer_auth("tok-123");
  bearer.headers.set("User-Agent", "custom/1");
  client.get(server.url("/me"), bearer);

  auto got = server.requests();
  EXPECT_EQ(got[0].header("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(got[0].header("x-api-key"), "k1");
  EXPECT_TRUE(got[0].headers.contains("X-Vaxo-Integration"));
  EXPECT_EQ(got[0].header("User-Agent"), "vaxo-http/0.1");
  EXPECT_FALSE(got[0].headers.contains("Expect"));
  EXPECT_EQ(got[1].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(got[1].header("User-Agent"), "custom/1");
}

TEST_F(ClientTest, ResponseHeadersAreCaseInsensitiveAndKeepRepeats) {
  server.on("GET", "/h", FakeResponse::text("x")
                             .with_header("X-RateLimit-Remaining", "42")
                             .with_header("Set-Cookie", "a=1")
                             .with_header("Set-Cookie", "b=2")
                             .with_header("Link", "<https://h/?page=2>; rel=\"next\""));
  auto res = client.get(server.url("/h"));
  EXPECT_EQ(res.header("x-ratelimit-remaining"), "42");
  EXPECT_EQ(res.headers.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(res.headers.get_all("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(res.header("link"), "<https://h/?page=2>; rel=\"next\"");
  EXPECT_EQ(res.body, "x");
}

TEST_F(ClientTest, StatusErrorsCarryTheAnswer) {
  server.on("POST", "/items", FakeResponse::json({{"message", "Validation Failed"}}, 422).with_header("X-Req", "r1"));
  const std::string url = server.url("/items?access_token=secret");

  auto res = client.post(url, Json::object());
  EXPECT_EQ(res.status, 422);  // answered, not thrown, unless asked
  EXPECT_FALSE(res.ok());
  try {
    res.raise_for_status();
    FAIL() << "no HttpStatusError";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 422);
    EXPECT_EQ(e.headers().value("x-req"), "r1");
    EXPECT_EQ(Json::parse(e.body())["message"], "Validation Failed");
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }

  Options strict;
  strict.raise_for_status = true;
  EXPECT_THROW(client.post(url, Json::object(), strict), HttpStatusError);
  strict.raise_for_status = false;
  server.on("GET", "/fine", FakeResponse::json({{"ok", true}}));
  EXPECT_NO_THROW(client.get(server.url("/fine"), strict).raise_for_status());
}

TEST_F(ClientTest, BadJsonAnswerThrowsJsonDecodeError) {
  server.on("GET", "/html", FakeResponse::text("<html>oops</html>", 200, "text/html"));
  auto res = client.get(server.url("/html"));
  EXPECT_THROW(res.json(), JsonDecodeError);
  EXPECT_THROW(res.json(), HttpError);
}

TEST_F(ClientTest, SlowServerTimesOutQuickly) {
  server.on("GET", "/slow", FakeResponse::json({{"late", true}}).with_delay(3s));
  Options opts;
  opts.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.get(server.url("/slow"), opts), TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// A call of work that is stopped from outside while its answer is awaited ends then, by its
// stop flag or its stop deadline, with WorkStopped rather than its answer or time-out.
TEST_F(ClientTest, StoppedWorkEndsItsTransferUnderWay) {
  server.on("GET", "/slow", FakeResponse::json({{"late", true}}).with_delay(5s));
  for (const bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "stop deadline" : "stop flag");
    std::atomic<bool> stop{false};
    std::atomic<std::chrono::steady_clock::rep> until{
        (std::chrono::steady_clock::now() + (by_deadline ? 300ms : 1h)).time_since_epoch().count()};
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      if (!by_deadline) stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    {
      const vaxo_core::ScopedStopFlag stoppable(&stop, "stopped from outside", &until);
      EXPECT_THROW(client.get(server.url("/slow")), vaxo_core::WorkStopped);
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  }
}

// A call of work that is stopped (the server stopping a request's work, a revoked job) ends at
// once while the service has not answered, buffered or streamed, with the stop's error; nothing
// is sent once the work is stopped, and the thread's next work calls as before.
TEST_F(ClientTest, AStoppedWorksCallEndsAtOnce) {
  server.on("GET", "/hang", FakeResponse::json({{"late", true}}).with_delay(30s));
  server.on("GET", "/ping", FakeResponse::text("pong"));
  Options opts;
  opts.timeout = 30s;
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "buffered");
    server.clear_requests();
    std::atomic<bool> stop{false};
    auto call = std::async(std::launch::async, [&] {
      std::string outcome;
      {
        const vaxo_core::ScopedStopFlag stoppable(&stop, "stopped for the test");
        Request request;
        static_cast<Options&>(request) = opts;
        request.url = server.url("/hang");
        try {
          if (streamed) {
            client.stream(request, [](std::string_view) {});
          } else {
            client.request(request);
          }
          outcome = "answered";
        } catch (const vaxo_core::WorkStopped& e) {
          outcome = e.what();
        }
        try {
          client.get(server.url("/ping"));
          outcome += ", then sent";
        } catch (const vaxo_core::WorkStopped&) {
        }
      }
      return outcome + ", then " + client.get(server.url("/ping")).body;
    });
    ASSERT_TRUE(server.wait_for_requests(1));
    stop = true;
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the call waited for the service";
    EXPECT_EQ(call.get(), "stopped for the test, then pong");
    EXPECT_EQ(server.requests_to("/ping").size(), 1u);
  }
}

TEST_F(ClientTest, ConnectionFailuresAreConnectionErrors) {
  // A port that was just free: nothing listens there.
  unsigned short closed_port = 0;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  EXPECT_THROW(client.get("http://127.0.0.1:" + std::to_string(closed_port) + "/"), ConnectionError);

  server.on("GET", "/drop", FakeResponse::dropped());
  EXPECT_THROW(client.get(server.url("/drop")), ConnectionError);
}

TEST_F(ClientTest, OnlyHttpAndHttpsAreAccepted) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    try {
      client.get(url);
      ADD_FAILURE() << url;
    } catch (const HttpError& e) {
      SUCCEED();
    }
  }
  server.on("GET", "/to-file", FakeResponse::redirect("file:///etc/passwd"));
  Options follow;
  follow.follow_redirects = true;
  EXPECT_THROW(client.get(server.url("/to-file"), follow), HttpError);
}

TEST_F(ClientTest, RedirectsFollowedOnlyWhenAsked) {
  server.on("GET", "/old", FakeResponse::redirect("/new"));
  server.on("*", "/new", [](const vaxo_test::RecordedRequest& r) { return FakeResponse::text("new via " + r.method); });
  server.on("POST", "/form", FakeResponse::redirect("/new", 303));

  auto plain = client.get(server.url("/old"));
  EXPECT_EQ(plain.status, 302);
  EXPECT_TRUE(plain.is_redirect());
  EXPECT_EQ(plain.header("location"), "/new");
  EXPECT_TRUE(server.requests_to("/new").empty());

  Options follow;
  follow.follow_redirects = true;
  auto followed = client.get(server.url("/old"), follow);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "new via GET");
  EXPECT_EQ(followed.url, server.url("/new"));
  EXPECT_EQ(followed.header("Content-Type"), "text/plain");
  EXPECT_FALSE(followed.headers.contains("Location"));  // only the last answer's headers

  EXPECT_EQ(client.post(server.url("/form"), Json{{"a", 1}}, follow).body, "new via GET");

  server.on("GET", "/loop", FakeResponse::redirect("/loop"));
  follow.max_redirects = 3;
  EXPECT_THROW(client.get(server.url("/loop"), follow), HttpError);
}

TEST_F(ClientTest, ResponseSizeCap) {
  const std::string big(4096, 'x');
  server.on("GET", "/sized", FakeResponse::text(big));
  FakeResponse chunked = FakeResponse::text(big);
  chunked.chunked = true;
  server.on("GET", "/chunked", chunked);

  Options capped;
  capped.max_response_bytes = 1000;
  EXPECT_THROW(client.get(server.url("/sized"), capped), ResponseTooLargeError);
  EXPECT_THROW(client.get(server.url("/chunked"), capped), ResponseTooLargeError);
  capped.max_response_bytes = big.size();
  EXPECT_EQ(client.get(server.url("/chunked"), capped).body, big);
  EXPECT_EQ(client.get(server.url("/sized")).body.size(), big.size());
}

TEST_F(ClientTest, StreamingHandsOverTheBodyInChunks) {
  std::string payload;
  for (int i = 0; payload.size() < (3u << 20); ++i) payload += std::to_string(i) + ",";
  FakeResponse file = FakeResponse::text(payload, 200, "application/octet-stream");
  file.chunked = true;
  server.on("GET", "/download", file);
  server.on("GET", "/missing", FakeResponse::json({{"error", "gone"}}, 404));

  Request req;
  req.url = server.url("/download");
  std::string received;
  int chunks = 0;
  auto res = client.stream(req, [&](std::string_view chunk) {
    received.append(chunk);
    ++chunks;
  });
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(received, payload);
  EXPECT_GT(chunks, 1);

  // An error answer is buffered for the caller, not streamed.
  req.url = server.url("/missing");
  bool called = false;
  auto missing = client.stream(req, [&](std::string_view) { called = true; });
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(called);
  EXPECT_EQ(missing.json()["error"], "gone");

  // The sink's own failure reaches the caller; a cap applies when one is set.
  req.url = server.url("/download");
  EXPECT_THROW(client.stream(req, [](std::string_view) { throw std::runtime_error("disk full"); }), std::runtime_error);
  req.max_response_bytes = 1 << 20;
  EXPECT_THROW(client.stream(req, [](std::string_view) {}), ResponseTooLargeError);
}

TEST_F(ClientTest, ConnectionsAreReusedPerThreadAndClientIsShared) {
  server.on("GET", "/ping", FakeResponse::text("pong"));
  client.get(server.url("/ping"));
  client.get(server.url("/ping"));
  auto got = server.requests();
  EXPECT_EQ(got[0].connection, got[1].connection);

  constexpr int kThreads = 6, kCalls = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (client.get(server.url("/ping")).body == "pong") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
}

TEST_F(ClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  server.on("GET", "/me", FakeResponse::json({{"ok", true}}));
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"Authorization", "Bearer t\r\nX-Admin: 1"},
      {"Authorization", "Bearer t\nX-Admin: 1"},
      {"Authorization", "Bearer t\rX-Admin: 1"},
      {"Authorization", std::string("Bearer t\0cut", 12)},  // would be sent cut at the NUL
      {"X-Custom\r\nX-Admin", "1"},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.header(c.name, c.value);
    EXPECT_THROW(client.get(server.url("/me"), opts), std::invalid_argument) << c.value;
  }
  EXPECT_THROW(client.post(server.url("/me"), Body::raw("x", "text/plain\r\nX-Admin: 1")), std::invalid_argument);
  EXPECT_EQ(server.request_count(), 0u);

  try {
    client.get(server.url("/me"), Options().header("Authorization", "Bearer secret\r\n"));
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
  client.get(server.url("/me"), Options().header("Authorization", "Bearer t"));
  EXPECT_EQ(server.requests_to("/me").at(0).header("Authorization"), "Bearer t");
}

}  // namespace
}  // namespace vaxo_http

// The server end to end over loopback: keep-alive, uploads, streaming, limits, ambiguous
// framing, time-outs, overload, worker groups, the connection cap and graceful shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vaxo_core/exceptions.h"
#include "vaxo_web/server.h"
#include "vaxo_web/worker_pool.h"
#include "server_fixture.h"
#include "support/loopback.h"

using namespace vaxo_web;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using web_test::http_call;
using web_test::read_response;
using web_test::Gate;
using web_test::Socket;

class ServerTest : public web_test::ServerFixture {
 protected:
  void SetUp() override {
    app->get("/hello", [](Request& r) {
      return Response::json({{"hello", std::string(r.query.get("name").value_or("world"))}, {"client", r.client.host}});
    });
    app->post("/echo", [](Request& r) { return Response::json({{"got", r.json()}}); });
    app->get("/boom", [](Request&) -> Response { throw std::runtime_error("internal detail"); });
    app->get("/go", [](Request&) { return Response::redirect("https://example.com/next?a=1", 302); });
    RouteOptions takes_files;
    takes_files.request_body_media_type = "multipart/form-data";
    app->post("/upload", [this](Request& r) {
      const auto& form = r.form();
      json files = json::array();
      for (const auto& [name, f] : form.files) {
        files.push_back({{"field", name}, {"filename", f.filename}, {"size", f.size}, {"spooled", !f.in_memory()},
                         {"exists", f.in_memory() || std::filesystem::exists(f.spooled_path())},
                         {"content_ok", f.read() == std::string(f.size, name == "a" ? 'a' : 'b')}});
      }
      spooled_during_request = upload_dir.count();
      return Response::json({{"title", std::string(form.get("title").value_or(""))}, {"files", files}});
    }, takes_files);
    app->get("/stream", [](Request& r) {
      int n = std::stoi(std::string(r.query.get("n").value_or("5")));
      return Response::streaming([n](ChunkWriter& w) {
        for (int i = 0; i < n; ++i)
          if (!w.write("chunk" + std::to_string(i) + "\n")) return;
      }, "text/plain");
    });
    // Streams n bytes under an announced Content-Length of `length`.
    app->get("/sized", [](Request& r) {
      const int n = std::stoi(std::string(r.query.get("n").value_or("0")));
      auto response = Response::streaming([n](ChunkWriter& w) { w.write(std::string(n, 's')); }, "text/plain");
      response.set_header("Content-Length", std::string(r.query.get("length").value_or("0")));
      return response;
    });
    app->get("/endless", [this](Request&) {
      return Response::streaming([this](ChunkWriter& w) {
        std::string block(64 * 1024, 'z');
        while (w.write(block)) {
        }
        endless_ended = true;
      });
    });
    app->get("/slow", [this](Request&) {
      gate.wait();
      return Response::text("done");
    });
  }

  void adjust(ServerOptions& o) override {
    o.form.spool_threshold = 1024;
    o.form.spool_dir = upload_dir.path();
  }

  web_test::TempDir upload_dir;
  std::atomic<std::size_t> spooled_during_request{0};
  std::atomic<bool> endless_ended{false};
};

TEST_F(ServerTest, JsonRoutesKeepAliveAndErrors) {
  start();
  Socket s(port);
  std::string pending;
  s.send_all("GET /hello?name=a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = read_response(s, pending);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(json::parse(r1.body), json({{"hello", "a b"}, {"client", "127.0.0.1"}}));
  EXPECT_EQ(r1.headers.get("content-type").value_or(""), "application/json");

  // Same connection: a pipelined pair.
  std::string body = R"({"k":[1,2]})";
  s.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body + "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r2 = read_response(s, pending);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(json::parse(r2.body), json({{"got", {{"k", {1, 2}}}}}));
  auto r3 = read_response(s, pending);
  EXPECT_EQ(r3.status, 500);
  EXPECT_EQ(r3.body, R"({"detail":"Internal Server Error"})");

  s.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n{x}");
  auto r4 = read_response(s, pending);
  EXPECT_EQ(r4.status, 422);
  EXPECT_EQ(json::parse(r4.body)["detail"][0]["type"], "json_invalid");
  EXPECT_EQ(s.recv_until_close(), "");  // closed after "Connection: close"

  auto head = http_call(port, "HEAD", "/hello");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.get("content-length").value_or("0"), "0");

  auto redirect = http_call(port, "GET", "/go");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.get("location").value_or(""), "https://example.com/next?a=1");
  EXPECT_EQ(http_call(port, "GET", "/nope").body, R"({"detail":"Not Found"})");
  EXPECT_EQ(http_call(port, "PUT", "/hello").status, 405);
}

TEST_F(ServerTest, MultipartUploadWithTwoFilesRemovesTemporaryFiles) {
  start();
  const std::string b = "----vaxoBoundary7MA4YWxk";
  std::string big(5000, 'b');  // above the 1 KiB spool threshold of this test
  std::string small(100, 'a');
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nreport\r\n" +
                     "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"; filename=\"small.txt\"\r\nContent-Type: text/plain\r\n\r\n" + small + "\r\n" +
                     "--" + b + "\r\nContent-Disposition: form-data; name=\"b\"; filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + big + "\r\n" +
                     "--" + b + "--\r\n";
  // With "Expect: 100-continue", as curl sends for larger bodies.
  Socket s(port);
  s.send_all("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + b +
             "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  std::string pending;
  auto cont = read_response(s, pending);
  EXPECT_EQ(cont.status, 100);
  s.send_all(body);
  auto res = read_response(s, pending);
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = json::parse(res.body);
  EXPECT_EQ(j["title"], "report");
  ASSERT_EQ(j["files"].size(), 2u);
  EXPECT_EQ(j["files"][0], json({{"field", "a"}, {"filename", "small.txt"}, {"size", 100}, {"spooled", false}, {"exists", true}, {"content_ok", true}}));
  EXPECT_EQ(j["files"][1], json({{"field", "b"}, {"filename", "big.bin"}, {"size", 5000}, {"spooled", true}, {"exists", true}, {"content_ok", true}}));
  EXPECT_EQ(spooled_during_request.load(), 1u);
  // The request is dropped right after its answer is handed over; give the worker a moment.
  for (int i = 0; i < 100 && upload_dir.count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(upload_dir.count(), 0u);

  // Truncated multipart: 400, nothing left behind.
  std::string truncated = body.substr(0, body.size() - 3000);
  auto bad = http_call(port, "POST", "/upload", truncated, "Content-Type: multipart/form-data; boundary=" + b + "\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body), json({{"detail", "There was an error parsing the body"}}));
  for (int i = 0; i < 100 && upload_dir.count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(upload_dir.count(), 0u);
}

TEST_F(ServerTest, UploadAbandonedMidwayLeavesNoFile) {
  start();
  const std::string b = "xyz";
  std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"; filename=\"big\"\r\n\r\n";
  {
    Socket s(port);
    s.send_all("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + b +
               "\r\nContent-Length: 1000000\r\n\r\n" + head + std::string(200000, 'a'));
    for (int i = 0; i < 200 && upload_dir.count() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(upload_dir.count(), 1u);  // spooling while the body arrives
  }  // the client goes away
  for (int i = 0; i < 200 && upload_dir.count() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(upload_dir.count(), 0u);
  EXPECT_EQ(server->in_flight(), 0u);
}

TEST_F(ServerTest, StreamingIsChunked) {
  start();
  auto r = http_call(port, "GET", "/stream?n=50");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("transfer-encoding").value_or(""), "chunked");
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "chunk" + std::to_string(i) + "\n";
  EXPECT_EQ(r.body, expected);

  // Keep-alive after a streamed answer.
  Socket s(port);
  std::string pending;
  s.send_all("GET /stream?n=2 HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(read_response(s, pending).body, "chunk0\nchunk1\n");
  EXPECT_EQ(read_response(s, pending).status, 200);
}

// A streamed answer with a Content-Length goes unchunked and whole; a producer that writes
// another length gets its connection cut rather than a short or overlong body taken for whole.
TEST_F(ServerTest, StreamingWithContentLengthIsSentWhole) {
  start();
  Socket s(port);
  std::string pending;
  s.send_all("GET /sized?n=5000&length=5000 HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = read_response(s, pending);
  EXPECT_EQ(r.headers.get("content-length").value_or(""), "5000");
  EXPECT_EQ(r.headers.get("transfer-encoding"), std::nullopt);
  EXPECT_EQ(r.body, std::string(5000, 's'));
  EXPECT_EQ(read_response(s, pending).status, 200);  // kept alive

  for (const char* target : {"/sized?n=10&length=5000", "/sized?n=5000&length=10"}) {
    SCOPED_TRACE(target);
    Socket cut(port);
    cut.send_all(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string received = cut.recv_until_close();
    const auto body_at = received.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << received;
    EXPECT_LE(received.size() - body_at - 4, 10u);
  }
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
}

TEST_F(ServerTest, LimitsAndMalformedRequests) {
  ServerOptions o;
  o.max_body_bytes = 1000;
  o.max_header_bytes = 2048;
  start(o);
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"body too large", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'), 413},
      {"chunked body too large", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') + "\r\n0\r\n\r\n", 413},
      {"header too large", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'h') + "\r\n\r\n", 431},
      {"garbage request line", "THIS IS NOT HTTP\r\n\r\n", 400},
      {"bad header line", "GET /hello HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(port);
    s.send_all(c.raw);
    std::string pending;
    auto r = read_response(s, pending);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
    EXPECT_EQ(s.recv_until_close(), "");
  }
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);  // still serving
}

// Framing that another server on the path could read differently is refused and the
// connection closed, so that nothing after it is read as a next request.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndClosesTheConnection) {
  start();
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"a coding we do not implement", post + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"another coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked twice in one field", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked in two fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"empty transfer coding", post + "Transfer-Encoding: \r\n\r\n", 400},
      {"length then coding", post + "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", 400},
      {"coding then length", post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"chunked then length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"two equal lengths", post + "Content-Length: 7\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 400},
      {"a length list", post + "Content-Length: 7, 7\r\n\r\n{\"a\":1}", 400},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"a folded transfer coding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400},
      {"a value folded with a tab", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: b\r\n\tc\r\n\r\n", 400},
      {"a folded host", "GET /hello HTTP/1.1\r\nHost:\r\n x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(port);
    s.send_all(c.raw + smuggled);
    std::string pending;
    auto r = read_response(s, pending);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
    EXPECT_EQ(pending + s.recv_until_close(), "");  // the smuggled request is never answered
  }

  // "chunked" in any letter case is the one coding we read; the next request follows.
  Socket s(port);
  s.send_all(post + "Transfer-Encoding: ChUnKeD\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n" + smuggled);
  std::string pending;
  auto echoed = read_response(s, pending);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(json::parse(echoed.body), json({{"got", {{"a", 1}}}}));
  EXPECT_EQ(read_response(s, pending).status, 200);
}

// A route's head check runs before the body is read: a refusal is answered at once (no
// "100 Continue" first), nothing of the body is spooled, and the connection ends after it.
TEST_F(ServerTest, HeadCheckRefusesBeforeTheBodyIsRead) {
  std::atomic<int> uploads{0};
  RouteOptions guarded;
  guarded.head_check = [](const Request& r) {
    if (r.header("x-token").value_or("") != "yes") throw vaxo_core::VaxoException("no entry", 401);
  };
  app->post("/guarded", [&](Request& r) {
    ++uploads;
    return Response::json({{"files", r.form().files.size()}});
  }, guarded);
  start();
  const std::string b = "bnd";
  const std::string part = "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"; filename=\"f\"\r\n\r\n";
  auto head = [&](const std::string& extra) {
    return "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + b +
           "\r\nContent-Length: 10000000\r\n" + extra + "\r\n";
  };
  for (const std::string extra : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(extra);
    Socket s(port, 2000);
    s.send_all(head(extra) + (extra.empty() ? part + std::string(100000, 'a') : ""));
    std::string pending;
    auto r = read_response(s, pending);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"detail":"no entry"})");
    EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
    EXPECT_EQ(upload_dir.count(), 0u);
  }
  EXPECT_EQ(uploads.load(), 0);

  // Passing the check, the same upload goes on as usual.
  Socket s(port);
  s.send_all("POST /guarded HTTP/1.1\r\nHost: x\r\nX-Token: yes\r\nExpect: 100-continue\r\n"
             "Content-Type: multipart/form-data; boundary=" + b + "\r\nContent-Length: " +
             std::to_string(part.size() + 5000 + 2 + b.size() + 6) + "\r\n\r\n");
  std::string pending;
  EXPECT_EQ(read_response(s, pending).status, 100);
  s.send_all(part + std::string(5000, 'a') + "\r\n--" + b + "--\r\n");
  auto ok = read_response(s, pending);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"files":1})");
}

TEST_F(ServerTest, SlowClientTimesOutWithoutBlockingOthers) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.read_timeout = 300ms;
  start(o);
  Socket idle(port, 1000);  // waits for a first byte under the (longer) idle time-out
  Socket slow(port, 3000);
  slow.send_all("GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: ");  // header never finished
  Socket body_slow(port, 3000);
  body_slow.send_all("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");  // body never finished
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.recv_until_close(), "");
  EXPECT_EQ(body_slow.recv_until_close(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  idle.send_all("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string pending;
  EXPECT_EQ(read_response(idle, pending).status, 200);
}

TEST_F(ServerTest, FullWorkerQueueAnswers503) {
  ServerOptions o;
  o.workers = 1;
  o.worker_queue = 1;
  start(o);
  auto first = std::async(std::launch::async, [&] { return http_call(port, "GET", "/slow"); });
  gate.wait_for_waiters(1);
  auto second = std::async(std::launch::async, [&] { return http_call(port, "GET", "/hello"); });
  // Wait until the second request is queued behind the first.
  for (int i = 0; i < 200 && server->in_flight() < 2; ++i) std::this_thread::sleep_for(5ms);
  auto third = http_call(port, "GET", "/hello");
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, R"({"detail":"Service Unavailable"})");
  gate.release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
}

// A pool's worth of slow requests of one group takes only the group's share of the workers:
// other groups and ungrouped routes are still answered at once.
TEST_F(ServerTest, OneWorkerGroupTakesOnlyItsShareOfThePool) {
  RouteOptions in_a, in_b;
  in_a.worker_group = "a";
  in_b.worker_group = "b";
  app->get("/slow-a", [this](Request&) {
    gate.wait();
    return Response::text("a");
  }, in_a);
  app->get("/b", [](Request&) { return Response::text("b"); }, in_b);
  ServerOptions o;
  o.workers = 4;  // a group's default share: 2
  o.worker_client_share = 2;
  start(o);
  std::vector<std::future<web_test::HttpResponse>> slow;
  for (int i = 0; i < 4; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return http_call(port, "GET", "/slow-a"); }));
  gate.wait_for_waiters(2);
  for (int i = 0; i < 400 && server->in_flight() < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server->in_flight(), 4u);
  EXPECT_EQ(gate.waiters(), 2);  // the other two wait in the group's queue, holding no worker

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
  EXPECT_EQ(http_call(port, "GET", "/b").body, "b");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  gate.release();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "a");
}

TEST(WorkerPool, GroupQueuesCountAgainstTheQueueLimit) {
  Gate gate;
  std::atomic<int> ran{0};
  WorkerPool pool(2, 2, 1);
  auto slow = [&] {
    gate.wait();
    ++ran;
  };
  EXPECT_TRUE(pool.try_submit(slow, "a"));
  gate.wait_for_waiters(1);
  EXPECT_TRUE(pool.try_submit(slow, "a"));  // wait in the group's queue
  EXPECT_TRUE(pool.try_submit(slow, "a"));
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_FALSE(pool.try_submit([&] { ++ran; }));  // full, although a worker is free
  gate.release();
  pool.stop();
  EXPECT_EQ(ran.load(), 3);
}

// Connections that arrive together (taken from the listen queue together) are each served, on
// whichever I/O thread they were given to, and keep serving requests; the server stops cleanly
// with all of them open.
TEST_F(ServerTest, ABurstOfConnectionsIsEachServed) {
  ServerOptions o;
  o.io_threads = 3;
  start(o);
  std::vector<std::unique_ptr<Socket>> sockets;
  for (int i = 0; i < 300; ++i) sockets.push_back(std::make_unique<Socket>(port));
  for (int round = 0; round < 2; ++round) {
    for (auto& s : sockets) s->send_all("GET /hello?name=b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      std::string pending;
      auto r = read_response(*sockets[i], pending);
      ASSERT_EQ(r.status, 200) << "connection " << i << ", round " << round;
      EXPECT_EQ(json::parse(r.body)["hello"], "b");
    }
  }
  EXPECT_EQ(server->open_connections(), 300u);
  server->stop();
}

// At the connection cap a new client is still answered: the connection idle the longest is
// closed to make room; one in the middle of a request is left alone.
TEST_F(ServerTest, AtTheConnectionCapTheLongestIdleConnectionMakesRoom) {
  ServerOptions o;
  o.max_connections = 20;
  o.max_connections_per_address = 20;
  start(o);
  Socket partial(port);
  partial.send_all("GET /hello HTTP/1.1\r\n");  // the oldest, but an idle one goes first
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 19; ++i) {
    idle.push_back(std::make_unique<Socket>(port));
    for (int t = 0; t < 200 && server->open_connections() < static_cast<std::size_t>(i + 2); ++t)
      std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(server->open_connections(), 20u);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(idle.front()->recv_until_close(), "");  // closed to make room
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  partial.send_all("Host: x\r\n\r\n");
  std::string pending;
  EXPECT_EQ(read_response(partial, pending).status, 200);
}

TEST_F(ServerTest, AtTheConnectionCapWithNoIdleConnectionANewOneIsRefusedAtOnce) {
  ServerOptions o;
  o.max_connections = 2;
  o.max_connections_per_address = 2;
  start(o);
  auto first = std::async(std::launch::async, [&] { return http_call(port, "GET", "/slow"); });
  auto second = std::async(std::launch::async, [&] { return http_call(port, "GET", "/slow"); });
  gate.wait_for_waiters(2);
  auto refused = http_call(port, "GET", "/hello");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"detail":"Service Unavailable"})");
  gate.release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // Room again once the server has seen both clients close their connections.
  for (int i = 0; i < 500 && server->open_connections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
}

TEST_F(ServerTest, ClientThatStopsReadingDoesNotHangOthers) {
  ServerOptions o;
  o.write_timeout = 300ms;
  o.stream_buffer_bytes = 128 * 1024;
  start(o);
  Socket stuck(port);
  stuck.set_recv_buffer(4096);
  stuck.send_all("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  // Never read from `stuck`; others are still served.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
  // The write time-out closes the connection and the producer learns that its client is gone.
  for (int i = 0; i < 300 && !endless_ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(endless_ended.load());
  for (int i = 0; i < 100 && server->in_flight() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->in_flight(), 0u);
}

TEST_F(ServerTest, GracefulStopLetsRequestsInFlightFinish) {
  start();
  Socket idle(port);  // an idle keep-alive connection is closed by the stop
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
  auto in_flight = std::async(std::launch::async, [&] { return http_call(port, "GET", "/slow"); });
  gate.wait_for_waiters(1);
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  EXPECT_EQ(idle.recv_until_close(), "");
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow
  gate.release();
  auto r = in_flight.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
  stopped.get();
  EXPECT_THROW(Socket{port}, std::runtime_error);  // no longer accepting
}

// At the stop, requests no worker has taken yet (behind their client's share, behind a full
// pool) are answered 503 with "Connection: close" and never run; those running finish.
TEST_F(ServerTest, StopRefusesWorkNotYetStartedAndLetsRunningWorkFinish) {
  std::mutex m;
  std::vector<std::string> started;
  auto slow = [&](Request& r) {
    {
      std::lock_guard l(m);
      started.emplace_back(r.path + " " + std::string(r.header("x-api-key").value_or("")));
    }
    gate.wait();
    return Response::text("done");
  };
  RouteOptions in_g, in_h;
  in_g.worker_group = "g";
  in_h.worker_group = "h";
  app->post("/g", slow, in_g);
  app->post("/h", slow, in_h);
  app->post("/u", slow);
  ServerOptions o;
  o.workers = 4;
  o.host_workers = 1;  // 3 workers may run grouped work
  o.worker_group_share = 3;
  o.worker_client_share = 1;
  start(o);
  // Keep-alive requests, so that "Connection: close" comes from the stop.
  auto call = [this](const std::string& target, const std::string& key) {
    return std::async(std::launch::async, [this, target, key] {
      Socket s(port, 10'000);
      s.send_all("POST " + target + " HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + key + "\r\nContent-Length: 0\r\n\r\n");
      std::string pending;
      return read_response(s, pending);
    });
  };
  auto in_flight = [this](std::size_t n) {
    for (int i = 0; i < 1000 && server->in_flight() < n; ++i) std::this_thread::sleep_for(5ms);
    return server->in_flight();
  };
  std::vector<std::future<web_test::HttpResponse>> running, queued;
  running.push_back(call("/g", "a"));
  running.push_back(call("/g", "b"));
  running.push_back(call("/h", "c"));  // every worker that may run grouped work is busy
  running.push_back(call("/u", "e"));  // and the last one
  ASSERT_EQ(gate.wait_for_waiters(4), 4);
  queued.push_back(call("/g", "a"));  // behind its client's share
  ASSERT_EQ(in_flight(5), 5u);
  queued.push_back(call("/h", "d"));  // behind the full pool
  ASSERT_EQ(in_flight(6), 6u);
  queued.push_back(call("/u", "f"));
  ASSERT_EQ(in_flight(7), 7u);

  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  struct Release {  // before the futures wait for their threads, whatever fails
    Gate& gate;
    ~Release() { gate.release(); }
  } release{gate};
  for (auto& f : queued) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "a queued request waits for the running ones";
    auto r = f.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"detail":"Service Unavailable"})");
    EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
  }
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);  // still waiting for the running ones
  gate.release();
  for (auto& f : running) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
  }
  stopped.get();
  std::lock_guard l(m);
  EXPECT_EQ(started.size(), 4u);  // the queued handlers never ran
}

TEST_F(ServerTest, PortInUseFailsToStart) {
  start();
  ServerOptions o;
  o.port = port;
  Server second(app, o);
  EXPECT_THROW(second.start(), std::system_error);
}

namespace {

// One request over a connection from `source` (a loopback address of its own, as another
// client's); the status, or 0 when the connection ended without an answer.
int status_from(const char* source, unsigned short port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n < 12) return 0;
  return std::atoi(buf + 9);
}

std::string multipart_head(const std::string& target, std::size_t length, const std::string& extra = {}) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=bnd\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

const std::string kFilePart = "--bnd\r\nContent-Disposition: form-data; name=\"a\"; filename=\"f\"\r\n\r\n";

}  // namespace

// Only a route that takes files spools a multipart body, and only after its head check: a
// request for no route, or for a route with a small body limit, is answered without reading
// the body; a route that takes no files gets the form in memory.
TEST_F(ServerTest, UploadsAreSpooledOnlyForRoutesThatTakeFiles) {
  RouteOptions small;
  small.max_body_bytes = 4096;
  app->post("/message", [](Request& r) { return Response::json({{"size", r.body.size()}}); }, small);
  app->post("/fields", [this](Request& r) {
    const auto& form = r.form();
    return Response::json({{"in_memory", form.files.at(0).second.in_memory()}, {"spooled", upload_dir.count()}});
  });
  start();
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"no route", multipart_head("/nosuch", 10'000'000) + kFilePart + std::string(200'000, 'a'), 404},
      {"no route, expecting 100-continue", multipart_head("/nosuch", 10'000'000, "Expect: 100-continue\r\n"), 404},
      {"wrong method", multipart_head("/hello", 10'000'000) + kFilePart + std::string(200'000, 'a'), 405},
      {"over the route's limit", multipart_head("/message", 10'000'000) + kFilePart + std::string(200'000, 'a'), 413},
      {"chunked over the route's limit",
       "POST /message HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(8192, 'x') + "\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s(port, 3000);
    s.send_all(c.raw);
    std::string pending;
    auto r = read_response(s, pending);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
    EXPECT_EQ(upload_dir.count(), 0u);
  }

  // A small body for no route that came with the head keeps the connection.
  Socket s(port);
  std::string pending;
  s.send_all("POST /nosuch HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(read_response(s, pending).status, 404);
  EXPECT_EQ(read_response(s, pending).status, 200);

  // Within the limit the route is served; a form for a route that takes no files stays in memory.
  EXPECT_EQ(http_call(port, "POST", "/message", std::string(4000, ' ')).status, 200);
  std::string form = kFilePart + std::string(5000, 'a') + "\r\n--bnd--\r\n";
  auto fields = http_call(port, "POST", "/fields", form, "Content-Type: multipart/form-data; boundary=bnd\r\n");
  EXPECT_EQ(fields.status, 200) << fields.body;
  EXPECT_EQ(fields.body, R"({"in_memory":true,"spooled":0})");
}

// HTTP/1.1 needs one valid Host; HTTP/1.0 may leave it out.
TEST_F(ServerTest, HostHeaderIsRequiredAndChecked) {
  start();
  struct Case {
    std::string host_lines;
    std::string version;
    int status;
  } cases[] = {
      {"", "1.1", 400},
      {"Host: \r\n", "1.1", 400},
      {"Host: a b\r\n", "1.1", 400},
      {"Host: a/b\r\n", "1.1", 400},
      {"Host: x:80x\r\n", "1.1", 400},
      {"Host: [::1\r\n", "1.1", 400},
      {"Host: a b\r\n", "1.0", 400},
      {"", "1.0", 200},
      {"Host: example.com:8080\r\n", "1.1", 200},
      {"Host: [::1]:80\r\n", "1.1", 200},
      {"Host: 10.0.0.1\r\n", "1.1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_lines + " HTTP/" + c.version);
    Socket s(port);
    s.send_all("GET /hello HTTP/" + c.version + "\r\n" + c.host_lines + "\r\n");
    std::string pending;
    EXPECT_EQ(read_response(s, pending).status, c.status);
  }
}

// Connections whose header trickles in are closed after the header time-out and, at the cap,
// make room for new clients; one address holds at most its share of the connections.
TEST_F(ServerTest, SlowHeadersCannotHoldTheConnectionCap) {
  ServerOptions o;
  o.max_connections = 20;
  o.max_connections_per_address = 20;
  start(o);
  std::vector<std::unique_ptr<Socket>> partial;
  for (int i = 0; i < 20; ++i) {
    partial.push_back(std::make_unique<Socket>(port));
    partial.back()->send_all("GET /hello HTTP/1.1\r\nX-Slow: ");
    for (int t = 0; t < 200 && server->open_connections() < static_cast<std::size_t>(i + 1); ++t)
      std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(server->open_connections(), 20u);
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
  EXPECT_EQ(partial.front()->recv_until_close(), "");  // the oldest made room
}

TEST_F(ServerTest, OneAddressHoldsOnlyItsShareOfConnections) {
  ServerOptions o;
  o.max_connections = 20;
  o.max_connections_per_address = 2;
  start(o);
  auto first = std::async(std::launch::async, [&] { return http_call(port, "GET", "/slow"); });
  auto second = std::async(std::launch::async, [&] { return http_call(port, "GET", "/slow"); });
  gate.wait_for_waiters(2);
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 503);  // 127.0.0.1 is at its share
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int other = status_from("127.0.0.2", port, hello);
  if (other == -1) GTEST_SKIP() << "no second loopback address";
  EXPECT_EQ(other, 200);
  gate.release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
}

TEST(WorkerPool, OneClientTakesOnlyItsShareOfAGroupAndHostWorkNeverWaits) {
  Gate gate;
  std::mutex m;
  std::vector<int> started;
  // 4 workers, one kept for ungrouped work; a group may use 3, one client 2.
  WorkerPool pool(4, 0, 3, 2, 1);
  auto slow = [&](int who) {
    return [&, who] {
      {
        std::lock_guard l(m);
        started.push_back(who);
      }
      gate.wait();
    };
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.try_submit(slow(1), "g", 1));
  gate.wait_for_waiters(2);
  ASSERT_TRUE(pool.try_submit(slow(2), "g", 2));  // another client: a place of its own at once
  gate.wait_for_waiters(3);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.waiters(), 3);
  std::promise<void> host;
  ASSERT_TRUE(pool.try_submit([&] { host.set_value(); }));
  EXPECT_EQ(host.get_future().wait_for(5s), std::future_status::ready);
  {
    std::lock_guard l(m);
    EXPECT_EQ(started, (std::vector<int>{1, 1, 2}));
  }
  EXPECT_EQ(pool.queued(), 3u);
  gate.release();
  pool.stop();
  EXPECT_EQ(started.size(), 6u);
}

// Host routes are answered while every group's share is busy, a request its route names as
// light host work runs outside the group, and within a group a second client gets a worker
// while the first one's burst waits.
TEST_F(ServerTest, HostWorkAndOtherClientsDoNotWaitBehindAGroup) {
  std::mutex m;
  std::vector<std::string> keys;
  RouteOptions in_a, in_b;
  in_a.worker_group = "a";
  in_a.outside_group = [](const Request& r) { return r.body == "ping"; };
  in_b.worker_group = "b";
  app->post("/a", [&](Request& r) {
    if (r.body == "ping") return Response::text("pong");
    {
      std::lock_guard l(m);
      keys.emplace_back(r.header("x-api-key").value_or(""));
    }
    gate.wait();
    return Response::text("a");
  }, in_a);
  app->post("/b", [this](Request&) {
    gate.wait();
    return Response::text("b");
  }, in_b);
  ServerOptions o;
  o.workers = 8;  // one kept for host work; a group's share 4, a client's 2
  start(o);
  std::vector<std::future<web_test::HttpResponse>> slow;
  for (int i = 0; i < 4; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return http_call(port, "POST", "/a", "x", "X-Api-Key: one\r\n"); }));
  gate.wait_for_waiters(2);
  slow.push_back(std::async(std::launch::async, [&] { return http_call(port, "POST", "/a", "x", "X-Api-Key: two\r\n"); }));
  gate.wait_for_waiters(3);
  for (int i = 0; i < 4; ++i)
    slow.push_back(std::async(std::launch::async, [this, i] {
      return http_call(port, "POST", "/b", "x", "X-Api-Key: k" + std::to_string(i) + "\r\n");
    }));
  gate.wait_for_waiters(7);  // every worker that may run grouped work is busy
  EXPECT_EQ(gate.waiters(), 7);
  {
    std::lock_guard l(m);
    EXPECT_EQ(keys, (std::vector<std::string>{"one", "one", "two"}));
  }
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
  EXPECT_EQ(http_call(port, "POST", "/a", "ping", "X-Api-Key: one\r\n").body, "pong");
  gate.release();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

// The write time-out bounds each write's progress: a reader slower than the time-out for the
// whole answer, but steady, gets all of it.
TEST_F(ServerTest, SlowButSteadyReaderGetsTheWholeAnswer) {
  const std::size_t size = 8 * 1024 * 1024;
  app->get("/large", [size](Request&) { return Response::text(std::string(size, 'L')); });
  ServerOptions o;
  o.write_timeout = 300ms;
  start(o);
  Socket s(port, 5000);
  s.set_recv_buffer(64 * 1024);
  s.send_all("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string received;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto body_at = std::string::npos; body_at == std::string::npos || received.size() < body_at + 4 + size;) {
    auto piece = s.recv_some();
    if (!piece || piece->empty()) break;
    received += *piece;
    body_at = received.find("\r\n\r\n");
    std::this_thread::sleep_for(5ms);
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  const auto body_at = received.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(received.size() - body_at - 4, size);
  s.send_all("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");  // the connection lives on
  std::string pending;
  EXPECT_EQ(read_response(s, pending).status, 200);
  // Slower than the time-out, or the test shows nothing.
  EXPECT_GT(took, 300ms);
}

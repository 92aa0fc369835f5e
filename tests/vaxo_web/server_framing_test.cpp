// The server against hostile framing on the wire: the header limit on the whole block, chunk
// extensions and trailers under it, fields too long for the parser, interim answers to HTTP/1.0,
// one-value fields given two values, and encoded slashes in paths (folded header lines:
// server_test.cpp, with the other ambiguous framing).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server_fixture.h"
#include "support/loopback.h"

using namespace vaxo_web;
using web_test::http_call;
using web_test::read_response;
using web_test::Socket;

namespace {

class FramingTest : public web_test::ServerFixture {
 protected:
  void SetUp() override {
    app->get("/hello", [](Request&) { return Response::text("hello"); });
    app->post("/echo", [this](Request& r) {
      ++handled;
      return Response::text("got " + r.body);
    });
    app->get("/items/{id}", [](Request& r) { return Response::text("item " + r.path_param("id")); });
    app->get("/connectors/sql/integration-exists", [](Request&) { return Response::text("exists"); });
    // A streamed answer with a header field longer than the serializer can hold.
    app->get("/stream-huge-header", [](Request&) {
      auto response = Response::streaming([](ChunkWriter& w) { w.write("body"); }, "text/plain");
      response.set_header("X-Big", std::string(70'000, 'b'));
      return response;
    });
  }
  // Sends `raw` (whatever of it the server takes before it answers) and reads the answer.
  web_test::HttpResponse exchange(const std::string& raw) {
    Socket s(port);
    s.send_all(raw);
    std::string pending;
    return read_response(s, pending);
  }

  std::atomic<int> handled{0};
};

const std::string kChunkedEcho = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string trailer_field(int n, std::size_t size) { return "X-T" + std::to_string(n) + ": " + std::string(size, 't') + "\r\n"; }

}  // namespace

// The header limit counts the whole block (request line, names, separators, line ends), however
// it arrives: many small fields sent a piece at a time add up like one long one.
TEST_F(FramingTest, TheHeaderLimitCountsEveryByteOfTheBlock) {
  ServerOptions o;
  o.max_header_bytes = 4096;
  start(o);
  // A block of `size` bytes: small fields, the last one filling it up.
  auto block = [](std::size_t size) {
    std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; head.size() + 40 < size; ++i) head += "X-F" + std::to_string(i) + ": v\r\n";
    head += "X-Last: " + std::string(size - head.size() - 12, 'z') + "\r\n\r\n";
    return head;
  };
  ASSERT_EQ(block(4096).size(), 4096u);
  ASSERT_EQ(block(4097).size(), 4097u);
  for (bool in_pieces : {false, true}) {
    for (auto [size, status] : {std::pair{4096, 200}, std::pair{4097, 431}}) {
      Socket s(port);
      const std::string raw = block(size);
      if (!in_pieces) {
        s.send_all(raw);
      } else {
        for (std::size_t at = 0; at < raw.size(); at += 200) {
          s.send_all(raw.substr(at, 200));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      std::string pending;
      EXPECT_EQ(read_response(s, pending).status, status) << size << (in_pieces ? " bytes in pieces" : " bytes");
    }
  }
}

// A chunk line, the trailer section, and all chunk extensions and trailers of a body together
// are held to the header limit (16 KiB here), so an unauthenticated body can neither end the
// process nor make it hold what it never reads.
TEST_F(FramingTest, ChunkExtensionsAndTrailersAreHeldToTheHeaderLimit) {
  start();
  std::string many_extensions;
  for (int i = 0; i < 40; ++i) many_extensions += "1;e=" + std::string(500, 'e') + "\r\na\r\n";
  struct Case {
    std::string name, raw;
    int status;
    std::string body;
  } cases[] = {
      {"a trailer field longer than a parser field", kChunkedEcho + "1\r\na\r\n0\r\nX-T: " + std::string(70'000, 't') + "\r\n\r\n",
       400, ""},
      {"a trailer section of many large fields", kChunkedEcho + "1\r\na\r\n0\r\n" + trailer_field(1, 60'000) + trailer_field(2, 60'000) +
       trailer_field(3, 60'000), 400, ""},
      {"a long chunk extension", kChunkedEcho + "1;" + std::string(200'000, 'e') + "\r\na\r\n0\r\n\r\n", 400, ""},
      {"extensions of many chunks together", kChunkedEcho + many_extensions + "0\r\n\r\n", 400, ""},
      {"a folded trailer line", kChunkedEcho + "1\r\na\r\n0\r\nX-T: a\r\n b\r\n\r\n", 400, ""},
      {"a short extension and trailer", kChunkedEcho + "2;name=value\r\nok\r\n0\r\nX-Checksum: abc\r\n\r\n", 200, "got ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(c.raw);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(r.headers.get("connection").value_or(""), "close");
    }
  }
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);  // still serving
}

// With a header limit above what the parser can hold in one field, such a field in the head or
// in the trailers is refused, and one in a streamed answer's head ends only its connection.
TEST_F(FramingTest, AFieldTooLongForTheParserEndsOnlyItsConnection) {
  ServerOptions o;
  o.max_header_bytes = 256 * 1024;
  start(o);
  EXPECT_EQ(exchange("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70'000, 'h') + "\r\n\r\n").status, 431);
  EXPECT_EQ(exchange(kChunkedEcho + "1\r\na\r\n0\r\nX-T: " + std::string(70'000, 't') + "\r\n\r\n").status, 400);
  EXPECT_EQ(handled.load(), 0);
  // The same for an answer: only its connection ends (without an answer).
  Socket s(port);
  s.send_all("GET /stream-huge-header HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(s.recv_until_close(), "");
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
}

// "Expect: 100-continue" means nothing in HTTP/1.0: no interim answer, the body is read as sent.
TEST_F(FramingTest, HttpOneZeroGetsNoInterimAnswer) {
  start();
  for (const std::string version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    Socket s(port, 300);
    s.send_all("POST /echo HTTP/" + version + "\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    auto interim = s.recv_some();  // the interim answer, or a time-out
    if (version == "1.0") {
      EXPECT_FALSE(interim.has_value()) << *interim;
    } else {
      ASSERT_TRUE(interim.has_value());
      EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    s.set_timeout(5000);
    s.send_all("ok");
    std::string pending;
    auto r = read_response(s, pending);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got ok");
  }
}

// A field read as one value given two values is refused before anything reads it (the head
// check, the worker shares, the route; the body is not waited for), in the server's form or the
// route's own; lines repeating one value are that value, whichever line a reader takes. The list
// fields keep all their lines.
TEST_F(FramingTest, AOneValueFieldGivenTwoValuesIsRefusedBeforeAnyWork) {
  std::atomic<int> checked{0};
  RouteOptions own;
  own.head_check = [&](Request&) { ++checked; };
  own.head_refusal = [](int status, const std::string& message) { return Response::text("own: " + message, status); };
  app->post("/own", [this](Request& r) {
    ++handled;
    return Response::text(std::string(r.header("authorization").value_or("-")));
  }, own);
  start();
  const char* fields[] = {"Authorization",        "X-Api-Key",      "X-Vaxo-Integration", "Content-Type", "Cookie",
                          "Origin",               "Referer",        "User-Agent",         "Mcp-Session-Id",
                          "MCP-Protocol-Version"};
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    const std::string name = field, lower = to_lower(name);
    auto refused = http_call(port, "POST", "/echo", "{}", name + ": one\r\n" + lower + ": two\r\n");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"detail":"More than one )" + name + R"( value"})");
    auto own_form = http_call(port, "POST", "/own", "{}", lower + ": two\r\n" + name + ": one\r\n");
    EXPECT_EQ(own_form.status, 400);
    EXPECT_EQ(own_form.body, "own: more than one " + name + " value");
    auto repeated = http_call(port, "POST", "/echo", "{}", name + ": one\r\nX-Other: x\r\n" + lower + ": one\r\n");
    EXPECT_EQ(repeated.status, 200) << repeated.body;
  }
  EXPECT_EQ(handled.load(), static_cast<int>(std::size(fields)));  // the repeated ones alone
  // Refused from the head, before the route's head check: a body that never comes is not waited for.
  auto head_only = exchange("POST /own HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
                            "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n");
  EXPECT_EQ(head_only.status, 400);
  EXPECT_EQ(checked.load(), 0);
  auto same = http_call(port, "POST", "/own", "{}", "Authorization: Bearer a\r\nauthorization: Bearer a\r\n");
  EXPECT_EQ(same.body, "Bearer a");
  EXPECT_EQ(http_call(port, "POST", "/echo", "{}", "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n"
                                                   "Accept: text/html\r\nAccept: application/json\r\n").status,
            200);
}

// Routes match the path's segments as received, each decoded after: an encoded "/" is part of a
// segment, never a separator.
TEST_F(FramingTest, AnEncodedSlashNeverSeparatesSegments) {
  start();
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/connectors/sql/integration-exists", 200, "exists"},
      {"/connectors/%73ql/integration-exists", 200, "exists"},
      {"/connectors/sql%2fintegration-exists", 404, ""},
      {"/connectors%2Fsql/integration-exists", 404, ""},
      {"/items/a%2Fb", 200, "item a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http_call(port, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

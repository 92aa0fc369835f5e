// The server against clients that hold its resources: bodies that trickle in before the
// caller's credentials are known, clients' shares of a worker group (under credentials that
// vary, and as more clients wait), and readers that take an answer slowly or stop taking it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_web/request_checks.h"
#include "server_fixture.h"
#include "support/loopback.h"

using namespace vaxo_web;
using namespace std::chrono_literals;
using web_test::http_call;
using web_test::read_response;
using web_test::Socket;

namespace {

class SlowClientsTest : public web_test::ServerFixture {
 protected:
  void SetUp() override {
    app->get("/hello", [](Request&) { return Response::text("hello"); });
    RouteOptions unchecked, checked;
    unchecked.worker_group = checked.worker_group = "plugin";
    checked.head_check = [](const Request& r) {
      if (r.header("x-api-key").value_or("") != "good") throw vaxo_core::VaxoException("Invalid API key.", 401);
    };
    app->post("/mcp", [](Request& r) { return Response::text("got " + std::to_string(r.body.size())); }, unchecked);
    app->post("/checked", [](Request& r) { return Response::text("got " + std::to_string(r.body.size())); }, checked);
    app->post("/slow", [this](Request&) {
      gate.wait();
      return Response::text("done");
    }, unchecked);
  }
  void wait_for_connections(std::size_t n) {
    for (int t = 0; t < 2000 && server->open_connections() < n; ++t) std::this_thread::sleep_for(5ms);
  }
};

std::string body_head(const std::string& target, std::size_t length, const std::string& extra = {}) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// A body read before the caller's credentials are checked holds its connection like a header
// that is still arriving: at the cap, the oldest such connection makes room for a new client.
TEST_F(SlowClientsTest, BodiesOfUncheckedCallersMakeRoomAtTheCap) {
  ServerOptions o;
  o.max_connections = 20;
  o.max_connections_per_address = 20;
  start(o);
  std::vector<std::unique_ptr<Socket>> trickling;
  for (int i = 0; i < 20; ++i) {
    trickling.push_back(std::make_unique<Socket>(port));
    trickling.back()->send_all(body_head("/mcp", 1000) + "{");
    wait_for_connections(i + 1);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(server->open_connections(), 20u);
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);
  EXPECT_EQ(trickling.front()->recv_until_close(), "");  // the oldest made room

  // A caller whose credentials passed the head check keeps its connection while its body comes.
  trickling.clear();
  for (int t = 0; t < 2000 && server->open_connections() != 0; ++t) std::this_thread::sleep_for(5ms);
  Socket checked(port);
  checked.send_all(body_head("/checked", 4, "X-Api-Key: good\r\n") + "ab");
  std::this_thread::sleep_for(200ms);  // its head checked, its body awaited
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 19; ++i) idle.push_back(std::make_unique<Socket>(port));
  wait_for_connections(20);
  EXPECT_EQ(http_call(port, "GET", "/hello").status, 200);  // an idle one made room
  checked.send_all("cd");
  std::string pending;
  auto r = read_response(checked, pending);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got 4");
}

// An unchecked body must keep an average rate once the header time-out has passed; a checked
// one has the whole read time-out.
TEST_F(SlowClientsTest, BodiesOfUncheckedCallersMustKeepARate) {
  ServerOptions o;
  o.header_timeout = 1s;
  o.read_timeout = 60s;
  start(o);
  auto trickle = [&](const std::string& target, const std::string& extra) {
    Socket s(port, 20'000);
    s.send_all(body_head(target, 40, extra));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(100ms);  // 4 seconds for the body: 10 bytes a second
      if (!s.send_all("x")) break;
    }
    std::string pending;
    auto r = read_response(s, pending);
    return std::make_pair(r.closed ? 0 : r.status, std::chrono::steady_clock::now() - t0);
  };
  auto [unchecked_status, unchecked_took] = trickle("/mcp", "");
  EXPECT_EQ(unchecked_status, 0);  // cut without an answer
  auto [checked_status, checked_took] = trickle("/checked", "X-Api-Key: good\r\n");
  EXPECT_EQ(checked_status, 200);
  EXPECT_GT(checked_took, 3s);
}

// Reads an answer of a `size`-byte body (of which `received` has come), at most `rate` bytes a
// second (0: as fast as it comes), for at most 20 s; the body's bytes received before the
// answer ended or the connection closed.
std::size_t read_answer(Socket& s, std::size_t size, std::size_t rate = 0, std::string received = {}) {
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 20s) {
    auto piece = s.recv_some();
    if (!piece || piece->empty()) break;
    received += *piece;
    auto body_at = received.find("\r\n\r\n");
    if (body_at != std::string::npos && received.size() - body_at - 4 >= size) break;
    if (rate) std::this_thread::sleep_until(t0 + std::chrono::duration<double>(double(received.size()) / double(rate)));
  }
  auto body_at = received.find("\r\n\r\n");
  return body_at == std::string::npos ? 0 : received.size() - body_at - 4;
}

// Whether the server ends the connection (closes or resets it) within `within`, whatever it
// sends before; false when it is still open then.
bool ended_by_server(Socket& s, std::chrono::milliseconds within = 5s) {
  s.set_timeout(100);
  const auto t0 = std::chrono::steady_clock::now();
  char buffer[64 * 1024];
  while (std::chrono::steady_clock::now() - t0 < within) {
    ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
  return false;
}

}  // namespace

// At the cap, with no connection idle or with a header arriving, those making the least
// progress make room: bodies of checked callers and readers below the smallest rate, once it
// is measured, except the few of an address that holds no more. A body and a reader that keep
// a fair rate are left alone and finish.
TEST_F(SlowClientsTest, SlowCheckedBodiesAndSlowReadersMakeRoomAtTheCap) {
  const std::size_t size = 8 * 1024 * 1024;
  app->get("/large", [size](Request&) { return Response::text(std::string(size, 'L')); });
  ServerOptions o;
  o.max_connections = 11;
  o.max_connections_per_address = 11;
  o.header_timeout = 500ms;  // how long progress is measured before it counts
  start(o);
  const std::size_t fair_body_size = 1024 * 1024;
  const std::string checked_head = body_head("/checked", fair_body_size, "X-Api-Key: good\r\n");
  std::unique_ptr<Socket> alone;  // the one connection of its address
  try {
    alone = std::make_unique<Socket>(port, 10'000, 0, "127.0.0.2");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no second loopback address";
  }
  alone->send_all(checked_head + "x");
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Socket>(port, 10'000));
    slow.back()->send_all(checked_head + "x");  // its head checked, its body barely arriving
    slow.push_back(std::make_unique<Socket>(port, 10'000, 4096));
    slow.back()->send_all("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");  // never read
  }
  // A body and a reader at a fair rate while the test makes room, then at full speed.
  std::atomic<bool> room_made{false};
  auto fair_body = std::async(std::launch::async, [&] {
    Socket s(port, 20'000);
    s.send_all(checked_head);
    std::size_t sent = 0;
    for (; !room_made && sent + 10 * 1024 < fair_body_size; sent += 10 * 1024) {  // 100 KB a second
      std::this_thread::sleep_for(100ms);
      s.send_all(std::string(10 * 1024, 'b'));
    }
    s.send_all(std::string(fair_body_size - sent, 'b'));
    std::string pending;
    return read_response(s, pending).body;
  });
  auto fair_reader = std::async(std::launch::async, [&] {
    Socket s(port, 20'000, 64 * 1024);  // so that its answer waits on it, not in the kernel
    s.send_all("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string received;
    while (!room_made && received.size() < size / 2) {  // 256 KB a second
      std::this_thread::sleep_for(100ms);
      for (std::size_t got = 0; got < 25 * 1024;) {
        auto piece = s.recv_some();
        if (!piece || piece->empty()) return std::size_t(0);
        got += piece->size();
        received += *piece;
      }
    }
    return read_answer(s, size, 0, std::move(received));  // the rest, as it comes
  });
  wait_for_connections(11);
  ASSERT_EQ(server->open_connections(), 11u);
  std::this_thread::sleep_for(1500ms);  // the slow ones' rates are measured by now

  // New clients whose requests stay in flight, so that each needs a place of its own.
  std::vector<std::unique_ptr<Socket>> served;
  for (int i = 0; i < 8; ++i) {
    served.push_back(std::make_unique<Socket>(port, 100));
    served.back()->send_all(body_head("/slow", 2) + "{}");
    EXPECT_EQ(served.back()->recv_some(), std::nullopt) << "new client " << i << " refused";  // not answered 503
  }
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(ended_by_server(*slow[i])) << "slow " << i;
  EXPECT_FALSE(ended_by_server(*alone, 300ms));
  room_made = true;
  gate.release();
  EXPECT_EQ(fair_body.get(), "got " + std::to_string(fair_body_size));
  EXPECT_EQ(fair_reader.get(), size);
  for (auto& s : served) {
    s->set_timeout(5000);
    std::string pending;
    EXPECT_EQ(read_response(*s, pending).status, 200);
  }
}

// Answers waiting on clients that do not read count against one budget: past it the slowest
// are cut first, never a client that reads, which gets its answer whole.
TEST_F(SlowClientsTest, AnswersWaitingOnTheirReadersKeepWithinTheBudget) {
  const std::size_t size = 8 * 1024 * 1024;  // more than the kernel's buffers take
  app->get("/large", [size](Request&) { return Response::text(std::string(size, 'L')); });
  ServerOptions o;
  o.max_held_answer_bytes = 3 * size;
  start(o);
  std::vector<std::unique_ptr<Socket>> idle_readers;
  std::vector<std::string> first_bytes;
  std::size_t most_held = 0;
  for (int i = 0; i < 15; ++i) {
    idle_readers.push_back(std::make_unique<Socket>(port, 10'000, 4096));
    idle_readers.back()->send_all("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = idle_readers.back()->recv_some();  // its answer is on its way (and held)
    ASSERT_TRUE(first);
    first_bytes.push_back(*first);
    most_held = std::max(most_held, server->held_answer_bytes());
  }
  EXPECT_EQ(server->held_answer_bytes(), 3 * size);
  Socket reader(port, 10'000);
  reader.send_all("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(read_answer(reader, size), size);
  most_held = std::max(most_held, server->held_answer_bytes());
  EXPECT_LE(most_held, 3 * size);
  // The reader's answer took one of the three places: two non-readers' answers still wait whole.
  int whole = 0;
  for (int i = 0; i < 15; ++i) whole += read_answer(*idle_readers[i], size, 0, first_bytes[i]) == size;
  EXPECT_EQ(whole, 2);
  for (int t = 0; t < 400 && server->held_answer_bytes() != 0; ++t) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server->held_answer_bytes(), 0u);
}

TEST(HeldAnswerBudget, TheSettingIsReadAndMustBePositive) {
  vaxo_core::ConfigService config;
  EXPECT_EQ(ServerOptions::from_config(config).max_held_answer_bytes, std::size_t(1) << 30);
  config.set_override("VAXO_MAX_HELD_ANSWER_BYTES", "1048576");
  EXPECT_EQ(ServerOptions::from_config(config).max_held_answer_bytes, 1048576u);
  config.set_override("VAXO_MAX_HELD_ANSWER_BYTES", "0");
  EXPECT_THROW(ServerOptions::from_config(config), vaxo_core::ConfigurationError);
}

// One client's share of a group is keyed by the key it authenticates with: varying what follows
// the key in the colon-joined form, or the bearer token beside it, does not make another client.
TEST(ClientShareKey, FollowsTheCredentialsThatAuthenticate) {
  const std::string address("\x7f\0\0\x01", 4);
  auto key = [&](Headers h) { return detail::client_share_key(h, address); };
  const auto one = key({{"X-Api-Key", "one"}});
  EXPECT_EQ(key({{"X-Api-Key", "one:junk-1"}, {"Authorization", "Bearer token-a"}}), one);
  EXPECT_EQ(key({{"x-api-key", "one:junk-2"}, {"Authorization", "Bearer token-b"}}), one);
  EXPECT_EQ(key({{"X-Api-Key", "one:user-token"}}), one);
  EXPECT_NE(key({{"X-Api-Key", "two"}}), one);
  // Without a key, the bearer credentials that sign the request in; else the address.
  EXPECT_EQ(key({{"Authorization", "Bearer google-a"}}), key({{"X-Api-Key", ":google-a"}}));
  EXPECT_NE(key({{"Authorization", "Bearer google-a"}}), key({{"Authorization", "Bearer google-b"}}));
  EXPECT_EQ(key({{"X-Api-Key", ""}}), key({}));
  EXPECT_NE(key({}), detail::client_share_key({}, std::string("\x7f\0\0\x02", 4)));
  EXPECT_NE(key({}), one);

  // The user within a client: its bearer token, else what follows the key's ":".
  using detail::user_share_key;
  EXPECT_EQ(user_share_key({{"X-Api-Key", "one:token-a"}}), user_share_key({{"Authorization", "Bearer token-a"}}));
  EXPECT_EQ(user_share_key({{"X-Api-Key", "one:token-b"}, {"Authorization", "Bearer token-a"}}),
            user_share_key({{"X-Api-Key", "one"}, {"Authorization", "bearer token-a"}}));
  EXPECT_NE(user_share_key({{"X-Api-Key", "one:token-a"}}), user_share_key({{"X-Api-Key", "one:token-b"}}));
  EXPECT_EQ(user_share_key({{"X-Api-Key", "one"}}), user_share_key({}));
}

TEST_F(SlowClientsTest, VaryingCredentialsBesideTheKeyGetNoLargerShare) {
  ServerOptions o;
  o.workers = 8;  // one kept for host work; a group's share 4, a client's 2
  start(o);
  std::vector<std::future<web_test::HttpResponse>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      const std::string n = std::to_string(i);
      return http_call(port, "POST", "/slow", "{}", "X-Api-Key: one:junk-" + n + "\r\nAuthorization: Bearer t" + n + "\r\n");
    }));
  EXPECT_EQ(gate.wait_for_waiters(2), 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gate.waiters(), 2);  // the other two wait for the client's share
  calls.push_back(std::async(std::launch::async, [this] { return http_call(port, "POST", "/slow", "{}", "X-Api-Key: two\r\n"); }));
  EXPECT_EQ(gate.wait_for_waiters(3), 3);  // another client is not held up
  gate.release();
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
}

// Two clients' many calls hold a plug-in's whole share; a third client's one call gets the
// plug-in's next free worker instead of waiting for their queues.
TEST_F(SlowClientsTest, AThirdClientGetsThePluginsNextFreeWorker) {
  web_test::Started started;
  RouteOptions grouped;
  grouped.worker_group = "plugin";
  app->post("/turn", [&](Request& r) {
    started.run(std::string(r.header("x-api-key").value_or("")));
    return Response::text("done");
  }, grouped);
  ServerOptions o;
  o.workers = 8;  // one kept for host work; a plug-in's share 4, a client's 2
  start(o);
  std::vector<std::future<web_test::HttpResponse>> calls;
  auto call = [&](const std::string& key) {
    calls.push_back(std::async(std::launch::async, [this, key] {
      return http_call(port, "POST", "/turn", "{}", "X-Api-Key: " + key + "\r\n");
    }));
  };
  for (int i = 0; i < 6; ++i) {
    call("one");
    call("two");
  }
  ASSERT_TRUE(started.wait_for(4));
  for (int i = 0; i < 2000 && server->in_flight() < 12; ++i) std::this_thread::sleep_for(5ms);
  call("three");
  for (int i = 0; i < 2000 && server->in_flight() < 13; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server->in_flight(), 13u);
  started.let_go_one();
  ASSERT_TRUE(started.wait_for(5));
  EXPECT_EQ(started.labels()[4], "three");
  started.let_go_all();
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
}

// A write waits until the kernel has freed much of the send buffer, far longer than the write
// time-out for a slow reader; what counts is that the reader takes bytes. One that keeps
// reading gets the whole answer; one that stops is cut.
TEST_F(SlowClientsTest, AReaderThatKeepsReadingGetsTheWholeAnswerAndOneThatStopsIsCut) {
  const std::size_t size = 5 * 1024 * 1024;
  app->get("/large", [size](Request&) { return Response::text(std::string(size, 'L')); });
  ServerOptions o;
  o.write_timeout = 500ms;
  start(o);
  // Reads the answer, about 1 MB a second at most, up to `limit` bytes; then waits `pause` and
  // takes what is left. The bytes of the body received.
  auto read_large = [&](std::size_t limit, std::chrono::milliseconds pause) {
    Socket s(port, 10'000);
    s.set_recv_buffer(64 * 1024);
    s.send_all("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string received;
    char buffer[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      auto body_at = received.find("\r\n\r\n");
      if (body_at != std::string::npos && received.size() - body_at - 4 >= std::min(size, limit)) {
        if (limit >= size) break;
        std::this_thread::sleep_for(pause);
        limit = size;
      }
      std::this_thread::sleep_for(15ms);
    }
    auto body_at = received.find("\r\n\r\n");
    return body_at == std::string::npos ? 0 : received.size() - body_at - 4;
  };
  EXPECT_EQ(read_large(size, 0ms), size);
  EXPECT_LT(read_large(512 * 1024, 3s), size);
  for (int i = 0; i < 500 && server->in_flight() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->in_flight(), 0u);
}

namespace {

// The index of the first of `sockets` that the server ends (closes or resets) within `within`,
// whatever it sends before; -1 when none.
int first_ended(std::vector<std::unique_ptr<Socket>>& sockets, std::chrono::milliseconds within = 3s) {
  const auto t0 = std::chrono::steady_clock::now();
  char buffer[4096];
  while (std::chrono::steady_clock::now() - t0 < within) {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      ssize_t n = ::recv(sockets[i]->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return static_cast<int>(i);
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

}  // namespace

// A reader that took 2 MB at once and then 256 bytes at a time holds its place by what it takes
// now, not by its average since the answer began: at the cap it makes room.
TEST_F(SlowClientsTest, AReaderThatTookMuchAtFirstAndNowTricklesMakesRoomAtTheCap) {
  const std::size_t size = 16 * 1024 * 1024;
  app->get("/large", [size](Request&) { return Response::text(std::string(size, 'L')); });
  ServerOptions o;
  o.max_connections = 3;
  o.max_connections_per_address = 4;
  o.header_timeout = 500ms;  // the window progress is judged over
  start(o);
  std::vector<std::unique_ptr<Socket>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Socket>(port, 5000, 4096));
    readers.back()->send_all("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& r : readers) {
    std::size_t got = 0;
    while (got < 2 * 1024 * 1024) {
      auto piece = r->recv_some();
      ASSERT_TRUE(piece && !piece->empty());
      got += piece->size();
    }
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    char buffer[256];
    while (!done) {
      for (auto& r : readers) (void)::recv(r->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // measured by now; their averages are over 1 MB a second
  Socket fresh(port, 300);
  fresh.send_all(body_head("/slow", 2) + "{}");
  EXPECT_EQ(fresh.recv_some(), std::nullopt) << "the new client was refused";
  done = true;
  trickle.join();
  EXPECT_GE(first_ended(readers), 0);
  gate.release();
  fresh.set_timeout(5000);
  std::string pending;
  EXPECT_EQ(read_response(fresh, pending).status, 200);
}

// Slow senders whose connections were closed to make room and that connect again at once get no
// place ahead of others: for a while their new connections make room only among their own and
// are measured at once, so a new client still gets in.
TEST_F(SlowClientsTest, SlowSendersThatReconnectGetNoPlaceAheadOfOthers) {
  ServerOptions o;
  o.max_connections = 4;
  o.max_connections_per_address = 4;
  o.header_timeout = 1s;
  o.read_timeout = 60s;
  start(o);
  const std::string head = body_head("/checked", 1000, "X-Api-Key: good\r\n");
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Socket>(port, 100));
    slow.back()->send_all(head + "x");  // its head checked, its body barely arriving
  }
  wait_for_connections(4);
  std::this_thread::sleep_for(1500ms);  // their progress is measured by now
  std::unique_ptr<Socket> first, second;
  try {
    first = std::make_unique<Socket>(port, 100, 0, "127.0.0.2");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no second loopback address";
  }
  first->send_all(body_head("/slow", 2) + "{}");
  EXPECT_EQ(first->recv_some(), std::nullopt) << "the first new client was refused";
  // Each sender closed connects again at once, three times over: before, each took the place
  // of another of the first ones, and the last three were then out of reach for a while.
  for (int round = 0; round < 3; ++round) {
    const int ended = first_ended(slow);
    ASSERT_GE(ended, 0) << round;
    slow[static_cast<std::size_t>(ended)] = std::make_unique<Socket>(port, 100);
    slow[static_cast<std::size_t>(ended)]->send_all(head + "x");
  }
  std::this_thread::sleep_for(200ms);  // their heads checked, their bodies awaited
  second = std::make_unique<Socket>(port, 100, 0, "127.0.0.3");
  second->send_all(body_head("/slow", 2) + "{}");
  EXPECT_EQ(second->recv_some(), std::nullopt) << "the second new client was refused";
  gate.release();
  for (auto* s : {first.get(), second.get()}) {
    s->set_timeout(5000);
    std::string pending;
    EXPECT_EQ(read_response(*s, pending).status, 200);
  }
}

/*
 * Runs a real HTTP server on a loopback port inside the test process, gives scripted answers and
 * remembers what it was asked. Each accepted socket gets a session coroutine that reads a request,
 * turns it into a RecordedRequest, has Impl::answer log it and choose a reply, and writes that
 * reply. Two threads run the sessions while the test thread adds routes and reads the log, so one
 * mutex guards both. Routes can be added or cleared while the server runs, and the newest matching
 * one wins.
 */
#include <utility>  // before asio's awaitable support (g++ 12 with Boost 1.74)

#include "support/fake_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

namespace vaxo_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Folds ASCII letters only and ignores the locale, which is enough for header names and methods.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns -1 for anything that is not a hex digit; form_decode relies on this to recognise a
// broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form text: "a%20b+c" becomes "a b c". A percent sign without two hex digits after it is
// kept as it stands, so "100%" comes out unchanged instead of failing.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded & or = stays inside its value:
// "a=1&&b=x%3Dy&c" gives (a, 1), (b, x=y) and (c, empty). Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> parse_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto field = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (field.empty()) continue;
    auto eq = field.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(field), "");
    } else {
      out.emplace_back(form_decode(field.substr(0, eq)), form_decode(field.substr(eq + 1)));
    }
  }
  return out;
}

std::map<std::string, std::string> first_values(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : pairs) out.emplace(k, v);  // emplace keeps the first
  return out;
}

}  // namespace

// ---- value types -----------------------------------------------------------------------

bool FakeHeaders::contains(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) return true;
  }
  return false;
}

// An absent header and an empty one both give an empty string; contains tells them apart. Of
// repeated headers the first wins, and get_all returns every value.
std::string FakeHeaders::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> FakeHeaders::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// Throws when the body is not valid JSON. Inside a handler that exception becomes the 500 answer
// made in Impl::answer.
nlohmann::ordered_json RecordedRequest::json() const { return nlohmann::ordered_json::parse(body); }

// Parses the body as a form whatever its Content-Type says. For a repeated field only the first
// value is kept.
std::map<std::string, std::string> RecordedRequest::form() const { return first_values(parse_pairs(body)); }

FakeResponse FakeResponse::json(const nlohmann::ordered_json& body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

FakeResponse FakeResponse::text(std::string body, int status, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::redirect(std::string location, int status) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

FakeResponse FakeResponse::status_only(int status) {
  FakeResponse r;
  r.status = status;
  return r;
}

// Makes session close the connection without writing a response, after the delay if one is set.
FakeResponse FakeResponse::dropped() {
  FakeResponse r;
  r.disconnect = true;
  return r;
}

// ---- server ----------------------------------------------------------------------------

struct FakeServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    Match match;
    std::optional<std::regex> pattern;
    FakeHandler handler;                // set for handler routes
    std::deque<FakeResponse> sequence;  // otherwise: answers in order, last repeats

    // Compares the path without its query string. "*" stands for any method, a prefix "/a" also
    // matches "/ab", and a regex has to match the whole path. The pattern is set only for regex
    // routes, by add_route.
    bool matches(const std::string& m, const std::string& p) const {
      if (method != "*" && !iequals(method, m)) return false;
      switch (match) {
        case Match::exact: return p == path;
        case Match::prefix: return p.starts_with(path);
        case Match::regex: return std::regex_match(p, *pattern);
      }
      return false;
    }
  };

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;

  // Guards routes, log and the sequence inside each route. It is mutable so that the const readers
  // can lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable received;
  std::vector<std::shared_ptr<Route>> routes;
  std::vector<RecordedRequest> log;
  std::atomic<std::size_t> connections{0};

  void add_route(std::shared_ptr<Route> route) {
    // Compiled before the route becomes visible to the server threads. A malformed pattern throws
    // to the caller of on() and leaves the routes unchanged.
    if (route->match == Match::regex) route->pattern.emplace(route->path);
    std::lock_guard lock(mutex);
    routes.push_back(std::move(route));
  }

  // Logs the request before looking for a route, so requests that end in 404 or in a failing
  // handler are recorded too. The shared_ptr copy keeps the chosen route alive if clear_routes
  // runs while its handler is still working.
  FakeResponse answer(const RecordedRequest& req) {
    std::shared_ptr<Route> route;
    {
      std::lock_guard lock(mutex);
      log.push_back(req);
      received.notify_all();
      // Searched from the newest to the oldest, so a test can override an earlier route by adding
      // another for the same path.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if ((*it)->matches(req.method, req.path)) {
          route = *it;
          break;
        }
      }
      // The last answer is never popped: a sequence of 500, 200 replies 500, 200, 200 and so on.
      // front() is valid because on() does not store an empty sequence.
      if (route && !route->handler) {
        FakeResponse r = route->sequence.front();
        if (route->sequence.size() > 1) route->sequence.pop_front();
        return r;
      }
    }
    if (!route) return FakeResponse::json({{"detail", "Not Found"}}, 404);
    // Two server threads can be in handlers at the same time, so a handler must protect state it
    // shares. One that blocks occupies one of those threads.
    try {
      return route->handler(req);  // outside the lock: handlers may call back into the server
    } catch (const std::exception& e) {
      return FakeResponse::text(std::string("fake handler failed: ") + e.what(), 500);
    }
  }

  static RecordedRequest record(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // For "/a?x=1&x=2" the path is "/a", query_params holds both pairs and query only x=1. The
    // path is not percent-decoded, so routes have to be written in the form sent on the wire.
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query_string = r.target.substr(q + 1);
    r.query_params = parse_pairs(r.query_string);
    r.query = first_values(r.query_params);
    for (const auto& field : req) r.headers.add(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    return r;
  }

  // Takes the socket by value because the coroutine outlives the loop step in listen that started
  // it. Connections are numbered from 1, so two recorded requests with the same number show that
  // the client reused its connection.
  asio::awaitable<void> session(tcp::socket socket) {
    const std::size_t connection = ++connections;
    try {
      // Lives outside the loop because a read can take in the start of the next request, and those
      // bytes must still be there for the next parser.
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(64 * 1024);
        // Raises Beast's much smaller default to 512 MiB so that tests can upload large bodies.
        // Going over it raises an error that ends the connection.
        parser.body_limit(512ull << 20);
        co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
        auto& req = parser.get();
        RecordedRequest recorded = record(req);
        recorded.connection = connection;
        FakeResponse reply = answer(recorded);
        // A timer rather than a sleep, so the thread can serve other connections meanwhile. The
        // wait comes before the disconnect test, so a dropped reply can be delayed as well.
        if (reply.delay.count() > 0) {
          asio::steady_timer timer(socket.get_executor(), reply.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        if (reply.disconnect) break;
        http::response<http::string_body> res;
        res.version(req.version());
        res.result(static_cast<unsigned>(reply.status));
        // insert adds a field where set would replace it, so repeated headers such as Set-Cookie
        // all reach the client.
        for (const auto& [name, value] : reply.headers) res.insert(name, value);
        res.body() = std::move(reply.body);
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
          // The length a GET would have, and no body bytes.
          const auto length = res.body().size();
          res.body().clear();
          res.content_length(length);
        } else if (reply.chunked) {
          // The body goes out with chunked transfer encoding and no Content-Length; the other
          // branch has prepare_payload work out the length.
          res.chunked(true);
        } else {
          res.prepare_payload();
        }
        co_await http::async_write(socket, res, asio::use_awaitable);
        if (!req.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The peer went away or sent garbage: this connection ends, the server carries on.
    }
    boost::system::error_code ignored;
    // Errors are ignored because the peer may already have closed its side.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> listen() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Without this, small writes could be held back by Nagle's algorithm and distort timings in
      // tests.
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }
};

// Port 0 lets the system choose a free port, which is read back after bind, so several servers can
// run side by side. The socket is already listening when the constructor returns, so a test can
// connect right away.
FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the threads start: run() returns at once on a context that has no work.
  asio::co_spawn(impl_->ioc, impl_->listen(), asio::detached);
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

// stop() makes run() return even though listen never ends, and join then waits for a handler that
// is still running. The acceptor is closed last, when no server thread can be using it.
FakeServer::~FakeServer() {
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

// A single response is a sequence of one, so it is repeated for every matching request.
FakeServer& FakeServer::on(std::string method, std::string path, FakeResponse response, Match match) {
  return on(std::move(method), std::move(path), std::vector<FakeResponse>{std::move(response)}, match);
}

FakeServer& FakeServer::on(std::string method, std::string path, FakeHandler handler, Match match) {
  auto route = std::make_shared<Impl::Route>();
  route->method = std::move(method);
  route->path = std::move(path);
  route->match = match;
  route->handler = std::move(handler);
  impl_->add_route(std::move(route));
  return *this;
}

FakeServer& FakeServer::on(std::string method, std::string path, std::vector<FakeResponse> sequence, Match match) {
  // Keeps the rule that a route without a handler has at least one answer, which Impl::answer
  // needs for front().
  if (sequence.empty()) sequence.push_back(FakeResponse::status_only(204));
  auto route = std::make_shared<Impl::Route>();
  route->method = std::move(method);
  route->path = std::move(path);
  route->match = match;
  route->sequence.assign(std::make_move_iterator(sequence.begin()), std::make_move_iterator(sequence.end()));
  impl_->add_route(std::move(route));
  return *this;
}

// From here on requests get the 404 answer until a new route is added. The log is left alone.
void FakeServer::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
}

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy made under the lock, so requests that arrive later do not change what the caller
// holds.
std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> FakeServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

// Empties the log only; connection numbers keep counting up.
void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// The count is the size of the whole log, not of new arrivals: with 3 requests logged, waiting for
// one more means passing 4. Returns false on timeout. A request is logged before its reply is
// sent, so true does not mean that the client has its answer.
bool FakeServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->received.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

}  // namespace vaxo_test

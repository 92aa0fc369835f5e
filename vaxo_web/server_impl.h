#pragma once
// The server's state shared by its parts (internal to vaxo_web): the accept loops and the
// connection caps (accept.cpp, connection_caps.cpp), the sessions (session.h) and the
// start and stop (server.cpp).
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vaxo_web/connection_caps.h"
#include "vaxo_web/server.h"
#include "vaxo_web/worker_pool.h"

namespace vaxo_web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Session::waiting_ of a connection chosen to be closed to make room for a new one. Other
// values: 0 while a request is handled, else the time (steady clock ticks) since which it has
// waited, shifted left by one, with kHeaderArriving set once the first byte of a header is in.
inline constexpr std::int64_t kEvicted = -1;
inline constexpr std::int64_t kHeaderArriving = 1;

// The smallest rate of a body read, or of an answer taken by its client, once the header
// time-out has passed since it began (bytes a second): a body read before the caller's
// credentials are checked is cut below it on average; at the connection cap any connection
// below it over the last header time-out (its progress window) may be closed to make room.
inline constexpr double kMinProgressRate = 16 * 1024;
// Connections of one network (see cap_network) never closed at the total cap for making too
// little progress.
inline constexpr std::size_t kKeptPerNetwork = 2;
// An answer held this briefly has no rate yet: the held answers' budget cuts older ones first.
inline constexpr auto kFreshAnswer = std::chrono::steady_clock::duration(1s);

inline std::int64_t ticks_now() { return std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()); }

inline std::int64_t waiting_since_now(std::int64_t kind) { return (ticks_now() << 1) | kind; }

class Session;

struct Server::Impl {
  Impl(std::shared_ptr<const App> a, ServerOptions o) : app(std::move(a)), options(std::move(o)), acceptor(ioc) {}
  ~Impl() { stop(); }

  std::shared_ptr<const App> app;
  ServerOptions options;

  // Declared before the io_context: sessions destroyed with its handlers unregister here.
  // `counted` is the number of open connections held against the cap (a connection closed to
  // make room no longer counts).
  mutable std::mutex sessions_mutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::size_t counted = 0;
  std::size_t max_connections = 0;
  std::unordered_map<std::string, std::size_t> per_network;  // counted connections by cap_network
  std::size_t max_per_address = 0;  // counted by network too
  // Networks whose connections were just closed at the cap for making too little progress.
  RecentEvictions slow_closed;
  // How far back progress is judged at the caps (ticks): the header time-out.
  std::int64_t progress_window() const {
    return std::max<std::int64_t>(1, std::chrono::steady_clock::duration(options.header_timeout).count());
  }
  // Multipart bodies of routes that take no files are parsed in memory when asked for.
  FormOptions in_memory_form;

  // Answers waiting on their readers (their bytes in memory until written), against one budget.
  struct HeldAnswer {
    std::size_t bytes = 0;
    std::weak_ptr<Session> session;
  };
  mutable std::mutex held_mutex;
  std::unordered_map<Session*, HeldAnswer> held;
  std::size_t held_bytes = 0;
  // An answer of `bytes` waits on its reader: counted, and past the budget the slowest of the
  // others are cut (the new one is not measured yet).
  void hold_answer(Session& session, std::size_t bytes);
  // It is written or dropped.
  void release_answer(Session& session);

  // Requests between "parsed" and "answer written".
  mutable std::mutex flight_mutex;
  std::condition_variable flight_cv;
  std::size_t in_flight = 0;

  std::atomic<bool> stopping{false};
  std::atomic<bool> hard_stop{false};
  bool started = false;
  bool stopped = false;
  std::mutex stop_mutex;
  unsigned short bound_port = 0;

  // One event loop per I/O thread, each run by its thread alone; a new connection goes to the
  // next one in turn. `ioc` (the first) also runs the acceptor. The others are declared first,
  // so that they outlive `ioc`: its pending accept holds a strand of one of them.
  std::vector<std::unique_ptr<net::io_context>> more_contexts;  // those of the other I/O threads
  net::io_context ioc{1};
  std::atomic<std::size_t> next_context{0};
  net::io_context& context_for_connection() {
    std::size_t n = next_context.fetch_add(1, std::memory_order_relaxed) % (more_contexts.size() + 1);
    return n == 0 ? ioc : *more_contexts[n - 1];
  }
  tcp::acceptor acceptor;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::thread> io_threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;

  void begin_request() {
    std::lock_guard lock(flight_mutex);
    ++in_flight;
  }
  void end_request() {
    std::lock_guard lock(flight_mutex);
    if (in_flight > 0) --in_flight;
    if (in_flight == 0) flight_cv.notify_all();
  }

  void do_accept();
  void accept_waiting();
  void admit(tcp::socket socket, net::strand<net::io_context::executor_type> strand);
  // Under sessions_mutex: chooses the connection to close to make room (among those of
  // `network` when given) and takes it off the counts; false when none waits. `victim` is
  // the connection to close (null when it is already going).
  bool evict_one(const std::string* network, std::shared_ptr<Session>& victim);
  // The part of evict_one() among connections that wait (idle, else with a header or an
  // unchecked body arriving).
  bool evict_waiting(const std::string* network, std::shared_ptr<Session>& victim);
  // Under sessions_mutex: takes `chosen` off the counts as the connection to close once its
  // `state` (waiting_ or progress_since_) moves from `expected` to kEvicted; false when its
  // request moved on meanwhile.
  bool claim(Session& chosen, std::atomic<std::int64_t>& state, std::int64_t expected, std::shared_ptr<Session>& victim);
  // Under sessions_mutex: a counted connection of `network` no longer counts.
  void uncount(const std::string& network);
  void start();
  void stop();
  void run_io(net::io_context& context);
};

}  // namespace vaxo_web

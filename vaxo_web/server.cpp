// The server's start and stop, and its public face (see server.h).
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo_web/server.h"

#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>
#include <spdlog/spdlog.h>

#include <future>
#include <limits>

#include "vaxo_process/cpus.h"
#include "vaxo_web/session.h"

namespace vaxo_web {

namespace {

// Descriptors kept free of connections by the default connection cap: the store, the cache,
// outbound calls, spooled uploads and log files need their own.
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kMinDefaultConnections = 32;

// The soft limit. Unknown or unlimited counts as 1048576, so that the default connection cap stays
// finite.
std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

// Works out the sizes, binds, then builds the pool and loops, and starts threads last. A failed
// bind leaves `started` false with no thread running. stop() never resets `started`, so a stopped
// server cannot be started again.
void Server::Impl::start() {
  std::lock_guard lock(stop_mutex);
  if (started) throw std::logic_error("server already started");
  const std::size_t cores = vaxo_process::usable_cpus();  // affinity and cgroup quota
  // With 8 cores the defaults are 4 I/O threads, 32 workers and a queue of 2048; from 16 cores on
  // the workers stay at 64.
  std::size_t io_count = options.io_threads ? options.io_threads : std::min<std::size_t>(4, cores);
  std::size_t workers = options.workers ? options.workers : std::min<std::size_t>(4 * cores, 64);
  std::size_t queue = options.worker_queue ? options.worker_queue : 64 * workers;
  if (options.max_connections) {
    max_connections = options.max_connections;
  } else {
    std::size_t files = open_file_limit();
    // A limit of 1024 files gives 768 connections, one of 256 gives 32. Comparing before
    // subtracting keeps the unsigned difference from wrapping.
    max_connections = files > kReservedDescriptors + kMinDefaultConnections ? files - kReservedDescriptors
                                                                            : kMinDefaultConnections;
  }

  // Always throws, so the checks below need no return. The close has its own error code, which
  // leaves the one being reported intact.
  auto fail = [&](const char* what, const beast::error_code& ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw std::system_error(ec.value(), std::generic_category(),
                            std::string(what) + " " + options.host + ":" + std::to_string(options.port));
  };
  beast::error_code ec;
  auto address = net::ip::make_address(options.host, ec);
  if (ec) fail("invalid address", ec);
  tcp::endpoint endpoint(address, options.port);
  if (acceptor.open(endpoint.protocol(), ec); ec) fail("cannot open", ec);
  // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) fail("cannot listen on", ec);
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) fail("cannot listen on", ec);
  if (acceptor.non_blocking(true, ec); ec) fail("cannot listen on", ec);  // see accept_waiting
  // Read back from the socket, since for port 0 the kernel picks the number.
  bound_port = acceptor.local_endpoint().port();

  max_per_address = options.max_connections_per_address ? options.max_connections_per_address
                                                         : std::max<std::size_t>(1, max_connections / 2);
  slow_closed = RecentEvictions(progress_window(), max_connections);
  in_memory_form = options.form;
  in_memory_form.spool_threshold = std::numeric_limits<std::size_t>::max();
  pool = std::make_unique<WorkerPool>(workers, queue, options.worker_group_share, options.worker_client_share,
                                      options.host_workers);
  // Counts from 1 because `ioc` is the first loop. The vector must be complete before any thread
  // starts: context_for_connection() reads it without a lock.
  for (std::size_t i = 1; i < io_count; ++i) more_contexts.push_back(std::make_unique<net::io_context>(1));
  // Without a guard, run() would return as soon as a loop had nothing pending, and its thread
  // would end.
  work.push_back(net::make_work_guard(ioc));
  for (auto& context : more_contexts) work.push_back(net::make_work_guard(*context));
  do_accept();
  io_threads.emplace_back([this] { run_io(ioc); });
  for (auto& context : more_contexts) io_threads.emplace_back([this, c = context.get()] { run_io(*c); });
  started = true;
}

// An I/O thread. A connection's handlers catch what they throw; an exception from within a
// library's operation is caught here, logged, and the thread goes on serving (the operation's
// connection is dropped with it).
void Server::Impl::run_io(net::io_context& context) {
  // After a handler throws, run() may be called again without a restart. It returns normally once
  // the loop is stopped or has no work left, which ends the thread.
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("unexpected error on an I/O thread: {}", std::string_view(e.what()).substr(0, 300));
    } catch (...) {
      spdlog::error("unexpected error on an I/O thread");
    }
  }
}

// Also called by ~Impl. A second caller waits on stop_mutex until the first is done, then returns
// at once; so does a call before start().
void Server::Impl::stop() {
  std::lock_guard lock(stop_mutex);
  if (!started || stopped) return;
  stopped = true;
  stopping = true;
  std::promise<void> closed;
  // Closed on the loop that runs the acceptor, as it must not be used from two threads at once.
  // The wait below also keeps `closed` alive until the handler has set it.
  net::post(ioc, [this, &closed] {
    beast::error_code ec;
    acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  // Strong references are collected under the lock and used after it is released, so that sessions
  // can unregister themselves meanwhile.
  auto live_sessions = [this] {
    std::vector<std::shared_ptr<Session>> live;
    std::lock_guard sl(sessions_mutex);
    for (auto& [ptr, weak] : sessions)
      if (auto s = weak.lock()) live.push_back(std::move(s));
    return live;
  };
  for (auto& s : live_sessions()) s->on_stop();
  {
    // end_request() wakes this wait when the count reaches zero.
    std::unique_lock fl(flight_mutex);
    if (!flight_cv.wait_for(fl, options.shutdown_timeout, [&] { return in_flight == 0; }))
      spdlog::warn("shutdown: {} request(s) still running after the grace period", in_flight);
  }
  hard_stop = true;  // streaming producers still waiting give up
  // A fresh snapshot, without the sessions that ended during the grace period.
  for (auto& s : live_sessions()) s->force_close();
  if (pool) pool->stop();
  // With the guards gone, each loop can end by itself once its last handler has run.
  work.clear();
  // Give the closes a moment to complete, then stop whatever is left.
  auto deadline = std::chrono::steady_clock::now() + 1s;
  // The lock is held only for the check, not the sleep, so that closing sessions can get in to
  // unregister.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard sl(sessions_mutex);
      if (sessions.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Needed before the joins: a connection that outlasted the wait would otherwise keep its thread
  // in run().
  ioc.stop();
  for (auto& context : more_contexts) context->stop();
  for (auto& t : io_threads)
    if (t.joinable()) t.join();
  io_threads.clear();
}

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(options))) {
  // Checks the member, since `app` has been moved from.
  if (!impl_->app) throw std::invalid_argument("server needs an application");
}

// Defined here because unique_ptr needs the complete Impl to destroy it. That destructor stops a
// server still running.
Server::~Server() = default;

void Server::start() { impl_->start(); }
unsigned short Server::port() const { return impl_->bound_port; }
const ServerOptions& Server::options() const { return impl_->options; }
void Server::stop() { impl_->stop(); }

std::size_t Server::in_flight() const {
  std::lock_guard lock(impl_->flight_mutex);
  return impl_->in_flight;
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->sessions_mutex);
  return impl_->counted;
}

std::size_t Server::max_connections() const { return impl_->max_connections; }

std::size_t Server::held_answer_bytes() const {
  std::lock_guard lock(impl_->held_mutex);
  return impl_->held_bytes;
}

// Call it before start(), which takes the default connection cap from the limit in force at that
// moment. If raising fails, the old limit stays and is returned.
std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return open_file_limit();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) spdlog::warn("could not raise the open-file limit to {}", limit.rlim_max);
  }
  return open_file_limit();
}

// Uses a loop of its own, so it needs no server. The single wait lets run() return after one
// signal; the set is then destroyed, and unless another set holds these signals, a second one ends
// the process by default, even during a graceful stop.
void Server::wait_for_signal() {
  net::io_context signals_ctx;
  net::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([](beast::error_code, int sig) { spdlog::info("signal {} received; shutting down", sig); });
  signals_ctx.run();
}

void Server::run_until_signal() {
  wait_for_signal();
  stop();
}

}  // namespace vaxo_web

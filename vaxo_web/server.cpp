#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo_web/server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "vaxo_web/request_checks.h"
#include "vaxo_web/worker_pool.h"

namespace vaxo_web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Descriptors kept free of connections by the default connection cap: the store, the cache,
// outbound calls, spooled uploads and log files need their own.
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kMinDefaultConnections = 32;
// Connections taken from the listen queue at once when an accept completes (see accept_waiting).
constexpr std::size_t kAcceptBatch = 256;

// Session::waiting_ of a connection chosen to be closed to make room for a new one. Other
// values: 0 while a request is handled, else the time (steady clock ticks) since which it has
// waited, shifted left by one, with kHeaderArriving set once the first byte of a header is in.
constexpr std::int64_t kEvicted = -1;
constexpr std::int64_t kHeaderArriving = 1;

// The smallest average rate of a body read, or of an answer taken by its client, once the
// header time-out has passed since it began (bytes a second): a body read before the caller's
// credentials are checked is cut below it; at the connection cap any connection below it may
// be closed to make room.
constexpr double kMinProgressRate = 16 * 1024;
// Connections of one address never closed at the cap for making too little progress.
constexpr std::size_t kKeptPerAddress = 2;
// An answer held this briefly has no rate yet: the held answers' budget cuts older ones first.
constexpr auto kFreshAnswer = std::chrono::steady_clock::duration(1s);

std::int64_t ticks_now() { return std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()); }

std::int64_t waiting_since_now(std::int64_t kind) { return (ticks_now() << 1) | kind; }

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool is_multipart(std::string_view content_type) {
  return content_type.size() >= 19 && iequals(content_type.substr(0, 19), "multipart/form-data");
}

// Appends the head of `response` (status line, headers, framing) to `out`.
void write_head(std::string& out, const Response& response, unsigned version, bool keep, std::size_t length) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, response.status).ptr;
  out.append(digits, end);
  out += ' ';
  out += status_reason(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers.items()) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (response.status >= 200 && response.status != 204 && response.status != 304) {
    out += "Content-Length: ";
    char length_digits[24];
    auto length_end = std::to_chars(length_digits, length_digits + sizeof length_digits, length).ptr;
    out.append(length_digits, length_end);
    out += "\r\n";
  }
  if (version >= 11 && !keep) out += "Connection: close\r\n";
  if (version < 11 && keep) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kRefused =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 32\r\n"
    "Connection: close\r\n\r\n{\"detail\":\"Service Unavailable\"}";

// The value of a Content-Length a handler set: decimal digits only, else none.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  std::uint64_t n = 0;
  if (value.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace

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
  std::unordered_map<std::string, std::size_t> per_address;  // counted connections by address
  std::size_t max_per_address = 0;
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
  // `address` when given) and takes it off the counts; false when none waits. `victim` is
  // the connection to close (null when it is already going).
  bool evict_one(const std::string* address, std::shared_ptr<Session>& victim);
  // The part of evict_one() among connections that wait (idle, else with a header or an
  // unchecked body arriving).
  bool evict_waiting(const std::string* address, std::shared_ptr<Session>& victim);
  // Under sessions_mutex: takes `chosen` off the counts as the connection to close once its
  // `state` (waiting_ or progress_since_) moves from `expected` to kEvicted; false when its
  // request moved on meanwhile.
  bool claim(Session& chosen, std::atomic<std::int64_t>& state, std::int64_t expected, std::shared_ptr<Session>& victim);
  // Under sessions_mutex: a counted connection of `address` no longer counts.
  void uncount(const std::string& address);
  void start();
  void stop();
  void run_io(net::io_context& context);
};

// The queue between a streaming producer (worker thread) and the connection (I/O strand).
class StreamChannel : public ChunkWriter {
 public:
  StreamChannel(std::size_t limit, const std::atomic<bool>& hard_stop) : limit_(limit), hard_stop_(hard_stop) {}

  bool write(std::string_view chunk) override;
  bool closed() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // I/O side: takes the next chunk; `done` is set when the producer has finished and nothing
  // is left. Returns false (and remembers that the I/O side waits) when there is nothing yet.
  bool take(std::string& out, bool& done) {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= out.size();
      cv_.notify_all();
      done = false;
      return true;
    }
    done = finished_;
    if (!finished_) io_waiting_ = true;
    return false;
  }
  // Producer side: no more chunks. Returns true when the I/O side waits and must be woken.
  bool finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    return std::exchange(io_waiting_, false);
  }
  // Either side: the connection is gone; the producer's writes fail from now on.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  std::function<void()> wake;  // posts the I/O side's pump to its strand

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  std::size_t limit_;
  bool finished_ = false;
  bool closed_ = false;
  bool io_waiting_ = false;
  const std::atomic<bool>& hard_stop_;
};

bool StreamChannel::write(std::string_view chunk) {
  if (chunk.empty()) return !closed();
  bool wake_io;
  {
    std::unique_lock lock(mutex_);
    while (!closed_ && queued_ >= limit_) {
      cv_.wait_for(lock, 100ms);
      if (hard_stop_.load()) closed_ = true;
    }
    if (closed_) return false;
    queue_.emplace_back(chunk);
    queued_ += chunk.size();
    wake_io = std::exchange(io_waiting_, false);
  }
  if (wake_io && wake) wake();
  return true;
}

// One connection. Its handlers run on its strand; while a worker has the request (a head
// check or the application), the I/O side has no operation pending on it, so the worker may
// use the request, prepare the answer's bytes and even write them and wait for the next
// request (write_now) without a lock; only closing (stop, eviction) may come from the strand
// meanwhile, and io_mutex_ keeps it apart from the worker's use of the socket.
//
// The session reads with Beast's parser but runs the reads itself, so that every byte the
// parser sees has passed its limits first: the header limit (Beast's), and while a chunked body
// is read the same limit for each chunk line and for the trailer section, and for the chunk
// extensions and trailers of the whole body together. Nothing thrown while a connection is
// served leaves its handler: the connection is closed and the error logged.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, net::strand<net::io_context::executor_type> strand, Server::Impl* server,
          std::string address)
      : address_(std::move(address)),
        stream_(std::move(socket)),
        strand_(std::move(strand)),
        write_timer_(strand_),
        server_(server) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      client_.host = ep.address().to_string();
      client_.port = ep.port();
    }
  }

  ~Session() {
    if (holding_) server_->release_answer(*this);
    std::lock_guard lock(server_->sessions_mutex);
    server_->sessions.erase(this);
    if (counted_) server_->uncount(address_);
  }

  void start() {
    net::dispatch(strand_, [self = shared_from_this()] { self->guarded("reading a request", [&] { self->do_read(); }); });
  }

  // Server stop: work that no worker has taken yet is answered 503 and never started; an idle
  // connection is closed now; a busy one after its answer (a running head check leads to 503).
  void on_stop() {
    net::post(strand_, [self = shared_from_this()] {
      self->guarded("stopping", [&] {
        Work queued = Work::queued;
        if (self->work_.compare_exchange_strong(queued, Work::refused)) return self->refuse_at_stop();
        if (!self->busy_ && self->work_.load() != Work::running) self->close();
      });
    });
  }
  // Past the grace period: closed whatever it is doing.
  void force_close() {
    net::post(strand_, [self = shared_from_this()] { self->close(); });
  }
  // Closed to make room for a new connection (chosen while waiting, or for its slow progress;
  // see Impl::admit). What a slow reader never took is dropped.
  void evict() {
    net::post(strand_, [self = shared_from_this()] {
      if (self->phase_ == Phase::write) self->drop_unsent();
      self->close();
    });
  }
  // Cut to keep the held answers within their budget (Impl::hold_answer).
  void cut_answer() {
    net::post(strand_, [self = shared_from_this()] {
      self->drop_unsent();
      self->close();
    });
  }

  // See kEvicted: 0 while a request is handled, else since when and for what it waits.
  std::atomic<std::int64_t> waiting_{0};
  // A body read after the caller's credentials were checked, or an answer being written: since
  // when (steady clock ticks; 0 neither; kEvicted once chosen to be closed for its slow progress)
  // and the bytes read, or taken by the client (acknowledged), since.
  std::atomic<std::int64_t> progress_since_{0};
  std::atomic<std::uint64_t> progress_bytes_{0};
  bool counted_ = true;  // held against the connection caps (guarded by sessions_mutex)
  const std::string address_;  // the client's address (its bytes), for the per-address cap

 private:
  // The work a worker is to do for the request (its head check or the application): set to
  // queued before it is handed to the pool; the worker that takes it, and the stop, each try to
  // move it on from queued, so exactly one of them wins: it runs, or it is answered 503 and
  // never starts.
  enum class Work { none, queued, running, refused };

  // Hands `body(session)` to the pool under the work state above; false when the pool is full.
  template <class Body>
  bool submit(Body body, std::string_view group = {}, std::uint64_t client = 0, std::uint64_t user = 0) {
    work_.store(Work::queued);
    bool queued = server_->pool->try_submit(
        [self = shared_from_this(), body = std::move(body)]() mutable {
          if (self->begin_work()) body(*self);
        },
        group, client, user);
    if (!queued) work_.store(Work::none);
    return queued;
  }
  // On the worker that took the work: whether to run it. Once the server is stopping, work not
  // yet started is refused instead (answered on the strand).
  bool begin_work() {
    Work queued = Work::queued;
    if (!server_->stopping.load()) return work_.compare_exchange_strong(queued, Work::running);
    if (work_.compare_exchange_strong(queued, Work::refused))
      net::post(strand_, [self = shared_from_this()] { self->guarded("answering a request", [&] { self->refuse_at_stop(); }); });
    return false;
  }
  // The answer to a request whose work had not started when the server began to stop: 503,
  // and the connection ends (the client may send it again, to this server's successor).
  void refuse_at_stop() {
    request_ = Request();
    route_ = RouteMatch();
    close_after_ = true;
    keep_alive_ = false;
    Response busy = error_response(503, "Service Unavailable");
    prepare_answer(busy);
    write_answer();
  }

  using BodyParser = http::request_parser<http::string_body>;
  using PieceParser = http::request_parser<http::buffer_body>;  // multipart bodies, read in pieces

  // Runs the work of a completion handler. Nothing may leave it: an exception (a parser's
  // std::length_error, say) ends this connection, not the process.
  template <class Work>
  void guarded(const char* doing, Work&& work) noexcept {
    try {
      work();
    } catch (const std::exception& e) {
      failed_unexpectedly(doing, e.what());
    } catch (...) {
      failed_unexpectedly(doing, "unknown error");
    }
  }
  void failed_unexpectedly(const char* doing, const char* what) noexcept {
    try {
      std::string_view text(what);
      spdlog::error("closing a connection after an unexpected error while {}: {}", doing, text.substr(0, 300));
      stream_failed();
    } catch (...) {
      beast::error_code ec;
      stream_.socket().close(ec);
    }
  }

  void do_read() {
    if (server_->stopping.load()) return close();
    arm_read();
  }

  // The limit of one chunk line, of the trailer section, and of all chunk extensions and
  // trailers of one body together: the header limit.
  std::size_t framing_limit() const { return std::max<std::size_t>(server_->options.max_header_bytes, 1024); }

  // Reads what has arrived (at most 64 KiB) into buffer_, then calls `next(session, error)` on
  // the strand.
  template <class Next>
  void read_some(Next next) {
    std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 4096, 65536);
    stream_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t n) mutable {
                              self->guarded("reading a request", [&] {
                                self->buffer_.commit(n);
                                next(*self, ec);
                              });
                            });
  }

  // Waits for the next request (on the strand, or on the worker that wrote the last answer).
  void arm_read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_->options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(server_->options.max_body_bytes);
    request_ = Request();
    header_bytes_ = 0;
    work_.store(Work::none);
    checked_ = false;
    at_line_start_ = false;
    if (buffer_.size() != 0) {  // a pipelined request is already here
      stream_.expires_after(server_->options.header_timeout);
      waiting_.store(waiting_since_now(kHeaderArriving));
      return parse_header();
    }
    // Idle until the first byte, then the header's time; while either lasts this connection
    // may be closed to make room.
    stream_.expires_after(server_->options.idle_timeout);
    waiting_.store(waiting_since_now(0));
    read_some([](Session& self, beast::error_code ec) { self.on_first_bytes(ec); });
  }

  void on_first_bytes(beast::error_code ec) {
    std::int64_t idle = waiting_.load();
    if (ec || idle == kEvicted || !waiting_.compare_exchange_strong(idle, waiting_since_now(kHeaderArriving)))
      return close();
    stream_.expires_after(server_->options.header_timeout);
    parse_header();
  }

  // Parses what has arrived; reads on while the header is incomplete (within its time).
  void parse_header() {
    beast::error_code ec;
    auto data = buffer_.data();
    std::size_t used = 0;
    try {
      used = parser_->put(data, ec);
    } catch (const std::length_error&) {  // a field longer than a parser can hold
      waiting_.store(0);
      return write_error(431, "Request Header Fields Too Large");
    } catch (const std::exception&) {
      waiting_.store(0);
      return write_error(400, "Bad Request");
    }
    // The parser takes the request line, then the header fields once all have arrived. A field
    // value folded onto the next line: a proxy may read the head differently.
    std::string_view taken(static_cast<const char*>(data.data()), used);
    bool folded = !taken.empty() && ((at_line_start_ && (taken.front() == ' ' || taken.front() == '\t')) ||
                                     detail::has_obs_fold(taken));
    if (!taken.empty()) at_line_start_ = taken.back() == '\n';
    buffer_.consume(used);
    if (folded) {
      waiting_.store(0);
      return write_error(400, "Bad Request");
    }
    // The limit holds for the whole block, however it arrives: the parser's own limit holds for
    // what it is given at once, and it takes a block that comes in pieces a line at a time.
    // What it has not taken while it needs more is all header.
    header_bytes_ += used;
    if (header_bytes_ > server_->options.max_header_bytes ||
        (ec == http::error::need_more && header_bytes_ + buffer_.size() > server_->options.max_header_bytes)) {
      waiting_.store(0);
      return write_error(431, "Request Header Fields Too Large");
    }
    if (ec == http::error::need_more) {
      return read_some([](Session& self, beast::error_code read_ec) {
        if (read_ec || self.waiting_.load() == kEvicted) return self.close();  // end, time-out, reset, evicted
        self.parse_header();
      });
    }
    on_header(ec);
  }

  // Answers a read failure: a status for protocol errors, a plain close otherwise.
  void fail_read(beast::error_code ec) {
    if (ec == http::error::header_limit) return write_error(431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit) return write_error(413, "Request Entity Too Large");
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
      return write_error(400, "Bad Request");
    close();  // end of stream, time-out, reset, stop
  }

  void on_header(beast::error_code ec) {
    arrival_ = waiting_.exchange(0);
    if (arrival_ == kEvicted) return close();  // chosen to make room meanwhile
    if (ec) return fail_read(ec);
    auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    if (int status = detail::framing_error(msg, version_))
      return write_error(status, status == 501 ? "Not Implemented" : "Bad Request");

    request_.method.assign(msg.method_string());
    request_.set_target(std::string(msg.target()));
    request_.headers.reserve(16);
    for (const auto& field : msg) request_.headers.add(std::string(field.name_string()), std::string(field.value()));
    // Two keys: the checks and the worker share could each take another one.
    if (detail::conflicting_api_keys(request_.headers)) return write_error(400, "More than one X-Api-Key value");
    request_.client = client_;
    request_.trust_proxy = server_->options.trust_proxy;

    route_ = server_->app->match(request_.method, request_.raw_path);
    takes_files_ = route_.takes_files();
    request_.form_options = takes_files_ ? &server_->options.form : &server_->in_memory_form;
    if (!route_) {
      // Nothing will read the body: the answer (404, 405) goes without it, and the connection
      // ends after it unless the body is already here.
      if (!body_arrived()) {
        close_after_ = true;
        keep_alive_ = false;
        return on_request();
      }
    } else if (std::size_t limit = route_.max_body_bytes(); limit && limit < server_->options.max_body_bytes) {
      auto length = parser_->content_length();
      if (length && *length > limit) return write_error(413, "Request Entity Too Large");
      if (!length && !parser_->is_done()) parser_->body_limit(limit);  // chunked: counted as it arrives
    }
    if (route_.has_head_check() && !body_arrived()) return run_head_check();
    continue_request();
  }

  // Whether the body is complete in what has been read with the head (so a head check would
  // spare nothing). Multipart bodies for a route that takes files are parsed, and may be
  // spooled, as they are read: never.
  bool body_arrived() {
    if (parser_->is_done()) return true;
    if (takes_files_ && is_multipart(parser_->get()[http::field::content_type])) return false;
    auto length = parser_->content_length();
    return length && buffer_.size() >= *length;
  }

  // The route's head check, on a worker outside the worker groups (it is cheap, and must not
  // wait behind the group's work); the body waits unread.
  void run_head_check() {
    bool queued = submit([](Session& self) {
      std::optional<Response> refusal = self.server_->app->check_head(self.request_);
      net::post(self.strand_, [self = self.shared_from_this(), refusal = std::move(refusal)]() mutable {
        self->guarded("reading a request", [&] { self->after_head_check(std::move(refusal)); });
      });
    });
    if (!queued) {
      spdlog::warn("worker queue full; answering 503");
      write_error(503, "Service Unavailable");
    }
  }

  void after_head_check(std::optional<Response> refusal) {
    work_.store(Work::none);
    if (!stream_.socket().is_open()) return close();  // closed meanwhile
    if (refusal) {
      // The body stays unread: the connection ends after the answer.
      close_after_ = true;
      keep_alive_ = false;
      prepare_answer(*refusal);
      return write_answer();
    }
    if (server_->stopping.load()) return refuse_at_stop();  // the request would start after the stop
    checked_ = true;
    continue_request();
  }

  void continue_request() {
    auto expect = parser_->get()[http::field::expect];
    if (!expect.empty()) {
      if (!iequals(expect, "100-continue")) return write_error(417, "Expectation Failed");
      // HTTP/1.0 has no interim answers: the expectation is ignored there.
      if (version_ >= 11 && !parser_->is_done()) {
        begin_write();
        net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                           self->guarded("writing an answer", [&] {
                             self->end_write(n);
                             if (ec || !self->end_phase()) return self->close();
                             self->read_body();
                           });
                         });
        return;
      }
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return on_request();
    body_start_ = std::chrono::steady_clock::now();
    body_read_ = 0;
    framing_bytes_ = 0;
    unchecked_body_ = !checked_;
    body_evictable_ = false;
    if (!unchecked_body_) begin_phase(Phase::body);
    auto content_type = parser_->get()[http::field::content_type];
    if (takes_files_ && is_multipart(content_type)) {
      // Parsed while it arrives, so large files go to disk piece by piece.
      try {
        multipart_ = std::make_unique<MultipartParser>(multipart_boundary(content_type), server_->options.form);
      } catch (const FormParseError&) {
        return write_error(400, "There was an error parsing the body");
      }
      piece_parser_.emplace(std::move(*parser_));
      parser_.reset();
      if (!piece_buffer_) piece_buffer_ = std::make_unique<std::array<char, 64 * 1024>>();
      piece_parser_->eager(true);
      piece_parser_->on_chunk_header(chunk_check_);
      return parse_body(*piece_parser_);
    }
    parser_->eager(true);
    parser_->on_chunk_header(chunk_check_);
    parse_body(*parser_);
  }

  // Feeds the parser what has arrived (a chunked body in windows of the framing limit, so no
  // chunk line or trailer section longer than it is ever parsed) and reads on until the body
  // is complete.
  template <class Parser>
  void parse_body(Parser& parser) {
    while (!parser.is_done()) {
      if (buffer_.size() == 0) return read_body_bytes();
      auto data = buffer_.data();
      std::size_t window = parser.chunked() ? std::min(buffer_.size(), framing_limit()) : buffer_.size();
      window_end_ = static_cast<const char*>(data.data()) + window;
      if constexpr (std::is_same_v<Parser, PieceParser>) {
        parser.get().body().data = piece_buffer_->data();
        parser.get().body().size = piece_buffer_->size();
      }
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(net::buffer(data.data(), window), ec);
      } catch (const std::exception&) {  // a trailer field longer than a parser can hold
        multipart_.reset();
        return write_error(400, "Bad Request");
      }
      buffer_.consume(used);
      body_read_ += used;
      if constexpr (std::is_same_v<Parser, PieceParser>) {
        if (!feed_multipart(parser)) return;
        if (ec == http::error::need_buffer) ec = {};
      }
      if (ec && ec != http::error::need_more) {
        multipart_.reset();
        return fail_read(ec);
      }
      if (ec && used == 0) {
        // A chunk line or trailer section that does not end within the limit.
        if (parser.chunked() && window >= framing_limit()) {
          multipart_.reset();
          return write_error(400, "Bad Request");
        }
        return read_body_bytes();
      }
      if (!ec && used == 0) return read_body_bytes();
    }
    if (body_evictable_ && waiting_.exchange(0) == kEvicted) return close();
    if (phase_ == Phase::body && !end_phase()) return close();  // closed at the cap meanwhile
    on_request();
  }

  // Hands the multipart parser what the piece parser wrote; false when the answer is given.
  bool feed_multipart(PieceParser& parser) {
    std::size_t got = piece_buffer_->size() - parser.get().body().size;
    if (got == 0) return true;
    try {
      multipart_->feed(std::string_view(piece_buffer_->data(), got));
    } catch (const FormParseError&) {
      multipart_.reset();
      write_error(400, "There was an error parsing the body");
      return false;
    } catch (const std::exception& e) {
      spdlog::error("upload failed: {}", e.what());
      multipart_.reset();
      write_error(500, "Internal Server Error");
      return false;
    }
    return true;
  }

  // Reads more of the body. The body has the read time-out; one read before the caller's
  // credentials were checked must also keep an average rate after the header time-out's grace,
  // and its connection may be closed at the cap meanwhile, like one whose header is arriving.
  void read_body_bytes() {
    auto deadline = body_start_ + server_->options.read_timeout;
    if (unchecked_body_) {
      if (!body_evictable_) {
        body_evictable_ = true;
        std::int64_t busy = 0;
        if (!waiting_.compare_exchange_strong(busy, arrival_)) return close();  // evicted meanwhile
      }
      auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(body_read_) / kMinProgressRate));
      deadline = std::min(deadline, body_start_ + server_->options.header_timeout + earned);
    } else {
      progress_bytes_.store(body_read_);
    }
    stream_.expires_at(deadline);
    read_some([](Session& self, beast::error_code ec) {
      if (self.body_evictable_ && self.waiting_.load() == kEvicted) return self.close();
      if (self.progress_since_.load() == kEvicted) return self.close();
      if (ec) return self.close();  // end of stream, time-out, reset, stop
      if (self.piece_parser_) return self.parse_body(*self.piece_parser_);
      self.parse_body(*self.parser_);
    });
  }

  // Called by the parser for each chunk line: counts chunk extensions and, at the last chunk,
  // the trailer section (which the parser has found whole inside the window it was given)
  // against the framing limit, and refuses a folded trailer line.
  void check_chunk(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    framing_bytes_ += extensions.size();
    if (size == 0) {
      const char* from = extensions.data() + extensions.size();
      std::string_view rest(from, static_cast<std::size_t>(window_end_ - from));
      auto end = rest.find("\r\n\r\n");
      std::string_view trailer = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 4);
      framing_bytes_ += trailer.size();
      if (detail::has_obs_fold(trailer)) ec = http::error::bad_field;
    }
    if (framing_bytes_ > framing_limit()) ec = http::error::bad_chunk_extension;
  }
  struct ChunkCheck {
    Session* session;
    void operator()(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
      session->check_chunk(size, extensions, ec);
    }
  };

  void on_request() {
    stream_.expires_never();  // no timer while the application works
    if (piece_parser_) {
      piece_parser_.reset();
      std::optional<FormData> form;
      try {
        form = multipart_->finish();
      } catch (const FormParseError&) {
      }
      multipart_.reset();
      if (!form) return write_error(400, "There was an error parsing the body");
      request_.set_form(std::move(*form));
    } else {
      request_.body = std::move(parser_->get().body());
      parser_.reset();
    }
    dispatch();
  }

  void dispatch() {
    busy_ = true;
    server_->begin_request();
    if (server_->stopping.load()) return refuse_at_stop();  // read whole just as the stop began
    if (route_.answers_inline()) return answer_inline();
    std::string_view group = route_.worker_group();
    std::uint64_t client = 0, user = 0;
    if (!group.empty()) {
      if (route_.outside_group(request_)) {
        group = {};
      } else {
        client = detail::client_share_key(request_.headers, address_);
        user = detail::user_share_key(request_.headers);
      }
    }
    bool queued = submit([](Session& self) { self.run_application(); }, group, client, user);
    if (!queued) {
      spdlog::warn("worker queue full; answering 503");
      Response busy = error_response(503, "Service Unavailable");
      prepare_answer(busy);
      write_answer();
    }
  }

  // A route whose answer never blocks, answered here on the I/O strand: no hand-over to a
  // worker and back. A streaming answer's producer still runs on a worker.
  void answer_inline() {
    Request request = std::move(request_);
    route_ = RouteMatch();
    Response response = server_->app->handle(request);
    if (!response.is_streaming()) {
      prepare_answer(response);
      if (!write_now()) write_answer();
      return;
    }
    bool queued = server_->pool->try_submit(
        [self = shared_from_this(), request = std::move(request), response = std::move(response)]() mutable {
          self->deliver(request, std::move(response));
        });
    if (!queued) {
      Response busy = error_response(503, "Service Unavailable");
      prepare_answer(busy);
      write_answer();
    }
  }

  // On a worker thread.
  void run_application() {
    Request request = std::move(request_);  // dropped (spooled files too) when the worker is done
    route_ = RouteMatch();
    Response response = server_->app->handle(request);
    if (!response.is_streaming()) {
      prepare_answer(response);
      if (!write_now()) net::post(strand_, [self = shared_from_this()] {
        self->guarded("writing an answer", [&] { self->write_answer(); });
      });
      return;
    }
    deliver(request, std::move(response));
  }

  // On a worker thread: runs a streaming answer's producer, its chunks going to the I/O side.
  void deliver(Request& request, Response response) {
    auto channel = std::make_shared<StreamChannel>(server_->options.stream_buffer_bytes, server_->hard_stop);
    std::weak_ptr<Session> weak = weak_from_this();
    auto executor = strand_;
    // The reference is taken here, on the producer's thread, where this task still owns the
    // session: once the producer has finished nothing else may hold it while the I/O side waits
    // for the last chunk, so a weak reference taken later on the strand could find it gone.
    channel->wake = [weak, executor] {
      if (auto self = weak.lock())
        net::post(executor, [self = std::move(self)] { self->guarded("writing an answer", [&] { self->pump(); }); });
    };
    StreamProducer producer = std::move(response.producer);
    response.producer = nullptr;
    net::post(executor, [self = shared_from_this(), channel, response = std::move(response)]() mutable {
      self->guarded("writing an answer", [&] { self->start_stream(std::move(response), channel); });
    });
    try {
      if (producer) producer(*channel);
    } catch (const std::exception& e) {
      spdlog::error("stream producer for {} {} failed: {}", request.method, request.path, e.what());
      channel->close();  // the client sees a truncated body (no last chunk)
    } catch (...) {
      spdlog::error("stream producer for {} {} failed", request.method, request.path);
      channel->close();
    }
    if (channel->finish() && channel->wake) channel->wake();
  }

  // The answer's bytes: the head written here, the body taken over. On the strand or on the
  // worker that has the request.
  void prepare_answer(Response& response) {
    out_keep_ = keep_alive_ && !close_after_ && !server_->stopping.load();
    out_head_.clear();
    write_head(out_head_, response, version_, out_keep_, response.body_view().size());
    out_shared_.reset();
    if (head_) {
      out_body_.clear();
    } else {
      out_body_ = std::move(response.body);
      out_shared_ = std::move(response.shared_body);  // sent from where it is kept
    }
  }

  // On the worker, for a keep-alive answer: writes it at once when the socket takes all of it
  // (a small answer nearly always), then waits for the next request, so the I/O thread is not
  // woken for the answer. False when the strand is to write (the rest of) it.
  bool write_now() {
    if (!out_keep_ || server_->stopping.load()) return false;
    std::lock_guard lock(io_mutex_);
    auto& socket = stream_.socket();
    if (!socket.is_open()) return false;
    std::array<net::const_buffer, 2> buffers{net::buffer(out_head_), net::buffer(out_bytes())};
    beast::error_code ec;
    std::size_t n = socket.write_some(buffers, ec);  // the socket is non-blocking
    if (ec || n < out_head_.size() + out_bytes().size()) {
      out_written_ = ec ? 0 : n;
      return false;
    }
    out_body_ = std::string();
    out_shared_.reset();
    busy_ = false;
    server_->end_request();
    // A pipelined request already read is parsed on the strand (as is a close when stopping).
    if (buffer_.size() != 0 || server_->stopping.load()) {
      net::post(strand_, [self = shared_from_this()] { self->guarded("reading a request", [&] { self->do_read(); }); });
      return true;
    }
    arm_read();
    return true;
  }

  // Writes on the strand have no time-out of their own: while one is pending, a watch checks
  // every little while whether the client takes bytes (the kernel accepts more of ours, or its
  // send queue shrinks as the client acknowledges), and closes the connection once it has gone
  // the write time-out without taking any. A write may wait for the kernel far longer than the
  // time-out (it completes only when much of the send buffer is free), so a slow reader that
  // keeps reading gets the whole answer. What the client's TCP does not show cannot count: a
  // reader so slow that its TCP, its receive window full, announces room less often than the
  // time-out looks like one that stopped.
  void begin_write() {
    stream_.expires_never();
    write_pending_ = true;
    begin_phase(Phase::write);
    if (watching_) return;
    watching_ = true;
    watch_sent_ = sent_;
    watch_queued_ = send_queue().value_or(0);
    last_progress_ = std::chrono::steady_clock::now();
    arm_write_watch();
  }
  void end_write(std::size_t n) {
    sent_ += n;
    write_pending_ = false;
    note_taken(send_queue());
  }
  // The bytes the client has taken (acknowledged) since the answer began: what the kernel took
  // from us since, less what its send queue grew by.
  void note_taken(std::optional<std::size_t> queued) {
    if (phase_ != Phase::write || !queued) return;
    auto taken = static_cast<std::int64_t>(sent_ - phase_sent_) - (static_cast<std::int64_t>(*queued) - phase_queued_);
    progress_bytes_.store(static_cast<std::uint64_t>(std::max<std::int64_t>(0, taken)));
  }

  // Progress phases (strand only): a checked body, or an answer's writes. Beginning one ends the
  // other.
  enum class Phase { none, body, write };
  void begin_phase(Phase phase) {
    if (phase_ == phase) return;
    if (phase_ != Phase::none) end_phase();
    std::int64_t none = 0;
    if (!progress_since_.compare_exchange_strong(none, ticks_now())) return;  // closing
    phase_ = phase;
    if (phase == Phase::write) {
      phase_sent_ = sent_;
      phase_queued_ = static_cast<std::int64_t>(send_queue().value_or(0));
    }
    progress_bytes_.store(0);
  }
  // False when the connection was chosen to be closed at the cap meanwhile.
  bool end_phase() {
    phase_ = Phase::none;
    return progress_since_.exchange(0) != kEvicted;
  }
  // The next close drops what the kernel still holds for the client (a reset).
  void drop_unsent() {
    beast::error_code ignored;
    stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
  }
  void arm_write_watch() {
    auto period = std::clamp<std::chrono::steady_clock::duration>(server_->options.write_timeout / 4, 10ms, 1s);
    write_timer_.expires_after(period);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->guarded("writing an answer", [&] { self->on_write_watch(ec); });
    });
  }
  void on_write_watch(beast::error_code ec) {
    if (ec || !write_pending_ || !stream_.socket().is_open()) {
      watching_ = false;
      return;
    }
    auto now = std::chrono::steady_clock::now();
    auto queued = send_queue();
    note_taken(queued);
    if (sent_ != watch_sent_ || (queued && *queued < watch_queued_)) last_progress_ = now;
    watch_sent_ = sent_;
    if (queued) watch_queued_ = *queued;
    if (now - last_progress_ >= server_->options.write_timeout) {
      // Cut: what the client never took is dropped at once rather than kept for it.
      watching_ = false;
      drop_unsent();
      return close();  // the pending write completes with an error and ends the answer
    }
    arm_write_watch();
  }
  // Bytes in the socket's send queue that the client has not acknowledged yet.
  std::optional<std::size_t> send_queue() {
    int queued = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
  }

  // Writes (the rest of) the answer. A body of its own (not a kept one) counts against the held
  // answers' budget until it is written.
  void write_answer() {
    std::size_t skip = out_written_;
    std::size_t skip_head = std::min(skip, out_head_.size());
    std::array<net::const_buffer, 2> buffers{net::buffer(out_head_) + skip_head,
                                             net::buffer(out_bytes()) + (skip - skip_head)};
    begin_write();
    if (!holding_ && !out_body_.empty()) {
      holding_ = true;
      server_->hold_answer(*this, out_body_.size());
    }
    stream_.async_write_some(buffers, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->guarded("writing an answer", [&] {
        self->end_write(n);
        self->out_written_ += n;
        if (!ec && self->out_written_ < self->out_head_.size() + self->out_bytes().size()) return self->write_answer();
        self->out_written_ = 0;
        self->out_body_ = std::string();
        self->out_shared_.reset();
        if (self->holding_) {
          self->holding_ = false;
          self->server_->release_answer(*self);
        }
        self->after_answer(ec, self->out_keep_);
      });
    });
  }

  // Writes `buffers` whole, under the write watch; then `done`.
  template <class Buffers, class Done>
  void write_with_progress(Buffers buffers, Done done) {
    auto rest = std::make_shared<beast::buffers_suffix<Buffers>>(std::move(buffers));
    write_rest(std::move(rest), std::move(done));
  }
  template <class Rest, class Done>
  void write_rest(std::shared_ptr<Rest> rest, Done done) {
    begin_write();
    stream_.async_write_some(*rest, [self = shared_from_this(), rest, done = std::move(done)](beast::error_code ec,
                                                                                             std::size_t n) mutable {
      self->guarded("writing an answer", [&] {
        self->end_write(n);
        if (!ec) {
          rest->consume(n);
          if (beast::buffer_bytes(*rest) != 0) return self->write_rest(std::move(rest), std::move(done));
        }
        done(ec);
      });
    });
  }

  void after_answer(beast::error_code ec, bool keep) {
    if (busy_) {
      busy_ = false;
      server_->end_request();
    }
    bool evicted = phase_ != Phase::none && !end_phase();
    if (ec || evicted) return close();
    if (!keep) return lingering_close();
    do_read();
  }

  // A protocol error found while reading: answer and close.
  void write_error(int status, const std::string& detail) {
    close_after_ = true;
    keep_alive_ = false;
    if (version_ == 0) version_ = 11;
    Response response = error_response(status, detail);
    prepare_answer(response);
    write_answer();
  }

  void start_stream(Response response, std::shared_ptr<StreamChannel> channel) {
    channel_ = std::move(channel);
    auto header = std::make_shared<http::response<http::empty_body>>();
    header->version(version_);
    header->result(static_cast<unsigned>(response.status));
    // A producer that knows its size names it in Content-Length: the body then goes unchunked
    // and must be exactly that long (see pump()).
    stream_length_ = std::nullopt;
    stream_sent_ = 0;
    for (auto& [name, value] : response.headers.items()) {
      if (iequals(name, "content-length")) {
        stream_length_ = parse_content_length(value);
        continue;
      }
      if (iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
      header->insert(name, value);
    }
    stream_keep_ = keep_alive_ && !server_->stopping.load() && version_ >= 11;
    header->keep_alive(stream_keep_);
    if (stream_length_) {
      header->content_length(*stream_length_);
    } else if (version_ >= 11 && !head_) {
      header->chunked(true);
    }
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
    begin_write();
    http::async_write_header(stream_, *serializer, [self = shared_from_this(), header, serializer](beast::error_code ec, std::size_t n) {
      self->guarded("writing an answer", [&] {
        self->end_write(n);
        if (ec) return self->stream_failed();
        if (self->head_) {
          self->channel_->close();
          self->channel_.reset();
          return self->after_answer(ec, false);
        }
        self->pump();
      });
    });
  }

  // Writes queued chunks one at a time; ends with the last chunk when the producer is done.
  void pump() {
    if (!channel_ || writing_chunk_) return;
    bool done = false;
    if (channel_->take(chunk_, done)) {
      if (stream_length_ && chunk_.size() > *stream_length_ - stream_sent_) return stream_failed();  // too long
      stream_sent_ += chunk_.size();
      writing_chunk_ = true;
      auto on_written = [self = shared_from_this()](beast::error_code ec) {
        self->writing_chunk_ = false;
        if (ec) return self->stream_failed();
        self->pump();
      };
      if (version_ >= 11 && !stream_length_)
        write_with_progress(http::make_chunk(net::buffer(chunk_)), std::move(on_written));
      else
        write_with_progress(net::const_buffer(net::buffer(chunk_)), std::move(on_written));
      return;
    }
    if (!done) {
      // take() noted that we wait: the producer's next write or finish wakes us. Its pace is not
      // the reader's: the answer's progress is measured again from the next chunk.
      if (phase_ == Phase::write && !end_phase()) return stream_failed();
      return;
    }
    if (channel_->closed()) return stream_failed();  // the producer failed: no last chunk
    if (stream_length_) {
      // The whole announced body, or a cut connection: the client must not take a short body.
      if (stream_sent_ != *stream_length_) return stream_failed();
      channel_.reset();
      return after_answer({}, stream_keep_);
    }
    auto channel = std::move(channel_);
    if (version_ < 11) return after_answer({}, false);
    writing_chunk_ = true;
    begin_write();
    net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->guarded("writing an answer", [&] {
        self->end_write(n);
        self->writing_chunk_ = false;
        self->after_answer(ec, self->stream_keep_);
      });
    });
  }

  void stream_failed() {
    if (channel_) channel_->close();
    channel_.reset();
    if (busy_) {
      busy_ = false;
      server_->end_request();
    }
    close();
  }

  // Half-closes, then drains what the client still sends for a moment, so that it reads our
  // answer instead of a reset.
  void lingering_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    drained_ = 0;
    drain();
  }
  void drain() {
    stream_.expires_after(500ms);
    if (!drain_buffer_) drain_buffer_ = std::make_unique<std::array<char, 8192>>();
    stream_.async_read_some(net::buffer(*drain_buffer_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->guarded("closing a connection", [&] {
        self->drained_ += n;
        if (ec || self->drained_ > (1u << 20)) return self->close();
        self->drain();
      });
    });
  }

  void close() {
    if (channel_) channel_->close();
    write_timer_.cancel();
    std::lock_guard lock(io_mutex_);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  net::strand<net::io_context::executor_type> strand_;  // the connection's strand (also stream_'s)
  net::steady_timer write_timer_;                       // the write watch (on the strand)
  Server::Impl* server_;  // outlives every session (sessions die with its io_context)
  beast::flat_buffer buffer_;
  std::optional<BodyParser> parser_;
  std::optional<PieceParser> piece_parser_;
  std::unique_ptr<MultipartParser> multipart_;
  std::unique_ptr<std::array<char, 64 * 1024>> piece_buffer_;
  Request request_;     // the request being read (its head from on_header on)
  RouteMatch route_;    // its route
  bool takes_files_ = false;
  bool checked_ = false;  // the route's head check has passed (the caller's credentials are known)
  bool at_line_start_ = false;  // the parser has taken the head up to the end of a line
  std::size_t header_bytes_ = 0;  // of the request's header block, taken by the parser
  std::int64_t arrival_ = 0;  // waiting_ while the request's head arrived
  // The body being read.
  std::chrono::steady_clock::time_point body_start_;
  std::uint64_t body_read_ = 0;    // bytes of it parsed
  std::size_t framing_bytes_ = 0;  // chunk extensions and trailers, against framing_limit()
  const char* window_end_ = nullptr;  // the end of what the parser is given now
  bool unchecked_body_ = false;    // read before the caller's credentials were checked
  bool body_evictable_ = false;    // waiting_ says arriving while it is read
  ChunkCheck chunk_check_{this};
  ClientAddress client_;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool head_ = false;
  std::atomic<bool> busy_{false};  // a worker has the request, or its answer is being written
  std::atomic<Work> work_{Work::none};  // see submit()
  unsigned version_ = 11;
  std::string out_head_;  // the answer being written
  std::string out_body_;
  std::shared_ptr<const std::string> out_shared_;  // a kept body sent instead of out_body_
  std::string_view out_bytes() const { return out_shared_ ? std::string_view(*out_shared_) : std::string_view(out_body_); }
  std::size_t out_written_ = 0;  // of out_head_ + out_body_, by the worker
  bool out_keep_ = false;
  bool holding_ = false;  // out_body_ counts against the held answers' budget (strand only)
  Phase phase_ = Phase::none;  // see begin_phase() (strand only)
  std::uint64_t phase_sent_ = 0;    // sent_ when the write phase began
  std::int64_t phase_queued_ = 0;   // the send queue then
  // The write watch (strand only): bytes the kernel has taken from writes on the strand.
  std::uint64_t sent_ = 0;
  bool write_pending_ = false;
  bool watching_ = false;
  std::uint64_t watch_sent_ = 0;
  std::size_t watch_queued_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
  // Held by a worker writing the answer itself and by close(): the socket is never closed
  // (and its descriptor reused) under a worker's write.
  std::mutex io_mutex_;
  std::shared_ptr<StreamChannel> channel_;
  std::string chunk_;
  bool writing_chunk_ = false;
  bool stream_keep_ = false;
  std::optional<std::uint64_t> stream_length_;  // the streamed body's announced length
  std::uint64_t stream_sent_ = 0;
  std::size_t drained_ = 0;
  std::unique_ptr<std::array<char, 8192>> drain_buffer_;
};

void Server::Impl::do_accept() {
  auto strand = net::make_strand(context_for_connection());
  acceptor.async_accept(strand, [self = this, strand](beast::error_code ec, tcp::socket socket) {
    if (self->stopping.load() || !self->acceptor.is_open()) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      spdlog::warn("accept failed: {}", ec.message());
      // Out of descriptors and the like: try again shortly instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(self->ioc, 50ms);
      timer->async_wait([self, timer](beast::error_code) { self->do_accept(); });
      return;
    }
    self->admit(std::move(socket), strand);
    self->accept_waiting();
    self->do_accept();
  });
}

// Takes the connections already waiting in the listen queue (at most kAcceptBatch) at once. One
// accept per completion would admit one connection per turn of the I/O threads' queue of ready
// connections, so under load a burst of new ones would wait far longer than the others' requests.
void Server::Impl::accept_waiting() {
  for (std::size_t n = 0; n < kAcceptBatch; ++n) {
    if (stopping.load() || !acceptor.is_open()) return;
    auto strand = net::make_strand(context_for_connection());
    beast::error_code ec;
    tcp::socket socket = acceptor.accept(strand, ec);  // the acceptor is non-blocking
    if (ec) return;  // none left (would block), or an error the next asynchronous accept reports
    admit(std::move(socket), strand);
  }
}

void Server::Impl::uncount(const std::string& address) {
  --counted;
  auto it = per_address.find(address);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

bool Server::Impl::evict_one(const std::string* address, std::shared_ptr<Session>& victim) {
  if (evict_waiting(address, victim)) return true;
  // Else the one making the least progress below the smallest rate, once measured, leaving each
  // other address a few connections.
  const std::int64_t now = ticks_now();
  const std::int64_t grace = std::chrono::steady_clock::duration(options.header_timeout).count();
  for (int attempt = 0; attempt < 4; ++attempt) {
    Session* chosen = nullptr;
    std::int64_t chosen_since = 0;
    double chosen_rate = kMinProgressRate;
    for (auto& [ptr, weak] : sessions) {
      if (!ptr->counted_ || (address && ptr->address_ != *address)) continue;
      std::int64_t since = ptr->progress_since_.load();
      if (since <= 0 || now - since < grace) continue;
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::duration(now - since)).count();
      double rate = static_cast<double>(ptr->progress_bytes_.load()) / seconds;
      if (rate >= chosen_rate) continue;
      if (!address) {
        auto mine = per_address.find(ptr->address_);
        if (mine == per_address.end() || mine->second <= kKeptPerAddress) continue;
      }
      chosen = ptr;
      chosen_since = since;
      chosen_rate = rate;
    }
    if (!chosen) return false;
    if (claim(*chosen, chosen->progress_since_, chosen_since, victim)) return true;
  }
  return false;
}

bool Server::Impl::evict_waiting(const std::string* address, std::shared_ptr<Session>& victim) {
  // Chosen by compare-and-swap: a connection whose request moves on meanwhile is passed over.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Session* chosen = nullptr;
    std::int64_t chosen_state = 0;
    for (auto& [ptr, weak] : sessions) {
      if (!ptr->counted_ || (address && ptr->address_ != *address)) continue;
      std::int64_t v = ptr->waiting_.load();
      if (v <= 0) continue;
      // Idle connections first, then those whose header is arriving; the oldest of each first.
      bool better = !chosen || ((v & kHeaderArriving) < (chosen_state & kHeaderArriving)) ||
                    ((v & kHeaderArriving) == (chosen_state & kHeaderArriving) && v < chosen_state);
      if (better) {
        chosen = ptr;
        chosen_state = v;
      }
    }
    if (!chosen) return false;
    if (claim(*chosen, chosen->waiting_, chosen_state, victim)) return true;
  }
  return false;
}

bool Server::Impl::claim(Session& chosen, std::atomic<std::int64_t>& state, std::int64_t expected,
                         std::shared_ptr<Session>& victim) {
  if (!state.compare_exchange_strong(expected, kEvicted)) return false;
  chosen.counted_ = false;
  uncount(chosen.address_);
  victim = sessions[&chosen].lock();  // null when it is already being destroyed
  return true;
}

// Past a cap, the connection that has waited the longest (idle, else with its header arriving)
// is closed to make room, else the one making the least progress; when none can go, the new one
// is answered 503 and closed at once.
void Server::Impl::admit(tcp::socket socket, net::strand<net::io_context::executor_type> strand) {
  beast::error_code ec;
  std::string address;
  {
    auto ep = socket.remote_endpoint(ec);
    if (!ec) {
      auto ip = ep.address();
      if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
      if (ip.is_v4()) {
        auto bytes = ip.to_v4().to_bytes();
        address.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        auto bytes = ip.to_v6().to_bytes();
        address.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
    }
  }
  std::shared_ptr<Session> victims[2];
  bool room = true;
  {
    std::lock_guard lock(sessions_mutex);
    auto mine = per_address.find(address);
    if (mine != per_address.end() && mine->second >= max_per_address) room = evict_one(&address, victims[0]);
    if (room && counted >= max_connections) room = evict_one(nullptr, victims[1]);
    if (room) {
      ++counted;  // the new connection's place, taken before it exists
      ++per_address[address];
    }
  }
  for (auto& victim : victims)
    if (victim) victim->evict();
  if (!room) {
    spdlog::warn("connection limit ({} in all, {} per address) reached with no waiting connection; refusing a new one",
                 max_connections, max_per_address);
    socket.non_blocking(true, ec);
    (void)::send(socket.native_handle(), kRefused.data(), kRefused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);  // a worker's direct write never blocks (Session::write_now)
  auto session = std::make_shared<Session>(std::move(socket), strand, this, std::move(address));
  {
    std::lock_guard lock(sessions_mutex);
    sessions.emplace(session.get(), session);
  }
  session->start();
}

void Server::Impl::hold_answer(Session& session, std::size_t bytes) {
  std::vector<std::shared_ptr<Session>> cut;
  {
    std::lock_guard lock(held_mutex);
    held[&session] = HeldAnswer{bytes, session.weak_from_this()};
    held_bytes += bytes;
    if (held_bytes <= options.max_held_answer_bytes) return;
    // The slowest first: the fewest bytes taken a second since the answer began; one cut by the
    // cap already first of all, those too new to be measured last (the oldest of them first).
    const std::int64_t now = ticks_now();
    const std::int64_t fresh = kFreshAnswer.count();
    struct Candidate {
      int rank;  // 0 going, 1 measured, 2 new
      double order;
      std::int64_t since;  // among equals, the oldest first
      Session* session;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(held.size());
    for (auto& [ptr, answer] : held) {
      if (ptr == &session) continue;
      std::int64_t since = ptr->progress_since_.load();
      if (since == kEvicted) {
        candidates.push_back({0, 0, 0, ptr});
      } else if (since <= 0 || now - since < fresh) {
        candidates.push_back({2, 0, since, ptr});
      } else {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::duration(now - since)).count();
        candidates.push_back({1, static_cast<double>(ptr->progress_bytes_.load()) / seconds, since, ptr});
      }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.order != b.order ? a.order < b.order : a.since < b.since;
    });
    for (const auto& c : candidates) {
      if (held_bytes <= options.max_held_answer_bytes) break;
      auto it = held.find(c.session);
      held_bytes -= it->second.bytes;
      if (auto s = it->second.session.lock()) cut.push_back(std::move(s));
      held.erase(it);
    }
  }
  if (!cut.empty())
    spdlog::warn("answers waiting on their readers hold more than {} bytes; cutting the {} slowest",
                 options.max_held_answer_bytes, cut.size());
  for (auto& s : cut) s->cut_answer();
}

void Server::Impl::release_answer(Session& session) {
  std::lock_guard lock(held_mutex);
  auto it = held.find(&session);
  if (it == held.end()) return;  // cut
  held_bytes -= it->second.bytes;
  held.erase(it);
}

void Server::Impl::start() {
  std::lock_guard lock(stop_mutex);
  if (started) throw std::logic_error("server already started");
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t io_count = options.io_threads ? options.io_threads : std::min<std::size_t>(4, cores);
  std::size_t workers = options.workers ? options.workers : std::min<std::size_t>(4 * cores, 64);
  std::size_t queue = options.worker_queue ? options.worker_queue : 64 * workers;
  if (options.max_connections) {
    max_connections = options.max_connections;
  } else {
    std::size_t files = open_file_limit();
    max_connections = files > kReservedDescriptors + kMinDefaultConnections ? files - kReservedDescriptors
                                                                            : kMinDefaultConnections;
  }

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
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) fail("cannot listen on", ec);
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) fail("cannot listen on", ec);
  if (acceptor.non_blocking(true, ec); ec) fail("cannot listen on", ec);  // see accept_waiting
  bound_port = acceptor.local_endpoint().port();

  max_per_address = options.max_connections_per_address ? options.max_connections_per_address
                                                         : std::max<std::size_t>(1, max_connections / 2);
  in_memory_form = options.form;
  in_memory_form.spool_threshold = std::numeric_limits<std::size_t>::max();
  pool = std::make_unique<WorkerPool>(workers, queue, options.worker_group_share, options.worker_client_share,
                                      options.host_workers);
  for (std::size_t i = 1; i < io_count; ++i) more_contexts.push_back(std::make_unique<net::io_context>(1));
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

void Server::Impl::stop() {
  std::lock_guard lock(stop_mutex);
  if (!started || stopped) return;
  stopped = true;
  stopping = true;
  std::promise<void> closed;
  net::post(ioc, [this, &closed] {
    beast::error_code ec;
    acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  auto live_sessions = [this] {
    std::vector<std::shared_ptr<Session>> live;
    std::lock_guard sl(sessions_mutex);
    for (auto& [ptr, weak] : sessions)
      if (auto s = weak.lock()) live.push_back(std::move(s));
    return live;
  };
  for (auto& s : live_sessions()) s->on_stop();
  {
    std::unique_lock fl(flight_mutex);
    if (!flight_cv.wait_for(fl, options.shutdown_timeout, [&] { return in_flight == 0; }))
      spdlog::warn("shutdown: {} request(s) still running after the grace period", in_flight);
  }
  hard_stop = true;  // streaming producers still waiting give up
  for (auto& s : live_sessions()) s->force_close();
  if (pool) pool->stop();
  work.clear();
  // Give the closes a moment to complete, then stop whatever is left.
  auto deadline = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard sl(sessions_mutex);
      if (sessions.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ioc.stop();
  for (auto& context : more_contexts) context->stop();
  for (auto& t : io_threads)
    if (t.joinable()) t.join();
  io_threads.clear();
}

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(options))) {
  if (!impl_->app) throw std::invalid_argument("server needs an application");
}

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

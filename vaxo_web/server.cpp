#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo_web/server.h"

#include <boost/asio.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "vaxo_web/worker_pool.h"

namespace vaxo_web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

class Session;

struct Server::Impl {
  Impl(std::shared_ptr<const App> a, ServerOptions o) : app(std::move(a)), options(std::move(o)), acceptor(ioc) {}
  ~Impl() { stop(); }

  std::shared_ptr<const App> app;
  ServerOptions options;

  // Declared before the io_context: sessions destroyed with its handlers unregister here.
  mutable std::mutex sessions_mutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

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

  net::io_context ioc;
  tcp::acceptor acceptor;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::thread> io_threads;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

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
  void start();
  void stop();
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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, net::strand<net::io_context::executor_type> strand, Server::Impl* server)
      : stream_(std::move(socket)), strand_(std::move(strand)), server_(server) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      client_.host = ep.address().to_string();
      client_.port = ep.port();
    }
  }

  ~Session() {
    std::lock_guard lock(server_->sessions_mutex);
    server_->sessions.erase(this);
  }

  void start() {
    {
      std::lock_guard lock(server_->sessions_mutex);
      server_->sessions.emplace(this, weak_from_this());
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->do_read(); });
  }

  // Server stop: an idle connection is closed now, a busy one after its answer.
  void on_stop() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }
  // Past the grace period: closed whatever it is doing.
  void force_close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void do_read() {
    if (server_->stopping.load()) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_->options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(server_->options.max_body_bytes);
    stream_.expires_after(server_->options.idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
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
    if (ec) return fail_read(ec);
    auto& msg = parser_->get();
    auto expect = msg[http::field::expect];
    if (!expect.empty()) {
      if (!iequals(expect, "100-continue")) return write_error(417, "Expectation Failed");
      if (!parser_->is_done()) {
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, msg.version());
        stream_.expires_after(server_->options.write_timeout);
        http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec2, std::size_t) {
          if (ec2) return self->close();
          self->read_body();
        });
        return;
      }
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return on_request();
    stream_.expires_after(server_->options.read_timeout);
    auto content_type = parser_->get()[http::field::content_type];
    if (iequals(content_type.substr(0, std::min<std::size_t>(content_type.size(), 19)), "multipart/form-data")) {
      // Parsed while it arrives, so large files go to disk piece by piece.
      try {
        multipart_ = std::make_unique<MultipartParser>(multipart_boundary(content_type), server_->options.form);
      } catch (const FormParseError&) {
        return write_error(400, "There was an error parsing the body");
      }
      piece_parser_.emplace(std::move(*parser_));
      parser_.reset();
      if (!piece_buffer_) piece_buffer_ = std::make_unique<std::array<char, 64 * 1024>>();
      return read_piece();
    }
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail_read(ec);
      self->on_request();
    });
  }

  void read_piece() {
    if (piece_parser_->is_done()) return on_request();
    auto& body = piece_parser_->get().body();
    body.data = piece_buffer_->data();
    body.size = piece_buffer_->size();
    http::async_read(stream_, buffer_, *piece_parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        self->multipart_.reset();
        return self->fail_read(ec);
      }
      std::size_t got = self->piece_buffer_->size() - self->piece_parser_->get().body().size;
      try {
        self->multipart_->feed(std::string_view(self->piece_buffer_->data(), got));
      } catch (const std::exception& e) {
        if (!dynamic_cast<const FormParseError*>(&e)) spdlog::error("upload failed: {}", e.what());
        self->multipart_.reset();
        return self->write_error(dynamic_cast<const FormParseError*>(&e) ? 400 : 500,
                                 dynamic_cast<const FormParseError*>(&e) ? "There was an error parsing the body"
                                                                          : "Internal Server Error");
      }
      self->read_piece();
    });
  }

  void on_request() {
    stream_.expires_never();  // no timer while the application works
    Request request;
    if (piece_parser_) {
      auto msg = piece_parser_->release();
      piece_parser_.reset();
      std::optional<FormData> form;
      try {
        form = multipart_->finish();
      } catch (const FormParseError&) {
      }
      multipart_.reset();
      if (!form) {
        keep_alive_ = msg.keep_alive();
        version_ = msg.version();
        return write_error(400, "There was an error parsing the body");
      }
      request.set_form(std::move(*form));
      fill_request(request, msg);
    } else {
      auto msg = parser_->release();
      parser_.reset();
      fill_request(request, msg);
      request.body = std::move(msg.body());
    }
    dispatch(std::move(request));
  }

  template <class Message>
  void fill_request(Request& request, const Message& msg) {
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    request.method.assign(msg.method_string());
    request.set_target(std::string(msg.target()));
    request.headers.reserve(16);
    for (const auto& field : msg) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }

  void dispatch(Request request) {
    request.client = client_;
    request.trust_proxy = server_->options.trust_proxy;
    request.form_options = &server_->options.form;

    busy_ = true;
    server_->begin_request();
    bool queued = server_->pool->try_submit([self = shared_from_this(), request = std::move(request)]() mutable {
      self->run_application(request);
    });
    if (!queued) {
      spdlog::warn("worker queue full; answering 503");
      send(error_response(503, "Service Unavailable"));
    }
  }

  // On a worker thread.
  void run_application(Request& request) {
    Response response = server_->app->handle(request);
    if (!response.is_streaming()) {
      net::post(stream_.get_executor(),
                [self = shared_from_this(), response = std::move(response)]() mutable { self->send(std::move(response)); });
      return;
    }
    auto channel = std::make_shared<StreamChannel>(server_->options.stream_buffer_bytes, server_->hard_stop);
    std::weak_ptr<Session> weak = weak_from_this();
    auto executor = strand_;
    // The reference is taken here, on the producer's thread, where this task still owns the
    // session: once the producer has finished nothing else may hold it while the I/O side waits
    // for the last chunk, so a weak reference taken later on the strand could find it gone.
    channel->wake = [weak, executor] {
      if (auto self = weak.lock()) net::post(executor, [self = std::move(self)] { self->pump(); });
    };
    StreamProducer producer = std::move(response.producer);
    response.producer = nullptr;
    net::post(executor, [self = shared_from_this(), channel, response = std::move(response)]() mutable {
      self->start_stream(std::move(response), channel);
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

  void send(Response response) {
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->version(version_);
    msg->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers.items()) {
      if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
      msg->insert(name, value);
    }
    bool keep = keep_alive_ && !close_after_ && !server_->stopping.load();
    msg->keep_alive(keep);
    std::size_t length = response.body.size();
    if (!head_) msg->body() = std::move(response.body);
    if (response.status >= 200 && response.status != 204 && response.status != 304) msg->content_length(length);
    stream_.expires_after(server_->options.write_timeout);
    http::async_write(stream_, *msg, [self = shared_from_this(), msg, keep](beast::error_code ec, std::size_t) {
      self->after_answer(ec, keep);
    });
  }

  void after_answer(beast::error_code ec, bool keep) {
    if (busy_) {
      busy_ = false;
      server_->end_request();
    }
    if (ec) return close();
    if (!keep) return lingering_close();
    do_read();
  }

  // A protocol error found while reading: answer and close.
  void write_error(int status, const std::string& detail) {
    close_after_ = true;
    keep_alive_ = false;
    if (version_ == 0) version_ = 11;
    send(error_response(status, detail));
  }

  void start_stream(Response response, std::shared_ptr<StreamChannel> channel) {
    channel_ = std::move(channel);
    auto header = std::make_shared<http::response<http::empty_body>>();
    header->version(version_);
    header->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers.items()) {
      if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
      header->insert(name, value);
    }
    stream_keep_ = keep_alive_ && !server_->stopping.load() && version_ >= 11;
    header->keep_alive(stream_keep_);
    if (version_ >= 11 && !head_) header->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
    stream_.expires_after(server_->options.write_timeout);
    http::async_write_header(stream_, *serializer, [self = shared_from_this(), header, serializer](beast::error_code ec, std::size_t) {
      if (ec) return self->stream_failed();
      if (self->head_) {
        self->channel_->close();
        self->channel_.reset();
        return self->after_answer(ec, false);
      }
      self->pump();
    });
  }

  // Writes queued chunks one at a time; ends with the last chunk when the producer is done.
  void pump() {
    if (!channel_ || writing_chunk_) return;
    bool done = false;
    if (channel_->take(chunk_, done)) {
      writing_chunk_ = true;
      stream_.expires_after(server_->options.write_timeout);
      auto on_written = [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->writing_chunk_ = false;
        if (ec) return self->stream_failed();
        self->pump();
      };
      if (version_ >= 11)
        net::async_write(stream_, http::make_chunk(net::buffer(chunk_)), std::move(on_written));
      else
        net::async_write(stream_, net::buffer(chunk_), std::move(on_written));
      return;
    }
    if (!done) return;  // take() noted that we wait: the producer's next write or finish wakes us
    if (channel_->closed()) return stream_failed();  // the producer failed: no last chunk
    auto channel = std::move(channel_);
    if (version_ < 11) return after_answer({}, false);
    writing_chunk_ = true;
    stream_.expires_after(server_->options.write_timeout);
    net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_chunk_ = false;
      self->after_answer(ec, self->stream_keep_);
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
      self->drained_ += n;
      if (ec || self->drained_ > (1u << 20)) return self->close();
      self->drain();
    });
  }

  void close() {
    if (channel_) channel_->close();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  net::strand<net::io_context::executor_type> strand_;  // the connection's strand (also stream_'s)
  Server::Impl* server_;  // outlives every session (sessions die with its io_context)
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request_parser<http::buffer_body>> piece_parser_;  // multipart bodies
  std::unique_ptr<MultipartParser> multipart_;
  std::unique_ptr<std::array<char, 64 * 1024>> piece_buffer_;
  ClientAddress client_;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool head_ = false;
  bool busy_ = false;
  unsigned version_ = 11;
  std::shared_ptr<StreamChannel> channel_;
  std::string chunk_;
  bool writing_chunk_ = false;
  bool stream_keep_ = false;
  std::size_t drained_ = 0;
  std::unique_ptr<std::array<char, 8192>> drain_buffer_;
};

void Server::Impl::do_accept() {
  auto strand = net::make_strand(ioc);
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
    beast::error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    std::make_shared<Session>(std::move(socket), strand, self)->start();
    self->do_accept();
  });
}

void Server::Impl::start() {
  std::lock_guard lock(stop_mutex);
  if (started) throw std::logic_error("server already started");
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t io_count = options.io_threads ? options.io_threads : std::min<std::size_t>(4, cores);
  std::size_t workers = options.workers ? options.workers : std::min<std::size_t>(4 * cores, 64);
  std::size_t queue = options.worker_queue ? options.worker_queue : 64 * workers;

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
  bound_port = acceptor.local_endpoint().port();

  pool = std::make_unique<WorkerPool>(workers, queue);
  work.emplace(net::make_work_guard(ioc));
  do_accept();
  for (std::size_t i = 0; i < io_count; ++i) io_threads.emplace_back([this] { ioc.run(); });
  started = true;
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
  work.reset();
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
  return impl_->sessions.size();
}

void Server::run_until_signal() {
  net::io_context signals_ctx;
  net::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([](beast::error_code, int sig) { spdlog::info("signal {} received; shutting down", sig); });
  signals_ctx.run();
  stop();
}

}  // namespace vaxo_web

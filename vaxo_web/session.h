#pragma once
// One connection of the server (internal to vaxo_web). Its parts: its life (start, stop,
// eviction, close: session.cpp), reading a request under the framing limits (its head:
// session_read.cpp, its body: session_body.cpp), handing it to the workers (session_dispatch.cpp), writing the answer
// (session_write.cpp) and the watch over the client's progress (write_watch.cpp).
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vaxo_core/time_limit.h"
#include "vaxo_web/form.h"
#include "vaxo_web/request.h"
#include "vaxo_web/response.h"
#include "vaxo_web/server_impl.h"
#include "vaxo_web/stream_channel.h"

namespace vaxo_web {

// One connection. Its handlers run on its strand; while a worker has the request (a head
// check or the application), the I/O side has no operation pending on it, so the worker may
// use the request, prepare the answer's bytes and even write them and wait for the next
// request (write_now) without a lock; only closing (stop, eviction) may come from the strand
// meanwhile, and io_mutex_ keeps it apart from the worker's use of the socket.
//
// The session reads with Beast's parser but runs the reads itself, so that every byte the
// parser sees has passed its limits first: the header limit (on the whole block, counted here:
// Beast's own holds only for what it is given at once), and while a chunked body
// is read the same limit for each chunk line and for the trailer section, and for the chunk
// extensions and trailers of the whole body together. Nothing thrown while a connection is
// served leaves its handler: the connection is closed and the error logged.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, net::strand<net::io_context::executor_type> strand, Server::Impl* server,
          std::string address, std::string network, bool probation)
      : progress_(server->progress_window()),
        network_(std::move(network)),
        probation_(probation),
        address_(std::move(address)),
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

  ~Session();

  void start();

  // Server stop: work that no worker has taken yet is answered 503 and never started; an idle
  // connection is closed now; a busy one after its answer (a running head check leads to 503).
  void on_stop();
  // Past the grace period: closed whatever it is doing.
  void force_close();
  // Closed to make room for a new connection (chosen while waiting, or for its slow progress;
  // see Impl::admit). What a slow reader never took is dropped.
  void evict();
  // Cut to keep the held answers within their budget (Impl::hold_answer).
  void cut_answer();

  // See kEvicted: 0 while a request is handled, else since when and for what it waits.
  std::atomic<std::int64_t> waiting_{0};
  // A body read after the caller's credentials were checked, or an answer being written: since
  // when (steady clock ticks; 0 neither; kEvicted once chosen to be closed for its slow progress)
  // and the bytes read, or taken by the client (acknowledged), since.
  std::atomic<std::int64_t> progress_since_{0};
  ProgressWindow progress_;
  bool counted_ = true;  // held against the connection caps (guarded by sessions_mutex)
  const std::string network_;  // where it is counted at the caps (cap_network)
  // Admitted while its network's connections were just closed for want of progress: measured
  // at once at the cap, and never kept for its network's few.
  const bool probation_;
  const std::string address_;  // the client's address (its bytes)

 private:
  // The work a worker is to do for the request (its head check or the application): set to
  // queued before it is handed to the pool; the worker that takes it, and the stop, each try to
  // move it on from queued, so exactly one of them wins: it runs, or it is answered 503 and
  // never starts.
  enum class Work { none, queued, running, refused };

  // Hands `body(session)` to the pool under the work state above; false when the pool is full.
  // The work runs under the server's stop of the requests' work (ServerOptions::work_stop).
  template <class Body>
  bool submit(Body body, std::string_view group = {}, std::uint64_t client = 0, std::uint64_t user = 0) {
    work_.store(Work::queued);
    bool queued = server_->pool->try_submit(
        [self = shared_from_this(), body = std::move(body)]() mutable {
          if (!self->begin_work()) return;
          std::optional<vaxo_core::ScopedStopFlag> stoppable;
          if (const auto* stop = self->server_->options.work_stop) stoppable.emplace(stop, "The server is stopping");
          body(*self);
        },
        group, client, user);
    if (!queued) work_.store(Work::none);
    return queued;
  }
  // On the worker that took the work: whether to run it. Once the server is stopping, work not
  // yet started is refused instead (answered on the strand).
  bool begin_work();
  // The answer to a request whose work had not started when the server began to stop: 503,
  // and the connection ends (the client may send it again, to this server's successor).
  void refuse_at_stop();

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
  void failed_unexpectedly(const char* doing, const char* what) noexcept;

  void do_read();

  // The limit of one chunk line, of the trailer section, and of all chunk extensions and
  // trailers of one body together: the header limit.
  std::size_t framing_limit() const { return std::max<std::size_t>(server_->options.max_header_bytes, 1024); }

  // Reads what has arrived (at most 64 KiB) into buffer_, then calls `next(session, error)` on
  // the strand.
  template <class Next>
  void read_some(Next next);

  // Waits for the next request (on the strand, or on the worker that wrote the last answer).
  void arm_read();

  void on_first_bytes(beast::error_code ec);

  // Parses what has arrived; reads on while the header is incomplete (within its time).
  void parse_header();

  // Answers a read failure: a status for protocol errors, a plain close otherwise.
  void fail_read(beast::error_code ec);

  void on_header(beast::error_code ec);

  // Whether the body is complete in what has been read with the head (so a head check would
  // spare nothing). Multipart bodies for a route that takes files are parsed, and may be
  // spooled, as they are read: never.
  bool body_arrived();

  // The route's head check, on a worker outside the worker groups (it is cheap, and must not
  // wait behind the group's work); the body waits unread.
  void run_head_check();

  void after_head_check(std::optional<Response> refusal);

  void continue_request();

  void read_body();

  // Feeds the parser what has arrived (a chunked body in windows of the framing limit, so no
  // chunk line or trailer section longer than it is ever parsed) and reads on until the body
  // is complete.
  template <class Parser>
  void parse_body(Parser& parser);

  // Hands the multipart parser what the piece parser wrote; false when the answer is given.
  bool feed_multipart(PieceParser& parser);

  // Reads more of the body. The body has the read time-out; one read before the caller's
  // credentials were checked must also keep an average rate after the header time-out's grace,
  // and its connection may be closed at the cap meanwhile, like one whose header is arriving.
  void read_body_bytes();

  // Called by the parser for each chunk line: counts chunk extensions and, at the last chunk,
  // the trailer section (which the parser has found whole inside the window it was given)
  // against the framing limit, and refuses a folded trailer line.
  void check_chunk(std::uint64_t size, beast::string_view extensions, beast::error_code& ec);
  struct ChunkCheck {
    Session* session;
    void operator()(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
      session->check_chunk(size, extensions, ec);
    }
  };

  void on_request();

  void dispatch();

  // A route whose answer never blocks, answered here on the I/O strand: no hand-over to a
  // worker and back. A streaming answer's producer still runs on a worker.
  void answer_inline();

  // On a worker thread.
  void run_application();

  // On a worker thread: runs a streaming answer's producer, its chunks going to the I/O side.
  void deliver(Request& request, Response response);

  // The answer's bytes: the head written here, the body taken over. On the strand or on the
  // worker that has the request.
  void prepare_answer(Response& response);

  // On the worker, for a keep-alive answer: writes it at once when the socket takes all of it
  // (a small answer nearly always), then waits for the next request, so the I/O thread is not
  // woken for the answer. False when the strand is to write (the rest of) it.
  bool write_now();

  // Writes on the strand have no time-out of their own: while one is pending, a watch checks
  // every little while whether the client takes bytes (the kernel accepts more of ours, or its
  // send queue shrinks as the client acknowledges), and closes the connection once it has gone
  // the write time-out without taking any. A write may wait for the kernel far longer than the
  // time-out (it completes only when much of the send buffer is free), so a slow reader that
  // keeps reading gets the whole answer. What the client's TCP does not show cannot count: a
  // reader so slow that its TCP, its receive window full, announces room less often than the
  // time-out looks like one that stopped.
  void begin_write();
  void end_write(std::size_t n);
  // The bytes the client has taken (acknowledged) since the answer began: what the kernel took
  // from us since, less what its send queue grew by.
  void note_taken(std::optional<std::size_t> queued);

  // Progress phases (strand only): a checked body, or an answer's writes. Beginning one ends the
  // other.
  enum class Phase { none, body, write };
  void begin_phase(Phase phase);
  // False when the connection was chosen to be closed at the cap meanwhile.
  bool end_phase();
  // The next close drops what the kernel still holds for the client (a reset).
  void drop_unsent();
  void arm_write_watch();
  void on_write_watch(beast::error_code ec);
  // Bytes in the socket's send queue that the client has not acknowledged yet.
  std::optional<std::size_t> send_queue();

  // Writes (the rest of) the answer. A body of its own (not a kept one) counts against the held
  // answers' budget until it is written.
  void write_answer();

  // Writes `buffers` whole, under the write watch; then `done`.
  template <class Buffers, class Done>
  void write_with_progress(Buffers buffers, Done done);
  template <class Rest, class Done>
  void write_rest(std::shared_ptr<Rest> rest, Done done);

  void after_answer(beast::error_code ec, bool keep);

  // A protocol error found while reading: answer and close.
  void write_error(int status, const std::string& detail);
  // The same with an answer already made (in the form of the request's route).
  void write_refusal(Response response);

  void start_stream(Response response, std::shared_ptr<StreamChannel> channel);

  // Writes queued chunks one at a time; ends with the last chunk when the producer is done.
  void pump();

  void stream_failed();

  // Half-closes, then drains what the client still sends for a moment, so that it reads our
  // answer instead of a reset.
  void lingering_close();
  void drain();

  void close();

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

template <class Next>
void Session::read_some(Next next) {
  std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 4096, 65536);
  stream_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t n) mutable {
                            self->guarded("reading a request", [&] {
                              self->buffer_.commit(n);
                              next(*self, ec);
                            });
                          });
}

}  // namespace vaxo_web

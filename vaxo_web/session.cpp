// A connection's life: its start, the stop, eviction and cuts, and its close.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo_web/session.h"

#include <spdlog/spdlog.h>

namespace vaxo_web {

// Brings the calls that start, stop or end a connection onto its strand, whichever thread makes
// them. Each handler holds a shared_ptr to the session, which must therefore be owned by one
// before start(), and stays alive until the handler has run. The destructor runs after the last
// such reference is gone and takes the session out of the server's set under sessions_mutex.
Session::~Session() {
  if (holding_) server_->release_answer(*this);
  std::lock_guard lock(server_->sessions_mutex);
  server_->sessions.erase(this);
  if (counted_) server_->uncount(network_);
}

void Session::start() {
  net::dispatch(strand_, [self = shared_from_this()] { self->guarded("reading a request", [&] { self->do_read(); }); });
}

void Session::on_stop() {
  net::post(strand_, [self = shared_from_this()] {
    self->guarded("stopping", [&] {
      Work queued = Work::queued;
      // Fails if a worker has already moved the state on in begin_work(), so the request is either
      // refused here or run, not both.
      if (self->work_.compare_exchange_strong(queued, Work::refused)) return self->refuse_at_stop();
      if (!self->busy_ && self->work_.load() != Work::running) self->close();
    });
  });
}

void Session::force_close() {
  net::post(strand_, [self = shared_from_this()] { self->close(); });
}

void Session::evict() {
  net::post(strand_, [self = shared_from_this()] {
    if (self->phase_ == Phase::write) self->drop_unsent();
    self->close();
  });
}

void Session::cut_answer() {
  net::post(strand_, [self = shared_from_this()] {
    self->drop_unsent();
    self->close();
  });
}

void Session::failed_unexpectedly(const char* doing, const char* what) noexcept {
  try {
    std::string_view text(what);
    spdlog::error("closing a connection after an unexpected error while {}: {}", doing, text.substr(0, 300));
    stream_failed();
  } catch (...) {
    // Logging or stream_failed() may throw too, and an exception leaving this noexcept function
    // would end the process.
    beast::error_code ec;
    stream_.socket().close(ec);
  }
}

void Session::close() {
  if (channel_) channel_->close();
  write_timer_.cancel();
  std::lock_guard lock(io_mutex_);
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

}  // namespace vaxo_web

// The watch over a client's progress: the write watch (the write time-out counted in bytes the
// client takes) and the progress phases that the connection cap reads.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo_web/session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace vaxo_web {

void Session::begin_write() {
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

void Session::end_write(std::size_t n) {
  sent_ += n;
  write_pending_ = false;
  note_taken(send_queue());
}

void Session::note_taken(std::optional<std::size_t> queued) {
  if (phase_ != Phase::write || !queued) return;
  auto taken = static_cast<std::int64_t>(sent_ - phase_sent_) - (static_cast<std::int64_t>(*queued) - phase_queued_);
  progress_.note(static_cast<std::uint64_t>(std::max<std::int64_t>(0, taken)), ticks_now());
}

void Session::begin_phase(Phase phase) {
  if (phase_ == phase) return;
  if (phase_ != Phase::none) end_phase();
  std::int64_t none = 0;
  const std::int64_t now = ticks_now();
  progress_.begin(now);
  if (!progress_since_.compare_exchange_strong(none, now)) return;  // closing
  phase_ = phase;
  if (phase == Phase::write) {
    phase_sent_ = sent_;
    phase_queued_ = static_cast<std::int64_t>(send_queue().value_or(0));
  }
}

bool Session::end_phase() {
  phase_ = Phase::none;
  return progress_since_.exchange(0) != kEvicted;
}

void Session::drop_unsent() {
  beast::error_code ignored;
  stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
}

void Session::arm_write_watch() {
  // Often enough for the time-out, and for the progress window of the caps (a few notes in each).
  auto period = std::clamp<std::chrono::steady_clock::duration>(
      std::min<std::chrono::steady_clock::duration>(server_->options.write_timeout / 4, server_->options.header_timeout / 4),
      10ms, 1s);
  write_timer_.expires_after(period);
  write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->guarded("writing an answer", [&] { self->on_write_watch(ec); });
  });
}

void Session::on_write_watch(beast::error_code ec) {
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

std::optional<std::size_t> Session::send_queue() {
  int queued = 0;
  if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

}  // namespace vaxo_web

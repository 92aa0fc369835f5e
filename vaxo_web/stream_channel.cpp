/*
 * Queues a producer's chunks, holding the producer back while the queue is full and waking the I/O
 * side if it waits.
 */
#include "vaxo_web/stream_channel.h"

#include <chrono>

namespace vaxo_web {

using namespace std::chrono_literals;

bool StreamChannel::write(std::string_view chunk) {
  if (chunk.empty()) return !closed();
  bool wake_io;
  {
    std::unique_lock lock(mutex_);
    // Checked before adding, so one chunk may take the queue past limit_.
    while (!closed_ && queued_ >= limit_) {
      cv_.wait_for(lock, 100ms);
      if (hard_stop_.load()) closed_ = true;
    }
    if (closed_) return false;
    queue_.emplace_back(chunk);
    queued_ += chunk.size();
    wake_io = std::exchange(io_waiting_, false);
  }
  // Called after the lock is released, so wake may use the channel.
  if (wake_io && wake) wake();
  return true;
}

}  // namespace vaxo_web

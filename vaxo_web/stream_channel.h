#pragma once
// The queue between a streaming answer's producer, on a worker, and its connection, on the
// I/O strand (internal to vaxo_web; see session.h).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "vaxo_web/response.h"

namespace vaxo_web {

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

}  // namespace vaxo_web

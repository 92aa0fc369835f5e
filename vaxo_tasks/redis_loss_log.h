#pragma once
// How a worker tells that it lost Redis, whose threads all fail together while it is away: the
// loss once (error), then while it lasts a count of the failures once a minute (error), and the
// return once (info). A loss within a minute of the last one logged is only counted, so a Redis
// that comes and goes cannot fill the log either. Thread-safe.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>

namespace vaxo_tasks {

class RedisLossLog {
 public:
  explicit RedisLossLog(std::string worker, std::chrono::milliseconds summary_every = std::chrono::minutes(1));

  // A Redis call of one of the worker's threads failed with `error`.
  void failed(const std::exception& error);
  // A Redis call succeeded. Cheap while Redis is there.
  void reached();

 private:
  const std::string worker_;
  const std::chrono::milliseconds summary_every_;
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
  bool loss_logged_ = false;  // the current loss was logged (so its end is)
  std::chrono::steady_clock::time_point lost_since_{};
  std::chrono::steady_clock::time_point last_line_{};  // of a loss or a summary
  bool logged_once_ = false;
  std::size_t unlogged_ = 0;  // failures since the last line
};

}  // namespace vaxo_tasks

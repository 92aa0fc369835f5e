#pragma once
// The soft time limit of the work running on this thread. A background job runs under one
// (`ScopedSoftTimeLimit`); once it has passed, `check_soft_time_limit` throws at once, and the
// outbound HTTP client and the job's own checks call it, so a job past its limit cannot keep
// working item after item. Threads outside a job have no limit.
#include <chrono>
#include <optional>
#include <string>

#include "vaxo_core/exceptions.h"

namespace vaxo_core {

// Raised once the soft time limit has passed: "Soft time limit exceeded (N s)".
class SoftTimeLimitExceeded : public VaxoException {
 public:
  explicit SoftTimeLimitExceeded(const std::string& message) : VaxoException(message, 504) {}
};

// Sets this thread's soft limit, `seconds` from now, for its lifetime and restores the previous
// one after. A limit already set that ends earlier stays in force, so work started inside a job
// (a job run in place by another) never outlives the enclosing job's limit.
class ScopedSoftTimeLimit {
 public:
  explicit ScopedSoftTimeLimit(double seconds);
  ~ScopedSoftTimeLimit();
  ScopedSoftTimeLimit(const ScopedSoftTimeLimit&) = delete;
  ScopedSoftTimeLimit& operator=(const ScopedSoftTimeLimit&) = delete;

 private:
  struct State {
    std::chrono::steady_clock::time_point deadline;
    double seconds = 0;
  };
  std::optional<State> previous_;
};

// Throws SoftTimeLimitExceeded when this thread's soft limit has passed; nothing otherwise.
void check_soft_time_limit();
// The deadline of this thread's soft limit, none outside a job (for time-outs of blocking calls).
std::optional<std::chrono::steady_clock::time_point> soft_time_limit_deadline();

// A limit in seconds as the limit messages show it: "900", "0.25".
std::string time_limit_text(double seconds);

}  // namespace vaxo_core

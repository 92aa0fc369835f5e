#include "vaxo_core/time_limit.h"

#include <algorithm>
#include <cmath>

namespace vaxo_core {

namespace {

struct Limit {
  std::chrono::steady_clock::time_point deadline;
  double seconds = 0;
};
thread_local std::optional<Limit> current_limit;

}  // namespace

std::string time_limit_text(double seconds) {
  const double rounded = std::round(seconds);
  if (std::fabs(seconds - rounded) < 1e-9) return std::to_string(static_cast<long long>(rounded));
  std::string text = std::to_string(seconds);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

ScopedSoftTimeLimit::ScopedSoftTimeLimit(double seconds) {
  if (current_limit) previous_ = State{current_limit->deadline, current_limit->seconds};
  // Limits beyond a few decades are as good as none and would overflow the clock.
  const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9)));
  const auto deadline = std::chrono::steady_clock::now() + span;
  if (current_limit && current_limit->deadline <= deadline) return;
  current_limit = Limit{deadline, seconds};
}

ScopedSoftTimeLimit::~ScopedSoftTimeLimit() {
  if (previous_) {
    current_limit = Limit{previous_->deadline, previous_->seconds};
  } else {
    current_limit.reset();
  }
}

void check_soft_time_limit() {
  if (current_limit && std::chrono::steady_clock::now() >= current_limit->deadline) {
    throw SoftTimeLimitExceeded("Soft time limit exceeded (" + time_limit_text(current_limit->seconds) + " s)");
  }
}

std::optional<std::chrono::steady_clock::time_point> soft_time_limit_deadline() {
  if (!current_limit) return std::nullopt;
  return current_limit->deadline;
}

}  // namespace vaxo_core

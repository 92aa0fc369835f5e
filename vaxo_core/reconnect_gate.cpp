/*
 * Hands out turns under one mutex and takes back their outcomes. An attempt must end in
 * succeeded(), failed() or abandoned(), as enter() refuses other callers while it is under way.
 */
#include "vaxo_core/reconnect_gate.h"

#include <algorithm>

namespace vaxo_core {

ReconnectGate::Turn ReconnectGate::enter() {
  if (!down()) return Turn::go;
  std::lock_guard lock(mutex_);
  if (!down_.load(std::memory_order_relaxed)) return Turn::go;
  if (attempting_ || Clock::now() < due_) return Turn::refused;
  attempting_ = true;
  return Turn::attempt;
}

void ReconnectGate::succeeded() {
  if (!down()) return;
  std::lock_guard lock(mutex_);
  down_.store(false, std::memory_order_release);
  attempting_ = false;
  wait_ = std::chrono::milliseconds(0);
}

void ReconnectGate::failed(Turn turn) {
  std::lock_guard lock(mutex_);
  if (turn == Turn::attempt) {
    attempting_ = false;
    // After the first failure's 200 ms, failed attempts in a row give 400, 800, 1600, 3200, then
    // 5000 ms.
    wait_ = std::min(std::max(wait_ * 2, kFirstWait), kLongestWait);
  } else if (down_.load(std::memory_order_relaxed)) {
    return;  // counted already: the wait runs on
  } else {
    wait_ = kFirstWait;
  }
  down_.store(true, std::memory_order_release);
  due_ = Clock::now() + wait_;
}

void ReconnectGate::abandoned() {
  std::lock_guard lock(mutex_);
  attempting_ = false;
}

}  // namespace vaxo_core

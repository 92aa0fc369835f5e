#pragma once
// Giving a job family up: the outcome a revoked family reads as, and the revocations that Redis
// could not take when their request ended, held in the process and written once Redis answers
// again.
//
// A revocation (TaskApp::revoke) records the family's result as given up, marks the family
// revoked, unregisters its lease and bars a chord's merge (RedisBroker::revoke); then the
// lease's entry is removed from the host cache. When Redis fails at that moment the request
// still ends (503): the revocation is held here, and a thread of its own writes it as soon as
// Redis answers, retrying every little while (100 ms, doubling to 2 s). A written revocation
// does everything the immediate one does, so a family whose request ended while Redis was away
// does not run later with its caller's credential.
//
// Bounds: at most kHeldRevocations are held in the process. Past that a further one is not
// held (logged at error level with its family: its jobs may run when Redis comes back), and
// while the room is full the queue refuses new families (TaskApp::delay and chord throw
// InfrastructureError, 503), so that no family is queued whose revocation could not be kept.
// What is still held when the process ends is logged at error level.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vaxo_tasks/task_app.h"

namespace vaxo_tasks {

// "The background job <family> was given up by its caller": the error of a revoked family's
// result and of the stop of its running jobs.
std::string given_up_text(const std::string& family);
// The failed outcome (504) a revoked family's result holds.
TaskOutcome given_up_outcome(const std::string& family);

// What revoking one family needs (see RedisBroker::revoke).
struct Revocation {
  std::string family;              // its chord's id or its single job's id
  bool chord = false;
  std::string lease_registration;  // "" without a lease
  std::string lease_key;           // the lease's host-cache entry, "" without a lease
};

inline constexpr std::size_t kHeldRevocations = 1024;

class HeldRevocations {
 public:
  // Writes one revocation; throws vaxo_core::ServiceUnavailableError when Redis cannot take it.
  using Write = std::function<void(const Revocation&)>;
  explicit HeldRevocations(Write write, std::size_t capacity = kHeldRevocations);
  // Stops the writing thread; what is still held is logged.
  ~HeldRevocations();
  HeldRevocations(const HeldRevocations&) = delete;
  HeldRevocations& operator=(const HeldRevocations&) = delete;

  // Keeps the revocation until it is written. False when the room is full: it is not kept.
  bool hold(Revocation revocation);
  // Whether no further revocation can be held.
  bool full() const;
  std::size_t size() const;
  // Waits until every held revocation is written, or `deadline`; true when none is left.
  bool flush_until(std::chrono::steady_clock::time_point deadline);

 private:
  void run();

  Write write_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Revocation> held_;
  bool stopping_ = false;
  bool hurry_ = false;  // a flush asks for the next try now
  std::thread thread_;  // started with the first held revocation
};

}  // namespace vaxo_tasks

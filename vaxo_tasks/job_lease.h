#pragma once
// A job family's lease: a host-cache entry that the jobs of one family need while they run (a
// caller's credential, which each job reads when it starts), kept alive for as long as they may
// run and removed when the family ends.
//
// A family is the jobs one request starts: a chord (its members and its merge), a single job, or
// the jobs a request runs one after another in its own thread. The request writes the entry
// with the lease's lifetime, then:
//   - Queued (`TaskApp::chord`, `TaskApp::delay` with a lease): the request writes the entry
//     again as it queues the family (`rewrite`; its own work since the first write may have
//     taken a lifetime), every message of the family carries the lease and the queue registers
//     it ("P:leases", a sorted set by the time of its next renewal). The workers renew every registered lease a third of its lifetime after the
//     last renewal (one of them each time; only an entry that is there gets a new lifetime, so a
//     removed one stays removed), until the family's start deadline
//     (VAXO_TASK_START_DEADLINE after it was queued), when none of its jobs may start any more. The family ends when its merge or its single job has
//     finished, failed included, or when a member fails for good (which fails the chord): the
//     worker that records it unregisters the lease in the same step and removes the entry.
//   - Run in the request (`TaskApp::apply`, `run_chord_inline_answer` with a lease): the request
//     writes the entry again before every attempt (`rewrite`), so that each attempt finds it
//     whatever the attempts before it took; the request removes it when it is done.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vaxo_tasks {

struct JobLease {
  std::string key;            // the host-cache key
  long long ttl_seconds = 0;  // the lifetime each renewal gives, seconds (at least 1)
  // Writes the entry again, for the runs in the request; not queued. May be empty.
  std::function<void()> rewrite;
};

// The lease as the queue registers it and its messages carry it: {"key", "ttl", "renew_until"}
// (milliseconds since the epoch), as text.
std::string lease_registration(const JobLease& lease, long long renew_until_ms);
// The key and lifetime of a registration; none for a text that is not one.
std::optional<JobLease> lease_of_registration(const std::string& text);

}  // namespace vaxo_tasks

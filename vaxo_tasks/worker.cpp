/*
 * Runs queued jobs from a Redis stream on a set of executor threads, with one thread for upkeep
 * and one for pings. An executor takes a job from claimed_ or else from the stream, and handle()
 * checks it, runs it and stores its outcome or schedules a retry. Meanwhile the maintenance thread
 * keeps the ids in in_flight_ claimed, watches the jobs in running_ and fills claimed_. mutex_
 * guards those containers, and Redis calls are made without holding it. Call start(), stop() and
 * join() in that order; executors end first, the maintenance thread after them.
 */
#include "vaxo_tasks/worker.h"

#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "vaxo_core/cache_service.h"
#include "vaxo_core/child_process.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_tasks/revocation.h"

namespace vaxo_tasks {

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = vaxo_core::get_logger("vaxo_tasks.worker");
  return logger;
}

// The name serves as the consumer name in the Redis group, so two workers must not share one. Host
// and process id can repeat between containers, hence the random tail: host web1 with process 4242
// gives "web1-4242-" and eight more characters.
std::string default_worker_name() {
  char host[256] = {0};
  // The buffer starts zeroed and its last byte is never offered, so a truncated host name still
  // ends in a zero.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] != '\0' ? host : "worker") + "-" + std::to_string(getpid()) + "-" +
         new_task_id().substr(0, 8);
}

// How often the running jobs' families are checked for a revocation.
constexpr std::chrono::milliseconds kRevocationCheck{250};

// Rounds to the nearest millisecond instead of cutting off: a third of 0.2 s becomes 67 ms, not
// 66.
std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

}  // namespace

Worker::Worker(TaskApp& app, WorkerOptions options)
    : app_(app), broker_(app.broker()), options_(std::move(options)) {
  if (!broker_)
    throw vaxo_core::ServiceUnavailableError("The task queue needs VAXO_REDIS_URL to run a worker");
  if (options_.concurrency < 1) options_.concurrency = 1;
  name_ = options_.name.empty() ? default_worker_name() : options_.name;
  redis_log_ = std::make_unique<RedisLossLog>(name_);
}

// Blocks until the running jobs have finished. After an explicit stop() and join() it finds
// nothing left to wait for.
Worker::~Worker() {
  stop();
  join();
}

void Worker::start() {
  {
    RedisConnection c(broker_->pool().address());
    broker_->ensure_group(c);
    // Fails early on a server without XAUTOCLAIM (Redis older than 6.2).
    RedisReply r = c.command({"XAUTOCLAIM", broker_->stream_key(), RedisBroker::kGroup, name_,
                              "3600000", "0-0", "COUNT", "1"});
    if (r.is_error())
      throw vaxo_core::ServiceUnavailableError(
          "The task queue needs Redis 6.2 or newer (" + std::string(r.str()) + ")");
  }
  stopping_ = false;
  maintenance_stopping_ = false;
  {
    // Held over the whole loop so that an executor which ends at once cannot lower live_executors_
    // before it was counted. The slot is the thread's index in executors_, by which
    // enforce_time_limits finds the thread to replace.
    std::lock_guard lock(mutex_);
    for (int i = 0; i < options_.concurrency; ++i) {
      executors_.emplace_back([this, slot = executors_.size()] { executor_loop(slot); });
      ++live_executors_;
    }
  }
  threads_.emplace_back([this] { control_loop(); });
  threads_.emplace_back([this] { maintenance_loop(); });
  log()->info("Worker {} ready with {} threads", name_, options_.concurrency);
}

void Worker::stop() {
  {
    // The flag changes under the mutex so that a sleeper in sleep_unless cannot miss the wake-up
    // between its test and its wait. take_over tests stopping_ under the same mutex, so nothing is
    // added to claimed_ once it was cleared here.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Jobs taken over but not started go back: no longer kept claimed, another worker takes
    // them after the visibility time-out.
    for (const auto& d : claimed_) in_flight_.erase(d.entry_id);
    claimed_.clear();
  }
  stop_cv_.notify_all();
}

void Worker::join() {
  // The running jobs finish first, while the maintenance thread keeps their entries claimed and
  // watches their limits, revocations and leases; it may replace executors until then.
  {
    std::unique_lock lock(mutex_);
    // Ends only after stop(), or at once if no executor was started. An abandoned run does not
    // hold it up, since its slot is either served by a new thread or taken off the count.
    executors_ended_.wait(lock, [this] { return live_executors_ == 0; });
    maintenance_stopping_ = true;
  }
  stop_cv_.notify_all();
  // These threads go first because the maintenance thread may still replace elements of
  // executors_. Once it has ended, that vector can be walked without the lock.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Every executor left has ended its loop (an abandoned one was detached).
  for (auto& t : executors_)
    if (t.joinable()) t.join();
  executors_.clear();
}

// Returns true when the full time went by and false when the flag was set. Whoever sets the flag
// must do so under mutex_ and then notify stop_cv_.
bool Worker::sleep_unless(const std::atomic<bool>& flag, std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stop_cv_.wait_for(lock, d, [&flag] { return flag.load(); });
}

void Worker::executor_ended() {
  {
    std::lock_guard lock(mutex_);
    // Pairs with the increment in start(). A replacement executor inherits the count of the thread
    // it replaces, which is why an abandoned thread must not come through here.
    --live_executors_;
  }
  executors_ended_.notify_all();
}

// The loops share one loss log, so an outage that hits them all together does not fill the log
// with a line from each.
void Worker::loop_failed(const std::exception& e) {
  if (dynamic_cast<const vaxo_core::ServiceUnavailableError*>(&e) != nullptr) {
    redis_log_->failed(e);
  } else {
    log()->error("Worker {}: {}", name_, e.what());
  }
}

void Worker::executor_loop(std::size_t slot) {
  std::unique_ptr<RedisConnection> c;
  while (!stopping_) {
    try {
      // Each executor has a connection of its own, as a blocking read would hold up anyone sharing
      // it.
      if (!c || c->broken()) c = std::make_unique<RedisConnection>(broker_->pool().address());
      std::optional<Delivery> d;
      {
        // Jobs taken over go before new ones. Their ids are in in_flight_ already, put there by
        // take_over.
        std::lock_guard lock(mutex_);
        if (!claimed_.empty()) {
          d = std::move(claimed_.front());
          claimed_.pop_front();
        }
      }
      if (!d) {
        ++idle_executors_;
        try {
          d = broker_->read(*c, name_, std::chrono::milliseconds(500));
        } catch (...) {
          --idle_executors_;
          throw;
        }
        --idle_executors_;
        redis_log_->reached();
        if (!d) continue;
        std::lock_guard lock(mutex_);
        // From here on the maintenance thread refreshes the claim on this entry, so a long job is
        // not taken over by another worker while it runs.
        in_flight_.insert(d->entry_id);
      }
      if (!handle(*c, std::move(*d), slot)) return;  // abandoned: touch nothing of the worker
    } catch (const std::exception& e) {
      // If handle() threw, its guard has already let the entry go from in_flight_. The entry is
      // then no longer refreshed, and the loop goes on with a new connection after a pause.
      loop_failed(e);
      c.reset();
      sleep_unless_stopped(std::chrono::seconds(1));
    }
  }
  executor_ended();
}

// The checks run from cheap to costly: shape of the message, permit, start deadline, registration,
// then the arguments. A job that fails one of them is settled without being run, and it never
// enters running_.
bool Worker::handle(RedisConnection& conn, Delivery delivery, std::size_t slot) {
  auto job = std::make_shared<RunningJob>();
  job->delivery = std::move(delivery);
  const Delivery& d = job->delivery;
  // Lets the entry go on every way out, exceptions included, and not before, so the claim is still
  // refreshed while the outcome is being stored. It refers to the id inside job, so it must be
  // declared after job, and no return may happen while mutex_ is held.
  struct Done {
    Worker* w;
    const std::string& id;
    bool release = true;  // false once the run was abandoned: the entry is no longer ours
    ~Done() {
      if (!release) return;
      std::lock_guard lock(w->mutex_);
      w->in_flight_.erase(id);
    }
  } done{this, d.entry_id};

  RedisConnection* c = &conn;
  std::unique_ptr<RedisConnection> fresh;
  // Redis calls after the job ran are tried once more on a new connection, so that a job that
  // took long is not run again only because its connection dropped meanwhile.
  auto with_retry = [&](auto&& fn) {
    // The function may run twice, so it must bear being repeated from its start. Only a broken
    // connection earns the second try; an error on a working one, or a second failure, goes up to
    // executor_loop. Later calls keep using the new connection through c.
    try {
      fn(*c);
    } catch (const vaxo_core::ServiceUnavailableError&) {
      if (!c->broken()) throw;
      fresh = std::make_unique<RedisConnection>(broker_->pool().address());
      c = fresh.get();
      fn(*c);
    }
  };

  const Json& m = d.message;
  // The order matters: each field is known to exist before it is looked up, and the code below
  // relies on both being strings.
  if (!m.is_object() || !m.contains("id") || !m["id"].is_string() || !m.contains("task") ||
      !m["task"].is_string()) {
    log()->error("Worker {}: dropping malformed job {}", name_, d.entry_id);
    // Acknowledging takes the entry off the group's pending list and deleting takes it out of the
    // stream. Left pending, it would be claimed and rejected again and again.
    c->checked({"XACK", broker_->stream_key(), RedisBroker::kGroup, d.entry_id});
    c->checked({"XDEL", broker_->stream_key(), d.entry_id});
    return true;
  }
  const std::string id = m["id"].get<std::string>();
  const std::string task = m["task"].get<std::string>();
  job->family = RedisBroker::family_of(m);
  const RedisBroker::Permit permit = broker_->permits(*c, {&m}).front();
  if (!permit.allows()) {
    drop_revoked(*c, d);
    return true;
  }
  job->waited = permit.waited;
  // Without an end in the permit, until keeps its initial maximum and the job is not bounded by
  // it.
  if (permit.until) job->until.store(permit.until->time_since_epoch().count(), std::memory_order_release);
  TaskOutcome outcome;
  // Times in the message are in milliseconds: queued at 1000000 with a start deadline of 1030000
  // gives (1030000 - 1000000) / 1000 = 30 s in the error text. Without queued_at the deadline
  // stands in for it and the difference is 0.
  if (broker_->outlived(m)) {
    // Whatever it would do, nobody is there for it any more.
    const long long queued = m.contains("queued_at") && m["queued_at"].is_number_integer() ? m["queued_at"].get<long long>()
                                                                                            : broker_->start_by(m);
    outcome.state = TaskState::Failure;
    outcome.error = "The background job " + id + " was not started within " +
                    vaxo_core::time_limit_text(static_cast<double>(broker_->start_by(m) - queued) / 1000.0) +
                    " s of being queued";
    outcome.status_code = 503;
    outcome.unavailable = true;
    log()->warn("Worker {}: task {} [{}] failed: {}", name_, task, id, outcome.error);
    with_retry([&](RedisConnection& rc) { end_family(broker_->finish(rc, d, outcome)); });
    return true;
  }
  const int retries = m.contains("retries") && m["retries"].is_number_integer() ? m["retries"].get<int>() : 0;

  auto def = app_.registry().find(task);
  // A task this worker does not know is failed for good, not left for another worker that might
  // know it.
  if (!def) {
    outcome.state = TaskState::Failure;
    outcome.error = "Received unregistered task of type '" + task + "'";
    log()->error("Worker {}: {}", name_, outcome.error);
    with_retry([&](RedisConnection& rc) { end_family(broker_->finish(rc, d, outcome)); });
    return true;
  }

  Json args = m.contains("args") ? m["args"] : Json::array();
  // A merge that reads its members one at a time gets them from Redis as it goes.
  std::optional<ChordMemberTexts> members;
  if (m.value("chord_results", false)) {
    try {
      ChordPlaces places = RedisBroker::chord_places(m);
      // With members_one_by_one, a null takes the place of the results in the arguments and the
      // run gets the reader instead, so the results need not all be in memory together. Otherwise
      // they are all fetched now and merged in.
      if (def->options.members_one_by_one) {
        members.emplace(*broker_, *c, id, std::move(places));
        args = merge_arguments(Json(nullptr), args);
      } else {
        args = merge_arguments(placed_results(broker_->chord_results(*c, id), places), args);
      }
    } catch (const std::exception& e) {
      // An error while gathering the results is recorded as the job's failure instead of being
      // thrown, as a throw would leave the entry to be delivered again. Infrastructure errors are
      // marked 503 and unavailable to tell them from errors in the data.
      outcome.state = TaskState::Failure;
      outcome.error = e.what();
      if (dynamic_cast<const vaxo_core::InfrastructureError*>(&e) != nullptr) {
        outcome.status_code = 503;
        outcome.unavailable = true;
      }
      with_retry([&](RedisConnection& rc) { end_family(broker_->finish(rc, d, outcome)); });
      return true;
    }
  }

  log()->debug("Worker {}: running {} [{}]", name_, task, id);
  job->task = task;
  job->slot = slot;
  job->limit = time_limits(def->policy, app_.options()).hard;
  job->abandoned = abandoned_;
  // The cap keeps a huge or infinite limit from overflowing the clock: 1e9 s is 1e18 ns, which
  // fits in 64 bits, where the maximum is about 9.2e18.
  job->deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::min(job->limit, 1e9)));
  {
    // Publishes the job to the maintenance thread, which may read its slot, limit and deadline at
    // once. They must all be set before this.
    std::lock_guard lock(mutex_);
    running_[d.entry_id] = job;
  }
  // The lambda bounds the two scope objects to the run itself, so that storing the outcome below
  // is not cut short by the stop flag.
  AttemptResult a = [&] {
    const WorkerRunScope on_worker;
    const vaxo_core::ScopedStopFlag revocable(&job->stop, given_up_text(job->family), job->waited ? &job->until : nullptr);
    return run_attempt(app_, *def, id, retries, args, &args, members ? &*members : nullptr);
  }();
  int running = RunningJob::kRunning;
  // Exactly one side wins this exchange. If enforce_time_limits came first, it has already removed
  // the job from running_ and answers for its entry.
  if (!job->state.compare_exchange_strong(running, RunningJob::kFinished)) {
    // Past the hard limit: the maintenance thread recorded the failure and gave this thread's
    // place to another. Whatever came of the run is dropped.
    done.release = false;
    // The counter is reached through the job's own shared pointer, not through the worker, which
    // may be gone by now.
    --*job->abandoned;
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    running_.erase(d.entry_id);
  }

  // Tested after the run as well, since a job may end without having noticed the stop. Its result
  // or retry is then discarded.
  if (job->stop.load() ||
      (job->waited && std::chrono::steady_clock::now().time_since_epoch().count() >= job->until.load())) {
    // Its family was revoked, or its caller's mark ran out, while it ran: its caller is gone.
    with_retry([&](RedisConnection& rc) { drop_revoked(rc, d); });
    return true;
  }
  if (a.kind == AttemptResult::Kind::Retry) {
    log()->info("Worker {}: task {} [{}] retry {} in {}s: {}", name_, task, id, retries + 1,
                a.countdown, a.error);
    // The retry is a copy of the message with the count raised, so a job on retries 2 goes back
    // with 3. The family's lease is not ended here, as the job is still to come.
    Json next = m;
    next["retries"] = retries + 1;
    with_retry([&](RedisConnection& rc) { broker_->schedule_retry(rc, d, next, a.countdown); });
  } else {
    if (a.kind == AttemptResult::Kind::Success) {
      outcome.state = TaskState::Success;
      outcome.result = std::move(a.value);
      outcome.result_text = std::move(a.text);
    } else {
      outcome.state = TaskState::Failure;
      outcome.error = a.error;
      outcome.status_code = a.status_code;
      outcome.unavailable = a.unavailable;
      log()->warn("Worker {}: task {} [{}] failed: {}", name_, task, id, a.error);
    }
    // Written once, before any attempt to store it; the value is freed as soon as it is text.
    const RedisBroker::Written stored = broker_->written(d, std::move(outcome));
    with_retry([&](RedisConnection& rc) { end_family(broker_->finish(rc, d, stored)); });
  }
  // Counts attempts that ran, including those that led to a retry. Jobs settled before the run or
  // dropped after it returned earlier.
  ++jobs_done_;
  return true;
}

void Worker::drop_revoked(RedisConnection& c, const Delivery& d) {
  log()->info("Worker {}: dropping a job of the revoked family {} [{}]", name_, RedisBroker::family_of(d.message),
              d.message.value("task", ""));
  end_family(broker_->drop(c, d));
}

void Worker::stop_revoked(RedisConnection& c) {
  std::vector<std::shared_ptr<RunningJob>> jobs;
  {
    // The jobs are copied out so that Redis is asked without the lock. The shared pointers keep
    // the messages alive even if a run ends meanwhile, and setting stop on an ended run does no
    // harm.
    std::lock_guard lock(mutex_);
    for (const auto& [entry, job] : running_)
      if (!job->stop.load()) jobs.push_back(job);
  }
  if (jobs.empty()) return;
  std::vector<const Json*> messages;
  messages.reserve(jobs.size());
  for (const auto& job : jobs) messages.push_back(&job->delivery.message);
  // Permits come back in the order of the messages, so permits[i] belongs to jobs[i].
  const std::vector<RedisBroker::Permit> permits = broker_->permits(c, messages);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (permits[i].allows()) {
      if (permits[i].until) jobs[i]->until.store(permits[i].until->time_since_epoch().count(), std::memory_order_release);
      continue;
    }
    jobs[i]->stop.store(true, std::memory_order_release);
    log()->info("Worker {}: stopping {} [{}]: {}", name_, jobs[i]->task, jobs[i]->family,
                permits[i].revoked ? "its family was revoked" : "its caller's mark is gone");
  }
}

// Without a lease there is nothing to remove. A cache error is only logged, because callers come
// here with the job already settled in Redis and a throw would make that look failed.
void Worker::end_family(const std::optional<JobLease>& lease) {
  if (!lease || !app_.cache_service) return;
  try {
    app_.cache_service->delete_(lease->key);
  } catch (const std::exception& e) {
    // Unregistered already: the entry runs out after its lifetime.
    log()->error("Worker {}: could not remove the job lease {}: {}", name_, lease->key, e.what());
  }
}

void Worker::renew_leases(RedisConnection& c) {
  if (!app_.cache_service) return;
  for (const auto& lease : broker_->renew_due_leases(c, 100)) {
    // Caught per lease, so that one failure does not keep the others from being renewed.
    try {
      app_.cache_service->touch(lease.key, lease.ttl_seconds);
    } catch (const std::exception& e) {
      log()->error("Worker {}: could not renew the job lease {}: {}", name_, lease.key, e.what());
    }
  }
}

void Worker::maintenance_loop() {
  const double vis = app_.options().visibility_timeout_seconds;
  // A visibility time-out of 60 s gives a tick of 100 ms, a refresh every 20 s and a claim every 2
  // s. One of 0.2 s gives 50 ms, 67 ms and 100 ms. Refreshing at a third of the time-out leaves
  // room for a late pass before entries look deserted.
  const auto tick = std::clamp(ms(vis / 4), std::chrono::milliseconds(20), std::chrono::milliseconds(100));
  const auto refresh_every = std::max(tick, ms(vis / 3));
  const auto claim_every = std::max(tick, std::min(ms(vis / 2), std::chrono::milliseconds(2000)));
  using clock = std::chrono::steady_clock;
  auto last_refresh = clock::now();
  // Starting at the clock's epoch normally makes the first claim and the first revocation check
  // due at once, while refresh and clean-up wait a full period.
  auto last_claim = clock::time_point{};
  auto last_cleanup = clock::now();
  auto last_revocation_check = clock::time_point{};
  std::unique_ptr<RedisConnection> c;
  while (!maintenance_stopping_) {
    try {
      if (!c || c->broken()) c = std::make_unique<RedisConnection>(broker_->pool().address());
      enforce_time_limits(*c);
      broker_->move_due(*c);
      renew_leases(*c);
      const auto now = clock::now();
      if (now - last_revocation_check >= kRevocationCheck) {
        last_revocation_check = now;
        stop_revoked(*c);
      }
      if (now - last_refresh >= refresh_every) {
        std::vector<std::string> ids;
        {
          std::lock_guard lock(mutex_);
          ids.assign(in_flight_.begin(), in_flight_.end());
        }
        broker_->refresh(*c, name_, ids);
        // Set only after the refresh succeeded, so a failed one is due again on the next pass.
        last_refresh = now;
      }
      if (now - last_cleanup >= std::chrono::minutes(5)) {
        last_cleanup = now;
        broker_->forget_idle_consumers(*c, std::chrono::hours(1));
      }
      // Nothing is taken over once the worker is stopping, though the rest of the loop goes on for
      // the running jobs.
      if (!stopping_ && now - last_claim >= claim_every) {
        last_claim = now;
        std::size_t waiting;
        {
          std::lock_guard lock(mutex_);
          waiting = claimed_.size();
        }
        const auto want = static_cast<std::size_t>(options_.concurrency);
        // Keeps at most one waiting job per configured executor: with a concurrency of 4 and 1
        // waiting, it asks for 3.
        if (waiting < want) take_over(*c, broker_->autoclaim(*c, name_, want - waiting));
      }
      redis_log_->reached();
    } catch (const std::exception& e) {
      loop_failed(e);
      c.reset();
      // Waits on maintenance_stopping_, not stopping_: after stop() the loop must still reconnect
      // and watch the running jobs.
      sleep_unless(maintenance_stopping_, std::chrono::seconds(1));
      continue;
    }
    sleep_unless(maintenance_stopping_, tick);
  }
}

void Worker::control_loop() {
  // Two connections, because one that has subscribed cannot be used for ordinary commands.
  // Dropping sub also drops the subscription, so a new one subscribes again.
  std::unique_ptr<RedisConnection> sub;
  std::unique_ptr<RedisConnection> cmd;
  while (!stopping_) {
    try {
      if (!sub || sub->broken()) {
        sub = std::make_unique<RedisConnection>(broker_->pool().address());
        sub->send({"SUBSCRIBE", broker_->control_channel()});
      }
      if (!cmd || cmd->broken()) cmd = std::make_unique<RedisConnection>(broker_->pool().address());
      redis_log_->reached();
      // The short wait lets the loop notice stopping_ within about 200 ms when the channel is
      // quiet.
      auto r = sub->poll_reply(std::chrono::milliseconds(200));
      if (!r || !r->is_array() || r->size() != 3) continue;
      // The confirmation of SUBSCRIBE also has three parts, so the first part decides. In a
      // message the parts are the kind, the channel and the payload.
      if (reply_str(r->at(0)) != "message") continue;
      if (stopping_) break;
      broker_->answer_ping(*cmd, std::string(reply_str(r->at(2))), name_);
    } catch (const std::exception& e) {
      loop_failed(e);
      sub.reset();
      cmd.reset();
      sleep_unless_stopped(std::chrono::seconds(1));
    }
  }
}

int run_worker_until_signal(TaskApp& app, WorkerOptions options) {
  // The signals are taken by this thread only: every worker thread inherits the blocked mask.
  // They stay blocked afterwards, as the process is about to end.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Must come before the worker is built, as threads inherit the mask at their creation. A thread
  // started earlier could still be hit by the signal's default action and end the process in the
  // middle of a job.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    Worker worker(app, std::move(options));
    worker.start();
    for (;;) {
      timespec wait{0, 200'000'000};
      // Returns the signal's number, or -1 when the 200 ms pass without one, and then the loop
      // waits again.
      int s = sigtimedwait(&signals, nullptr, &wait);
      if (s == SIGTERM || s == SIGINT) break;
    }
    log()->info("Worker {} stopping: finishing running jobs", worker.name());
    worker.stop();
    worker.join();
    log()->info("Worker {} stopped after {} job(s)", worker.name(), worker.jobs_done());
    // Read after join(), when the only runs still going are the abandoned ones.
    if (const int left = worker.abandoned_runs(); left > 0) {
      // Runs past their hard limit still use the task application: no destructor may run
      // under them, so the process ends here.
      log()->warn("Worker {}: leaving {} run(s) past their hard time limit behind", worker.name(), left);
      vaxo_core::kill_child_processes();  // a child of such a run goes with its process group
      // std::_Exit flushes no streams and runs no exit handlers, so the logs and stdio buffers are
      // written out first.
      spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
      std::fflush(nullptr);
      std::_Exit(0);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vaxo worker: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vaxo_tasks

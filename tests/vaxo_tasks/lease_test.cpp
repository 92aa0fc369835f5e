// Job family leases: kept alive by the workers while a queued family runs longer than one
// lifetime, removed when the family ends (its merge, its single job, a failed member), never
// renewed past the start deadline; written again before every attempt run in the request; and
// a family its caller gave up on (the wait's bound, its soft limit, the server stopping, Redis
// failing or stalling): revoked, never run later, its entry removed, its result "given up"
// whatever its jobs still hand in, or, when Redis could not take the revocation, stopped as its
// caller's mark runs out before the caller is answered; the start deadline kept apart from the
// result lifetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/own_redis.h"
#include "support/tcp_proxy.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_tasks/broker.h"
#include "vaxo_tasks/job_lease.h"
#include "vaxo_tasks/queue_fixture.h"
#include "vaxo_tasks/revocation.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker/test_tasks.h"

using vaxo_tasks::Json;
using vaxo_tasks_test::QueueTest;
using namespace std::chrono_literals;

namespace {

class LeaseQueueTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (IsSkipped()) return;
    // The workers' host cache (VAXO_REDIS_PREFIX of start_worker).
    cache_ = std::make_shared<vaxo_core::RedisCacheService>(redis_url_, prefix_ + ":cache");
  }

  long long registered_leases() {
    vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
    return c.checked({"ZCARD", prefix_ + ":leases"}).integer();
  }

  std::shared_ptr<vaxo_core::CacheService> cache_;
};

vaxo_tasks::Signature lease_job(const std::string& key, int sleep_ms, bool fail = false) {
  return vaxo_tasks::signature("test.lease", Json{{"key", key}, {"sleep_ms", sleep_ms}, {"fail", fail}});
}

// Four members of 600 ms one after another on one worker thread: the family runs well past the
// lease's one second, and every member still finds the entry. Once the merge has finished the
// entry is gone and nothing is registered.
TEST_F(LeaseQueueTest, QueuedFamilyKeepsItsLeaseWhileItRunsAndRemovesItAtTheEnd) {
  start_worker(1);
  wait_for_workers(1);
  const vaxo_tasks::JobLease lease{"lease:long", 1, {}};
  cache_->set(lease.key, "secret", lease.ttl_seconds);
  std::vector<vaxo_tasks::Signature> group;
  for (int i = 0; i < 4; ++i) group.push_back(lease_job(lease.key, 600));

  const auto start = std::chrono::steady_clock::now();
  const Json merged = app_->chord(group, lease_job(lease.key, 0), &lease).get(30s);

  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(merged["value"], "secret");
  EXPECT_FALSE(cache_->get(lease.key));
  EXPECT_EQ(registered_leases(), 0);
}

TEST_F(LeaseQueueTest, FamilyEndsWithItsSingleJobOrAFailedMember) {
  start_worker(2);
  wait_for_workers(1);
  struct Case {
    const char* name;
    bool chord;
  };
  for (const Case c : {Case{"single job", false}, Case{"chord with a failed member", true}}) {
    SCOPED_TRACE(c.name);
    const vaxo_tasks::JobLease lease{std::string("lease:") + c.name, 60, {}};
    cache_->set(lease.key, "secret", lease.ttl_seconds);
    const auto job = lease_job(lease.key, 0, true);
    auto result = c.chord ? app_->chord({lease_job(lease.key, 0), job}, lease_job(lease.key, 0), &lease)
                          : app_->delay(job.task, job.args, &lease);
    EXPECT_THROW(result.get(20s), vaxo_tasks::TaskFailedError);
    // The entry goes right after the outcome is recorded.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (cache_->get(lease.key) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(cache_->get(lease.key));
    EXPECT_EQ(registered_leases(), 0);
  }
}

// A registration is renewed a third of its lifetime after it was made, and never once its
// family's start deadline has passed.
TEST_F(LeaseQueueTest, LeaseIsRenewedUntilTheStartDeadlineOnly) {
  auto options = app_->options();
  options.start_deadline_seconds = 1;
  vaxo_tasks::RedisBroker broker(options);
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  const vaxo_tasks::JobLease lease{"lease:short", 1, {}};
  broker.enqueue(Json{{"id", "j"}, {"task", "test.echo"}, {"args", Json::object()}}, &lease);

  EXPECT_TRUE(broker.renew_due_leases(c, 10).empty());  // not due yet
  std::this_thread::sleep_for(400ms);
  const auto due = broker.renew_due_leases(c, 10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].key, "lease:short");
  EXPECT_EQ(due[0].ttl_seconds, 1);
  EXPECT_TRUE(broker.renew_due_leases(c, 10).empty());  // due again a third of a second later
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(broker.renew_due_leases(c, 10).empty());
  EXPECT_EQ(registered_leases(), 0);
}

// A request that gives up on its family (no worker took the jobs before its wait ended):
// nothing of the family runs when a worker comes later, the entry is gone at once, no lease stays
// registered and no entry stays in the stream; the family's result says it was given up.
TEST_F(LeaseQueueTest, FamilyGivenUpByItsCallerNeverRunsLater) {
  auto options = app_->options();
  options.wait_seconds = 0.3;
  vaxo_tasks::TaskApp app(options, cache_, std::make_shared<vaxo_core::ConfigService>(), registry_);
  const std::string marks = (dir_ / "marks").string();
  struct Case {
    const char* name;
    bool chord;
  };
  std::vector<std::string> ids;
  for (const Case c : {Case{"single job", false}, Case{"chord", true}}) {
    SCOPED_TRACE(c.name);
    const vaxo_tasks::JobLease lease{std::string("lease:given-up:") + c.name, 60, {}};
    cache_->set(lease.key, "secret", lease.ttl_seconds);
    const auto echo = vaxo_tasks::signature("test.echo", Json{{"value", 1}, {"mark_file", marks}});
    auto result = c.chord ? app.chord({echo, echo}, vaxo_tasks::signature("test.sum", Json::array({{{"mark_file", marks}}})),
                                      &lease, true)
                          : app.delay(echo.task, echo.args, &lease, true);
    try {
      app.wait(result);
      ADD_FAILURE() << "the wait did not end";
    } catch (const vaxo_tasks::TaskTimeoutError& e) {
      EXPECT_EQ(e.status_code(), 504);
    }
    EXPECT_FALSE(cache_->get(lease.key));
    const auto outcome = result.outcome();
    EXPECT_EQ(outcome.state, vaxo_tasks::TaskState::Failure);
    EXPECT_EQ(outcome.error, "The background job " + result.id() + " was given up by its caller");
    EXPECT_FALSE(app.revoke(result));  // once
    ids.push_back(result.id());
  }
  EXPECT_EQ(registered_leases(), 0);

  start_worker(2);
  wait_for_workers(1);
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c.checked({"XLEN", prefix_ + ":queue"}).integer() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.checked({"XLEN", prefix_ + ":queue"}).integer(), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(vaxo_tasks_test::read_lines(marks).empty()) << "a job of a given-up family ran";
  for (const auto& id : ids) EXPECT_EQ(app.result(id).outcome().state, vaxo_tasks::TaskState::Failure);
}

// Revoked while a worker holds its jobs: a job that checks its limits stops at its next check, a
// chord member that does not check finishes but queues no merge, and a single job that checks
// nothing finishes with a success; none records anything over the family's given-up result, and
// the entries are acknowledged.
TEST_F(LeaseQueueTest, RevokedFamilyThatAWorkerHoldsStopsAndQueuesNothingMore) {
  start_worker(3);  // every job of the test runs at once
  wait_for_workers(1);
  auto options = app_->options();
  options.wait_seconds = 0.5;
  vaxo_tasks::TaskApp app(options, cache_, std::make_shared<vaxo_core::ConfigService>(), registry_);
  const std::string items = (dir_ / "items").string();
  const std::string merges = (dir_ / "merges").string();
  const vaxo_tasks::JobLease lease{"lease:held", 60, {}};
  cache_->set(lease.key, "secret", lease.ttl_seconds);

  auto single = app.delay("test.items", Json{{"items", 200}, {"item_ms", 20}, {"mark_file", items}}, &lease, true);
  auto chord = app.chord({vaxo_tasks::signature("test.echo", Json{{"value", 1}, {"sleep_ms", 1200}})},
                         vaxo_tasks::signature("test.sum", Json::array({{{"mark_file", merges}}})));
  // A single job that checks nothing: it ends with a success, which would read as the family's.
  auto unchecked = app.delay("test.echo", Json{{"value", 1}, {"sleep_ms", 1200}});
  EXPECT_THROW(app.wait(single), vaxo_tasks::TaskTimeoutError);
  EXPECT_TRUE(app.revoke(chord));
  EXPECT_TRUE(app.revoke(unchecked));
  EXPECT_FALSE(cache_->get(lease.key));
  const std::size_t done_at_revoke = vaxo_tasks_test::read_lines(items).size();
  EXPECT_GT(done_at_revoke, 0u) << "the job never started";

  std::this_thread::sleep_for(2s);
  EXPECT_LT(vaxo_tasks_test::read_lines(items).size(), done_at_revoke + 30) << "the job went on after its revocation";
  EXPECT_TRUE(vaxo_tasks_test::read_lines(merges).empty()) << "the merge of a revoked chord ran";
  for (const auto* r : {&single, &chord, &unchecked}) {
    const auto outcome = r->outcome();
    EXPECT_EQ(outcome.state, vaxo_tasks::TaskState::Failure);
    EXPECT_EQ(outcome.error, vaxo_tasks::given_up_text(r->id()));
  }
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  EXPECT_EQ(c.checked({"XLEN", prefix_ + ":queue"}).integer(), 0);
  EXPECT_EQ(registered_leases(), 0);
}

// A wait is bounded by the thread's soft limit too: past it the caller gets that limit's error
// and the family is revoked all the same.
TEST_F(LeaseQueueTest, WaitEndsAtTheSoftLimitAndRevokesTheFamily) {
  const std::string marks = (dir_ / "marks").string();
  vaxo_tasks::TaskApp app(app_->options(), cache_, std::make_shared<vaxo_core::ConfigService>(), registry_);
  const auto started = std::chrono::steady_clock::now();
  {
    const vaxo_core::ScopedSoftTimeLimit limit(0.3);
    const auto result = app.delay("test.echo", Json{{"value", 1}, {"mark_file", marks}}, nullptr, true);
    EXPECT_THROW(app.wait(result), vaxo_core::SoftTimeLimitExceeded);
    EXPECT_EQ(result.outcome().state, vaxo_tasks::TaskState::Failure);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  start_worker(1);
  wait_for_workers(1);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(vaxo_tasks_test::read_lines(marks).empty());
}

// A job of a revoked family that finishes all the same (before its worker reads the revocation,
// failed at its hard limit or at the delivery cap, each of which records an outcome): the
// family's result stays "given up", and the entry is acknowledged.
TEST_F(LeaseQueueTest, OutcomeRecordedAfterTheRevocationLeavesTheFamilyGivenUp) {
  vaxo_tasks::RedisBroker& broker = *app_->broker();
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  broker.ensure_group(c);
  const auto single = app_->delay("test.echo", Json{{"value", 1}});
  const auto chord = app_->chord({}, vaxo_tasks::signature("test.sum"));  // its merge is queued at once
  std::vector<vaxo_tasks::Delivery> taken;
  for (int i = 0; i < 2; ++i) {
    auto d = broker.read(c, "holding", 100ms);
    ASSERT_TRUE(d);
    taken.push_back(std::move(*d));
  }
  EXPECT_TRUE(app_->revoke(single));
  EXPECT_TRUE(app_->revoke(chord));
  vaxo_tasks::TaskOutcome success;
  success.state = vaxo_tasks::TaskState::Success;
  success.result = Json{{"late", true}};
  vaxo_tasks::TaskOutcome limit;
  limit.state = vaxo_tasks::TaskState::Failure;
  limit.error = "Time limit exceeded (1 s)";
  for (const auto& d : taken) {
    for (const auto* outcome : {&success, &limit}) broker.finish(c, d, *outcome);
  }
  for (const auto* r : {&single, &chord}) {
    const auto outcome = r->outcome();
    EXPECT_EQ(outcome.state, vaxo_tasks::TaskState::Failure);
    EXPECT_EQ(outcome.error, vaxo_tasks::given_up_text(r->id()));
  }
  EXPECT_EQ(c.checked({"XLEN", prefix_ + ":queue"}).integer(), 0);
}

// The requests' work stopped (the server stopping) while one waits: the wait ends at once with
// InfrastructureError (503), and the family is given up and never runs.
TEST_F(LeaseQueueTest, StoppedRequestsGiveTheirFamilyUpAndAnswerAtOnce) {
  auto options = app_->options();
  options.wait_seconds = 30;
  vaxo_tasks::TaskApp app(options, cache_, std::make_shared<vaxo_core::ConfigService>(), registry_);
  const std::string marks = (dir_ / "marks").string();
  const vaxo_tasks::JobLease lease{"lease:stopped", 60, {}};
  cache_->set(lease.key, "secret", lease.ttl_seconds);
  const auto result = app.delay("test.echo", Json{{"value", 1}, {"mark_file", marks}}, &lease, true);
  std::thread stopper([&app] {
    std::this_thread::sleep_for(200ms);
    app.stop_requests();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(app.wait(result), vaxo_core::InfrastructureError);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(cache_->get(lease.key));
  EXPECT_EQ(result.outcome().error, vaxo_tasks::given_up_text(result.id()));

  start_worker(1);
  wait_for_workers(1);
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       c.checked({"XLEN", prefix_ + ":queue"}).integer() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(vaxo_tasks_test::read_lines(marks).empty()) << "a job of a given-up family ran";
}

// The start deadline is the family's own, carried in its messages, apart from how long results
// are kept: a family revoked by a server that keeps results for a second never runs on a worker
// that keeps them a day; a job that waited longer than results are kept still runs; and one past
// the deadline its server gave it is failed unrun on a worker whose own deadline is a day.
TEST_F(LeaseQueueTest, StartDeadlineTravelsWithTheFamilyApartFromTheResultLifetime) {
  const std::string marks = (dir_ / "marks").string();
  const auto echo = vaxo_tasks::signature("test.echo", Json{{"value", 1}, {"mark_file", marks}});
  auto options = app_->options();
  options.result_ttl_seconds = 1;
  vaxo_tasks::TaskApp short_results(options, cache_, std::make_shared<vaxo_core::ConfigService>(), registry_);
  options.prefix = prefix_ + ":short";
  vaxo_tasks::TaskApp other_queue(options, cache_, std::make_shared<vaxo_core::ConfigService>(), registry_);
  options = app_->options();
  options.start_deadline_seconds = 1;
  vaxo_tasks::TaskApp short_start(options, cache_, std::make_shared<vaxo_core::ConfigService>(), registry_);

  const auto revoked = short_results.chord({echo, echo}, vaxo_tasks::signature("test.sum", Json::array({{{"mark_file", marks}}})));
  EXPECT_TRUE(short_results.revoke(revoked));
  const auto late = short_start.delay(echo.task, echo.args);
  const auto kept = other_queue.delay("test.echo", Json{{"value", "late"}});
  std::this_thread::sleep_for(1500ms);  // past the result lifetime and the short start deadline

  start_worker(2);
  start_worker(1, {{"VAXO_TASK_PREFIX", prefix_ + ":short"}, {"VAXO_TASK_RESULT_TTL", "1"}});
  EXPECT_EQ(kept.get(10s)["value"], "late");
  const std::string not_started = "The background job " + late.id() + " was not started within 1 s of being queued";
  for (auto until = std::chrono::steady_clock::now() + 10s;
       late.outcome().error != not_started && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(late.outcome().error, not_started);
  EXPECT_THROW(late.get(0ms), vaxo_core::InfrastructureError);
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       c.checked({"XLEN", prefix_ + ":queue"}).integer() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.checked({"XLEN", prefix_ + ":queue"}).integer(), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(vaxo_tasks_test::read_lines(marks).empty()) << "a revoked job, or one past its start deadline, ran";
}

// A GitHub-like service that counts the calls a family makes, with the time each arrived.
class CountedCalls {
 public:
  CountedCalls() {
    service_.on("GET", "/call", [this](const vaxo_test::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      times_.push_back(std::chrono::steady_clock::now());
      return vaxo_test::FakeResponse::json({{"ok", true}});
    });
  }
  std::string url() const { return service_.url("/call"); }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  // Calls that arrived later than `after`.
  std::size_t after(std::chrono::steady_clock::time_point after) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(times_.begin(), times_.end(), [after](auto t) { return t > after; }));
  }
  bool wait_for(std::size_t n) const {
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      if (count() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  vaxo_test::FakeServer service_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// Redis unreachable from the server while its request waits for a chord that a worker runs (the
// worker still reaches Redis): the caller is answered 503 once its mark has run out, and no job of
// the family starts, nor makes a call, after the answer: the two members running stop, the third
// never starts and the merge is never queued.
TEST_F(LeaseQueueTest, CallerCutOffFromRedisIsAnsweredAndNothingOfItsFamilyRunsAfter) {
  CountedCalls github;
  start_worker(2);
  wait_for_workers(1);
  const std::string started = (dir_ / "started").string();
  const std::string merges = (dir_ / "merges").string();
  vaxo_test::TcpProxy proxy(static_cast<unsigned short>(vaxo_core::RedisUrl::parse(redis_url_).port));
  auto options = app_->options();
  options.redis_url = proxy.through(redis_url_);
  options.wait_seconds = 30;
  options.waiter_mark_seconds = 1;
  vaxo_tasks::TaskApp app(options, cache_, std::make_shared<vaxo_core::ConfigService>(), registry_);
  const auto member = vaxo_tasks::signature(
      "test.calls", Json{{"url", github.url()}, {"calls", 100}, {"gap_ms", 30}, {"mark_file", started}});
  const auto family =
      app.chord({member, member, member}, vaxo_tasks::signature("test.sum", Json::array({{{"mark_file", merges}}})),
                nullptr, true);
  ASSERT_TRUE(github.wait_for(6)) << "the family never ran";

  proxy.cut();
  const auto cut = std::chrono::steady_clock::now();
  EXPECT_THROW(app.wait(family), vaxo_core::InfrastructureError);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_LT(answered - cut, 3s);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(github.after(answered + 50ms), 0u) << "calls after the answer, of " << github.count();
  EXPECT_EQ(vaxo_tasks_test::read_lines(started).size(), 2u) << "a member started after the answer";
  EXPECT_TRUE(vaxo_tasks_test::read_lines(merges).empty());
}

// A waited family's job whose mark nobody renews (its caller's server is gone) stops at the end
// of the mark's life, in the middle of its calls, and its outcome is dropped.
TEST_F(LeaseQueueTest, RunningJobStopsWhenItsCallersMarkIsNotRenewed) {
  CountedCalls github;
  start_worker(1);
  wait_for_workers(1);
  vaxo_tasks::RedisBroker& broker = *app_->broker();
  const auto sent = std::chrono::steady_clock::now();
  const long long expiry = broker.redis_clock_at(sent) + 1200;
  const Json message{{"id", vaxo_tasks::new_task_id()},
                     {"task", "test.calls"},
                     {"args", {{"url", github.url()}, {"calls", 100}, {"gap_ms", 30}}},
                     {"retries", 0}};
  broker.enqueue(message, nullptr, nullptr, expiry);
  ASSERT_TRUE(github.wait_for(3));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(github.after(sent + 1250ms), 0u) << "calls after the mark's end, of " << github.count();
  EXPECT_LT(github.count(), 60u);
  EXPECT_EQ(app_->result(message["id"].get<std::string>()).outcome().state, vaxo_tasks::TaskState::Pending);
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  EXPECT_EQ(c.checked({"XLEN", prefix_ + ":queue"}).integer(), 0);
}

// Redis stalled (SIGSTOP) while a request waits and the server is told to stop: the wait answers
// 503 by the stop, its reads cut short, and the family, whose mark lived no longer, never runs
// once Redis goes on.
TEST(WaitOnItsOwnRedis, AStalledRedisIsAnsweredByTheStopAndTheFamilyNeverRuns) {
  char dir_template[] = "/tmp/vaxo-stalled-wait-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  {
    vaxo_test::OwnRedis redis(dir / "redis");
    ASSERT_TRUE(redis.start());
    vaxo_tasks::TaskRegistry registry;
    vaxo_tasks_test::register_test_tasks(registry);
    vaxo_tasks::TaskQueueOptions options;
    options.redis_url = redis.url();
    options.prefix = "stalled";
    options.wait_seconds = 30;
    options.waiter_mark_seconds = 1;
    vaxo_tasks::TaskApp app(options, std::make_shared<vaxo_core::InProcessCacheService>(),
                            std::make_shared<vaxo_core::ConfigService>(), registry);
    const std::string marks = (dir / "marks").string();
    const auto family = app.delay("test.echo", Json{{"value", 1}, {"mark_file", marks}}, nullptr, true);
    const auto stop_at = std::chrono::steady_clock::now() + 1500ms;
    app.stop_requests_at(stop_at);
    std::thread stopper([&app, stop_at] {
      std::this_thread::sleep_until(stop_at);
      app.stop_requests();
    });
    redis.stall();
    EXPECT_THROW(app.wait(family), vaxo_core::InfrastructureError);
    EXPECT_LT(std::chrono::steady_clock::now(), stop_at + 500ms) << "answered after the stop";
    stopper.join();
    redis.resume();

    vaxo_tasks_test::ChildProcess worker(VAXO_TASKS_TEST_WORKER, {{"VAXO_REDIS_URL", redis.url()},
                                                                  {"VAXO_TASK_PREFIX", "stalled"},
                                                                  {"VAXO_LOG_LEVEL", "error"}});
    vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis.url()));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         c.checked({"XLEN", "stalled:queue"}).integer() > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.checked({"XLEN", "stalled:queue"}).integer(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(vaxo_tasks_test::read_lines(marks).empty()) << "a job of a family given up at the stop ran";
  }
  std::filesystem::remove_all(dir);
}

TEST(LeaseInRequest, EntryIsWrittenAgainBeforeEveryAttempt) {
  vaxo_tasks::TaskRegistry registry;
  vaxo_tasks_test::register_test_tasks(registry);
  vaxo_tasks::TaskApp app(vaxo_tasks::TaskQueueOptions{}, nullptr, std::make_shared<vaxo_core::ConfigService>(),
                          registry);
  int writes = 0;
  const vaxo_tasks::JobLease lease{"lease:request", 1, [&writes] { ++writes; }};

  EXPECT_EQ(app.apply("test.flaky", Json{{"fail_times", 2}}, &lease).get()["attempts"], 3);
  EXPECT_EQ(writes, 3);
  writes = 0;
  app.run_chord_inline_answer({vaxo_tasks::signature("test.echo", Json{{"value", 1}}),
                               vaxo_tasks::signature("test.echo", Json{{"value", 2}})},
                              vaxo_tasks::signature("test.sum"), &lease);
  EXPECT_EQ(writes, 3);
}

}  // namespace

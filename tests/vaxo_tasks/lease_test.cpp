// Job family leases: kept alive by the workers while a queued family runs longer than one
// lifetime, removed when the family ends (its merge, its single job, a failed member), never
// renewed past the result lifetime; written again before every attempt run in the request; and
// a family its caller gave up on (the wait's bound, its soft limit, the server stopping, Redis
// failing): revoked, never run later, its entry removed, its result "given up" whatever its jobs
// still hand in, also when Redis could take the revocation only later or the family waited in
// the queue longer than the revocation mark lives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/own_redis.h"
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

// A registration is renewed a third of its lifetime after it was made, and never once the
// queue's result lifetime (the chord's own records) has run out.
TEST_F(LeaseQueueTest, LeaseIsRenewedUntilTheResultLifetimeOnly) {
  auto options = app_->options();
  options.result_ttl_seconds = 1;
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
    auto result = c.chord ? app.chord({echo, echo}, vaxo_tasks::signature("test.sum", Json::array({{{"mark_file", marks}}})), &lease)
                          : app.delay(echo.task, echo.args, &lease);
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

  auto single = app.delay("test.items", Json{{"items", 200}, {"item_ms", 20}, {"mark_file", items}}, &lease);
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
  const auto result = app.delay("test.echo", Json{{"value", 1}, {"mark_file", marks}});
  const auto started = std::chrono::steady_clock::now();
  {
    const vaxo_core::ScopedSoftTimeLimit limit(0.3);
    EXPECT_THROW(app.wait(result), vaxo_core::SoftTimeLimitExceeded);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(result.outcome().state, vaxo_tasks::TaskState::Failure);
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
  const auto result = app.delay("test.echo", Json{{"value", 1}, {"mark_file", marks}}, &lease);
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

// Families that waited in the queue longer than the result lifetime (2 s here), which the
// revocation mark lives: the revoked ones never run, and one nobody revoked is failed unrun,
// as its records are gone.
TEST_F(LeaseQueueTest, FamilyQueuedLongerThanTheResultLifetimeNeverRuns) {
  auto options = app_->options();
  options.result_ttl_seconds = 2;
  vaxo_tasks::TaskApp app(options, cache_, std::make_shared<vaxo_core::ConfigService>(), registry_);
  const std::string marks = (dir_ / "marks").string();
  const auto echo = vaxo_tasks::signature("test.echo", Json{{"value", 1}, {"mark_file", marks}});
  const auto revoked_single = app.delay(echo.task, echo.args);
  const auto revoked_chord =
      app.chord({echo, echo}, vaxo_tasks::signature("test.sum", Json::array({{{"mark_file", marks}}})));
  const auto left = app.delay(echo.task, echo.args);
  EXPECT_TRUE(app.revoke(revoked_single));
  EXPECT_TRUE(app.revoke(revoked_chord));
  std::this_thread::sleep_for(2300ms);  // the marks are gone

  start_worker(2, {{"VAXO_TASK_RESULT_TTL", "2"}});
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       c.checked({"XLEN", prefix_ + ":queue"}).integer() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.checked({"XLEN", prefix_ + ":queue"}).integer(), 0);
  const auto outcome = left.outcome();
  EXPECT_EQ(outcome.state, vaxo_tasks::TaskState::Failure);
  EXPECT_EQ(outcome.error, "The background job " + left.id() + " was not started within 2 s of being queued");
  EXPECT_THROW(left.get(0ms), vaxo_core::InfrastructureError);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(vaxo_tasks_test::read_lines(marks).empty()) << "a job queued longer than the result lifetime ran";
}

// Redis gone while a request waits for its chord: the wait ends at once with InfrastructureError,
// the revocation is held in the process and written as soon as Redis is back (with the data it
// held), so a worker that comes then runs nothing of the family and its lease entry is gone.
TEST(LeaseOnItsOwnRedis, RevocationRedisCouldNotTakeIsWrittenOnceRedisIsBack) {
  char dir_template[] = "/tmp/vaxo-revoke-later-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  {
    vaxo_test::OwnRedis redis(dir / "redis");
    ASSERT_TRUE(redis.start());
    vaxo_tasks::TaskRegistry registry;
    vaxo_tasks_test::register_test_tasks(registry);
    vaxo_tasks::TaskQueueOptions options;
    options.redis_url = redis.url();
    options.prefix = "held";
    options.wait_seconds = 20;
    auto cache = std::make_shared<vaxo_core::InProcessCacheService>();
    vaxo_tasks::TaskApp app(options, cache, std::make_shared<vaxo_core::ConfigService>(), registry);
    const std::string marks = (dir / "marks").string();
    const vaxo_tasks::JobLease lease{"lease:away", 60, {}};
    cache->set(lease.key, "secret", lease.ttl_seconds);
    const auto echo = vaxo_tasks::signature("test.echo", Json{{"value", 1}, {"mark_file", marks}});
    const auto family =
        app.chord({echo, echo}, vaxo_tasks::signature("test.sum", Json::array({{{"mark_file", marks}}})), &lease);

    std::thread crash([&redis] {
      std::this_thread::sleep_for(300ms);
      redis.kill();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(app.wait(family), vaxo_core::InfrastructureError);
    crash.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(app.held_revocations(), 1u);

    ASSERT_TRUE(redis.start());
    for (auto until = std::chrono::steady_clock::now() + 10s;
         cache->get(lease.key) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(cache->get(lease.key)) << "the held revocation was not written";
    EXPECT_EQ(app.held_revocations(), 0u);
    EXPECT_EQ(family.outcome().error, vaxo_tasks::given_up_text(family.id()));

    vaxo_tasks_test::ChildProcess worker(VAXO_TASKS_TEST_WORKER, {{"VAXO_REDIS_URL", redis.url()},
                                                                  {"VAXO_TASK_PREFIX", "held"},
                                                                  {"VAXO_LOG_LEVEL", "error"}});
    vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis.url()));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         c.checked({"XLEN", "held:queue"}).integer() > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.checked({"XLEN", "held:queue"}).integer(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(vaxo_tasks_test::read_lines(marks).empty()) << "a job of a given-up family ran";
  }
  std::filesystem::remove_all(dir);
}

// The room for revocations waiting for Redis is bounded: past it one is not held, and the room
// empties once Redis takes them.
TEST(HeldRevocations, AreBoundedAndWrittenOnceRedisTakesThem) {
  std::atomic<bool> redis_answers{false};
  std::mutex mutex;
  std::vector<std::string> written;
  vaxo_tasks::HeldRevocations held(
      [&](const vaxo_tasks::Revocation& r) {
        if (!redis_answers) throw vaxo_core::InfrastructureError("Redis is away");
        std::lock_guard lock(mutex);
        written.push_back(r.family);
      },
      2);
  EXPECT_TRUE(held.hold({"a", false, "", ""}));
  EXPECT_TRUE(held.hold({"b", true, "", ""}));
  EXPECT_TRUE(held.full());
  EXPECT_FALSE(held.hold({"c", false, "", ""}));
  EXPECT_FALSE(held.flush_until(std::chrono::steady_clock::now() + 150ms));
  EXPECT_EQ(held.size(), 2u);
  redis_answers = true;
  EXPECT_TRUE(held.flush_until(std::chrono::steady_clock::now() + 5s));
  EXPECT_FALSE(held.full());
  std::lock_guard lock(mutex);
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b"}));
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

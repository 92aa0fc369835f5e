// Job family leases: kept alive by the workers while a queued family runs longer than one
// lifetime, removed when the family ends (its merge, its single job, a failed member), never
// renewed past the result lifetime; written again before every attempt run in the request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vaxo_core/config_service.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_tasks/broker.h"
#include "vaxo_tasks/job_lease.h"
#include "vaxo_tasks/queue_fixture.h"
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

// Task queue costs: jobs per second through one worker, the time from `delay` to the job's start,
// the cost of queueing, and of a job run in the request. The Redis benchmarks need a running Redis
// (VAXO_TEST_REDIS_URL or VAXO_REDIS_URL) and are skipped without one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "vaxo_core/config_service.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/redis.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker.h"

using vaxo_tasks::Json;

namespace {

using clock_type = std::chrono::steady_clock;

// Zero means that the job has not started yet. The bench.start job stores the steady clock's raw
// tick count here, and BM_DelayToJobStart resets it and spins on it, which works because the
// worker runs in the same process.
std::atomic<long long> g_started_ns{0};

// Takes the first variable that is set and not empty, so an empty VAXO_TEST_REDIS_URL falls
// through to VAXO_REDIS_URL. The result is nullopt when neither has a value.
std::optional<std::string> redis_url() {
  for (const char* name : {"VAXO_TEST_REDIS_URL", "VAXO_REDIS_URL"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

// One registry serves every TaskApp in the program. Several benchmarks call this, so call_once
// keeps the two jobs from being added again on later calls.
vaxo_tasks::TaskRegistry& bench_registry() {
  static vaxo_tasks::TaskRegistry registry;
  static std::once_flag once;
  std::call_once(once, [] {
    registry.add("bench.noop", [](vaxo_tasks::TaskContext&, const Json& args) { return args; });
    registry.add("bench.start", [](vaxo_tasks::TaskContext&, const Json&) {
      g_started_ns.store(clock_type::now().time_since_epoch().count());
      return Json();
    });
  });
  return registry;
}

// An app and a running worker in this process, on a key prefix of their own, so that jobs left in
// the same Redis by another run are not picked up. The worker is built on *app, hence the member
// order: app is created first and destroyed last.
struct QueueFixture {
  explicit QueueFixture(const std::string& url, int concurrency) {
    vaxo_tasks::TaskQueueOptions o;
    o.redis_url = url;
    o.prefix = "vaxo-bench-tasks:" + vaxo_tasks::new_task_id();
    o.result_ttl_seconds = 120;
    app = std::make_unique<vaxo_tasks::TaskApp>(o, nullptr, nullptr, bench_registry());
    worker = std::make_unique<vaxo_tasks::Worker>(*app, vaxo_tasks::WorkerOptions{concurrency, "bench"});
    worker->start();
  }
  ~QueueFixture() {
    // The worker has to go before the keys do, or it could still be writing under the prefix while
    // the script deletes. Errors from Redis are swallowed because an exception that leaves a
    // destructor ends the program.
    worker.reset();
    // Remove what the run left behind.
    try {
      vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(*app->options().redis_url));
      c.eval(vaxo_core::RedisScript("local n = 0 for _, k in ipairs(redis.call('KEYS', ARGV[1])) do "
                                    "redis.call('DEL', k) n = n + 1 end return n"),
             {}, {app->options().prefix + "*"});
    } catch (const std::exception&) {
    }
  }
  std::unique_ptr<vaxo_tasks::TaskApp> app;
  std::unique_ptr<vaxo_tasks::Worker> worker;
};

void BM_JobsThroughOneWorker(benchmark::State& state) {
  auto url = redis_url();
  if (!url) {
    state.SkipWithError("no Redis: set VAXO_TEST_REDIS_URL or VAXO_REDIS_URL");
    return;
  }
  QueueFixture f(*url, static_cast<int>(state.range(0)));
  constexpr int kBatch = 200;
  const Json args = Json{{"repository", "octo/hello"}, {"page", 1}};
  for (auto _ : state) {
    // jobs_done() is never reset here, so the target is relative: with 400 jobs done it becomes
    // 600. It is read before the first delay, because the worker starts on jobs while the rest are
    // still being queued.
    const std::size_t target = f.worker->jobs_done() + kBatch;
    for (int i = 0; i < kBatch; ++i) f.app->delay("bench.noop", args);
    while (f.worker->jobs_done() < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Wall time is what counts: the jobs run on the worker's threads, and this thread mostly sleeps.
BENCHMARK(BM_JobsThroughOneWorker)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DelayToJobStart(benchmark::State& state) {
  auto url = redis_url();
  if (!url) {
    state.SkipWithError("no Redis: set VAXO_TEST_REDIS_URL or VAXO_REDIS_URL");
    return;
  }
  QueueFixture f(*url, 1);
  for (auto _ : state) {
    // Must come before delay. Otherwise the previous job's value would end the spin at once and
    // give a wrong latency.
    g_started_ns.store(0);
    const auto t0 = clock_type::now();
    f.app->delay("bench.start");
    long long started = 0;
    while ((started = g_started_ns.load()) == 0) std::this_thread::yield();
    // The ticks go back through the same clock's duration type, so the subtraction holds whatever
    // the tick length is.
    const auto latency = clock_type::time_point(clock_type::duration(started)) - t0;
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
    // Let the worker finish and go back to its blocking read before the next job.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
// Manual time keeps the pause after each job out of the result.
BENCHMARK(BM_DelayToJobStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DelayCall(benchmark::State& state) {
  auto url = redis_url();
  if (!url) {
    state.SkipWithError("no Redis: set VAXO_TEST_REDIS_URL or VAXO_REDIS_URL");
    return;
  }
  // No worker is started, so only the producer's side is timed and the jobs pile up under this
  // prefix until the DEL after the loop.
  vaxo_tasks::TaskQueueOptions o;
  o.redis_url = *url;
  o.prefix = "vaxo-bench-tasks:" + vaxo_tasks::new_task_id();
  vaxo_tasks::TaskApp app(o, nullptr, nullptr, bench_registry());
  const Json args = Json{{"repository", "octo/hello"}};
  for (auto _ : state) benchmark::DoNotOptimize(app.delay("bench.noop", args));
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(*url));
  c.command({"DEL", o.prefix + ":queue"});
}
BENCHMARK(BM_DelayCall)->Unit(benchmark::kMicrosecond);

void BM_RunInline(benchmark::State& state) {
  // No Redis URL is set and none is looked up, so this benchmark also runs where the others are
  // skipped.
  vaxo_tasks::TaskApp app(vaxo_tasks::TaskQueueOptions{}, nullptr, nullptr, bench_registry());
  const Json args = Json{{"repository", "octo/hello"}, {"page", 1}};
  for (auto _ : state) benchmark::DoNotOptimize(app.run_inline("bench.noop", args));
}
BENCHMARK(BM_RunInline);

}  // namespace

int main(int argc, char** argv) {
  // Set before any worker exists, so that messages below warn do not add to the measured times.
  vaxo_core::get_logger("vaxo_tasks.worker")->set_level(spdlog::level::warn);
  if (!redis_url()) std::cerr << "tasks_bench: no Redis (VAXO_TEST_REDIS_URL / VAXO_REDIS_URL): queue benchmarks skipped\n";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// How long a client's one request waits for a worker of its plug-in while two other clients
// keep the plug-in's whole share busy: 25 callers each, every call holding its worker for
// between half and one and a half times the benchmark's argument in milliseconds (the pool's
// shape is the default one of an 8-core host: a plug-in's share 8, a client's 4). The time
// reported is the wait of the third client's call, from its submission to its start.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "vaxo_web/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_ThirdClientWait(benchmark::State& state) {
  const auto hold = std::chrono::milliseconds(state.range(0));
  vaxo_web::WorkerPool pool(9, 0, 8, 4, 1);
  std::atomic<bool> done{false};
  std::atomic<int> outstanding{0};
  // A caller that calls again as soon as its call is answered.
  std::function<void(std::uint64_t)> call = [&](std::uint64_t client) {
    ++outstanding;
    bool queued = pool.try_submit(
        [&, client] {
          thread_local std::mt19937 random(std::hash<std::thread::id>{}(std::this_thread::get_id()));
          std::this_thread::sleep_for(hold / 2 + std::chrono::microseconds(random() % (hold.count() * 1000 + 1)));
          --outstanding;
          if (!done.load()) call(client);
        },
        "plugin", client);
    if (!queued) --outstanding;
  };
  for (int i = 0; i < 25; ++i) {
    call(1);
    call(2);
  }
  std::this_thread::sleep_for(3 * hold);
  std::mt19937 random(7);
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    Clock::time_point began;
    const auto submitted = Clock::now();
    pool.try_submit(
        [&] {
          std::lock_guard l(m);
          began = Clock::now();
          started = true;
          cv.notify_all();
        },
        "plugin", 3);
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return started; });
    }
    state.SetIterationTime(std::chrono::duration<double>(began - submitted).count());
    // The next call comes at another point of the busy callers' cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (hold.count() * 1000 + 1)));
  }
  done = true;
  while (outstanding.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pool.stop();
}
BENCHMARK(BM_ThirdClientWait)->Arg(20)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();

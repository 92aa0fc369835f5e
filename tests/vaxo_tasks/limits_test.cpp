// Time limits of jobs and the delivery cap: on worker processes, and in the request.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "support/fake_server.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/time_limit.h"
#include "vaxo_http/client.h"
#include "vaxo_tasks/queue_fixture.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker/test_tasks.h"

using vaxo_tasks::Json;
using vaxo_tasks::TaskQueueOptions;
using vaxo_tasks::TaskRegistry;
using vaxo_tasks_test::QueueTest;
using vaxo_tasks_test::read_lines;
using namespace std::chrono_literals;

namespace {

// A task application without Redis: jobs run in the calling thread.
struct RequestTimeLimit : ::testing::Test {
  RequestTimeLimit() { vaxo_tasks_test::register_test_tasks(registry); }
  TaskRegistry registry;
  vaxo_tasks::TaskApp app{TaskQueueOptions{}, nullptr, std::make_shared<vaxo_core::ConfigService>(), registry};
};

TEST_F(RequestTimeLimit, SoftLimitInTheRequestCutsOutboundCallsAndRefusesRetries) {
  vaxo_test::FakeServer server;
  server.on("GET", "/slow", vaxo_test::FakeResponse::json({{"ok", true}}).with_delay(2000ms));
  server.on("GET", "/fast", vaxo_test::FakeResponse::json({{"ok", true}}));
  std::vector<std::string> errors;
  std::atomic<int> runs{0};
  // Every call sits in a guard that keeps only the error; retries are allowed.
  registry.add(
      "limited.fetch",
      [&](vaxo_tasks::TaskContext& ctx, const Json&) {
        ++runs;
        vaxo_http::Client http;
        for (const char* path : {"/slow", "/fast", "/fast"}) {
          try {
            http.get(server.url(path));
          } catch (const std::exception& e) {
            errors.push_back(e.what());
          }
        }
        ctx.check_soft_time_limit();
        return Json(true);
      },
      vaxo_tasks::RetryPolicy{.max_retries = 3, .soft_time_limit = 0.3});
  registry.add(
      "limited.retry",
      [&](vaxo_tasks::TaskContext& ctx, const Json&) -> Json {
        ++runs;
        std::this_thread::sleep_for(80ms);
        ctx.retry("try again");
      },
      vaxo_tasks::RetryPolicy{.max_retries = 3, .soft_time_limit = 0.05});

  // The slow call ends at the limit, not after its 2 s; later calls fail before sending.
  const auto start = std::chrono::steady_clock::now();
  auto fetched = app.apply("limited.fetch");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(fetched.failed());
  EXPECT_EQ(fetched.outcome().error, "Soft time limit exceeded (0.3 s)");
  EXPECT_EQ(fetched.outcome().status_code, 504);
  EXPECT_EQ(errors, std::vector<std::string>(3, "Soft time limit exceeded (0.3 s)"));
  EXPECT_TRUE(server.requests_to("/fast").empty());
  EXPECT_EQ(runs.load(), 1);

  // A retry asked for past the limit is the limit's failure.
  runs = 0;
  try {
    app.run_inline("limited.retry");
    FAIL() << "expected a failure";
  } catch (const vaxo_tasks::TaskFailedError& e) {
    EXPECT_EQ(std::string(e.what()), "Soft time limit exceeded (0.05 s)");
  }
  EXPECT_EQ(runs.load(), 1);
}

// The jobs of a chord run in the request share one soft limit, the largest of their tasks', their
// retries' delays included: past it the chord fails with the limit's error and no further job
// starts. Each job alone stays well within its own limit.
TEST_F(RequestTimeLimit, JobsOfAChordInTheRequestShareOneSoftLimit) {
  TaskQueueOptions options;
  options.soft_time_limit_seconds = 0.5;  // the merge's, and the naps'
  options.time_limit_seconds = 1;
  vaxo_tasks::TaskApp shared(options, nullptr, std::make_shared<vaxo_core::ConfigService>(), registry);
  std::atomic<int> naps{0};
  std::atomic<int> retries{0};
  registry.add(
      "limited.nap",
      [&naps](vaxo_tasks::TaskContext& ctx, const Json& args) {
        ++naps;
        std::this_thread::sleep_for(200ms);
        ctx.check_soft_time_limit();
        return args;
      });
  registry.add(
      "limited.later",
      [&retries](vaxo_tasks::TaskContext& ctx, const Json&) -> Json {
        ++retries;
        ctx.retry("not yet", 30.0);
      },
      vaxo_tasks::RetryPolicy{.max_retries = 3, .soft_time_limit = 0.3});
  const auto merge = vaxo_tasks::signature("test.sum", Json::array({Json::object()}));
  struct Case {
    const char* name;
    std::vector<vaxo_tasks::Signature> group;
    const char* error;
    int naps, retries;
  };
  std::vector<vaxo_tasks::Signature> four_naps;
  for (int i = 0; i < 4; ++i) four_naps.push_back(vaxo_tasks::signature("limited.nap", Json(i)));
  const std::vector<Case> cases = {
      // 0.8 s in all, 0.2 s each: the fourth never starts.
      {"four naps", four_naps, "Soft time limit exceeded (0.5 s)", 3, 0},
      // The retry's 30 s delay ends at the shared limit, and no attempt follows it.
      {"a retry's delay", {vaxo_tasks::signature("limited.later"), vaxo_tasks::signature("limited.nap", Json(1))},
       "Soft time limit exceeded (0.5 s)", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    naps = 0;
    retries = 0;
    const auto start = std::chrono::steady_clock::now();
    try {
      shared.run_chord_inline(c.group, merge);
      ADD_FAILURE() << "the chord must fail";
    } catch (const vaxo_tasks::TaskFailedError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.status_code(), 504);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(naps.load(), c.naps);
    EXPECT_EQ(retries.load(), c.retries);
  }
  // A chord that fits its limit runs whole.
  four_naps.pop_back();
  four_naps.pop_back();
  EXPECT_EQ(shared.run_chord_inline(four_naps, merge)["sum"], 1);
}

// The message of this thread's soft limit when it has passed, "" otherwise.
std::string message_of_check() {
  try {
    vaxo_core::check_soft_time_limit();
  } catch (const vaxo_core::SoftTimeLimitExceeded& e) {
    return std::string(e.what());
  }
  return std::string();
}

TEST(TimeLimits, SoftLimitScopesKeepTheEarlierDeadline) {
  EXPECT_FALSE(vaxo_core::soft_time_limit_deadline().has_value());
  {
    vaxo_core::ScopedSoftTimeLimit outer(0.05);
    {
      vaxo_core::ScopedSoftTimeLimit inner(100);  // cannot push the outer deadline back
      std::this_thread::sleep_for(70ms);
      EXPECT_EQ(message_of_check(), "Soft time limit exceeded (0.05 s)");
    }
    EXPECT_EQ(message_of_check(), "Soft time limit exceeded (0.05 s)");
  }
  {
    vaxo_core::ScopedSoftTimeLimit outer(100);
    {
      vaxo_core::ScopedSoftTimeLimit inner(0.01);
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(message_of_check(), "Soft time limit exceeded (0.01 s)");
    }
    EXPECT_EQ(message_of_check(), "");
  }
  EXPECT_EQ(message_of_check(), "");
  EXPECT_FALSE(vaxo_core::soft_time_limit_deadline().has_value());
}

// A default limit (a route's) gives way to work with a limit of its own, longer or shorter, and
// its clock stands still meanwhile; no limit is in force while one is lifted.
TEST(TimeLimits, OwnLimitsTakeTheDefaultsPlaceAndNoneIsLiftedAll) {
  {
    vaxo_core::ScopedDefaultTimeLimit route(0.2);
    const auto route_deadline = *vaxo_core::soft_time_limit_deadline();
    {
      vaxo_core::ScopedSoftTimeLimit job(5);  // longer than the route's: in force
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(message_of_check(), "");
      {
        vaxo_core::ScopedSoftTimeLimit inner(100);  // an own limit inside another: the earlier stays
        EXPECT_LT(*vaxo_core::soft_time_limit_deadline() - std::chrono::steady_clock::now(), 5s);
      }
    }
    // The route's clock stood still while the job ran: its deadline moved on by that time.
    EXPECT_GE(*vaxo_core::soft_time_limit_deadline() - route_deadline, 300ms);
    EXPECT_EQ(message_of_check(), "");
    {
      vaxo_core::ScopedDefaultTimeLimit nested(100);  // a limit is in force already: changes nothing
      EXPECT_LT(*vaxo_core::soft_time_limit_deadline() - std::chrono::steady_clock::now(), 1s);
    }
    {
      vaxo_core::ScopedSoftTimeLimit conversion(0.01);  // shorter than the route's: in force too
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(message_of_check(), "Soft time limit exceeded (0.01 s)");
    }
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(message_of_check(), "Soft time limit exceeded (0.2 s)");
    {
      vaxo_core::ScopedNoSoftTimeLimit cleanup;
      EXPECT_FALSE(vaxo_core::soft_time_limit_deadline().has_value());
      EXPECT_EQ(message_of_check(), "");
    }
    EXPECT_EQ(message_of_check(), "Soft time limit exceeded (0.2 s)");
  }
  EXPECT_FALSE(vaxo_core::soft_time_limit_deadline().has_value());
  {
    vaxo_core::ScopedSoftTimeLimit job(0.05);
    vaxo_core::ScopedDefaultTimeLimit route(100);  // inside a job: the job's limit stays alone
    std::this_thread::sleep_for(70ms);
    EXPECT_EQ(message_of_check(), "Soft time limit exceeded (0.05 s)");
  }
  EXPECT_FALSE(vaxo_core::soft_time_limit_deadline().has_value());
}

TEST(TimeLimits, TimeLimitsOfATask) {
  TaskQueueOptions o;
  o.soft_time_limit_seconds = 900;
  o.time_limit_seconds = 960;
  struct Case {
    vaxo_tasks::RetryPolicy policy;
    double soft, hard;
  } cases[] = {
      {{}, 900, 960},
      {{.soft_time_limit = 10}, 10, 960},
      {{.soft_time_limit = 1, .time_limit = 2}, 1, 2},
      {{.time_limit = 5}, 5, 5},                // a task's own hard limit wins over the setting
      {{.soft_time_limit = 1000}, 1000, 1000},  // and so does its own soft limit
  };
  for (const auto& c : cases) {
    auto limits = vaxo_tasks::time_limits(c.policy, o);
    EXPECT_DOUBLE_EQ(limits.soft, c.soft);
    EXPECT_DOUBLE_EQ(limits.hard, c.hard);
  }
  TaskRegistry registry;
  auto fn = [](vaxo_tasks::TaskContext&, const Json&) { return Json(); };
  for (const vaxo_tasks::RetryPolicy& bad : {vaxo_tasks::RetryPolicy{.soft_time_limit = 0},
                                             vaxo_tasks::RetryPolicy{.time_limit = -1},
                                             vaxo_tasks::RetryPolicy{.time_limit = std::nan("")},
                                             vaxo_tasks::RetryPolicy{.soft_time_limit = 2, .time_limit = 1}}) {
    EXPECT_THROW(registry.add("bad", fn, bad), std::invalid_argument);
  }
  EXPECT_FALSE(registry.find("bad"));
}

// The error a job's handle raises, with its status.
std::pair<std::string, int> failure_of(const vaxo_tasks::AsyncResult& r, std::chrono::milliseconds timeout) {
  try {
    r.get(timeout);
  } catch (const vaxo_tasks::TaskFailedError& e) {
    return {e.what(), e.status_code()};
  }
  ADD_FAILURE() << "expected job " << r.id() << " to fail";
  return {};
}

TEST_F(QueueTest, SoftLimitFromTheSettingsEndsAJobWhoseGuardsSwallowErrors) {
  start_worker(1, {{"VAXO_TASK_SOFT_TIME_LIMIT", "0.3"}, {"VAXO_TASK_TIME_LIMIT", "30"}});
  wait_for_workers(1);
  // Forty items of 50 ms: past the limit each remaining item fails at once inside its guard and
  // the check before the end fails the job, which is not retried.
  auto r = app_->delay("test.items", Json{{"items", 40}, {"item_ms", 50}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(r, 20s), (std::pair<std::string, int>{"Soft time limit exceeded (0.3 s)", 504}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);  // not 40 x 50 ms
  EXPECT_EQ(app_->delay("test.items", Json{{"items", 2}, {"item_ms", 1}}).get(20s), (Json{{"done", 2}}));
}

TEST_F(QueueTest, RunPastTheHardLimitIsFailedOnceWhileTheWorkerGoesOn) {
  auto& worker = start_worker(1);  // one executor: serving anything later needs its replacement
  wait_for_workers(1);
  const auto marks = dir_ / "stuck";
  const auto merges = dir_ / "merge";
  std::vector<vaxo_tasks::Signature> group{
      vaxo_tasks::signature("test.echo", Json{{"value", 1}}),
      vaxo_tasks::signature("test.stuck", Json{{"sleep_ms", 1600}, {"mark_file", marks.string()}}),
  };
  auto chord = app_->chord(group, vaxo_tasks::signature("test.sum", Json::array({Json{{"mark_file", merges.string()}}})));
  EXPECT_EQ(failure_of(chord, 20s), (std::pair<std::string, int>{"Time limit exceeded (0.4 s)", 504}));

  // The stuck thread still sleeps; fresh executors serve the next jobs.
  const auto solo_marks = dir_ / "solo";
  auto solo = app_->delay("test.stuck", Json{{"sleep_ms", 1600}, {"mark_file", solo_marks.string()}});
  EXPECT_EQ(failure_of(solo, 20s).first, "Time limit exceeded (0.4 s)");
  Json echoed = app_->delay("test.echo", Json{{"value", "next"}}).get(20s);
  EXPECT_EQ(echoed["value"], "next");
  EXPECT_EQ(echoed["pid"], static_cast<long long>(worker.pid()));
  EXPECT_LT(read_lines(marks).size(), 2u) << "the stuck run should still be going";

  // When the abandoned runs end, their outcomes are dropped: no merge, no second result, and
  // the jobs are not taken again once they have been idle for the visibility time-out.
  wait_for_lines(marks, 2);
  wait_for_lines(solo_marks, 2);
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::string> one_run{std::to_string(worker.pid()), "end"};
  EXPECT_EQ(read_lines(marks), one_run);
  EXPECT_EQ(read_lines(solo_marks), one_run);
  EXPECT_TRUE(read_lines(merges).empty());
  EXPECT_EQ(chord.outcome().error, "Time limit exceeded (0.4 s)");
  EXPECT_EQ(solo.outcome().error, "Time limit exceeded (0.4 s)");

  // A stop with an abandoned run still going ends the process at once and cleanly.
  auto again = app_->delay("test.stuck", Json{{"sleep_ms", 5000}});
  EXPECT_EQ(failure_of(again, 20s).first, "Time limit exceeded (0.4 s)");
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(4s), 0);
}

TEST_F(QueueTest, JobThatKeepsKillingItsWorkersIsFailedAtTheDeliveryCap) {
  const std::map<std::string, std::string> settings{{"VAXO_TASK_MAX_DELIVERIES", "2"}};
  const auto marks = dir_ / "aborts";
  const auto merges = dir_ / "merge";
  std::vector<vaxo_tasks::Signature> group{
      vaxo_tasks::signature("test.echo", Json{{"value", 1}}),
      vaxo_tasks::signature("test.abort", Json{{"mark_file", marks.string()}}),
  };
  auto chord = app_->chord(group, vaxo_tasks::signature("test.sum", Json::array({Json{{"mark_file", merges.string()}}})));
  // Two workers in turn take the job and die of it; each dead worker is replaced.
  for (std::size_t taken = 1; taken <= 2; ++taken) {
    auto& worker = start_worker(1, settings);
    wait_for_lines(marks, taken);
    EXPECT_EQ(worker.wait_exit(10s), 128 + SIGABRT);
  }
  EXPECT_FALSE(chord.ready());
  auto other = app_->delay("test.echo", Json{{"value", "other"}});
  auto& last = start_worker(1, settings);
  // The third take fails the job instead of running it, and the chord with it.
  EXPECT_EQ(failure_of(chord, 20s).first, "Job was delivered 2 times without finishing");
  EXPECT_EQ(other.get(20s)["value"], "other");
  std::this_thread::sleep_for(1500ms);  // a further take would have happened by now
  EXPECT_EQ(read_lines(marks).size(), 2u);
  EXPECT_TRUE(read_lines(merges).empty());
  EXPECT_FALSE(last.wait_exit(0ms).has_value());  // the worker goes on
  EXPECT_EQ(app_->delay("test.echo", Json{{"value", 2}}).get(20s)["value"], 2);
}

}  // namespace

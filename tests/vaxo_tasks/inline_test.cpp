// The task application without Redis: jobs run in the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "support/redis_urls.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/redis.h"
#include "vaxo_tasks/broker.h"
#include "vaxo_tasks/task_app.h"
#include "vaxo_tasks/worker/test_tasks.h"

using vaxo_tasks::Json;
using vaxo_tasks::TaskApp;
using vaxo_tasks::TaskQueueOptions;
using vaxo_tasks::TaskRegistry;

namespace {

struct InlineApp : ::testing::Test {
  InlineApp() {
    vaxo_tasks_test::register_test_tasks(registry);
    registry.add("count.merge", [this](vaxo_tasks::TaskContext&, const Json& args) {
      ++merges;
      return args;
    });
  }
  TaskRegistry registry;
  std::atomic<int> merges{0};
  TaskApp app{TaskQueueOptions{}, nullptr, std::make_shared<vaxo_core::ConfigService>(), registry};
};

TEST_F(InlineApp, WithoutRedisNoWorkerAnswersAtOnceAndQueueingRefuses) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app.is_worker_available());
  EXPECT_TRUE(app.ping().empty());
  // No 3-second ping wait without a broker.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(app.has_broker());
  EXPECT_THROW(app.delay("test.echo", Json::object()), vaxo_core::ServiceUnavailableError);
  EXPECT_THROW(app.chord({vaxo_tasks::signature("test.echo")}, vaxo_tasks::signature("test.sum")),
               vaxo_core::ServiceUnavailableError);
  EXPECT_THROW(app.run_inline("no.such.task"), std::invalid_argument);
  // A job id cannot be followed without the queue: an error, not an endless wait.
  EXPECT_FALSE(app.result("some-id").ready());
  EXPECT_THROW(app.result("some-id").get(), vaxo_core::ServiceUnavailableError);
}

TEST_F(InlineApp, RetriesFollowThePolicy) {
  // Two failures then success within the three retries allowed.
  EXPECT_EQ(app.run_inline("test.flaky", Json{{"fail_times", 2}}), (Json{{"attempts", 3}}));
  // More failures than retries: the job fails with the error that asked for the retry.
  auto failed = app.apply("test.flaky", Json{{"fail_times", 5}});
  EXPECT_TRUE(failed.ready());
  EXPECT_TRUE(failed.failed());
  EXPECT_EQ(failed.outcome().error, "flaky failure");
  EXPECT_THROW(failed.get(), vaxo_tasks::TaskFailedError);
  // A plain error is not retried and keeps its status.
  try {
    app.run_inline("test.fail", Json{{"message", "no such repo"}});
    FAIL() << "expected a failure";
  } catch (const vaxo_tasks::TaskFailedError& e) {
    EXPECT_EQ(std::string(e.what()), "no such repo");
    EXPECT_EQ(e.status_code(), 404);
  }
}

TEST_F(InlineApp, ChordRunsTheGroupThenTheMergeWithResultsInOrder) {
  std::vector<vaxo_tasks::Signature> group;
  for (int i = 0; i < 5; ++i) group.push_back(vaxo_tasks::signature("test.echo", Json{{"value", i * 10}}));
  Json merged = app.run_chord_inline(group, vaxo_tasks::signature("test.sum", Json::array({Json::object()})));
  EXPECT_EQ(merged["sum"], 100);
  EXPECT_EQ(merged["values"], Json::array({0, 10, 20, 30, 40}));

  // The merge's own arguments follow the results; an empty group merges an empty list.
  Json args = app.run_chord_inline({}, vaxo_tasks::signature("count.merge", Json::array({"a", 1})));
  EXPECT_EQ(args, Json::array({Json::array(), "a", 1}));
}

// A chord whose jobs stand at several places runs each job once and gives its result at every
// place naming it, in place order, to a merge reading its arguments or its members one by one.
TEST_F(InlineApp, ChordWithPlacesRunsEachJobOnceAndRepeatsItsResult) {
  std::atomic<int> runs{0};
  registry.add("count.echo", [&runs](vaxo_tasks::TaskContext&, const Json& args) {
    ++runs;
    return Json{{"value", args.at("value")}};
  });
  const std::vector<vaxo_tasks::Signature> group{vaxo_tasks::signature("count.echo", Json{{"value", 10}}),
                                                 vaxo_tasks::signature("count.echo", Json{{"value", 20}})};
  const vaxo_tasks::ChordPlaces places{1, 0, 1, 1};
  for (const char* merge : {"test.sum", "test.sum_each"}) {
    SCOPED_TRACE(merge);
    runs = 0;
    const auto answer =
        app.run_chord_inline_answer(group, vaxo_tasks::signature(merge, Json::array({Json::object()})), nullptr, places);
    const Json merged = answer.text ? Json::parse(*answer.text) : answer.value;
    EXPECT_EQ(merged["values"], Json::array({20, 10, 20, 20}));
    EXPECT_EQ(runs, 2);
  }
  EXPECT_THROW(app.run_chord_inline_answer(group, vaxo_tasks::signature("test.sum"), nullptr, {0, 2}),
               std::invalid_argument);
  EXPECT_EQ(vaxo_tasks::placed_results(Json::array({"a", "b"}), {1, 1, 0}), Json::array({"b", "b", "a"}));
}

TEST_F(InlineApp, FailedMemberFailsTheChordWithItsMessageAndSkipsTheMerge) {
  std::vector<vaxo_tasks::Signature> group{
      vaxo_tasks::signature("test.echo", Json{{"value", 1}}),
      vaxo_tasks::signature("test.fail", Json{{"message", "repository gone"}}),
      vaxo_tasks::signature("test.echo", Json{{"value", 3}}),
  };
  auto r = app.apply_chord(group, vaxo_tasks::signature("count.merge"));
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.outcome().error, "repository gone");
  EXPECT_EQ(r.outcome().status_code, 404);
  EXPECT_EQ(merges.load(), 0);
}

// A job that fails because a part of the host failed (Redis, here a message naming its address)
// raises InfrastructureError, which is answered 503 with a generic text, not the job's failure;
// alone or as a chord's member, also after its retries. Other failures keep their kind.
TEST_F(InlineApp, FailureForWantOfAHostPartIsRaisedAsUnavailable) {
  const Json unavailable{{"message", "Lost connection to Redis at 127.0.0.1:6379/1 (VAXO_REDIS_URL)"}, {"unavailable", true}};
  registry.add(
      "retry.unavailable",
      [](vaxo_tasks::TaskContext& ctx, const Json&) -> Json {
        ctx.retry(vaxo_core::InfrastructureError("Redis is away"));
      },
      vaxo_tasks::RetryPolicy{1, 0});
  EXPECT_THROW(app.run_inline("test.fail", unavailable), vaxo_core::InfrastructureError);
  EXPECT_THROW(app.run_inline("retry.unavailable"), vaxo_core::InfrastructureError);
  EXPECT_THROW(app.run_chord_inline_answer({vaxo_tasks::signature("test.echo", Json{{"value", 1}}),
                                            vaxo_tasks::signature("test.fail", unavailable)},
                                           vaxo_tasks::signature("count.merge")),
               vaxo_core::InfrastructureError);
  EXPECT_EQ(merges, 0);
  try {
    app.run_inline("test.fail", Json{{"message", "repository gone"}});
    ADD_FAILURE() << "no failure";
  } catch (const vaxo_core::InfrastructureError&) {
    ADD_FAILURE() << "an ordinary failure raised as unavailable";
  } catch (const vaxo_tasks::TaskFailedError& e) {
    EXPECT_EQ(e.status_code(), 404);
  }
}

// Jobs that a request runs in its own thread stop at their next check once the requests' work
// is stopped (the server stopping), and the request fails with InfrastructureError (503): no
// further item, retry or member runs.
TEST_F(InlineApp, StoppedRequestsEndTheirOwnRunsAtTheNextCheck) {
  char dir_template[] = "/tmp/vaxo-inline-stop-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path marks = std::filesystem::path(dir_template) / "items";
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app.stop_requests();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto items = vaxo_tasks::signature("test.items", Json{{"items", 200}, {"item_ms", 10}, {"mark_file", marks.string()}});
  EXPECT_THROW(app.run_chord_inline_answer({items, items}, vaxo_tasks::signature("count.merge")),
               vaxo_core::InfrastructureError);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  std::ifstream written(marks);
  std::size_t done = 0;
  for (std::string line; std::getline(written, line);) ++done;
  EXPECT_LT(done, 100u);
  EXPECT_EQ(merges, 0);
  EXPECT_THROW(app.run_inline("test.echo", Json{{"value", 1}}), vaxo_core::InfrastructureError);
  std::filesystem::remove_all(dir_template);
}

// A merge registered to read its members one at a time gets their texts (checked: the request
// wrote them) in group order and nothing in its arguments, and what it hands over as text comes
// back as that text, or read as the value where a value is asked for.
TEST_F(InlineApp, MergeReadingItsMembersOneAtATimeGetsTheirTextsAndHandsItsTextOn) {
  std::vector<vaxo_tasks::Signature> group;
  for (int i = 0; i < 5; ++i) group.push_back(vaxo_tasks::signature("test.echo", Json{{"value", i * 10}}));
  const auto merge = vaxo_tasks::signature("test.sum_each", Json::array());
  const vaxo_tasks::JobAnswer answer = app.run_chord_inline_answer(group, merge);
  ASSERT_TRUE(answer.text);
  EXPECT_TRUE(answer.value.is_null());
  const Json expected = Json::parse(R"({"sum": 100, "values": [0, 10, 20, 30, 40],
      "forms": ["checked text", "checked text", "checked text", "checked text", "checked text"]})");
  EXPECT_EQ(*answer.text, expected.dump());
  EXPECT_EQ(app.run_chord_inline(group, merge), expected);
  EXPECT_EQ(app.apply_chord(group, merge).get(), expected);
  EXPECT_EQ(app.apply_chord(group, merge).get_text(), expected.dump());
  // A failing member still fails the chord before the merge.
  group.push_back(vaxo_tasks::signature("test.fail", Json{{"message", "repository gone"}}));
  EXPECT_THROW(app.run_chord_inline_answer(group, merge), vaxo_tasks::TaskFailedError);

  // Results the caller holds: values and texts, handed one at a time, or gathered into the
  // arguments of a merge that reads them there (a text that is no JSON reads as null).
  struct Held : vaxo_tasks::MemberResults {
    std::vector<Json> values = {Json{{"value", 1}}, Json(), Json()};
    std::vector<std::string> texts = {"", R"({"value": 2})", "[not json"};
    std::size_t at = 0;
    std::size_t size() const override { return values.size(); }
    vaxo_tasks::MemberResult next() override {
      const std::size_t i = at++;
      if (texts[i].empty()) return {{}, false, &values[i]};
      return {texts[i], false, nullptr};
    }
  };
  Held two;
  two.values.pop_back();
  two.texts.pop_back();
  const auto each = app.run_merge_inline_answer(merge, two);
  ASSERT_TRUE(each.text);
  EXPECT_EQ(Json::parse(*each.text), Json::parse(R"({"sum": 3, "values": [1, 2], "forms": ["value", "text"]})"));
  Held three;
  const auto gathered = app.run_merge_inline_answer(vaxo_tasks::signature("count.merge", Json::array({"a"})), three);
  EXPECT_FALSE(gathered.text);
  EXPECT_EQ(gathered.value, Json::parse(R"([[{"value": 1}, {"value": 2}, null], "a"])"));

  // Such a merge cannot retry: what it has read is gone.
  EXPECT_THROW(registry.add("each.retried", [](vaxo_tasks::TaskContext&, const Json&) { return Json(); },
                            vaxo_tasks::RetryPolicy{.max_retries = 1}, vaxo_tasks::TaskOptions{.members_one_by_one = true}),
               std::invalid_argument);
}

// A job may take its arguments apart only when nothing reads them after its run: on the last
// attempt its retries allow, and never the caller's own signatures.
TEST_F(InlineApp, OnlyTheLastAttemptOfArgumentsTheRunnerOwnsMayTakeThemApart) {
  std::vector<bool> owned;
  int retry_first = 0;
  // Answers its arguments, moved out of them when they are its own.
  const auto take = [&](vaxo_tasks::TaskContext& context, const Json& args) -> Json {
    owned.push_back(context.owned_args == &args);
    if (context.retries < retry_first) context.retry("again", 0);
    if (context.owned_args == &args) return std::move(*context.owned_args);
    return args;
  };
  registry.add("own.once", take);
  registry.add("own.retried", take, vaxo_tasks::RetryPolicy{.max_retries = 2});
  const Json value = {{"big", "text"}};
  const vaxo_tasks::Signature member = vaxo_tasks::signature("own.once", value);
  const vaxo_tasks::Signature merge = vaxo_tasks::signature("own.once", Json::array({value}));
  struct Case {
    const char* name;
    int retry_first;
    std::function<Json()> run;
    std::vector<bool> owned;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"no retries", 0, [&] { return app.run_inline("own.once", value); }, {true}, value},
      {"apply", 0, [&] { return app.apply("own.once", value).get(); }, {true}, value},
      {"retries left", 0, [&] { return app.run_inline("own.retried", value); }, {false}, value},
      {"last retry", 2, [&] { return app.run_inline("own.retried", value); }, {false, false, true}, value},
      {"chord", 0, [&] { return app.run_chord_inline({member, member}, merge); }, {false, false, true},
       Json::array({Json::array({value, value}), value})},
  };
  for (const auto& c : cases) {
    owned.clear();
    retry_first = c.retry_first;
    EXPECT_EQ(c.run(), c.answer) << c.name;
    EXPECT_EQ(owned, c.owned) << c.name;
  }
  // The caller's signatures are read, never taken apart.
  EXPECT_EQ(member.args, value);
  EXPECT_EQ(merge.args, Json::array({value}));
}

TEST(TaskHelpers, MergeArgumentsPutResultsFirst) {
  const Json results = Json::array({1, 2});
  struct Case {
    Json own;
    Json expected;
  } cases[] = {
      {Json(), Json::array({results})},
      {Json::array(), Json::array({results})},
      {Json::array({"x", true}), Json::array({results, "x", true})},
      {Json{{"fields", "all"}}, Json{{"results", results}, {"fields", "all"}}},
      {Json("solo"), Json::array({results, "solo"})},
  };
  for (const auto& c : cases) {
    Json got = vaxo_tasks::merge_arguments(results, c.own);
    EXPECT_EQ(got, c.expected) << c.own.dump();
    if (c.own.is_object()) {
      EXPECT_EQ(got.begin().key(), "results");
    }
  }
}

TEST(TaskHelpers, RetryDelayBacksOffWhenAsked) {
  vaxo_tasks::RetryPolicy plain{3, 2.0};
  EXPECT_DOUBLE_EQ(vaxo_tasks::retry_delay(plain, 0), 2.0);
  EXPECT_DOUBLE_EQ(vaxo_tasks::retry_delay(plain, 2), 2.0);
  vaxo_tasks::RetryPolicy backoff{5, 1.0, true, 5.0};
  EXPECT_DOUBLE_EQ(vaxo_tasks::retry_delay(backoff, 0), 1.0);
  EXPECT_DOUBLE_EQ(vaxo_tasks::retry_delay(backoff, 2), 4.0);
  EXPECT_DOUBLE_EQ(vaxo_tasks::retry_delay(backoff, 3), 5.0);
}

TEST(TaskHelpers, QueueSettingsAreReadAndChecked) {
  vaxo_core::ConfigService config;
  config.set_override("VAXO_REDIS_URL", "redis://127.0.0.1:1/2");
  config.set_override("VAXO_TASK_PREFIX", "p1");
  config.set_override("VAXO_TASK_VISIBILITY_TIMEOUT", "1.5");
  config.set_override("VAXO_TASK_WAIT_SECONDS", "7");
  config.set_override("VAXO_TASK_RESULT_TTL", "60");
  auto o = TaskQueueOptions::from_config(config);
  EXPECT_EQ(o.redis_url.value_or(""), "redis://127.0.0.1:1/2");
  EXPECT_EQ(o.prefix, "p1");
  EXPECT_DOUBLE_EQ(o.visibility_timeout_seconds, 1.5);
  EXPECT_DOUBLE_EQ(o.wait_seconds, 7);
  EXPECT_EQ(o.result_ttl_seconds, 60);
  EXPECT_DOUBLE_EQ(o.soft_time_limit_seconds, 900);
  EXPECT_DOUBLE_EQ(o.time_limit_seconds, 960);
  EXPECT_EQ(o.max_deliveries, 3);
  config.set_override("VAXO_TASK_SOFT_TIME_LIMIT", "30");
  config.set_override("VAXO_TASK_TIME_LIMIT", "30.5");
  config.set_override("VAXO_TASK_MAX_DELIVERIES", "5");
  o = TaskQueueOptions::from_config(config);
  EXPECT_DOUBLE_EQ(o.soft_time_limit_seconds, 30);
  EXPECT_DOUBLE_EQ(o.time_limit_seconds, 30.5);
  EXPECT_EQ(o.max_deliveries, 5);
  // Each bad value is refused naming the setting at fault.
  struct Bad {
    const char* key;
    const char* value;
  } bad[] = {
      {"VAXO_TASK_SOFT_TIME_LIMIT", "0"},   {"VAXO_TASK_SOFT_TIME_LIMIT", "-5"},
      {"VAXO_TASK_TIME_LIMIT", "1 min"},    {"VAXO_TASK_TIME_LIMIT", "29"},  // below the soft limit
      {"VAXO_TASK_MAX_DELIVERIES", "0"},    {"VAXO_TASK_MAX_DELIVERIES", "2.5"},
  };
  for (const auto& b : bad) {
    vaxo_core::ConfigService c;
    c.set_override("VAXO_TASK_SOFT_TIME_LIMIT", "30");
    c.set_override(b.key, b.value);
    try {
      TaskQueueOptions::from_config(c);
      ADD_FAILURE() << b.key << "=" << b.value;
    } catch (const vaxo_core::ConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(b.key), std::string::npos) << e.what();
    }
  }
  config.set_override("VAXO_TASK_VISIBILITY_TIMEOUT", "soon");
  try {
    TaskQueueOptions::from_config(config);
    FAIL() << "expected a configuration error";
  } catch (const vaxo_core::ConfigurationError& e) {
    EXPECT_NE(std::string(e.what()).find("VAXO_TASK_VISIBILITY_TIMEOUT"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("soon"), std::string::npos);
  }
}

// The queue reads VAXO_REDIS_URL as the cache does (support/redis_urls.h): each accepted form to
// the same address, each refused one with the same message when the task application is made.
TEST(TaskHelpers, TheQueueReadsRedisUrlsAsTheCacheDoes) {
  for (const auto& c : vaxo_test::accepted_redis_urls()) {
    SCOPED_TRACE(c.url);
    TaskQueueOptions o;
    o.redis_url = c.url;
    vaxo_tasks::RedisBroker broker(o);  // connects on first use
    const vaxo_core::RedisUrl& read = broker.pool().address();
    EXPECT_EQ(read.host, c.host);
    EXPECT_EQ(read.port, c.port);
    EXPECT_EQ(read.username, c.username);
    EXPECT_EQ(read.password, c.password);
    EXPECT_EQ(read.db, c.db);
  }
  TaskRegistry registry;
  for (const auto& c : vaxo_test::refused_redis_urls()) {
    SCOPED_TRACE(c.url);
    std::string expected;
    try {
      vaxo_core::RedisUrl::parse(c.url);
    } catch (const vaxo_core::ConfigurationError& e) {
      expected = e.what();
    }
    vaxo_core::ConfigService config;
    config.set_override("VAXO_REDIS_URL", c.url);
    try {
      TaskApp app(TaskQueueOptions::from_config(config), nullptr, nullptr, registry);
      ADD_FAILURE() << "the queue took it";
    } catch (const vaxo_core::ConfigurationError& e) {
      EXPECT_EQ(e.what(), expected);
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    }
  }
}

TEST(TaskHelpers, UnreachableRedisIsNoWorkerAndNoCrash) {
  TaskRegistry registry;
  TaskQueueOptions o;
  o.redis_url = "redis://127.0.0.1:1/0";  // nothing listens on port 1
  TaskApp app(o, nullptr, nullptr, registry);
  EXPECT_FALSE(app.is_worker_available());
  EXPECT_THROW(app.ping(), vaxo_core::ServiceUnavailableError);
}

}  // namespace

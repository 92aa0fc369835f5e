// The task queue on a real Redis with worker processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/own_redis.h"
#include "support/redis_urls.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/infrastructure_error.h"
#include "vaxo_core/redis.h"
#include "vaxo_tasks/broker.h"
#include "vaxo_tasks/queue_fixture.h"

using vaxo_tasks::Json;
using vaxo_tasks_test::QueueTest;
using vaxo_tasks_test::read_lines;
using namespace std::chrono_literals;

namespace {

TEST_F(QueueTest, PingReflectsLiveWorkers) {
  EXPECT_FALSE(app_->is_worker_available());  // nobody listens: answered without waiting
  auto& worker = start_worker();
  wait_for_workers(1);
  EXPECT_TRUE(app_->is_worker_available());
  EXPECT_TRUE(app_->is_worker_available());  // every call pings anew
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(10s), 0);
  EXPECT_FALSE(app_->is_worker_available());
}

// A worker and its callers reach Redis at the IPv6 loopback address, written in brackets.
TEST_F(QueueTest, RunsOnRedisAtTheIpv6LoopbackAddress) {
  const auto url = vaxo_test::redis_url_at_ipv6_loopback();
  VAXO_REQUIRE_IPV6_REDIS(url);
  redis_url_ = *url;  // the worker's VAXO_REDIS_URL too
  vaxo_tasks::TaskQueueOptions o = app_->options();
  o.redis_url = redis_url_;
  app_ = std::make_unique<vaxo_tasks::TaskApp>(o, nullptr, std::make_shared<vaxo_core::ConfigService>(), registry_);
  start_worker();
  wait_for_workers(1);
  EXPECT_TRUE(app_->is_worker_available());
  EXPECT_EQ(app_->delay("test.echo", Json{{"value", 7}}).get(30s)["value"], 7);
}

TEST_F(QueueTest, FanOutAcrossTwoWorkersIsMergedOnce) {
  start_worker(2);
  start_worker(2);
  wait_for_workers(2);
  const auto marks = dir_ / "merge";
  std::vector<vaxo_tasks::Signature> group;
  for (int i = 0; i < 20; ++i)
    group.push_back(vaxo_tasks::signature("test.echo", Json{{"value", i}, {"sleep_ms", 40}}));
  auto r = app_->chord(group, vaxo_tasks::signature("test.sum", Json::array({Json{{"mark_file", marks.string()}}})));
  EXPECT_FALSE(r.id().empty());
  Json merged = r.get(30s);
  EXPECT_EQ(merged["sum"], 190);
  Json expected = Json::array();
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(merged["values"], expected);  // group order, whatever order the jobs ended in
  EXPECT_EQ(merged["pids"].size(), 2u) << merged.dump();
  std::this_thread::sleep_for(300ms);  // a second merge would have had time to run
  EXPECT_EQ(read_lines(marks), std::vector<std::string>{"merge"});
  EXPECT_TRUE(r.ready());
  EXPECT_TRUE(r.successful());
}

// The members' values reach the merge whether or not Redis still knows the counting script,
// and are kept only among the chord's results; a large answer comes back whole.
TEST_F(QueueTest, ChordMergesAfterRedisForgetsItsScriptsAndKeepsMemberValuesOnce) {
  start_worker(3);
  wait_for_workers(1);
  vaxo_core::RedisConnection redis(vaxo_core::RedisUrl::parse(redis_url_));
  for (int round = 0; round < 2; ++round) {
    redis.checked({"SCRIPT", "FLUSH"});
    std::vector<vaxo_tasks::Signature> group;
    for (int i = 0; i < 6; ++i) group.push_back(vaxo_tasks::signature("test.echo", Json{{"value", i}, {"sleep_ms", 20}}));
    auto r = app_->chord(group, vaxo_tasks::signature("test.sum", Json(nullptr)));
    EXPECT_EQ(r.get(20s)["sum"], 15) << "round " << round;
    auto results = redis.checked({"KEYS", prefix_ + ":result:*"});
    ASSERT_EQ(results.size(), std::size_t(round + 1));  // the chords' own, no member's
  }
  // Over the size read on several threads.
  Json records = Json::array();
  for (int i = 0; i < 12000; ++i) {
    records.push_back({{"number", i}, {"body", std::string(400, 'a' + i % 26)}, {"labels", {"x", i}}});
  }
  auto big = app_->delay("test.echo", Json{{"value", records}});
  EXPECT_EQ(big.get(30s)["value"], records);
  // Its text, as the worker wrote it: never read by the caller.
  const std::string text = big.get_text(30s);
  const Json read = Json::parse(text);
  EXPECT_EQ(read["value"], records);
  EXPECT_EQ(read.dump(), text);
}

// A merge that reads its members one at a time gets them from Redis as unchecked texts, in group
// order; a result handed over as text is stored and read back byte for byte, small or large
// enough to be sent from where it lies and read back in parts; a merge whose members' results
// are gone fails as the chord would.
TEST_F(QueueTest, MergeReadsMembersOneAtATimeAndTextResultsComeBackWhole) {
  start_worker(3);
  wait_for_workers(1);
  std::vector<vaxo_tasks::Signature> group;
  for (int i = 0; i < 8; ++i) group.push_back(vaxo_tasks::signature("test.echo", Json{{"value", i}}));
  auto merged = app_->chord(group, vaxo_tasks::signature("test.sum_each", Json::array()));
  const Json expected = {{"sum", 28},
                         {"values", {0, 1, 2, 3, 4, 5, 6, 7}},
                         {"forms", Json(std::vector<std::string>(8, "text"))}};
  EXPECT_EQ(merged.get_text(30s), expected.dump());
  EXPECT_EQ(merged.get(30s), expected);

  vaxo_core::RedisConnection redis(vaxo_core::RedisUrl::parse(redis_url_));
  const std::size_t large = vaxo_tasks::RedisBroker::kPartedReadBytes;
  for (const std::size_t bytes : {std::size_t{1000}, vaxo_core::RedisConnection::kDirectWriteBytes + 17,
                                  large - 30, large + 5, 2 * large + 3}) {
    for (const bool room : {true, false}) {
      auto text = app_->delay("test.text", Json{{"bytes", bytes}, {"room", room}});
      const std::string got = text.get_text(60s);
      ASSERT_EQ(got.size(), bytes) << bytes << " " << room;
      std::string value;
      for (std::size_t i = 0; value.size() + 12 < bytes; ++i) value.push_back(static_cast<char>('a' + i % 26));
      EXPECT_TRUE(got == R"({"value":")" + value + "\"}") << bytes << " " << room;
      EXPECT_EQ(text.get(60s)["value"].get<std::string>(), value) << bytes << " " << room;
      const auto stored = redis.checked({"GET", prefix_ + ":result:" + text.id()});
      EXPECT_TRUE(stored.str() == R"({"status":"SUCCESS","result":)" + got + "}") << bytes << " " << room;
    }
  }

  // Two members announced, one result there: the merge never runs.
  const std::string chord = vaxo_tasks::new_task_id();
  const Json merge_message = {{"id", chord}, {"task", "test.sum_each"}, {"args", Json::array()}, {"retries", 0},
                              {"chord_results", true}};
  redis.checked({"HSET", prefix_ + ":chord:" + chord, "n", "2", "merge", merge_message.dump()});
  redis.checked({"HSET", prefix_ + ":chord:" + chord + ":results", "0", R"({"value": 1})"});
  redis.checked({"XADD", prefix_ + ":queue", "*", "m", merge_message.dump()});
  try {
    app_->result(chord).get(30s);
    ADD_FAILURE() << "the merge ran without its members";
  } catch (const vaxo_tasks::TaskFailedError& e) {
    EXPECT_NE(std::string(e.what()).find("no longer in Redis"), std::string::npos) << e.what();
  }
}

// On a worker too, a chord's jobs run once each and their results stand at every place naming
// them, for a merge reading its arguments or its members one at a time from Redis.
TEST_F(QueueTest, ChordWithPlacesRunsEachJobOnceAndRepeatsItsResult) {
  start_worker(3);
  wait_for_workers(1);
  const auto marks = dir_ / "runs";
  const std::vector<vaxo_tasks::Signature> group{
      vaxo_tasks::signature("test.echo", Json{{"value", 10}, {"mark_file", marks.string()}}),
      vaxo_tasks::signature("test.echo", Json{{"value", 20}, {"mark_file", marks.string()}})};
  for (const char* merge : {"test.sum", "test.sum_each"}) {
    SCOPED_TRACE(merge);
    auto merged = app_->chord(group, vaxo_tasks::signature(merge, Json::array()), nullptr, false, {1, 0, 1, 1});
    EXPECT_EQ(merged.get(30s)["values"], Json::array({20, 10, 20, 20}));
  }
  EXPECT_EQ(read_lines(marks).size(), 4u);  // two jobs, each run once per chord
}

// A member named at several places is read from Redis once: its text is kept until its last
// place (here the results are gone from Redis after the first reading of each).
TEST_F(QueueTest, AMemberAtSeveralPlacesIsReadFromRedisOnce) {
  vaxo_tasks::RedisBroker broker(app_->options());
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  const std::string chord = vaxo_tasks::new_task_id();
  const std::string results = broker.chord_key(chord) + ":results";
  c.checked({"HSET", broker.chord_key(chord), "n", "2"});
  c.checked({"HSET", results, "0", R"({"value": 0})", "1", R"({"value": 1})"});
  vaxo_tasks::ChordMemberTexts members(broker, c, chord, {0, 0, 1, 0, 1, 1, 0});
  std::string read;
  for (std::size_t i = 0; i < members.size(); ++i) {
    read += Json::parse(members.next().text).at("value").dump();
    if (i == 2) c.checked({"DEL", results});
  }
  EXPECT_EQ(read, "0010110");
  members.rewind();  // read again from Redis, where they are no longer
  EXPECT_THROW(members.next(), vaxo_core::ServiceUnavailableError);
}

TEST_F(QueueTest, JobOfAKilledWorkerIsFinishedByAnother) {
  auto& first = start_worker();
  wait_for_workers(1);
  const auto marks = dir_ / "starts";
  auto r = app_->delay("test.echo", Json{{"value", "x"}, {"sleep_ms", 800}, {"mark_file", marks.string()}});
  wait_for_lines(marks, 1);
  auto& second = start_worker();
  wait_for_workers(2);
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait_exit(5s), 128 + SIGKILL);
  EXPECT_FALSE(r.ready());
  Json value = r.get(20s);
  EXPECT_EQ(value["value"], "x");
  EXPECT_EQ(value["pid"], static_cast<long long>(second.pid()));
  auto starts = read_lines(marks);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], std::to_string(first.pid()));
  EXPECT_EQ(starts[1], std::to_string(second.pid()));
}

TEST_F(QueueTest, LongJobOfALiveWorkerIsNotTakenTwice) {
  start_worker();
  start_worker();
  wait_for_workers(2);
  const auto marks = dir_ / "starts";
  // Runs for three visibility time-outs while its worker stays alive.
  auto r = app_->delay("test.echo", Json{{"value", 1}, {"sleep_ms", 3000}, {"mark_file", marks.string()}});
  EXPECT_EQ(r.get(20s)["value"], 1);
  EXPECT_EQ(read_lines(marks).size(), 1u);
}

TEST_F(QueueTest, RetriesOnTheQueue) {
  start_worker();
  wait_for_workers(1);
  auto ok = app_->delay("test.flaky", Json{{"fail_times", 2}});
  auto spent = app_->delay("test.flaky", Json{{"fail_times", 5}});
  EXPECT_EQ(ok.get(20s), (Json{{"attempts", 3}}));
  try {
    spent.get(20s);
    FAIL() << "expected the job to fail";
  } catch (const vaxo_tasks::TaskFailedError& e) {
    EXPECT_EQ(std::string(e.what()), "flaky failure");
  }
  EXPECT_TRUE(spent.failed());
}

// A job that fails for want of a part of the host (here Redis, named with its address) is
// raised to its waiting caller as InfrastructureError, which the caller answers 503 with a
// generic text: alone or failing its chord.
TEST_F(QueueTest, FailureForWantOfAHostPartReachesTheCallerAsUnavailable) {
  start_worker(2);
  wait_for_workers(1);
  const Json unavailable{{"message", "Lost connection to Redis at 127.0.0.1:6379/1 (VAXO_REDIS_URL)"}, {"unavailable", true}};
  EXPECT_THROW(app_->wait(app_->delay("test.fail", unavailable, nullptr, true)), vaxo_core::InfrastructureError);
  EXPECT_THROW(app_->wait(app_->chord({vaxo_tasks::signature("test.echo", Json{{"value", 1}}),
                                       vaxo_tasks::signature("test.fail", unavailable)},
                                      vaxo_tasks::signature("test.sum"), nullptr, true)),
               vaxo_core::InfrastructureError);
}

// A member that fails for good fails its chord: the merge never runs, nor do the members still
// queued behind it (one worker thread takes them in order).
TEST_F(QueueTest, FailedMemberFailsTheMerge) {
  start_worker(1);
  wait_for_workers(1);
  const auto marks = dir_ / "merge";
  const auto members = dir_ / "members";
  std::vector<vaxo_tasks::Signature> group{
      vaxo_tasks::signature("test.echo", Json{{"value", 1}}),
      vaxo_tasks::signature("test.fail", Json{{"message", "repository gone"}}),
      vaxo_tasks::signature("test.echo", Json{{"value", 3}, {"mark_file", members.string()}}),
      vaxo_tasks::signature("test.echo", Json{{"value", 4}, {"mark_file", members.string()}}),
  };
  auto r = app_->chord(group, vaxo_tasks::signature("test.sum", Json::array({Json{{"mark_file", marks.string()}}})));
  try {
    r.get(20s);
    FAIL() << "expected the chord to fail";
  } catch (const vaxo_tasks::TaskFailedError& e) {
    EXPECT_EQ(std::string(e.what()), "repository gone");
    EXPECT_EQ(e.status_code(), 404);
  }
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       c.checked({"XLEN", prefix_ + ":queue"}).integer() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(read_lines(marks).empty());
  EXPECT_TRUE(read_lines(members).empty()) << "members of a failed chord ran";
}

// SIGTERM: the running job finishes before the process ends, its entry kept claimed meanwhile,
// so that another worker does not take it over (the job runs longer than two visibility
// time-outs) and run it a second time.
TEST_F(QueueTest, SigtermLetsTheRunningJobFinishOnce) {
  auto& worker = start_worker();
  wait_for_workers(1);
  const auto marks = dir_ / "starts";
  auto r = app_->delay("test.echo", Json{{"value", "done"}, {"sleep_ms", 2500}, {"mark_file", marks.string()}});
  wait_for_lines(marks, 1);
  start_worker();
  wait_for_workers(2);
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(10s), 0);
  ASSERT_TRUE(r.ready());  // finished before the process ended
  EXPECT_EQ(r.get()["value"], "done");
  EXPECT_EQ(r.get()["pid"], static_cast<long long>(worker.pid()));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read_lines(marks).size(), 1u) << "the job ran twice";
}

// A worker that loses Redis says so once and, when Redis is back, that it is back, once: not a
// line per thread and second meanwhile.
TEST(WorkerOnItsOwnRedis, LostRedisIsLoggedOnceAndItsReturnOnce) {
  char dir_template[] = "/tmp/vaxo-worker-lost-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  {
    vaxo_test::OwnRedis redis(dir / "redis");
    ASSERT_TRUE(redis.start());
    const std::string log = (dir / "worker.log").string();
    vaxo_tasks_test::ChildProcess worker(VAXO_TASKS_TEST_WORKER,
                                         {{"VAXO_REDIS_URL", redis.url()},
                                          {"VAXO_TASK_PREFIX", "lost"},
                                          {"VAXO_WORKER_CONCURRENCY", "4"},
                                          {"VAXO_LOG_LEVEL", "info"}},
                                         log);
    const auto text = [&log] {
      std::ifstream in(log);
      std::stringstream all;
      all << in.rdbuf();
      return all.str();
    };
    const auto count = [](const std::string& all, const std::string& part) {
      std::size_t n = 0;
      for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
      return n;
    };
    for (auto until = std::chrono::steady_clock::now() + 10s;
         text().find("ready") == std::string::npos && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    redis.kill();
    std::this_thread::sleep_for(3s);  // every thread of the worker fails meanwhile, each once a second
    ASSERT_TRUE(redis.start());
    for (auto until = std::chrono::steady_clock::now() + 10s;
         text().find("reached Redis again") == std::string::npos && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    const std::string all = text();
    EXPECT_EQ(count(all, "lost Redis"), 1u) << all;
    EXPECT_EQ(count(all, "[error]"), 1u) << all;
    EXPECT_EQ(count(all, "reached Redis again"), 1u) << all;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(QueueTest, JobsReachTheAppServicesAndWaitingIsBounded) {
  start_worker();
  wait_for_workers(1);
  auto r = app_->delay("test.services",
                       Json{{"key", "k1"}, {"value", "v1"}, {"setting", "VAXO_TEST_TASK_SETTING"}});
  EXPECT_EQ(r.get(20s), (Json{{"cached", "v1"}, {"setting", "from-the-worker"}}));
  EXPECT_EQ(app_->result(r.id()).get(1s)["cached"], "v1");  // pollable by id

  // A job that is still running: waiting ends with a clear time-out error.
  auto slow = app_->delay("test.echo", Json{{"sleep_ms", 1500}});
  EXPECT_THROW(slow.get(100ms), vaxo_tasks::TaskTimeoutError);
  EXPECT_FALSE(app_->result(vaxo_tasks::new_task_id()).ready());  // unknown ids are pending
}

}  // namespace

namespace {

TEST_F(QueueTest, ConsumersOfStoppedWorkersAreForgottenButNotTheirJobs) {
  vaxo_tasks::RedisBroker broker(app_->options());
  vaxo_core::RedisConnection c(vaxo_core::RedisUrl::parse(redis_url_));
  broker.ensure_group(c);
  app_->delay("test.echo", Json{{"value", 1}});
  ASSERT_TRUE(broker.read(c, "holding", 100ms));         // one pending job
  EXPECT_FALSE(broker.read(c, "idle", 10ms).has_value());  // none
  std::this_thread::sleep_for(30ms);
  broker.forget_idle_consumers(c, 20ms);
  auto r = c.checked({"XINFO", "CONSUMERS", broker.stream_key(), vaxo_tasks::RedisBroker::kGroup});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(vaxo_core::reply_str(r.at(0)->element[1]), "holding");
}

}  // namespace

// Delivery of results to callback URLs and the callback URL lists kept in the host cache.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/fake_server.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_server_plugins/common/callback.h"

namespace {

using vaxo_core::Json;
using vaxo_test::FakeResponse;
using vaxo_test::FakeServer;
namespace common = vaxo_server_plugins::common;

// Records the waits instead of sleeping.
struct Waits {
  std::mutex mutex;
  std::vector<double> seconds;
  common::CallbackOptions options() {
    common::CallbackOptions o;
    o.timeout = std::chrono::seconds(2);
    o.sleep = [this](std::chrono::duration<double> d) {
      std::lock_guard lock(mutex);
      seconds.push_back(d.count());
    };
    return o;
  }
};

TEST(CallbackDelivery, RetriesFailuresThenSucceeds) {
  FakeServer receiver;
  receiver.on("POST", "/cb",
              {FakeResponse::status_only(500), FakeResponse::status_only(404), FakeResponse::status_only(502),
               FakeResponse::status_only(204)});
  Waits waits;
  auto op = common::with_callbacks(
      [&](int n) -> std::pair<Json, Json> {
        return {Json{{"data", Json::array({n})}, {"meta", {{"total", 1}}}}, Json::array({receiver.url("/cb")})};
      },
      waits.options());
  Json result = op(7);
  EXPECT_EQ(result["data"][0], 7);
  auto calls = receiver.requests_to("/cb");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back().json(), result);  // a map is sent as it is
  EXPECT_EQ(calls.back().header("Content-Type").rfind("application/json", 0), 0u);
  EXPECT_EQ(waits.seconds, (std::vector<double>{0.5, 1.0, 2.0}));
}

TEST(CallbackDelivery, GivesUpAfterFiveAttemptsAndStillReturnsTheResult) {
  FakeServer receiver;
  receiver.on("POST", "/cb", FakeResponse::status_only(503));
  Waits waits;
  auto op = common::with_callbacks([&] { return std::make_pair(Json("done"), Json(receiver.url("/cb"))); },
                                   waits.options());
  EXPECT_EQ(op(), Json("done"));
  EXPECT_EQ(receiver.requests_to("/cb").size(), 5u);
  EXPECT_EQ(waits.seconds, (std::vector<double>{0.5, 1.0, 2.0, 4.0}));
  EXPECT_FALSE(common::send_callback("http://127.0.0.1:1/refused", Json::object(), waits.options()));
}

TEST(CallbackDelivery, RedirectsAreNotFollowed) {
  FakeServer receiver;
  receiver.on("POST", "/cb", FakeResponse::redirect(receiver.url("/elsewhere"), 307));
  Waits waits;
  EXPECT_TRUE(common::send_callback(receiver.url("/cb"), Json{{"a", 1}}, waits.options()));
  EXPECT_TRUE(receiver.requests_to("/elsewhere").empty());
}

TEST(CallbackDelivery, PayloadAndUrlForms) {
  EXPECT_EQ(common::prepare_callback_payload(Json::array({1, 2})), (Json{{"data", Json::array({1, 2})}}));
  EXPECT_EQ(common::prepare_callback_payload(Json(nullptr)), (Json{{"result", nullptr}}));
  EXPECT_EQ(common::prepare_callback_payload(Json("text")), (Json{{"result", "text"}}));

  using V = std::vector<std::string>;
  EXPECT_EQ(common::parse_callback_urls(Json()), V{});
  EXPECT_EQ(common::parse_callback_urls(Json("")), V{});
  EXPECT_EQ(common::parse_callback_urls(Json("[]")), V{});
  EXPECT_EQ(common::parse_callback_urls(Json(R"(["http://a/1", "http://b/2"])")), (V{"http://a/1", "http://b/2"}));
  EXPECT_EQ(common::parse_callback_urls(Json("http://a/1")), V{"http://a/1"});
  EXPECT_EQ(common::parse_callback_urls(Json(R"({"u": 1})")), V{R"({"u": 1})"});
  EXPECT_EQ(common::parse_callback_urls(Json::array({"http://a/1", "http://a/1"})), (V{"http://a/1", "http://a/1"}));
  EXPECT_EQ(common::parse_callback_urls(Json::object({{"u", "x"}})), V{});
  EXPECT_EQ(common::parse_callback_urls(Json(5)), V{});
  EXPECT_THROW(common::parse_callback_urls(Json(std::string("\xff", 1))), std::invalid_argument);
}

TEST(CallbackDelivery, NothingSentWithoutUrlsAndErrorsOfTheOperationPass) {
  FakeServer receiver;
  Waits waits;
  auto none = common::with_callbacks([] { return std::make_pair(Json::array({1}), std::vector<std::string>{}); },
                                     waits.options());
  EXPECT_EQ(none(), Json::array({1}));
  auto failing = common::with_callbacks(
      [&]() -> std::pair<Json, Json> { throw std::runtime_error("operation failed"); }, waits.options());
  EXPECT_THROW(failing(), std::runtime_error);
  EXPECT_TRUE(receiver.requests().empty());
}

TEST(CallbackDelivery, ParallelDeliveryReachesEveryUrlAndWaitsForTheSlowest) {
  FakeServer receiver;
  receiver.on("POST", "/good", FakeResponse::json({{"ok", true}}));
  receiver.on("POST", "/flaky", {FakeResponse::status_only(502), FakeResponse::status_only(200)});
  Waits waits;
  auto options = waits.options();
  options.parallel = true;
  auto op = common::with_callbacks(
      [&] {
        return std::make_pair(std::string("value"),
                              std::vector<std::string>{receiver.url("/good"), receiver.url("/flaky"), receiver.url("/good")});
      },
      options);
  EXPECT_EQ(op.with_timeout(std::chrono::seconds(3))(), "value");
  EXPECT_EQ(receiver.requests_to("/good").size(), 2u);
  EXPECT_EQ(receiver.requests_to("/flaky").size(), 2u);
  EXPECT_EQ(receiver.requests_to("/good").at(0).json(), (Json{{"result", "value"}}));
}

class CallbackListTest : public ::testing::Test {
 protected:
  vaxo_core::InProcessCacheService cache;
  std::string op_key = "search:" + vaxo_core::random_token(8);
};

TEST_F(CallbackListTest, SaveMergesInFirstSeenOrderUnderItsKey) {
  common::save_callback_urls(cache, op_key, {"https://a.io/1", "https://b.io/2"});
  common::save_callback_urls(cache, op_key, {"https://b.io/2", "https://c.io/3", "https://c.io/3"});
  common::save_callback_urls(cache, op_key, {});
  EXPECT_EQ(*cache.get("CALLBACK_URLS:" + op_key), R"(["https://a.io/1", "https://b.io/2", "https://c.io/3"])");
  EXPECT_EQ(common::get_callback_urls(cache, op_key),
            (std::vector<std::string>{"https://a.io/1", "https://b.io/2", "https://c.io/3"}));
  common::delete_callback_urls(cache, op_key);
  EXPECT_TRUE(common::get_callback_urls(cache, op_key).empty());
}

TEST_F(CallbackListTest, RefusesUrlsThatAreNotAbsoluteHttp) {
  common::save_callback_urls(cache, op_key, {"javascript:alert(1)", "/relative", "https://ok.io/cb"});
  EXPECT_EQ(common::get_callback_urls(cache, op_key), std::vector<std::string>{"https://ok.io/cb"});
}

TEST_F(CallbackListTest, ConcurrentSavesKeepEveryUrl) {
  constexpr int kThreads = 8, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        common::save_callback_urls(cache, op_key, {"https://cb.io/" + std::to_string(t) + "/" + std::to_string(i)});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(common::get_callback_urls(cache, op_key).size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(CallbackListTest, TakeIsSingleUseAndListsExpire) {
  common::save_callback_urls(cache, op_key, {"https://a.io/1"}, 1);
  EXPECT_EQ(common::take_callback_urls(cache, op_key), std::vector<std::string>{"https://a.io/1"});
  EXPECT_TRUE(common::take_callback_urls(cache, op_key).empty());

  common::save_callback_urls(cache, op_key, {"https://a.io/1"}, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(common::get_callback_urls(cache, op_key).empty());

  vaxo_core::ConfigService config;
  EXPECT_EQ(common::callback_urls_ttl(config), 86400);
  config.set_override("VAXO_CALLBACK_URLS_TTL", "60");
  EXPECT_EQ(common::callback_urls_ttl(config), 60);
}

}  // namespace

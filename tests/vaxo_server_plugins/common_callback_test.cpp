// Delivery of results to callback URLs and the callback URL lists kept in the host cache.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/refused_addresses.h"
#include "support/silent_port.h"
#include "support/stand_in.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_model/errors.h"
#include "vaxo_server_plugins/common/callback.h"
#include "vaxo_server_plugins/common/callback_sender.h"
#include "vaxo_server_plugins/utils/request.h"
#include "vaxo_tasks/task_app.h"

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

// The callback address setting for the life of one test (the environment wins over any other
// source of settings).
class ScopedAddressSetting {
 public:
  explicit ScopedAddressSetting(std::optional<std::string> value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value)
      ::setenv(kName, value->c_str(), 1);
    else
      ::unsetenv(kName);
  }
  ~ScopedAddressSetting() {
    if (old_)
      ::setenv(kName, old_->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "VAXO_CALLBACK_ALLOWED_ADDRESSES";
  std::optional<std::string> old_;
};

using vaxo_test::SilentPort;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(CallbackAddressPolicyTest, ClassesOfAddressesBySetting) {
  struct Case {
    const char* address;
    bool by_default;      // "private", the default
    bool with_loopback;   // "private,loopback"
    bool public_only;     // "none"
  };
  const Case cases[] = {
      {"93.184.216.34", true, true, true},     {"2606:2800:220:1::1", true, true, true},
      {"10.1.2.3", true, true, false},         {"172.16.0.1", true, true, false},
      {"192.168.1.1", true, true, false},      {"100.64.0.1", true, true, false},
      {"fd12:3456::1", true, true, false},     {"127.0.0.1", false, true, false},
      {"127.9.9.9", false, true, false},       {"0.0.0.0", false, true, false},
      {"::1", false, true, false},             {"::", false, true, false},
      {"::ffff:127.0.0.1", false, true, false}, {"64:ff9b::7f00:1", false, true, false},
      {"::127.0.0.1", false, true, false},     {"127.1", false, true, false},
      {"2852039166", false, false, false},     {"::169.254.169.254", false, false, false},
      {"::ffff:10.0.0.1", true, true, false},  {"169.254.10.10", false, false, false},
      {"fe80::1", false, false, false},        {"169.254.169.254", false, false, false},
      {"fd00:ec2::254", false, false, false},  {"100.100.100.200", false, false, false},
      {"not an address", false, false, false},
  };
  vaxo_core::ConfigService unset;
  vaxo_core::ConfigService loopback;
  loopback.set_override("VAXO_CALLBACK_ALLOWED_ADDRESSES", "private, Loopback");
  vaxo_core::ConfigService none;
  none.set_override("VAXO_CALLBACK_ALLOWED_ADDRESSES", "none");
  ScopedAddressSetting cleared(std::nullopt);
  const auto by_default = common::CallbackAddressPolicy::from_config(unset);
  const auto with_loopback = common::CallbackAddressPolicy::from_config(loopback);
  const auto public_only = common::CallbackAddressPolicy::from_config(none);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(by_default.allows(c.address), c.by_default);
    EXPECT_EQ(with_loopback.allows(c.address), c.with_loopback);
    EXPECT_EQ(public_only.allows(c.address), c.public_only);
  }
  // Metadata addresses are refused even where their range is allowed, unless named.
  vaxo_core::ConfigService wide;
  wide.set_override("VAXO_CALLBACK_ALLOWED_ADDRESSES", "private,link-local");
  EXPECT_TRUE(common::CallbackAddressPolicy::from_config(wide).allows("169.254.10.10"));
  EXPECT_FALSE(common::CallbackAddressPolicy::from_config(wide).allows("169.254.169.254"));
  // An unknown name allows public addresses only.
  vaxo_core::ConfigService typo;
  typo.set_override("VAXO_CALLBACK_ALLOWED_ADDRESSES", "private,lopback");
  EXPECT_FALSE(common::CallbackAddressPolicy::from_config(typo).allows("10.0.0.1"));
}

TEST(CallbackDelivery, RefusedAddressesAreCheckedAfterResolutionAndNotRetried) {
  FakeServer receiver;
  receiver.on("POST", "/cb", FakeResponse::json({{"ok", true}}));
  const std::string port = receiver.url("/").substr(receiver.url("/").rfind(':') + 1);
  const std::string by_name = "http://localhost:" + port.substr(0, port.find('/')) + "/cb";
  const std::string compatible = "http://[::127.0.0.1]:" + port.substr(0, port.find('/')) + "/cb";
  for (const std::optional<std::string>& setting : {std::optional<std::string>(), std::optional<std::string>("private")}) {
    ScopedAddressSetting scoped(setting);
    for (const std::string& url : {receiver.url("/cb"), by_name, compatible}) {
      SCOPED_TRACE(url);
      Waits waits;
      EXPECT_FALSE(common::send_callback(url, Json{{"a", 1}}, waits.options()));
      EXPECT_TRUE(waits.seconds.empty());
    }
  }
  EXPECT_TRUE(receiver.requests().empty());

  ScopedAddressSetting allowed(std::string("loopback"));
  Waits waits;
  EXPECT_TRUE(common::send_callback(by_name, Json{{"a", 1}}, waits.options()));
  EXPECT_EQ(receiver.requests_to("/cb").size(), 1u);
}

// With private addresses allowed, no form of a reserved, unplaced-ipv4 or metadata address is
// connected to (the stand-in, which takes every connection off this host, sees none), nor tried
// again, while private ones in their forms are delivered.
TEST(CallbackDelivery, WithPrivateAllowedRefusedFormsAreNeverConnectedTo) {
  FakeServer stand_in_server;
  stand_in_server.on("POST", "/cb", FakeResponse::json({{"ok", true}}));
  vaxo_test::StandIn stand_in(stand_in_server.port());
  ScopedAddressSetting scoped(std::string("private"));
  vaxo_test::LogCapture logs("vaxo_server_plugins.common.callback");
  for (const auto& form : vaxo_test::kRefusedWithPrivateAllowed) {
    const std::string url = std::string("http://") + form.host + "/cb";
    SCOPED_TRACE(url);
    Waits waits;
    EXPECT_FALSE(common::send_callback(url, Json{{"a", 1}}, waits.options()));
    EXPECT_TRUE(waits.seconds.empty());
    const std::string text = logs.text();
    const auto at = text.rfind("Callback to ");  // the URL as the log shows it
    const std::string last = at == std::string::npos ? text : text.substr(at);
    EXPECT_NE(last.find(std::string(" refused: the address is ") + form.refused_as + ","), std::string::npos) << last;
  }
  EXPECT_EQ(stand_in.reached(), std::vector<std::string>{});
  EXPECT_TRUE(stand_in_server.requests().empty());

  for (const char* host : vaxo_test::kPrivateForms) {
    Waits waits;
    EXPECT_TRUE(common::send_callback(std::string("http://") + host + "/cb", Json{{"a", 1}}, waits.options())) << host;
  }
  EXPECT_EQ(stand_in.reached(), (std::vector<std::string>{"10.1.2.3", "::ffff:192.168.1.1", "64:ff9b::a00:1", "fd12:3456::1"}));
  EXPECT_EQ(stand_in_server.requests_to("/cb").size(), 4u);
}

TEST(CallbackDelivery, InvalidUrlsAreNeverSentAndLogsKeepNoSecrets) {
  FakeServer receiver;
  receiver.on("POST", "/cb", FakeResponse::json({{"ok", true}}));
  receiver.on("POST", "/cb;jsessionid=s3ssion", FakeResponse::json({{"ok", true}}));
  const std::string authority = receiver.url("").substr(std::string("http://").size());
  vaxo_test::LogCapture logs("vaxo_server_plugins.common.callback");
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "gopher://" + authority + "/cb", "/relative",
                                                         "http://user:pw@" + authority + "/cb", "http://@" + authority + "/cb"}) {
    SCOPED_TRACE(url);
    Waits waits;
    EXPECT_FALSE(common::send_callback(url, Json::object(), waits.options()));
    EXPECT_TRUE(waits.seconds.empty());
    EXPECT_THROW(vaxo_server_plugins::utils::validate_callback_url(url), std::invalid_argument);
  }
  EXPECT_TRUE(receiver.requests().empty());

  Waits waits;
  EXPECT_TRUE(common::send_callback(receiver.url("/cb;jsessionid=s3ssion?token=s3cret#frag"), Json::object(),
                                    waits.options()));
  const std::string text = logs.text();
  EXPECT_NE(text.find("Successfully sent callback to " + receiver.url("/cb") + "\n"), std::string::npos) << text;
  for (const char* secret : {"pw", "s3cret", "s3ssion", "frag", "passwd"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// Logs show scheme, host, port and path: never user information, path parameters, query or
// fragment.
TEST(CallbackDelivery, LoggedUrlsKeepSchemeHostAndPathOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.example.com/done", "https://hooks.example.com/done"},
      {"https://hooks.example.com", "https://hooks.example.com/"},
      {"http://h.example:8080/app;jsessionid=S3CRET/done;v=2?token=T0KEN#F4G", "http://h.example:8080/app/done"},
      {"https://user:P4SS@h.example/a;b/c", "https://h.example/a/c"},
      {"http://[::1]:9000/;x=y", "http://[::1]:9000/"},
      {"http://h.example/a%3Bb", "http://h.example/a%3Bb"},  // an encoded ";" is the segment's own
      {"not a url", "<unparsable URL>"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(common::redact_callback_url(url), shown) << url;
}

// An attempt whose connection does not open gives up after the connect time-out of a few
// seconds, not after the attempt's whole time: an address that never answers holds a delivery
// only briefly per attempt.
TEST(CallbackDelivery, AnAttemptWhoseConnectionNeverOpensEndsAtTheConnectTimeOut) {
  const SilentPort stalled(/*stalled=*/true);
  std::atomic<bool> stop{false};
  std::optional<double> first_attempt;
  common::CallbackOptions options;
  options.timeout = std::chrono::seconds(25);
  options.delivery_timeout = std::chrono::seconds(60);
  options.cancelled = &stop;
  const auto start = std::chrono::steady_clock::now();
  options.sleep = [&](std::chrono::duration<double>) {
    first_attempt = seconds_since(start);
    stop = true;  // one attempt is enough
  };
  EXPECT_FALSE(common::send_callback(stalled.url("/cb"), Json::object(), options));
  ASSERT_TRUE(first_attempt);
  EXPECT_GE(*first_attempt, common::DEFAULT_CONNECT_TIMEOUT - 0.5);  // it did wait for the connection
  EXPECT_LT(*first_attempt, 15.0);  // the attempt's 25 s before
}

TEST(CallbackDelivery, DeliveryOfOneUrlIsBoundedAndBackgroundDeliveryKeepsNoCallerWaiting) {
  SilentPort silent;
  // The whole delivery of one URL ends with its own time, whatever the attempts would take.
  common::CallbackOptions bounded;
  bounded.timeout = std::chrono::seconds(5);
  bounded.delivery_timeout = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(common::send_callback(silent.url("/cb"), Json::object(), bounded));
  EXPECT_LT(seconds_since(start), 4.0);  // five 5 s attempts before

  FakeServer receiver;
  receiver.on("POST", "/cb", FakeResponse::json({{"ok", true}}));
  common::CallbackOptions background;
  background.background = true;
  background.timeout = std::chrono::seconds(2);
  background.delivery_timeout = std::chrono::seconds(3);
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) urls.push_back(silent.url("/hang"));
  for (int i = 0; i < 8; ++i) urls.push_back(receiver.url("/cb"));
  auto op = common::with_callbacks([&] { return std::make_pair(Json("done"), urls); }, background);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(op(), Json("done"));
  EXPECT_LT(seconds_since(start), 1.5);  // four silent receivers held the caller 8 s and more before
  ASSERT_TRUE(common::wait_for_background_callbacks(std::chrono::seconds(30)));
  // Only the first ten URLs are delivered to.
  EXPECT_EQ(receiver.requests_to("/cb").size(), 6u);
}

// A job run by a worker makes its deliveries before it returns, even where it asks for the
// callback sender: the worker acknowledges the job when it returns, and a worker that stops
// then must have nothing left to send.
TEST(CallbackDelivery, AJobOnAWorkerDeliversBeforeItReturns) {
  FakeServer receiver;
  receiver.on("POST", "/cb", FakeResponse::json({{"ok", true}}).with_delay(std::chrono::milliseconds(200)));
  common::CallbackOptions background;
  background.background = true;
  auto op = common::with_callbacks(
      [&] { return std::make_pair(Json("done"), std::vector<std::string>{receiver.url("/cb"), receiver.url("/cb")}); },
      background);
  {
    const vaxo_tasks::WorkerRunScope on_worker;
    EXPECT_EQ(op(), Json("done"));
    EXPECT_EQ(receiver.requests_to("/cb").size(), 2u);
  }
  // Outside a worker's job the same call hands the deliveries over and returns first.
  EXPECT_EQ(op(), Json("done"));
  EXPECT_LT(receiver.requests_to("/cb").size(), 4u);
  ASSERT_TRUE(common::wait_for_background_callbacks(std::chrono::seconds(30)));
  EXPECT_EQ(receiver.requests_to("/cb").size(), 4u);
}

// Hanging deliveries: attempts of 1 s to a receiver that never answers, far from their end.
common::CallbackOptions hanging() {
  common::CallbackOptions options;
  options.timeout = std::chrono::seconds(1);
  options.delivery_timeout = std::chrono::seconds(60);
  return options;
}

// Room for callbacks is taken before a request's work: a request past its room is refused (429,
// Retry-After) and takes nothing, and no delivery a request handed over is dropped for want of
// room. A user's room is part of its client's, so one user's dead receivers neither refuse, drop
// nor hold back another user's callbacks of the same client.
TEST(CallbackSenderTest, RequestsPastTheirRoomAreRefusedAndAcceptedCallbacksAreNeverDropped) {
  SilentPort silent;
  FakeServer receiver;
  receiver.on("POST", "/cb", FakeResponse::json({{"ok", true}}));
  vaxo_test::LogCapture logs("vaxo_server_plugins.common.callback");
  common::CallbackSender sender({.threads = 2, .caller_threads = 2, .caller_queue = 40, .queue = 1000});
  const auto payload = std::make_shared<const Json>(Json{{"data", 1}});

  // A user alone may hold half of its client's room: two requests of ten, not a third.
  std::size_t accepted = 0;
  std::optional<common::CallbackQueueFullError> refused;
  for (int request = 0; request < 5 && !refused; ++request) {
    try {
      const common::CallbackReservation room(sender, "client", "dead user", 10);
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(sender.submit("client", "dead user", silent.url("/hang"), payload, hanging()));
      EXPECT_EQ(room.left(), 0u);
      accepted += 10;
    } catch (const common::CallbackQueueFullError& e) {
      refused = e;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(accepted, 20u);
  EXPECT_EQ(refused->status_code(), 429);
  EXPECT_EQ(refused->retry_after(), std::optional<std::string>("30"));
  EXPECT_EQ(std::string(refused->what()), "Too many callbacks of this caller are waiting for delivery; try again in 30 seconds");

  // Another user of the same client still finds room, and its callbacks go out at the next free
  // thread: the dead user's attempt under way ends within a second, and it waits between attempts
  // without a thread.
  const auto start = std::chrono::steady_clock::now();
  {
    const common::CallbackReservation room(sender, "client", "live user", 10);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(sender.submit("client", "live user", receiver.url("/cb"), payload, {}));
  }
  ASSERT_TRUE(receiver.wait_for_requests(10, std::chrono::seconds(10)));
  EXPECT_LT(seconds_since(start), 4.0);  // the dead user's 60 s deliveries held both threads before
  EXPECT_LE(sender.threads(), 2u);

  // Every delivery accepted is still held (none was dropped), until the stop drops it (and the
  // live user's last one, if it had not quite ended).
  EXPECT_EQ(logs.count("dropped"), 0u) << logs.text();
  const std::size_t dropped = sender.stop(std::chrono::milliseconds(0));
  EXPECT_GE(dropped, accepted);
  EXPECT_LE(dropped, accepted + 1);
  EXPECT_EQ(sender.threads(), 0u);
  EXPECT_FALSE(sender.submit("client", "live user", receiver.url("/cb"), payload, {}));
}

// A client's share of the threads shrinks as more clients wait, and a free thread goes to the
// client with the fewest deliveries under way: clients whose receivers never answer cannot keep
// a newcomer's callback waiting for their deliveries' end.
TEST(CallbackSenderTest, ClientsWithDeadReceiversLeaveTheNextFreeThreadToANewClient) {
  SilentPort silent;
  FakeServer receiver;
  receiver.on("POST", "/cb", FakeResponse::json({{"ok", true}}));
  common::CallbackSender sender({.threads = 4, .caller_threads = 4, .caller_queue = 100, .queue = 1000});
  const auto payload = std::make_shared<const Json>(Json{{"data", 1}});
  for (int client = 0; client < 6; ++client) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(sender.submit("dead " + std::to_string(client), "", silent.url("/hang"), payload, hanging()));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender.submit("seventh", "", receiver.url("/cb"), payload, {}));
  ASSERT_TRUE(receiver.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_LT(seconds_since(start), 5.0);  // a minute before
  EXPECT_LE(sender.threads(), 4u);

  // Stopping with no grace drops what the dead receivers hold, cuts their POSTs short and joins.
  const auto stopping = std::chrono::steady_clock::now();
  const std::size_t dropped = sender.stop(std::chrono::milliseconds(0));
  EXPECT_GE(dropped, 30u);
  EXPECT_LE(dropped, 31u);  // the seventh's, if it had not quite ended
  EXPECT_LT(seconds_since(stopping), 3.0);
  EXPECT_EQ(sender.threads(), 0u);
}

// At a stop the sender takes no more work and makes what it holds within the grace period,
// retries included.
TEST(CallbackSenderTest, StopDeliversWhatItHoldsWithinTheGracePeriod) {
  FakeServer receiver;
  receiver.on("POST", "/cb", FakeResponse::json({{"ok", true}}).with_delay(std::chrono::milliseconds(100)));
  receiver.on("POST", "/flaky", {FakeResponse::status_only(503), FakeResponse::json({{"ok", true}})});
  vaxo_test::LogCapture logs("vaxo_server_plugins.common.callback");
  common::CallbackSender sender({.threads = 2, .caller_threads = 1, .caller_queue = 100, .queue = 1000});
  const auto payload = std::make_shared<const Json>(Json{{"data", 1}});
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(sender.submit("caller", "", receiver.url("/cb"), payload, {}));
  ASSERT_TRUE(sender.submit("other", "", receiver.url("/flaky"), payload, {}));
  EXPECT_EQ(sender.stop(std::chrono::seconds(60)), 0u);
  EXPECT_EQ(receiver.requests_to("/cb").size(), 8u);
  EXPECT_EQ(receiver.requests_to("/flaky").size(), 2u);
  EXPECT_EQ(sender.threads(), 0u);
  EXPECT_NE(logs.text().find("Callback sender stopped: nothing was left to deliver"), std::string::npos);
  EXPECT_EQ(sender.stop(std::chrono::seconds(60)), 0u);  // once stopped, stays stopped
}

// The process's callers: deliveries a call hands over go in the share of the caller of the
// thread's scope, and scopes nest.
TEST(CallbackSenderTest, CallerScopesNestAndCallersNeverHoldTheKey) {
  EXPECT_EQ(common::current_callback_caller(), "");
  {
    const common::CallbackCallerScope outer(common::callback_caller_of_key("vx_key_one"));
    const std::string one = common::current_callback_caller();
    EXPECT_EQ(one, common::callback_caller_of_key("vx_key_one"));
    EXPECT_EQ(one.find("vx_key_one"), std::string::npos);
    EXPECT_NE(one, common::callback_caller_of_key("vx_key_two"));
    {
      const common::CallbackCallerScope inner("someone else");
      EXPECT_EQ(common::current_callback_caller(), "someone else");
    }
    EXPECT_EQ(common::current_callback_caller(), one);
  }
  EXPECT_EQ(common::current_callback_caller(), "");
  EXPECT_EQ(common::callback_caller_of_key(""), "");
}

// A request's scope names its caller and user by the digests of its credentials, made when first
// asked for, also inside another scope and after an inner one ended.
TEST(CallbackSenderTest, ACredentialsScopeNamesTheDigestsOfItsCredentials) {
  const common::CallbackCallerScope outer(common::CallbackCallerScope::OfCredentials{}, "vx_key_one", "Bearer t1");
  {
    const common::CallbackCallerScope inner(common::CallbackCallerScope::OfCredentials{}, "vx_key_two", "");
    EXPECT_EQ(common::current_callback_caller(), common::callback_caller_of_key("vx_key_two"));
    EXPECT_EQ(common::current_callback_user(), "");
  }
  EXPECT_EQ(common::current_callback_caller(), common::callback_caller_of_key("vx_key_one"));
  EXPECT_EQ(common::current_callback_user(), common::callback_user_of_token("Bearer t1"));
  EXPECT_NE(common::current_callback_user(), "");
}

TEST(CallbackUrlValidation, RequestsNameAtMostTenValidUrls) {
  std::vector<std::string> ten(10, "https://hooks.example.com/done");
  EXPECT_NO_THROW(vaxo_server_plugins::utils::validate_callback_urls(ten));
  ten.push_back("https://hooks.example.com/one-more");
  EXPECT_THROW(vaxo_server_plugins::utils::validate_callback_urls(ten), std::invalid_argument);
  EXPECT_THROW(vaxo_server_plugins::utils::validate_callback_urls({"https://u:p@hooks.example.com/"}),
               std::invalid_argument);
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
  common::save_callback_urls(cache, op_key,
                             {"javascript:alert(1)", "/relative", "https://user:pw@ok.io/cb", "https://ok.io/cb"});
  EXPECT_EQ(common::get_callback_urls(cache, op_key), std::vector<std::string>{"https://ok.io/cb"});
}

// Concurrent saves lose no URL that was accepted, and one caller's list never passes the limit
// however its saves interleave: two threads per caller, twenty URLs each caller, ten kept.
TEST_F(CallbackListTest, ConcurrentSavesKeepEveryAcceptedUrlAndTheLimit) {
  constexpr int kCallers = 4, kThreadsPerCaller = 2, kPerThread = 10;
  std::vector<std::atomic<int>> accepted(kCallers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers * kThreadsPerCaller; ++t)
    threads.emplace_back([&, t] {
      const int caller = t % kCallers;
      const common::CallbackCallerScope scope("caller-" + std::to_string(caller));
      for (int i = 0; i < kPerThread; ++i) {
        try {
          common::save_callback_urls(cache, op_key, {"https://cb.io/" + std::to_string(t) + "/" + std::to_string(i)});
          ++accepted[caller];
        } catch (const vaxo_model::ValidationError&) {
        }
      }
    });
  for (auto& th : threads) th.join();
  const auto waiting = common::take_callback_urls(cache, op_key);
  ASSERT_EQ(waiting.callers.size(), static_cast<std::size_t>(kCallers));
  for (const auto& list : waiting.callers) {
    SCOPED_TRACE(list.caller);
    EXPECT_EQ(list.urls.size(), common::MAX_CALLBACK_URLS);
    EXPECT_EQ(accepted[list.caller.back() - '0'].load(), static_cast<int>(common::MAX_CALLBACK_URLS));
  }
}

// One caller's request never pushes another caller's URLs out: each keeps a list of its own, a
// request that would take its own list past the limit is refused (422) and changes nothing,
// and the final step delivers every caller's URLs.
TEST_F(CallbackListTest, EachCallerKeepsItsOwnListAndTheLimitRefusesTheRequestPastIt) {
  FakeServer receiver;
  receiver.on("POST", "/cb", FakeResponse::json({{"ok", true}}));
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(receiver.url("/cb?a=" + std::to_string(i)));
  {
    const common::CallbackCallerScope a("client-a");
    common::save_callback_urls(cache, op_key, ten);
    common::save_callback_urls(cache, op_key, {ten[3]});  // held already: still ten
    try {
      common::save_callback_urls(cache, op_key, {ten[0], receiver.url("/cb?a=eleven")});
      ADD_FAILURE() << "an eleventh URL of one caller was taken";
    } catch (const vaxo_model::ValidationError& refused) {
      EXPECT_EQ(refused.to_json()[0]["loc"], Json::array({"body", "callback_urls"}));
    }
    EXPECT_EQ(common::get_callback_urls(cache, op_key), ten);
  }
  {
    const common::CallbackCallerScope b("client-b");
    common::save_callback_urls(cache, op_key, {receiver.url("/cb?b=1")});
    EXPECT_EQ(common::get_callback_urls(cache, op_key), std::vector<std::string>{receiver.url("/cb?b=1")});
  }
  common::save_callback_urls(cache, op_key, {receiver.url("/cb?none=1")});  // no caller: the plain key
  EXPECT_EQ(*cache.get("CALLBACK_URLS:" + op_key), "[\"" + receiver.url("/cb?none=1") + "\"]");

  const auto waiting = common::take_callback_urls(cache, op_key);
  EXPECT_EQ(waiting.size(), 12u);
  EXPECT_TRUE(common::take_callback_urls(cache, op_key).empty());
  auto op = common::with_callbacks([&] { return std::make_pair(Json("done"), waiting); });
  EXPECT_EQ(op(), Json("done"));
  EXPECT_EQ(receiver.requests_to("/cb").size(), 12u);
  for (const char* query : {"a=9", "b=1", "none=1"}) {
    const auto posts = receiver.requests();
    EXPECT_EQ(std::count_if(posts.begin(), posts.end(), [&](const auto& r) { return r.target.ends_with(query); }), 1)
        << query;
  }
}

TEST_F(CallbackListTest, TakeIsSingleUseAndListsExpire) {
  common::save_callback_urls(cache, op_key, {"https://a.io/1"}, 1);
  EXPECT_EQ(common::take_callback_urls(cache, op_key).urls(), std::vector<std::string>{"https://a.io/1"});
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

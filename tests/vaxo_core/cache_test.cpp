#include "vaxo_core/cache_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "support/redis_urls.h"
#include "support/services.h"
#include "vaxo_core/config_service.h"
#include "vaxo_core/crypto.h"
#include "vaxo_core/exceptions.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/json.h"
#include "vaxo_core/redis_cache.h"

using namespace vaxo_core;

TEST(CacheKey, EqualPartsEqualKeysDifferentPartsDifferentKeys) {
  EXPECT_EQ(CacheService::build_key("github", "issues", 42), CacheService::build_key("github", "issues", "42"));
  std::set<std::string> keys;
  std::vector<std::vector<std::string>> parts = {{"a", "b:c"}, {"a:b", "c"}, {"a", "b", "c"}, {"a\\", ":b"},
                                                 {"a\\:", "b"}, {"a", "b\\:c"}, {"", "a"},      {"a", ""}};
  for (const auto& p : parts) keys.insert(CacheService::build_key(p));
  EXPECT_EQ(keys.size(), parts.size());
  EXPECT_EQ(CacheService::build_key("github", "repo"), "github:repo");
}

// The same behaviour from both implementations.
class CacheContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "redis") {
      auto url = vaxo_test::redis_url();
      VAXO_REQUIRE_SERVICE(url, "Redis");
      cache_ = std::make_shared<RedisCacheService>(*url, "core-test-" + random_token(6) + ":");
    } else {
      cache_ = std::make_shared<InProcessCacheService>();
    }
  }
  std::shared_ptr<CacheService> cache_;
};

TEST_P(CacheContract, SetGetDeleteAndExpiry) {
  auto& c = *cache_;
  EXPECT_FALSE(c.get("k"));
  c.set("k", std::string("v\0x", 3));
  EXPECT_EQ(c.get("k"), std::string("v\0x", 3));
  c.set("k", "w");
  EXPECT_EQ(c.get("k"), "w");
  EXPECT_TRUE(c.delete_("k"));
  EXPECT_FALSE(c.delete_("k"));
  EXPECT_FALSE(c.get("k"));

  c.set("short", "1", 1);
  c.set("long", "2", 60);
  c.set("forever", "3");
  EXPECT_EQ(c.get("short"), "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(c.get("short"));
  EXPECT_EQ(c.get("long"), "2");
  EXPECT_EQ(c.get("forever"), "3");
  // An expired entry counts as absent for set_if_absent.
  EXPECT_TRUE(c.set_if_absent("short", "again", 30));
  EXPECT_FALSE(c.set_if_absent("short", "other", 30));
  EXPECT_EQ(c.get("short"), "again");
  EXPECT_EQ(c.get_and_delete("short"), "again");
  EXPECT_FALSE(c.get_and_delete("short"));
}

// A new lifetime for an entry that is there; an absent or expired one stays absent.
TEST_P(CacheContract, TouchRenewsOnlyAnEntryThatIsThere) {
  auto& c = *cache_;
  c.set("renewed", "1", 1);
  c.set("left", "2", 1);
  EXPECT_FALSE(c.touch("absent", 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(c.touch("renewed", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(c.get("renewed"), "1");
  EXPECT_FALSE(c.get("left"));
  EXPECT_FALSE(c.touch("left", 60));
  EXPECT_FALSE(c.get("left"));
  EXPECT_FALSE(c.get("absent"));
}

TEST_P(CacheContract, GetAndDeleteHasExactlyOneWinner) {
  for (int round = 0; round < 5; ++round) {
    std::string key = "state-" + std::to_string(round);
    cache_->set(key, "once", 60);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        if (cache_->get_and_delete(key)) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

TEST_P(CacheContract, SetIfAbsentHasExactlyOneWinner) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      if (cache_->set_if_absent("lock", std::to_string(t), 60)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_P(CacheContract, MergeIntoListKeepsEveryItemOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        cache_->merge_into_list("CALLBACK_URLS:x", {"http://h/" + std::to_string(t * 5 + i), "http://h/shared"}, 60);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto stored = Json::parse(*cache_->get("CALLBACK_URLS:x"));
  ASSERT_TRUE(stored.is_array());
  std::set<std::string> unique(stored.begin(), stored.end());
  EXPECT_EQ(stored.size(), 41u);
  EXPECT_EQ(unique.size(), 41u);
  auto merged = cache_->merge_into_list("CALLBACK_URLS:x", {"http://h/shared", "http://new"}, std::nullopt);
  EXPECT_EQ(merged.size(), 42u);
  EXPECT_EQ(merged.back(), "http://new");
  // Written as one-line JSON with ", " separators.
  auto list = cache_->merge_into_list("fresh", {"a", "b", "a"}, 60);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cache_->get("fresh"), R"(["a", "b"])");
}

TEST_P(CacheContract, IncrementGivesEveryCallerANumberOfItsOwn) {
  std::vector<std::vector<long long>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) got[t].push_back(cache_->increment("sequence"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<long long> numbers;
  for (const auto& list : got) numbers.insert(list.begin(), list.end());
  EXPECT_EQ(numbers.size(), 400u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 400);
  EXPECT_EQ(cache_->get("sequence"), "400");
  // An entry with a lifetime keeps it; a text is no number.
  cache_->set("short", "41", 1);
  EXPECT_EQ(cache_->increment("short"), 42);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(cache_->get("short"));
  EXPECT_EQ(cache_->increment("short"), 1);
  cache_->set("text", "many");
  EXPECT_ANY_THROW(cache_->increment("text"));
  EXPECT_EQ(cache_->get("text"), "many");
}

// Concurrent writers of one bounded list: exactly `max` distinct items get in, every writer
// learns whether its item did, and a refused merge changes nothing.
TEST_P(CacheContract, BoundedMergeAdmitsExactlyUpToTheBound) {
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        if (cache_->merge_into_bounded_list("bounded", {"http://h/" + std::to_string(t * 4 + i)}, 10, 60)) ++admitted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 10);
  const auto stored = Json::parse(*cache_->get("bounded"));
  EXPECT_EQ(stored.size(), 10u);
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), 10u);
  // Items already held count once; one more is refused and leaves the list as it was.
  auto again = cache_->merge_into_bounded_list("bounded", {stored[0].get<std::string>()}, 10, 60);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 10u);
  EXPECT_FALSE(cache_->merge_into_bounded_list("bounded", {"http://h/new"}, 10, 60));
  EXPECT_EQ(Json::parse(*cache_->get("bounded")), stored);
  EXPECT_FALSE(cache_->merge_into_bounded_list("empty", {"a", "b", "c"}, 2, 60));
  EXPECT_FALSE(cache_->get("empty"));
}

// A table of places: concurrent holders never make it hold more than its capacity, yet each
// newcomer gets a place, the one given up for it found from the top (the group holding the
// most, within it its group holding the most, there the member expiring first); a member that
// holds a place takes its new lifetime, places expire one by one (and stop counting for their
// groups), and a place given back is free.
TEST_P(CacheContract, PlaceTablesMakeRoomFromTheGroupsHoldingTheMost) {
  auto& c = *cache_;
  std::atomic<int> held{0}, evicted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        auto place = c.hold_place("busy", "m" + std::to_string(t * 4 + i), {"g" + std::to_string(t)}, 60, 10);
        held += place.held ? 1 : 0;
        evicted += place.evicted ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(held.load(), 32);
  EXPECT_EQ(evicted.load(), 22);
  EXPECT_EQ(c.places_held("busy"), 10u);
  EXPECT_EQ(c.places_held("none"), 0u);

  using Path = std::vector<std::string>;
  auto hold = [&](const std::string& member, const Path& path, long long ttl) {
    return c.hold_place("table", member, path, ttl, 5);
  };
  for (const auto& [member, path, ttl] : std::vector<std::tuple<std::string, Path, long long>>{
           {"p1-a", {"p", "p1"}, 30}, {"p1-b", {"p", "p1"}, 60}, {"p2-a", {"p", "p2"}, 60},
           {"q1-a", {"q", "q1"}, 60}, {"r-a", {"r"}, 60}}) {
    auto place = hold(member, path, ttl);
    EXPECT_TRUE(place.held) << member;
    EXPECT_EQ(place.evicted, std::nullopt) << member;
  }
  // Full: p holds the most, within it p1, and of p1's the one expiring first goes.
  EXPECT_EQ(hold("s1-a", {"s", "s1"}, 60).evicted, "p1-a");
  // Held already: a new lifetime, nothing given up.
  auto again = hold("q1-a", {"q", "q1"}, 90);
  EXPECT_TRUE(again.held);
  EXPECT_EQ(again.evicted, std::nullopt);
  // p still holds the most (2), its groups one each: one of theirs goes.
  const auto second = hold("s1-b", {"s", "s1"}, 60).evicted;
  EXPECT_TRUE(second == "p1-b" || second == "p2-a") << second.value_or("none");
  EXPECT_EQ(c.places_held("table"), 5u);
  EXPECT_TRUE(c.release_place("table", "r-a"));
  EXPECT_FALSE(c.release_place("table", "r-a"));
  EXPECT_EQ(hold("t-a", {"t"}, 60).evicted, std::nullopt);  // a free place
  EXPECT_FALSE(c.hold_place("none", "x", {"g"}, 60, 0).held);
  EXPECT_EQ(c.places_held("none"), 0u);

  // Expired places stop counting: "big" held the most until its places expired.
  for (const char* m : {"big-a", "big-b"}) EXPECT_TRUE(c.hold_place("short", m, {"big"}, 1, 3).held);
  EXPECT_TRUE(c.hold_place("short", "small-a", {"small"}, 60, 3).held);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(c.places_held("short"), 1u);
  EXPECT_EQ(c.hold_place("short", "small-b", {"small"}, 60, 3).evicted, std::nullopt);
  EXPECT_EQ(c.hold_place("short", "other-a", {"other"}, 60, 3).evicted, std::nullopt);
  EXPECT_EQ(c.hold_place("short", "new-a", {"new"}, 60, 3).evicted, "small-a");
}

INSTANTIATE_TEST_SUITE_P(Backends, CacheContract, ::testing::Values("in_process", "redis"));

TEST(InProcessCache, ExpiredEntriesArePurged) {
  InProcessCacheService cache;
  for (int i = 0; i < 2000; ++i) cache.set("gone-" + std::to_string(i), "x", 0);
  for (int i = 0; i < 5000; ++i) cache.set("kept-" + std::to_string(i), "x", 60);
  EXPECT_EQ(cache.size(), 5000u);
}

// Expired entries are freed by the cache's own sweep, even when no later write reaches their
// shard; the sweep stops with the cache.
TEST(InProcessCache, ExpiredEntriesAreFreedWithoutLaterWrites) {
  auto cache = std::make_unique<InProcessCacheService>(std::chrono::milliseconds(20));
  cache->set("big", std::string(1 << 20, 'x'), 1);
  cache->hold_place("held", "member", {"group"}, 1, 10);
  cache->set("gone", "x", 0);
  cache->set("kept", "x");
  cache->set("kept-long", "x", 3600);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cache->stored_entries() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cache->stored_entries(), 2u);
  EXPECT_EQ(cache->get("kept"), "x");
  EXPECT_EQ(cache->get("kept-long"), "x");
  cache.reset();  // joins the sweep
}

// (How the URL is read: redis_test.cpp.)
TEST(RedisCache, AnUnreachableServerIsNamedWithoutThePassword) {
  try {
    RedisCacheService cache("redis://:topsecret@127.0.0.1:1/0");
    FAIL();
  } catch (const ServiceUnavailableError& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("VAXO_REDIS_URL"), std::string::npos) << m;
    EXPECT_NE(m.find("127.0.0.1:1"), std::string::npos) << m;
    EXPECT_EQ(m.find("topsecret"), std::string::npos) << m;
  }
}

// Made from the settings, at the address as written: IPv4, or the IPv6 loopback in brackets.
TEST(RedisCache, MadeFromSettings) {
  ConfigService config;
  EXPECT_NE(dynamic_cast<InProcessCacheService*>(make_cache_service(config).get()), nullptr);
  const auto url = vaxo_test::redis_url();
  VAXO_REQUIRE_SERVICE(url, "Redis");
  const auto url6 = vaxo_test::redis_url_at_ipv6_loopback();
  for (const auto& at : {url, url6}) {
    if (!at) continue;
    SCOPED_TRACE(*at);
    config.set_override("VAXO_REDIS_URL", *at);
    config.set_override("VAXO_REDIS_PREFIX", "core-test-" + random_token(6) + ":");
    auto cache = make_cache_service(config);
    ASSERT_NE(dynamic_cast<RedisCacheService*>(cache.get()), nullptr);
    cache->set("a", "b", 10);
    EXPECT_EQ(cache->get("a"), "b");
    EXPECT_EQ(cache->increment("n"), 1);
    EXPECT_EQ(cache->get_and_delete("a"), "b");
    EXPECT_TRUE(cache->delete_("n"));
  }
  VAXO_REQUIRE_IPV6_REDIS(url6);  // tells when the [::1] round was left out
}

// Commit-search cache utilities on the host cache: the outcomes of reading one and all
// repositories, the renewal of an entry at every read (also on Redis), the search key and the
// wrapped result.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/services.h"
#include "vaxo_core/datetime.h"
#include "vaxo_core/in_process_cache.h"
#include "vaxo_core/redis_cache.h"
#include "vaxo_server_plugins/github/entities/commit.h"
#include "vaxo_server_plugins/github/utils/commit.h"

namespace {

using namespace std::chrono_literals;
using vaxo_core::Json;
namespace entities = vaxo_server_plugins::github::entities;
namespace utils = vaxo_server_plugins::github::utils;

// An in-process cache that records every read and write.
class RecordingCache : public vaxo_core::InProcessCacheService {
 public:
  // The key is noted before the lookup, so misses are counted as well. The tests use this to tell
  // how far a read over several repositories went.
  std::optional<std::string> get(const std::string& key) override {
    reads.push_back(key);
    return InProcessCacheService::get(key);
  }
  void set(const std::string& key, const std::string& value, std::optional<long long> ttl) override {
    writes.emplace_back(key, value, ttl);
    InProcessCacheService::set(key, value, ttl);
  }
  std::vector<std::string> reads;
  std::vector<std::tuple<std::string, std::string, std::optional<long long>>> writes;
};

std::string key_of(const std::string& repository, const entities::SearchFilters& filters) {
  return entities::CommitSearchContext(repository, filters).cache_key();
}

class CommitCacheTest : public ::testing::Test {
 protected:
  // The qualified call goes past the recording override, so `writes` holds only what the code
  // under test wrote. The 60 seconds differ from the 3600 of a renewal, which makes the two
  // distinguishable.
  void store(const std::string& repository, const std::string& value) {
    cache.InProcessCacheService::set(key_of(repository, filters), value, 60);
  }
  RecordingCache cache;
  entities::SearchFilters filters = [] {
    entities::SearchFilters f;
    f.author = "alice";
    f.since_date = vaxo_core::parse_iso8601("2024-01-01T00:00:00+00:00");
    return f;
  }();
};

// CachedCommits pairs a "processing" flag with optional commits. An absent list means nothing
// usable is cached, while an empty list means the search was done and found nothing; callers must
// keep the two apart.
TEST_F(CommitCacheTest, OneRepositoryReadOutcomesAndRenewal) {
  EXPECT_EQ(utils::get_cached_data(cache, "o/none", filters), utils::CachedCommits(false, std::nullopt));

  store("o/busy", "processing");
  EXPECT_EQ(utils::get_cached_data(cache, "o/busy", filters), utils::CachedCommits(true, std::nullopt));
  store("o/blank", "");
  EXPECT_EQ(utils::get_cached_data(cache, "o/blank", filters), utils::CachedCommits(false, std::nullopt));
  // A miss, the processing marker and an empty text renew nothing. Renewing the marker would
  // prolong it with every poll.
  EXPECT_TRUE(cache.writes.empty());

  store("o/empty", "[]");
  EXPECT_EQ(utils::get_cached_data(cache, "o/empty", filters), utils::CachedCommits(false, Json::array()));
  store("o/null", "null");
  EXPECT_EQ(utils::get_cached_data(cache, "o/null", filters), utils::CachedCommits(false, Json::array()));
  store("o/two", R"([{"sha": "a"}, {"sha": "b"}])");
  auto [processing, commits] = utils::get_cached_data(cache, "o/two", filters);
  EXPECT_FALSE(processing);
  EXPECT_EQ(commits, Json::parse(R"([{"sha": "a"}, {"sha": "b"}])"));

  ASSERT_EQ(cache.writes.size(), 3u);  // each read that found commits stored the same text again
  // The entry was stored for 60 seconds and is written back with 3600, so the lifetime counts from
  // the last read and not from the first write.
  EXPECT_EQ(cache.writes[0], std::make_tuple(key_of("o/empty", filters), std::string("[]"), std::optional<long long>(3600)));
  // The third write keeps the spaces of the stored text. A list parsed and dumped again would lose
  // them, so this shows that the original text is written back.
  EXPECT_EQ(std::get<1>(cache.writes[2]), R"([{"sha": "a"}, {"sha": "b"}])");

  // What the commit job never writes is read as nothing cached, so the repository is collected again.
  store("o/odd", R"({"sha": "a"})");
  EXPECT_EQ(utils::get_cached_data(cache, "o/odd", filters), utils::CachedCommits(false, std::nullopt));
}

TEST_F(CommitCacheTest, AllRepositoriesOutcomes) {
  store("o/a", R"([{"sha": "1"}, {"sha": "2"}])");
  store("o/b", R"([{"sha": "3"}, {"sha": "4"}, {"sha": "5"}])");
  store("o/busy1", "processing");
  store("o/busy2", "processing");

  // No repositories give an empty list without touching the cache, not the "nothing cached"
  // outcome that would start a collection.
  EXPECT_EQ(utils::get_all_cached_data(cache, {}, filters), utils::CachedCommits(false, Json::array()));
  EXPECT_TRUE(cache.reads.empty());

  auto [processing, commits] = utils::get_all_cached_data(cache, {"o/a", "o/b"}, filters);
  EXPECT_FALSE(processing);
  ASSERT_TRUE(commits);
  EXPECT_EQ(commits->dump(), R"([{"sha":"1"},{"sha":"2"},{"sha":"3"},{"sha":"4"},{"sha":"5"}])");

  // The answer is "processing" only when every repository is. One busy and one collected
  // repository give neither the flag nor a partial list, as the next line shows.
  EXPECT_EQ(utils::get_all_cached_data(cache, {"o/busy1", "o/busy2"}, filters), utils::CachedCommits(true, std::nullopt));
  EXPECT_EQ(utils::get_all_cached_data(cache, {"o/busy1", "o/a"}, filters), utils::CachedCommits(false, std::nullopt));

  cache.reads.clear();
  EXPECT_EQ(utils::get_all_cached_data(cache, {"o/missing", "o/a"}, filters), utils::CachedCommits(false, std::nullopt));
  EXPECT_EQ(cache.reads.size(), 1u);  // stops at the first repository with nothing cached
}

TEST(CommitCacheRedisTest, EveryReadRenewsTheEntryOnRedis) {
  auto url = vaxo_test::redis_url();
  VAXO_REQUIRE_SERVICE(url, "Redis");
  std::mt19937_64 rng(std::random_device{}());
  // The random prefix keeps this run's key apart from those of other runs on the same Redis
  // server.
  vaxo_core::RedisCacheService redis(*url, "gh-transport-" + std::to_string(rng()) + ":");
  const entities::SearchFilters filters;
  const std::string key = key_of("o/r", filters);
  // A lifetime of one second: without the renewal by the read below, the entry would be gone after
  // the 1.5 second sleep.
  redis.set(key, R"([{"sha": "a"}])", 1);

  EXPECT_EQ(utils::get_cached_data(redis, "o/r", filters).second, Json::parse(R"([{"sha": "a"}])"));
  std::this_thread::sleep_for(1500ms);  // past the lifetime it was stored with
  EXPECT_EQ(redis.get(key), R"([{"sha": "a"}])");
  // The renewed entry would otherwise stay on the server well past the end of the test.
  redis.delete_(key);
}

TEST(CommitSearchKeyTest, KeysAreEqualForEqualSearchesAndDifferOtherwise) {
  entities::SearchFilters full;
  full.author = "alice";
  full.since_date = vaxo_core::parse_iso8601("2024-01-01T00:00:00+00:00");
  full.fields = std::vector<std::string>{"sha", "message"};
  // After the repositories come author, since, until and fields, joined by "_". The unset until
  // date leaves two underscores side by side before the field list.
  EXPECT_EQ(utils::generate_search_commit_key({"org/api", "org/web"}, full),
            "search_commit:repo:org/api_org/web:alice_2024-01-01 00:00:00+00:00__['sha', 'message']");
  // Four unset parts leave just the three underscores between them.
  EXPECT_EQ(utils::generate_search_commit_key({"org/api", "org/web"}, {}), "search_commit:repo:org/api_org/web:___");
  EXPECT_EQ(utils::generate_search_commit_key({}, {}), "search_commit:repo::___");

  entities::SearchFilters empty_author;
  empty_author.author = "";
  empty_author.fields = std::vector<std::string>{};
  // An empty author and an empty field list filter nothing, so they must share the key of a search
  // that leaves them unset.
  EXPECT_EQ(utils::generate_search_commit_key({"o/a"}, empty_author), utils::generate_search_commit_key({"o/a"}, {}));

  entities::SearchFilters naive;
  // A date without an offset is written without one, and its microseconds are kept to the last
  // digit.
  naive.until_date = vaxo_core::parse_iso8601("2024-02-03T04:05:06.000007");
  EXPECT_EQ(utils::generate_search_commit_key({"o/a"}, naive), "search_commit:repo:o/a:__2024-02-03 04:05:06.000007_");

  // Searches that differ give different keys, whatever their parts hold.
  auto with_author = [](std::string author) {
    entities::SearchFilters f;
    f.author = std::move(author);
    return f;
  };
  auto with_fields = [](std::vector<std::string> fields) {
    entities::SearchFilters f;
    f.fields = std::move(fields);
    return f;
  };
  // Each pair differs in its input but could run together if the parts were joined without
  // escaping. Repositories "o/a" and "b" joined by "_" read like the single name "o/a_b", and the
  // one field "a', 'b" reads like the quoted fields 'a' and 'b'.
  const std::vector<std::pair<std::string, std::string>> different = {
      {utils::generate_search_commit_key({"o/a_b"}, {}), utils::generate_search_commit_key({"o/a", "b"}, {})},
      {utils::generate_search_commit_key({"o/a", "o/b"}, {}), utils::generate_search_commit_key({"o/b", "o/a"}, {})},
      {utils::generate_search_commit_key({"o/a:x"}, {}), utils::generate_search_commit_key({"o/a"}, with_author("x"))},
      {utils::generate_search_commit_key({"o/a"}, with_author("a_")),
       utils::generate_search_commit_key({"o/a"}, with_fields({"_"}))},
      {utils::generate_search_commit_key({"o/a"}, with_fields({"a', 'b"})),
       utils::generate_search_commit_key({"o/a"}, with_fields({"a", "b"}))},
      {utils::generate_search_commit_key({"o\\"}, {}), utils::generate_search_commit_key({"o\\_"}, {})},
  };
  for (const auto& [a, b] : different) EXPECT_NE(a, b);
}

TEST(CommitSearchResultTest, WrappedResultCountsEveryCommitAndSummarizesToFive) {
  Json commits = Json::array();
  // Indexes 0 to 3 belong to ann and 4 to 6 to bob, so the counts are 4 and 3. Cut to five
  // commits, they would be 4 and 1, which shows that counting comes before shortening.
  for (int i = 0; i < 7; ++i) {
    commits.push_back({{"sha", std::to_string(i)}, {"author_name", i < 4 ? "ann" : "bob"}, {"repository", "o/r"}});
  }
  auto [result, errors] = utils::get_wrapped_result({"o/r"}, commits, {"o/x: gone"}, true);
  EXPECT_EQ(result["repositories"], Json({"o/r"}));
  EXPECT_EQ(result["total_commits"], 7);
  EXPECT_EQ(result["commits"].size(), 5u);
  EXPECT_EQ(result["commits"][4]["sha"], "4");
  EXPECT_EQ(result["author_commit_counts"].dump(),
            R"({"ann":{"total_items":4,"repositories":["o/r"]},"bob":{"total_items":3,"repositories":["o/r"]}})");
  EXPECT_EQ(errors, std::vector<std::string>{"o/x: gone"});

  const Json plain = Json::parse(R"([{"sha": "a"}])");
  // Commits without any "author_name" leave the counts out altogether. When the key is present but
  // null, as in the next case, the counts are there as an empty object.
  auto [no_authors, _] = utils::get_wrapped_result({"o/r"}, plain, {}, false);
  EXPECT_EQ(no_authors.dump(), R"({"repositories":["o/r"],"total_commits":1,"commits":[{"sha":"a"}]})");
  auto [null_authors, __] = utils::get_wrapped_result({"o/r"}, Json::parse(R"([{"author_name": null}])"), {}, false);
  EXPECT_EQ(null_authors["author_commit_counts"], Json::object());
  auto [none, ___] = utils::get_wrapped_result({}, Json::array(), {}, true);
  EXPECT_EQ(none["total_commits"], 0);
  EXPECT_EQ(none["commits"], Json::array());
}

}  // namespace
